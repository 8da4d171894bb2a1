// What every subsystem's error type shares: a chain of context frames
// ("what it was doing") printed before the cause, and the one road for fatal
// internal errors.
#pragma once

#include <expected>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kr {

template <class T, class E>
using Result = std::expected<T, E>;

// Context frames, outermost last as they are added while an error travels up.
// wrap() prints them outermost first: "creating x: reading y: cause".
class Context {
 public:
  void add(std::string frame) { frames_.push_back(std::move(frame)); }
  bool empty() const { return frames_.empty(); }
  std::string wrap(std::string_view cause) const;
  const std::vector<std::string>& frames() const { return frames_; }

 private:
  std::vector<std::string> frames_;
};

// Thrown by fatal() only; caught by the folder runner and the command frame.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called on the failing thread with the message and the place fatal() was
// raised, before FatalError is thrown; the application shell installs one
// that writes the crash report. Returns the previous hook.
using FatalHook = std::function<void(std::string_view message, const std::source_location& where)>;
FatalHook set_fatal_hook(FatalHook hook);

// A broken invariant: never an expected failure.
[[noreturn]] void fatal(std::string_view text, std::source_location where = std::source_location::current());

}  // namespace kr

// Propagates the error of any std::expected (a json::Read<T> among them)
// from the enclosing function, which must return a compatible std::expected.
#define KR_TRY(expr)                                                  \
  ({                                                                  \
    auto&& kr_try_result_ = (expr);                                   \
    if (!kr_try_result_) return std::unexpected(std::move(kr_try_result_.error())); \
    std::move(*kr_try_result_);                                       \
  })

// The same for results without a value (std::expected<void, E>).
#define KR_CHECK(expr)                                                \
  do {                                                                \
    auto&& kr_check_result_ = (expr);                                 \
    if (!kr_check_result_) return std::unexpected(std::move(kr_check_result_.error())); \
  } while (0)
