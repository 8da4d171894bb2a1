// One program per application home, whatever the session: a lock in the home
// that the first program holds until it ends, and a socket beside it through
// which a later start hands its request to the first. The home is private to
// its user (0700), and the listener also checks that each caller is the
// same user.
//
//   auto lock = FileLock::try_exclusive(home + "/instance.lock");
//   InstanceListener listener(home + "/instance.sock", [](std::string ask) { return "shown"; });
//   auto answer = ask_instance(home + "/instance.sock", "show :1", 1s);   // from a later start
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace kr::platform {

// Answers one request line with one answer line; runs on the listener's thread.
using InstanceAnswer = std::function<std::string(const std::string& request)>;

class InstanceListener {
 public:
  InstanceListener() = default;
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Replaces whatever socket is at path (only the holder of the home's lock
  // listens, so one there is a dead program's) and serves it on a thread of
  // its own, one caller at a time, each given at most a second.
  std::error_code start(const std::string& path, InstanceAnswer answer);

 private:
  void serve();
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  InstanceAnswer answer_;
  std::thread thread_;
};

// Sends one line to the program listening at path and returns its answer
// line; connection_refused or no_such_file_or_directory when none listens,
// timed_out when it does not answer within the timeout.
std::expected<std::string, std::error_code> ask_instance(const std::string& path, const std::string& request,
                                                         std::chrono::milliseconds timeout);

}  // namespace kr::platform
