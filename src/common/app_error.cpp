/*
 * Renders an operating-system error code as text, alone or as an AppError's cause.
 */
#include "common/app_error.h"

namespace kr {

std::string os_error_text(std::error_code code) {
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

AppError AppError::os(std::error_code code) { return AppError(os_error_text(code)); }

}  // namespace kr
