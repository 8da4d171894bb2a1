// The recovery key: the vault's master key as text a person can print and
// type back. 34 bytes (the key, then the first two bytes of its BLAKE3 hash
// as a check) in Crockford base32, most significant bit first, the last of
// the 55 characters padded with three zero bits, written as 11 groups of 5
// joined by "-":
//
//   ABCDE-FGHJK-...-VWXYZ   (65 characters)
//
// Reading is lenient: white space and "-" are skipped anywhere, either case
// is taken, "I" and "L" read as 1 and "O" as 0.
#pragma once

#include <string>
#include <string_view>

#include "common/app_error.h"
#include "store/crypto/keys.h"

namespace kr::recovery {

inline constexpr size_t kKeyChars = 55;

std::string format(const store::crypto::MasterKey& key);

// The master key, or one of three errors: a character that no key holds, a
// wrong number of key characters, or a failed check (a typo).
AppResult<store::crypto::MasterKey> parse(std::string_view text);

// What the saved recovery-key file holds, every line ended by CR LF.
std::string file_text(std::string_view key_text, std::string_view vault);

}  // namespace kr::recovery
