/*
 * Walks byte strings one UTF-8 sequence at a time, with utf8_sequence as the one judge of what is
 * valid; the functions that walk text advance by the length it returns. Where it returns 0,
 * is_valid_utf8 stops and the others step over one byte, so bad input cannot stall a loop.
 */
#include "common/utf8.h"

#include <algorithm>
#include <cstdint>

namespace kr {

// i must be below s.size(), since s[i] is read before any length is checked.
size_t utf8_sequence(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // C0 and C1 could only start overlong forms, and F5 and above would lie beyond U+10FFFF, so no
  // branch takes them.
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3F);
  }
  // The lead byte does not rule these out: E0 80 80 decodes to 0, an overlong form, and ED A0 80
  // to the surrogate U+D800.
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // One byte is skipped, not the length the lead byte promised, so E2 41 gives U+FFFD and then
      // "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

char32_t code_point_at(std::string_view s, size_t i, size_t& length) {
  size_t n = utf8_sequence(s, i);
  if (n == 0) {
    length = 1;
    return U'\uFFFD';
  }
  length = n;
  auto c = static_cast<unsigned char>(s[i]);
  if (n == 1) return c;
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

size_t code_point_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += std::max<size_t>(utf8_sequence(s, i), 1);
  return count;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0, length = 0;
  while (begin < s.size() && is_white_space(code_point_at(s, begin, length))) begin += length;
  size_t end = begin;
  // end moves past each character that is not white space, so inner white space stays; a text of
  // nothing else leaves end at begin and gives an empty view.
  for (size_t i = begin; i < s.size(); i += length)
    if (!is_white_space(code_point_at(s, i, length))) end = i + length;
  return s.substr(begin, end - begin);
}

}  // namespace kr
