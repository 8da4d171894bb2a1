// The application side's one error type (account, shell, commands): a cause
// and the context frames its callers added, printed outermost first:
// "creating /v: reading keys/master.json: No such file or directory (os error 2)".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace kr {

class AppError {
 public:
  explicit AppError(std::string cause) : cause_(std::move(cause)) {}

  // An operating-system error: "{its message} (os error {its number})".
  static AppError os(std::error_code code);

  AppError&& context(std::string what) && {
    context_.add(std::move(what));
    return std::move(*this);
  }
  AppError& context(std::string what) & {
    context_.add(std::move(what));
    return *this;
  }

  // The whole chain, as the log, the page and status fields show it.
  std::string text() const { return context_.wrap(cause_); }
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
  Context context_;
};

template <class T>
using AppResult = std::expected<T, AppError>;

// "{message} (os error {number})".
std::string os_error_text(std::error_code code);

}  // namespace kr
