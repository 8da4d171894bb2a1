// This program's own file, and handing over to another program once this one
// has ended (the self-update's installer).
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace kr::platform {

// The absolute path of the running executable.
std::expected<std::string, std::error_code> own_executable();

// Starts a detached child in a session of its own that waits until this
// process has ended (at most `wait`), then runs `program` with `args` as its
// argument list (argv[0] is the program's path; nothing passes through a
// shell). Returns once the child is on its way; the child outlives us. The
// error covers a program that cannot be run by us and a failed fork, never
// what the program does later.
std::error_code start_after_exit(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::seconds wait);

// Gives an existing file, never reached through a link, mode 0700.
std::error_code make_owner_executable(const std::string& path);

}  // namespace kr::platform
