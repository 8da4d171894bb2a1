// UTF-8 validity, shared by the JSON layer and everything that turns file
// names into text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kr {

// The length of the valid UTF-8 sequence that starts s[i], or 0 when the
// bytes there are not one (overlong forms and surrogates included).
size_t utf8_sequence(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view s);

// The text with U+FFFD in place of each invalid byte.
std::string utf8_lossy(std::string_view s);

// The code point of the valid sequence that starts s[i]; U+FFFD for a byte
// that starts none. `length` is the sequence's length (1 for such a byte).
char32_t code_point_at(std::string_view s, size_t i, size_t& length);

// How many code points s holds, an invalid byte counting as one.
size_t code_point_count(std::string_view s);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// s without the Unicode white space at either end.
std::string_view trim_white_space(std::string_view s);

}  // namespace kr
