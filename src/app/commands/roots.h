// Calls on synced folders' drives that the window's commands and the setup
// make, each on a thread of its own and waited for within a bound, so that a
// drive that does not answer (a share whose server went away, a hung FUSE
// file system) holds that thread alone: the main loop, the tray and the
// other folders go on.
//
//   auto text = roots::call(folder, [&] { return read_rules(folder); });   // AppResult<T>
//   std::optional<std::string> real = roots::real_path(folder);              // none: no answer
//
// While a call for a folder that outlived its bound has not returned, every
// new one for it is refused at once, so a hung drive never piles up threads. A thread left
// behind ends when its call finally returns; it owns what it uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/app_error.h"

namespace kr::commands::roots {

// How long a command waits for a folder's drive, and the status lookups for
// a folder's real path (worked out for every folder at once).
inline constexpr std::chrono::milliseconds kCallBound{1500};
inline constexpr std::chrono::milliseconds kLookupBound{400};
inline constexpr std::string_view kNoAnswer = "the folder's drive does not answer";

// One call on a folder's drive, shared by the thread that makes it and the
// caller that waits for it.
struct Slot {
  explicit Slot(std::string k) : key(std::move(k)) {}
  std::string key;  // the folder's normalised text
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  bool overran = false;  // the caller stopped waiting: the drive counts as silent until it returns
};
std::string key_of(std::string_view folder);
// A call that outlived its bound and has not returned yet holds the folder.
bool silent(const std::string& key);
// On the calling thread, once the work is done.
void finish(Slot& slot);
// Waits until the deadline; true when the call finished in time.
bool await(Slot& slot, std::chrono::steady_clock::time_point deadline);

// Whether no call for the folder is waiting on its drive beyond its bound.
inline bool answers(std::string_view folder) { return !silent(key_of(folder)); }

// Runs work (which returns an AppResult) for the folder within the bound;
// a drive that does not answer in time, or still hangs from an earlier
// call, gives kNoAnswer.
template <class Work>
auto call(std::string_view folder, Work work, std::chrono::milliseconds bound = kCallBound) -> decltype(work()) {
  using Result = decltype(work());
  struct Pending : Slot {
    using Slot::Slot;
    std::optional<Result> result;
  };
  auto pending = std::make_shared<Pending>(key_of(folder));
  if (silent(pending->key)) return std::unexpected(AppError(std::string(kNoAnswer)));
  try {
    std::thread([pending, work = std::move(work)]() mutable {
      pending->result.emplace(work());
      finish(*pending);
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(AppError("cannot start a thread for " + std::string(folder)));
  }
  if (!await(*pending, std::chrono::steady_clock::now() + bound)) return std::unexpected(AppError(std::string(kNoAnswer)));
  return std::move(*pending->result);
}

// The folder's real path (links followed; a folder that is not there is
// made absolute without the disk), reused for a moment after it was worked
// out so that one poll asks each drive once; none when the drive does not
// answer within the lookup bound.
std::optional<std::string> real_path(std::string_view folder);

// Works the real paths of all the folders out at once, so that a poll over
// many folders on one dead share waits one bound, not one per folder.
void look_up(const std::vector<std::string>& folders);

}  // namespace kr::commands::roots
