/*
 * Walks a name one code point at a time and copies or replaces it, so the label is valid UTF-8
 * whatever bytes come in.
 */
#include "engine/sync/label.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kr::engine::sync {

namespace {
bool alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
}  // namespace

std::string device_label(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  int32_t i = 0, n = static_cast<int32_t>(name.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(name.data(), i, n, c);
    // U8_NEXT has moved i past the character, and c is negative for ill-formed bytes; start to i
    // is thus the whole character to copy.
    if (c >= 0 && (c == '_' || alphanumeric(c)))
      out.append(name.substr(start, i - start));
    else
      out.push_back('-');
  }
  return out;
}

}  // namespace kr::engine::sync
