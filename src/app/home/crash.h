// Crash reports: "crash {time text}.txt" in the logs folder, the ten newest
// kept. One is written for every fatal internal error (kr::fatal), for an
// exception that nothing caught, and for a fatal signal (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT):
//
//   Kestrune 0.1.1 crashed
//   when: 2026-12-14 140416Z
//   thread: sync /home/me/Code
//   at: src/engine/lib/inbox.cpp:212
//   message: a version without chunks
//
//   {one line per frame of the failing thread's backtrace}
//
// A line "crashed on thread {} at {}: {}" goes to the log. The signal path
// uses async-signal-safe calls only and takes no lock (not even the log's),
// then lets the signal end the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr::diag {

struct Failure {
  std::string_view message;  // empty: "(no message)"
  std::string_view file;     // empty: the place is unknown
  uint32_t line = 0;
};

// Writes the report of a failure on the calling thread, trims the reports to
// the ten newest (the new one among them) and logs one line. Never fails.
void write_crash_report(const Failure& failure) noexcept;

// The crash reports' paths, newest first: every entry of the logs folder
// whose name starts with "crash ", whatever its kind; empty when the folder
// cannot be listed.
std::vector<std::string> crash_reports();

// Installed once at start-up, before the first log line: kr::fatal's hook
// (the hook in force before runs after the report), the terminate handler
// (then the one in force before) and the fatal signals (then their former
// course).
void install_crash_handler();

}  // namespace kr::diag
