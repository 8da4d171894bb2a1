// Sealing data for the signed-in user, where the system offers no such
// service: a per-user 32-byte key in a private file,
//
//   {local application data}/Kestrune/protection/user.key   (0600, folder 0700)
//
// made once (the first seal creates it, created exclusively, never through a
// link; two racing creators end with one key), its owner and kind checked at
// every use. Sealed bytes are
//
//   1 byte format 0x01 | 24-byte nonce | XChaCha20-Poly1305 ciphertext and tag
//
// under a fixed associated-data text. What is sealed opens only with the key
// file that sealed it, and a changed byte fails.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kr::platform {

enum class Protect { Seal, Open };

// The error is the cause's text: an operating-system error "{message} (os
// error {n})", or why the bytes do not open.
using Protected = std::expected<std::vector<uint8_t>, std::string>;

// This user's key file; empty when there is no local application data folder.
std::string protection_key_path();

Protected protect(std::span<const uint8_t> bytes, Protect how);
// The same with a key file of the caller's choice.
Protected protect_with(const std::string& key_path, std::span<const uint8_t> bytes, Protect how);

}  // namespace kr::platform
