// Text made from names and bytes: a device's name as it may stand inside a
// file name, and lower-case hexadecimal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/hex.h"

namespace kr::engine {

// Two lower-case hexadecimal digits per byte, high nibble first.
inline std::string hex_lower(std::span<const uint8_t> bytes) { return kr::to_hex(bytes); }
inline std::string hex_lower(std::string_view bytes) { return kr::to_hex(bytes); }

namespace sync {

// One character out for each character in: letters, digits (any script) and
// "_" stay, everything else becomes "-". A byte that is not valid UTF-8
// counts as one character and becomes "-".
std::string device_label(std::string_view name);

}  // namespace sync
}  // namespace kr::engine
