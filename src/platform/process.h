// Child processes: started with an argument vector (never through a shell),
// in a session and process group of their own, with their output captured
// and a time limit after which the whole group is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kr::platform {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  // Set over the inherited environment, in this order.
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;                  // empty: the caller's
  std::optional<std::string> input; // fed by a writer thread; none: the null device
  std::optional<std::chrono::milliseconds> timeout;
  bool discard_output = false;      // drained but not kept
};

struct ProcessResult {
  int exit_code = -1;  // -1 when a signal ended the child
  int signal = 0;
  bool timed_out = false;  // killed, with its process group, at the time limit
  std::string out, err;
};

// An error only when the child could not be started or waited for.
std::expected<ProcessResult, std::error_code> run_process(const ProcessSpec& spec);

// A variable of this process's environment, as children inherit it; none
// when it is not set.
std::optional<std::string> env_value(const char* name);

// Where a child started with argv[0] = name finds it: name itself when it
// holds a "/", else the first executable file of that name on PATH; none
// when there is no such file.
std::optional<std::string> find_program(const std::string& name);

// This process's id.
uint64_t process_id();

}  // namespace kr::platform
