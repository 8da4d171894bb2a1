/*
 * Checks files against an Ed25519ph signature and a public key. check_file and seal_and_check
 * differ in where the bytes come from, but both feed them to a Pass piece by piece and finish it
 * once at the end. A signature that doesn't hold is a false in the FileCheck, not an error;
 * verify_signature makes it one. Both call sodium_init before they create a Pass, whose
 * constructor already uses libsodium.
 */
#include "app/update/publisher.h"

#include <sodium.h>

#include <fstream>
#include <system_error>

#include "common/error.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/release_note.h"
#include "platform/fs.h"

#ifndef KESTRUNE_PUBLISHER_KEY
#define KESTRUNE_PUBLISHER_KEY ""
#endif

namespace kr::update {

std::optional<PublisherKey> configured_publisher_key() { return publisher_key_from_hex(KESTRUNE_PUBLISHER_KEY); }

std::optional<PublisherKey> publisher_key_from_hex(std::string_view hex) {
  PublisherKey key{};
  // Text that can't be converted gives no key at all, never a partly filled one.
  if (!from_hex_into(hex, key)) return std::nullopt;
  return key;
}

AppResult<Signature> signature_from_bytes(std::span<const uint8_t> bytes) {
  Signature sig{};
  // Must come before the copy, which would write past the array if given more than 64 bytes.
  if (bytes.size() != sig.size())
    return std::unexpected(AppError("a signature is 64 bytes, not " + std::to_string(bytes.size())));
  std::copy(bytes.begin(), bytes.end(), sig.begin());
  return sig;
}

AppResult<Signature> read_signature_beside(const std::string& path) {
  const std::string sig_path = path + ".sig";
  std::vector<uint8_t> bytes;
  if (std::error_code ec = platform::read_file(sig_path, bytes))
    return std::unexpected(AppError::os(ec).context("reading " + sig_path));
  auto sig = signature_from_bytes(bytes);
  if (!sig) return std::unexpected(std::move(sig.error()).context("reading " + sig_path));
  return sig;
}

namespace {

// The one pass: digest, signature and release notes over the same bytes.
class Pass {
 public:
  Pass() {
    crypto_hash_sha256_init(&sha_);
    crypto_sign_ed25519ph_init(&ph_);
  }
  void update(std::span<const uint8_t> piece) {
    crypto_hash_sha256_update(&sha_, piece.data(), piece.size());
    crypto_sign_ed25519ph_update(&ph_, piece.data(), piece.size());
    notes_.feed(piece);
    size_ += piece.size();
  }
  // Finalises both hash states, so a Pass can be finished only once and takes no update
  // afterwards. The size, digest and releases are filled in even when the signature doesn't hold.
  FileCheck finish(const Signature& signature, const PublisherKey& key) {
    FileCheck out;
    out.size = size_;
    std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&sha_, digest.data());
    out.sha256 = to_hex(digest);
    out.signed_by_publisher = crypto_sign_ed25519ph_final_verify(&ph_, signature.data(), key.data()) == 0;
    out.releases = notes_.versions();
    return out;
  }

 private:
  crypto_hash_sha256_state sha_;
  crypto_sign_ed25519ph_state ph_;
  ReleaseNoteScanner notes_;
  uint64_t size_ = 0;
};

}  // namespace

AppResult<FileCheck> check_file(const std::string& path, const Signature& signature, const PublisherKey& key) {
  // Returns 1 when libsodium is already initialised, so only a negative result is a failure and
  // repeated calls do no harm.
  if (sodium_init() < 0) return std::unexpected(AppError("libsodium failed to initialise"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(AppError::os(std::error_code(errno, std::generic_category())).context("reading " + path));
  Pass pass;
  std::vector<uint8_t> buf(65'536);
  for (;;) {
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<size_t>(in.gcount());
    // The last read usually comes up short and sets the fail bit along with eof, so its bytes are
    // used first and eof is tested before failure. A file of 100,000 bytes gives 65,536, then
    // 34,464, and leaves at eof.
    if (n > 0) pass.update(std::span(buf.data(), n));
    if (in.eof()) break;
    if (!in) return std::unexpected(AppError("the file could not be read to its end").context("reading " + path));
  }
  return pass.finish(signature, key);
}

AppResult<SealedCheck> seal_and_check(const std::string& path, uint64_t max, const Signature& signature,
                                      const PublisherKey& key) {
  if (sodium_init() < 0) return std::unexpected(AppError("libsodium failed to initialise"));
  Pass pass;
  // The pass is fed while the copy is made; reading the path a second time could give other bytes
  // than the copy holds.
  auto sealed = platform::sealed_copy(path, max, [&pass](std::span<const uint8_t> piece) { pass.update(piece); });
  if (!sealed) return std::unexpected(AppError::os(sealed.error()).context("copying " + path));
  return SealedCheck{std::move(*sealed), pass.finish(signature, key)};
}

AppResult<void> verify_signature(const std::string& path, const Signature& signature, const PublisherKey& key) {
  auto checked = KR_TRY(check_file(path, signature, key));
  if (!checked.signed_by_publisher) return std::unexpected(AppError(std::string(kBadSignature)));
  return {};
}

}  // namespace kr::update
