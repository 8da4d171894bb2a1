#include "app/home/crash.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "app/home/escape.h"
#include "app/home/log.h"
#include "common/error.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "platform/dir.h"
#include "platform/fatal_signal.h"
#include "platform/out_file.h"
#include "platform/private_file.h"

#ifndef KESTRUNE_VERSION
#error "the build names the program's version"
#endif

namespace kr::diag {

namespace {

constexpr std::string_view kPrefix = "crash ";
constexpr size_t kKeep = 10;
constexpr std::string_view kUnknownPlace = "unknown";
// Thread names carry a folder's path ("sync /home/me/Code").
constexpr size_t kThreadNameSize = 4097;

// Text built without allocating, for the signal path; what does not fit is
// cut off.
class FixedText {
 public:
  FixedText(char* buf, size_t capacity) : buf_(buf), capacity_(capacity) {}
  void append(std::string_view s) {
    size_t n = std::min(s.size(), capacity_ - size_);
    std::memcpy(buf_ + size_, s.data(), n);
    size_ += n;
  }
  std::string_view view() const { return {buf_, size_}; }
  const char* c_str() {
    if (size_ == capacity_) --size_;
    buf_[size_] = 0;
    return buf_;
  }

 private:
  char* buf_;
  size_t capacity_;
  size_t size_ = 0;
};

// Lines 1 to 6 of a report; the backtrace and one more line feed follow.
template <class Out>
void report_head(Out& out, std::string_view when, std::string_view thread, std::string_view at,
                 std::string_view message) {
  out.append("Kestrune " KESTRUNE_VERSION " crashed\nwhen: ");
  out.append(when);
  out.append("\nthread: ");
  out.append(thread);
  out.append("\nat: ");
  out.append(at);
  out.append("\nmessage: ");
  out.append(message);
  out.append("\n\n");
}

std::string_view now_text(char* buf) {
  write_time_text(std::max<int64_t>(platform::signal_safe_now_ms(), 0), buf);
  return {buf, kTimeTextSize};
}

std::string thread_name() {
  char buf[kThreadNameSize];
  size_t n = platform::signal_safe_thread_name(buf, sizeof buf);
  return n == 0 ? std::string("unnamed") : log_safe(std::string_view(buf, n));
}

// The signal path's state, prepared at installation.
char signal_logs_dir[4096];
std::atomic<bool> signal_busy{false};
// Set once this thread's death is decided and reported, so that the abort()
// that follows an uncaught exception does not report it a second time.
[[gnu::tls_model("initial-exec")]] thread_local bool reported_here = false;

void on_fatal_signal(int signal) {
  if (reported_here) return;
  if (signal_busy.exchange(true)) {
    // Another thread is writing its report; let it finish before this signal
    // ends the process.
    for (int i = 0; i < 500 && signal_busy.load(); ++i) platform::signal_safe_sleep_ms(10);
    return;
  }
  static char name_buf[kThreadNameSize];
  std::string_view name(name_buf, platform::signal_safe_thread_name(name_buf, sizeof name_buf));
  // Escaped as the log writer escapes it: a folder's path in the name can hold
  // a line feed. At most six bytes per byte of the name.
  static char thread_buf[6 * kThreadNameSize];
  FixedText escaped(thread_buf, sizeof thread_buf);
  escape_controls(escaped, name.empty() ? std::string_view("unnamed") : name);
  std::string_view thread = escaped.view();
  const char* message = platform::fatal_signal_text(signal);

  char when_buf[kTimeTextSize];
  static char head_buf[sizeof thread_buf + 4096];
  FixedText head(head_buf, sizeof head_buf);
  report_head(head, now_text(when_buf), thread, kUnknownPlace, message);

  platform::signal_safe_make_dirs(signal_logs_dir);
  static char path_buf[sizeof signal_logs_dir + 64];
  FixedText path(path_buf, sizeof path_buf);
  path.append(signal_logs_dir);
  path.append("/crash ");
  path.append(now_text(when_buf));
  path.append(".txt");
  {
    platform::SignalSafeFile report;
    report.create(path.c_str());
    report.write(head.view());
    report.write_backtrace();
    report.write("\n");
  }
  platform::signal_safe_trim(signal_logs_dir, kPrefix, kKeep);

  static char line_buf[sizeof thread_buf + 1024];
  FixedText line(line_buf, sizeof line_buf);
  line.append(now_text(when_buf));
  line.append(" crashed on thread ");
  line.append(thread);
  line.append(" at ");
  line.append(kUnknownPlace);
  line.append(": ");
  line.append(message);
  line.append("\n");
  FixedText log_path(path_buf, sizeof path_buf);
  log_path.append(signal_logs_dir);
  log_path.append("/kestrune.log");
  platform::SignalSafeFile log_file;
  log_file.append(log_path.c_str());
  log_file.write(line.view());
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  reported_here = true;
  std::string message;
  bool reported = false;
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const FatalError&) {
      reported = true;  // its report was written before it was thrown
    } catch (const std::exception& x) {
      message = std::string("uncaught exception: ") + x.what();
    } catch (...) {
      message = "uncaught exception of an unknown type";
    }
  } else {
    message = "terminate called without an active exception";
  }
  if (!reported) write_crash_report({message, {}, 0});
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

std::vector<std::string> crash_reports() {
  std::string dir = logs_dir();
  std::vector<std::string> names;
  if (platform::list_names(dir, names)) return {};
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (utf8_lossy(name).starts_with(kPrefix)) out.push_back(dir + "/" + name);
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

void write_crash_report(const Failure& failure) noexcept {
  try {
    std::string thread = thread_name();
    std::string message = failure.message.empty() ? std::string("(no message)") : log_safe(failure.message);
    std::string at = failure.file.empty() ? std::string(kUnknownPlace)
                                          : log_safe(failure.file) + ":" + std::to_string(failure.line);
    char when_buf[kTimeTextSize];
    std::string report;
    report_head(report, now_text(when_buf), thread, at, message);
    report += platform::backtrace_text();
    report += '\n';

    std::string dir = logs_dir();
    (void)platform::make_private_dir(dir);
    std::string path = dir + "/crash " + std::string(now_text(when_buf)) + ".txt";
    (void)platform::write_private_file(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(report.data()), report.size()));

    std::vector<std::string> reports = crash_reports();
    for (size_t i = kKeep; i < reports.size(); ++i) (void)platform::remove_file(reports[i]);

    log("crashed on thread " + thread + " at " + at + ": " + message);
  } catch (...) {
    // Out of memory while failing: nothing more can be done here.
  }
}

void install_crash_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string dir = logs_dir();
    if (dir.size() < sizeof signal_logs_dir) std::memcpy(signal_logs_dir, dir.c_str(), dir.size() + 1);

    auto previous_hook = std::make_shared<FatalHook>();
    *previous_hook = set_fatal_hook([previous_hook](std::string_view text, const std::source_location& where) {
      write_crash_report({text, where.file_name(), where.line()});
      if (*previous_hook) (*previous_hook)(text, where);
    });
    previous_terminate = std::set_terminate(on_terminate);
    platform::install_fatal_signal_handler(on_fatal_signal);
  });
}

}  // namespace kr::diag
