// Lists the directories a walk is about to enter on a few threads of its
// own, so that the walk's thread judges entries while the system lists.
//
// The walk asks for the next few directories it will enter and later takes
// each one's listing; the threads list the requested directory that comes
// first in walk order. A listing that no thread has begun is made by the
// taker itself, so the walk never waits for a queue.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dir_listing.h"
#include "scan/listing.h"
#include "scan/path_text.h"

namespace kr::scan {

class ListingAhead {
 public:
  // workers: the listing threads, started at the first request; 0 lists
  // everything on the taker's thread.
  ListingAhead(platform::DirLister& lister, size_t workers);
  ~ListingAhead();
  ListingAhead(const ListingAhead&) = delete;
  ListingAhead& operator=(const ListingAhead&) = delete;

  // Starts listing dir (a normalised or walk path, taken as written).
  void request(const std::string& dir);
  // dir's listing, waiting for the thread that makes it; made here when
  // dir was never requested or no thread has begun it.
  std::error_code take(const std::string& dir, ListedDir& out);

  // The threads a walk uses beside its own on this machine.
  static size_t default_workers();

 private:
  struct Slot {
    bool done = false;
    std::error_code ec;
    ListedDir listed;
  };
  void work();

  // The entries that finished listings may hold before the threads wait for
  // the walk to take some: what listing ahead may cost in memory, beside
  // the listings being made.
  static constexpr size_t kHeldEntries = 16384;

  platform::DirLister& lister_;
  const size_t workers_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  bool stopping_ = false;
  size_t idle_ = 0;  // threads waiting for a request
  size_t held_ = 0;  // entries in finished listings not yet taken
  std::set<std::string, ComponentLess> pending_;
  std::map<std::string, Slot> running_;  // begun by a thread, done or not
  std::vector<std::thread> threads_;
};

}  // namespace kr::scan
