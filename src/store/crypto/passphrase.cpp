/*
 * Stretches a passphrase or code with Argon2id into a 32-byte key and uses that key to seal or
 * open a small secret. Sealing draws a fresh salt, derives the key, seals and wipes the key;
 * opening repeats the derivation with the stored salt and lets the seal's authentication decide
 * whether the secret was right. A wrapped master key carries its own costs and goes to and from
 * JSON, while a code seal carries only the salt, so both sides must use equal costs.
 */
#include "store/crypto/passphrase.h"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "common/hex.h"
#include "common/random.h"
#include "store/crypto/seal.h"

namespace kr::store::crypto {

namespace {

constexpr size_t kSaltLen = 16;

// For sealing, where salt and costs come from the program and not from storage: a refusal is a
// programming error and ends in fatal, which must not return because the empty result is
// dereferenced next.
std::array<uint8_t, 32> derive_fixed(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                                     const KdfCost& cost) {
  auto key = derive_passphrase_key(secret, salt, cost.m_kib, cost.t, cost.p);
  if (!key) fatal("valid parameters");
  return *key;
}

}  // namespace

Result<std::array<uint8_t, 32>> derive_passphrase_key(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                                                      uint32_t m_kib, uint32_t t, uint32_t p) {
  auto refused = [](int code) { return std::unexpected(Error::corrupt(argon2_error_message(code))); };
  // Argon2's own checks, in its order, before anything is allocated.
  if (salt.size() < ARGON2_MIN_SALT_LENGTH) return refused(ARGON2_SALT_TOO_SHORT);
  // The product is taken in 64 bits: with p = 536870912, 8 * p would wrap to 0 in 32 bits and this
  // test would pass. p = 0 gets through here and is caught by the lane check below.
  if (m_kib < ARGON2_MIN_MEMORY || uint64_t{m_kib} < uint64_t{8} * p) return refused(ARGON2_MEMORY_TOO_LITTLE);
  if (t < ARGON2_MIN_TIME) return refused(ARGON2_TIME_TOO_SMALL);
  if (p < ARGON2_MIN_LANES) return refused(ARGON2_LANES_TOO_FEW);
  if (p > ARGON2_MAX_LANES) return refused(ARGON2_LANES_TOO_MANY);
  // The stored costs come from storage anyone with write access may change.
  if (m_kib > kMaxMemoryKib)
    return std::unexpected(Error::corrupt("argon2id memory of " + std::to_string(m_kib) +
                                          " KiB is beyond what this computer can give"));
  if (t > kMaxPasses)
    return std::unexpected(Error::corrupt("argon2id pass count " + std::to_string(t) + " is beyond the limit of " +
                                          std::to_string(kMaxPasses)));
  if (p > kMaxLanes)
    return std::unexpected(Error::corrupt("argon2id lane count " + std::to_string(p) + " is beyond the limit of " +
                                          std::to_string(kMaxLanes)));
  // Memory and passes may each be within their limit and still be too much together. 4 GiB with 4
  // passes is exactly 16777216 and is allowed; a fifth pass is refused, while 64 MiB may use all
  // 64 passes.
  if (uint64_t{m_kib} * t > kMaxWorkKib)
    return std::unexpected(Error::corrupt("argon2id costs of " + std::to_string(m_kib) + " KiB and " +
                                          std::to_string(t) + " passes are beyond what this computer can give"));

  std::array<uint8_t, 32> out{};
  // One lane is what every key is made with. libsodium computes the same
  // Argon2id with its vector code, in half the time of the reference
  // implementation, which stays for keys made with several lanes.
  if (p == 1 && salt.size() == crypto_pwhash_SALTBYTES && secret.size() <= crypto_pwhash_PASSWD_MAX) {
    // Start-up is tried once per process. If it fails, started stays false and each later call
    // uses the reference implementation instead.
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] { started = sodium_init() >= 0; });
    if (started) {
      // An empty secret may come without storage; the library wants some.
      const char* pw = secret.empty() ? "" : reinterpret_cast<const char*>(secret.data());
      // The library counts memory in bytes: the default 65536 KiB becomes 67108864.
      if (crypto_pwhash(out.data(), out.size(), pw, secret.size(),
                        salt.data(), t, size_t{m_kib} * 1024, crypto_pwhash_ALG_ARGON2ID13) == 0)
        return out;
      // There is no second try with the reference implementation, which would need the same
      // memory; a failure here is reported as a failed allocation.
      wipe(out);
      return refused(ARGON2_MEMORY_ALLOCATION_ERROR);
    }
  }
  // The checks above guarantee p >= 1, which the clamp of the thread count needs, since its upper
  // bound must not be below 1. The clamp also lifts a hardware_concurrency of 0 (unknown) to one
  // thread.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = out.size();
  // Argon2 only reads these buffers; its interface is not const-correct.
  ctx.pwd = const_cast<uint8_t*>(secret.data());
  ctx.pwdlen = static_cast<uint32_t>(secret.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m_kib;
  ctx.lanes = p;
  // The result does not depend on the thread count.
  ctx.threads = std::clamp<uint32_t>(std::thread::hardware_concurrency(), 1, p);
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    wipe(out);
    return refused(rc);
  }
  return out;
}

// Called after from_hex has refused the text, to find out why. The first bad character wins over
// the length: "12g" gives 'g' at position 2, "abc" gives the odd count. Bytes outside printable
// ASCII are shown as \x and their hex value, so the message stays readable.
std::string hex_error(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) {
      std::string shown = (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f)
                              ? std::string(1, c)
                              : "\\x" + to_hex(std::string_view(&text[i], 1));
      return "invalid character '" + shown + "' at position " + std::to_string(i);
    }
  }
  if (text.size() % 2 != 0) return "odd number of digits";
  // Reached when the scan finds nothing wrong, which includes empty text.
  return "invalid hexadecimal text";
}

std::string WrappedKey::to_json() const { return json::to_json(*this, true); }

// The repository id is bound in as associated data, so a wrapped key copied to a vault with
// another id does not open there, even with the right passphrase.
WrappedKey wrap_master_key(const MasterKey& master, std::string_view passphrase, std::string_view repo_id,
                           const KdfCost& cost) {
  auto salt = random_array<kSaltLen>();
  auto key = derive_fixed(as_bytes(passphrase), salt, cost);
  Bytes sealed = seal(key, as_bytes(repo_id), master.bytes);
  wipe(key);
  return WrappedKey{"argon2id", cost.m_kib, cost.t, cost.p, to_hex(salt), to_hex(sealed)};
}

// Format problems are reported before the costly derivation starts. Afterwards a failed
// authentication cannot tell a wrong passphrase from altered data, so both come back as
// WrongPassphrase.
Result<MasterKey> unwrap_master_key(const WrappedKey& wrapped, std::string_view passphrase, std::string_view repo_id) {
  if (wrapped.kdf != "argon2id") return std::unexpected(Error::corrupt("unknown key derivation " + wrapped.kdf));
  auto salt = from_hex(wrapped.salt);
  if (!salt) return std::unexpected(Error::corrupt(hex_error(wrapped.salt)));
  auto sealed = from_hex(wrapped.sealed);
  if (!sealed) return std::unexpected(Error::corrupt(hex_error(wrapped.sealed)));
  auto key = KR_TRY(derive_passphrase_key(as_bytes(passphrase), *salt, wrapped.m_kib, wrapped.t, wrapped.p));
  auto plain = open(key, as_bytes(repo_id), *sealed);
  // Wiped before the result is looked at, so that the early returns below cannot leave the key
  // behind.
  wipe(key);
  if (!plain && plain.error() == Error::Kind::Newer) return std::unexpected(Error::newer("this vault's key"));
  if (!plain) return std::unexpected(Error::wrong_passphrase());
  MasterKey master;
  // The length is checked before copying, because a longer plaintext would overrun the 32-byte
  // array. The verdict is kept in a flag so that the plaintext is wiped on both outcomes.
  bool right_length = plain->size() == master.bytes.size();
  if (right_length) std::copy(plain->begin(), plain->end(), master.bytes.begin());
  wipe(*plain);
  if (!right_length) return std::unexpected(Error::corrupt("master key has the wrong length"));
  return master;
}

// The costs are not written to the output: opening with other costs derives another key and ends
// in WrongPassphrase.
Bytes seal_with_code(std::span<const uint8_t> code, std::span<const uint8_t> aad, std::span<const uint8_t> plain,
                     const KdfCost& cost) {
  auto salt = random_array<kSaltLen>();
  auto key = derive_fixed(code, salt, cost);
  Bytes sealed = seal(key, aad, plain);
  wipe(key);
  Bytes out(kSaltLen + sealed.size());
  std::copy(salt.begin(), salt.end(), out.begin());
  std::copy(sealed.begin(), sealed.end(), out.begin() + kSaltLen);
  return out;
}

Result<Bytes> open_with_code(std::span<const uint8_t> code, std::span<const uint8_t> aad,
                             std::span<const uint8_t> sealed, const KdfCost& cost) {
  // Needed before first() and subspan() below, which require at least 16 bytes. Exactly 16 passes
  // and leaves an empty sealed object, which open() refuses.
  if (sealed.size() < kSaltLen) return std::unexpected(Error::corrupt("too short"));
  auto key = KR_TRY(derive_passphrase_key(code, sealed.first(kSaltLen), cost.m_kib, cost.t, cost.p));
  auto plain = open(key, aad, sealed.subspan(kSaltLen));
  wipe(key);
  // Newer stays distinct, since another passphrase would not help with a form this build cannot
  // read.
  if (!plain && plain.error() == Error::Kind::Newer) return plain;
  if (!plain) return std::unexpected(Error::wrong_passphrase());
  return plain;
}

}  // namespace kr::store::crypto

using kr::store::crypto::WrappedKey;

kr::json::Read<WrappedKey> kr::json::Codec<WrappedKey>::read(const Value& v) {
  // The numbers passed to req below are positions in this list, so both must change together.
  // Costs, kdf and hex are not judged here but in unwrap_master_key.
  static constexpr std::string_view names[] = {"kdf", "m_kib", "t", "p", "salt", "sealed"};
  auto f = KR_TRY(Fields::bind(v, "WrappedKey", names));
  WrappedKey k;
  k.kdf = KR_TRY(f.req<std::string>(0));
  k.m_kib = KR_TRY(f.req<uint32_t>(1));
  k.t = KR_TRY(f.req<uint32_t>(2));
  k.p = KR_TRY(f.req<uint32_t>(3));
  k.salt = KR_TRY(f.req<std::string>(4));
  k.sealed = KR_TRY(f.req<std::string>(5));
  return k;
}

void kr::json::Codec<WrappedKey>::write(Writer& w, const WrappedKey& k) {
  w.begin_object();
  w.field("kdf", k.kdf);
  w.field("m_kib", k.m_kib);
  w.field("t", k.t);
  w.field("p", k.p);
  w.field("salt", k.salt);
  w.field("sealed", k.sealed);
  w.end_object();
}
