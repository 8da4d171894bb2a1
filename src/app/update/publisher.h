// The publisher check: a detached Ed25519 signature made with the publisher's
// key over a file, checked against the public key this build was configured
// with. The running program carries one beside it ("<executable>.sig"), and
// every downloaded installer has one at its address followed by ".sig".
//
// A signature is 64 bytes, exactly: Ed25519ph, the variant that signs the
// file's SHA-512, so that a file of any size is checked in one streamed pass.
// The publisher makes it with libsodium's crypto_sign_ed25519ph_final_create.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "platform/program.h"

namespace kr::update {

using PublisherKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

inline constexpr size_t kSignatureFileMax = 4096;
inline constexpr std::string_view kNoPublisherKey = "this build has no publisher key";
inline constexpr std::string_view kBadSignature = "not validly signed by this program's publisher";

// The key given to the build (64 hexadecimal digits); none when the build
// was configured without one, which makes it a development build.
std::optional<PublisherKey> configured_publisher_key();

// Reads a key from its hexadecimal text.
std::optional<PublisherKey> publisher_key_from_hex(std::string_view hex);

// The signature file's bytes as a signature: exactly 64 bytes.
AppResult<Signature> signature_from_bytes(std::span<const uint8_t> bytes);

// Reads "<path>.sig".
AppResult<Signature> read_signature_beside(const std::string& path);

// What one pass over a file gives: its size and SHA-256 (64 lower-case
// hexadecimal digits), whether the signature holds for it, and the versions
// its release notes name (common/release_note.h), which the signature covers.
struct FileCheck {
  uint64_t size = 0;
  std::string sha256;
  bool signed_by_publisher = false;
  std::vector<std::string> releases;
};

// Streams the file once in pieces of 64 KiB. Errors are the file's own.
AppResult<FileCheck> check_file(const std::string& path, const Signature& signature, const PublisherKey& key);

// A sealed private copy of the file (platform::sealed_copy) and the check of
// exactly the bytes it holds; at most `max` bytes.
struct SealedCheck {
  platform::SealedFile file;
  FileCheck check;
};
AppResult<SealedCheck> seal_and_check(const std::string& path, uint64_t max, const Signature& signature,
                                      const PublisherKey& key);

// The file is signed by the publisher, or kBadSignature.
AppResult<void> verify_signature(const std::string& path, const Signature& signature, const PublisherKey& key);

}  // namespace kr::update
