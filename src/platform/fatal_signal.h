// Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) and the few
// async-signal-safe tools their handler may use: no allocation, no locks, only
// system calls that POSIX allows inside a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kr::platform {

using FatalSignalHandler = void (*)(int signal);

// Installs handler, process-wide, for the five fatal signals; the calling
// thread gets an alternate stack, so that its own stack overflow can still be
// reported. After the handler returns the signal takes its former course: the
// handler that was in force before, or the default action, which ends the
// process. A fault is raised again by running the faulting instruction once
// more, a signal sent by a process (abort) by sending it again.
void install_fatal_signal_handler(FatalSignalHandler handler);

// "SIGSEGV (segmentation fault)".
const char* fatal_signal_text(int signal);

// Everything below is async-signal-safe.

int64_t signal_safe_now_ms();
void signal_safe_sleep_ms(int ms);

// The calling thread's full name (set_thread_name), else its name as the
// system keeps it (its first 15 bytes), "main" for the main thread; empty when
// it has none of its own.
size_t signal_safe_thread_name(char* out, size_t capacity);

// The folder and any missing parents; the last one with mode 0700. Failures
// are ignored.
void signal_safe_make_dirs(const char* path);

// A file written in the signal path. Failures are ignored: what could be
// written stays.
class SignalSafeFile {
 public:
  SignalSafeFile() = default;
  ~SignalSafeFile();
  SignalSafeFile(const SignalSafeFile&) = delete;
  SignalSafeFile& operator=(const SignalSafeFile&) = delete;

  // Creates or truncates path (mode 0600, a link there refused).
  bool create(const char* path);
  // Opens path for appending, creating it when missing.
  bool append(const char* path);
  void write(std::string_view text);
  // One frame per line, what the system can tell of each.
  void write_backtrace();

 private:
  int fd_ = -1;
};

// Removes every entry of dir whose name starts with prefix, except the keep
// greatest names (byte order); folders are not removed.
void signal_safe_trim(const char* dir, std::string_view prefix, size_t keep);

// The calling thread's backtrace, one frame per line, demangled where the
// system names the function. Allocates: not for the signal path.
std::string backtrace_text();

}  // namespace kr::platform
