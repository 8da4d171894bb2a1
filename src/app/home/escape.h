// Control characters of a logged value written as escapes, so that a value (a
// file name, a folder path in a thread's name) never starts a line of its own
// in the log or a crash report: "\n", "\r", "\t", "\x1b", "\u0085", "\u2028";
// bytes that are not UTF-8 as "\xff". The marks and overrides that reorder
// text are escaped too ("\u202e"), so that "invoice\u202efdp.exe" never reads
// as "invoiceexe.pdf" and the rest of its line keeps its order. Allocates nothing of its own, so the
// signal path can use it with a fixed buffer.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/utf8.h"

namespace kr::diag {

// The Unicode characters that change the order in which text around them is
// shown: the embeddings and overrides, the isolates and the directional marks.
constexpr bool reorders_text(uint32_t cp) {
  return (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f ||
         cp == 0x061c;
}

// Out has append(std::string_view).
template <class Out>
void escape_controls(Out& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  auto byte_escape = [&](unsigned char c) {
    const char e[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
    out.append(std::string_view(e, 4));
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      if (c == '\n') out.append("\\n");
      else if (c == '\r') out.append("\\r");
      else if (c == '\t') out.append("\\t");
      else byte_escape(c);
      ++i;
      continue;
    }
    size_t n = utf8_sequence(s, i);
    if (n == 0) {
      byte_escape(c);
      ++i;
      continue;
    }
    // C1 controls and the Unicode line and paragraph separators.
    uint32_t cp = 0;
    if (n == 2) cp = (c & 0x1f) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3f);
    if (n == 3)
      cp = (c & 0x0f) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3f) << 6 |
           (static_cast<unsigned char>(s[i + 2]) & 0x3f);
    if ((n == 2 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 || reorders_text(cp)) {
      const char e[6] = {'\\', 'u', hex[(cp >> 12) & 15], hex[(cp >> 8) & 15], hex[(cp >> 4) & 15], hex[cp & 15]};
      out.append(std::string_view(e, 6));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

}  // namespace kr::diag
