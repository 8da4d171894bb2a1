/*
 * Catches fatal signals, runs one installed handler and then hands the signal back to whatever was
 * in force before. Installation does the work that must not happen during a crash: it loads the
 * unwinder, notes the main thread's name and sets up the alternate stack. The tools for the
 * handler work on stack or static buffers and plain system calls, and give up quietly on failure.
 * The demangled backtrace at the end allocates and stands apart from them.
 */
#include "platform/fatal_signal.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/thread_name.h"

namespace kr::platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kMaxFrames = 128;

FatalSignalHandler installed = nullptr;
// Indexed by signal number; filled on installation and put back by on_signal.
struct sigaction previous[NSIG];
// The main thread's name at installation, at most 15 bytes and a terminator.
// signal_safe_thread_name compares against it to spot an inherited name.
char main_name[16];

// The former action is restored only after the handler has run. The signal is blocked while this
// function runs, so one raised here stays pending and takes that former action on return.
void on_signal(int sig, siginfo_t* info, void*) {
  int saved_errno = errno;
  if (installed) installed(sig);
  ::sigaction(sig, &previous[sig], nullptr);
  // A signal another process or abort() sent does not come back by itself; a
  // fault comes back when the instruction runs again after we return.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
  errno = saved_errno;
}

// A strlen that looks at no more than cap bytes; a result equal to cap means no terminator was
// found.
size_t length(const char* s, size_t cap) {
  size_t n = 0;
  while (n < cap && s[n]) ++n;
  return n;
}

// Orders names as strcmp does. The bytes are compared unsigned, so 0x80 and above sort after
// ASCII; both names must be terminated.
int compare_names(const char* a, const char* b) {
  size_t i = 0;
  while (a[i] && a[i] == b[i]) ++i;
  return static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
}

// The record layout that getdents64 writes. Records vary in length, so d_reclen, not sizeof, leads
// to the next one.
struct Dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Calls each(name) for every entry of the open folder, from its start.
template <class Each>
void for_each_name(int fd, Each each) {
  ::lseek(fd, 0, SEEK_SET);
  // Aligned so that the 64-bit fields of the records can be read in place.
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    // Zero is the end of the folder and a negative value an error; both end the walk.
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      auto* d = reinterpret_cast<Dirent64*>(buf + at);
      each(d->d_name);
      at += d->d_reclen;
    }
  }
}

}  // namespace

void install_fatal_signal_handler(FatalSignalHandler handler) {
  // The first backtrace() loads the unwinder, which may allocate: not in the
  // signal path.
  void* frames[4];
  (void)::backtrace(frames, 4);

  // This file gives the main thread's name even when another thread installs the handler. The
  // kernel ends it with a newline, which is cut off.
  if (int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); fd >= 0) {
    ssize_t n = ::read(fd, main_name, sizeof main_name - 1);
    ::close(fd);
    if (n > 0 && main_name[n - 1] == '\n') --n;
    main_name[n > 0 ? n : 0] = 0;
  }

  // Static because the kernel keeps using this memory after the function returns; later calls
  // reuse it.
  static std::unique_ptr<char[]> alt_stack;
  if (!alt_stack) {
    size_t size = 64 * 1024 + SIGSTKSZ;
    alt_stack = std::make_unique<char[]>(size);
    stack_t ss{};
    ss.ss_sp = alt_stack.get();
    ss.ss_size = size;
    ::sigaltstack(&ss, nullptr);
  }

  // Set before the signals are hooked, so that one arriving at once already finds its handler.
  installed = handler;
  struct sigaction sa{};
  sa.sa_sigaction = on_signal;
  // SA_SIGINFO supplies the si_code that on_signal checks; SA_ONSTACK moves the handler to the
  // alternate stack.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, &previous[sig]);
}

const char* fatal_signal_text(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic error)";
    case SIGABRT: return "SIGABRT (aborted)";
    default: return "a fatal signal";
  }
}

// Drops the part below a millisecond: 2 s and 345,678,901 ns give 2345. A clock that cannot be
// read gives 0.
int64_t signal_safe_now_ms() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// 1500 ms becomes 1 s and 500,000,000 ns. When a signal interrupts the sleep, nanosleep stores the
// time left in ts, so the loop sleeps only the remainder.
void signal_safe_sleep_ms(int ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

size_t signal_safe_thread_name(char* out, size_t capacity) {
  if (capacity == 0) return 0;
  if (size_t n = copy_thread_name(out, capacity)) return n;
  char name[16] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  // A thread that was never named keeps the name of the one that started it.
  bool is_main = ::syscall(SYS_gettid) == ::getpid();
  if (is_main) std::memcpy(name, "main", 5);
  else if (compare_names(name, main_name) == 0) name[0] = 0;
  size_t n = length(name, sizeof name);
  // Leaves room for the terminator: "main" with a capacity of 4 becomes "mai".
  if (n >= capacity) n = capacity - 1;
  std::memcpy(out, name, n);
  out[n] = 0;
  return n;
}

void signal_safe_make_dirs(const char* path) {
  char buf[4096];
  size_t n = length(path, sizeof buf);
  // An empty path, or one that does not fit with its terminator, is ignored rather than cut to a
  // different folder.
  if (n == 0 || n >= sizeof buf) return;
  std::memcpy(buf, path, n);
  buf[n] = 0;
  // Cuts the path at each slash in turn: "/a/b/c" makes "/a" and "/a/b", then the whole path after
  // the loop. Starting at 1 skips the leading slash, which would leave an empty name.
  for (size_t i = 1; i < n; ++i) {
    if (buf[i] != '/') continue;
    buf[i] = 0;
    ::mkdir(buf, 0755);
    buf[i] = '/';
  }
  ::mkdir(buf, 0700);
}

SignalSafeFile::~SignalSafeFile() {
  if (fd_ >= 0) ::close(fd_);
}

// On failure fd_ stays negative, which turns the later writes into no-ops.
bool SignalSafeFile::create(const char* path) {
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd_ >= 0;
}

bool SignalSafeFile::append(const char* path) {
  fd_ = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd_ >= 0;
}

void SignalSafeFile::write(std::string_view text) {
  if (fd_ < 0) return;
  // A write may take only part of the text, so the rest is offered again; an interrupted one is
  // repeated.
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void SignalSafeFile::write_backtrace() {
  if (fd_ < 0) return;
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, n, fd_);
}

// Works in two passes over the same open folder: the first collects the names to keep, the second
// unlinks the other matches. A keep of 0 removes every match, and one above 32 counts as 32, the
// rows of the table.
void signal_safe_trim(const char* dir, std::string_view prefix, size_t keep) {
  constexpr size_t kMaxKeep = 32, kNameMax = 256;
  if (keep > kMaxKeep) keep = kMaxKeep;
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  auto matches = [&](const char* name) {
    // The length is checked first so that memcmp does not read past a short name.
    return length(name, kNameMax) >= prefix.size() && std::memcmp(name, prefix.data(), prefix.size()) == 0;
  };
  // The keep greatest names, greatest first.
  static char top[kMaxKeep][kNameMax];
  size_t count = 0;
  for_each_name(fd, [&](const char* name) {
    if (!matches(name) || length(name, kNameMax) >= kNameMax) return;
    // Insertion into a sorted table. With keep 2 and the names a1, a3, a2, the table goes from a1
    // to a3, a1 and then a3, a2, so a1 is unlinked later.
    size_t at = count;
    while (at > 0 && compare_names(name, top[at - 1]) > 0) --at;
    if (at >= keep) return;
    size_t last = count < keep ? count : keep - 1;
    for (size_t i = last; i > at; --i) std::memcpy(top[i], top[i - 1], kNameMax);
    std::memcpy(top[at], name, length(name, kNameMax) + 1);
    if (count < keep) ++count;
  });
  for_each_name(fd, [&](const char* name) {
    if (!matches(name)) return;
    for (size_t i = 0; i < count; ++i)
      if (compare_names(name, top[i]) == 0) return;
    ::unlinkat(fd, name, 0);
  });
  ::close(fd);
}

std::string backtrace_text() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  // Null when backtrace_symbols cannot allocate; each frame then becomes "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    // "binary(mangled+0x1f) [0x...]": the mangled name made readable.
    size_t open = line.find('('), plus = line.find('+', open);
    // A frame such as "binary(+0x1f)" has no name between the bracket and the plus, and stays as
    // it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                        &std::free);
      if (status == 0 && plain) line.replace(open + 1, mangled.size(), plain.get());
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace kr::platform
