// Lower-case hexadecimal text, two digits per byte, high nibble first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

std::string to_hex(std::span<const uint8_t> bytes);
inline std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Accepts upper- and lower-case digits; nullopt for an odd length or a
// character that is not a hexadecimal digit.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

// Fills out exactly; false unless text has 2 * out.size() hexadecimal digits.
bool from_hex_into(std::string_view text, std::span<uint8_t> out);

bool is_lower_hex(std::string_view text);

}  // namespace kr
