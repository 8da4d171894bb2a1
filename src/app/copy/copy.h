// Copying a synced folder, or one path in it, out of its vault into an empty
// folder that does not sync. One job runs at a time, on the thread "copy";
// the page polls its progress and may ask it to stop.
//
//   auto job = std::make_shared<copy::Job>();                  // AppState::copy
//   KR_CHECK(copy::start(job, config, folder, "docs", "/home/me/out"));
//   std::optional<CopyProgress> p = copy::progress(*job);    // none before the first copy
//   job->stop.store(true);                                     // the job stops before its next file
//
// A copy never writes into or above a synced folder, never into a folder
// that holds anything, and never replaces a file: each file is written to a
// temporary sibling and renamed into place once complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/connection.h"
#include "app/home/config.h"
#include "common/app_error.h"
#include "common/json.h"
#include "store/model/records.h"

namespace kr::copy {

// The current or last job as the page sees it.
struct CopyProgress {
  std::string target;
  uint64_t files_done = 0;
  uint64_t files_total = 0;  // 0 while listing
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;  // 0 while listing
  bool listing = false;
  bool finished = false;
  bool stopped = false;
  std::optional<std::string> error;
  void serialize(json::Writer& w) const;
};

// Shared by the application state and the running job's thread, which may
// outlive it.
struct Job {
  std::mutex mu;
  std::optional<CopyProgress> progress;  // guarded by mu; never removed once set
  bool reserved = false;                 // guarded by mu: a start is checking its request
  std::atomic<bool> stop{false};         // read without a lock before each file
};

// Checks the request and starts the job; the refusal otherwise. This call
// reads only local files (the paths, and the folder's tie as this computer
// keeps it); the vault opens on the job's thread.
AppResult<void> start(const std::shared_ptr<Job>& job, const config::Config& config, std::string_view folder,
                      std::string_view prefix, std::string_view target);

std::optional<CopyProgress> progress(Job& job);

// "\" read as "/", leading and trailing "/" removed; empty: the whole folder.
std::string normalize_prefix(std::string_view prefix);

// The versions at the prefix or below it ("docs" selects "docs" and
// "docs/..." but not "docs2"), byte for byte, in path order.
std::vector<const store::FileVersion*> under_prefix(
    std::vector<std::pair<std::string_view, const store::FileVersion*>> current, std::string_view prefix);

// The copy itself, on the job's thread; the caller records its end.
AppResult<void> run(const account::Connection& connection, const std::string& prefix, const std::string& target,
                    Job& job);

}  // namespace kr::copy
