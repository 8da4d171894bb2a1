/*
 * Turns a master key into grouped text and back, and lays out the text of the file that keeps it.
 * format appends two check bytes to the 32 key bytes and cuts the 272 bits into fives; parse
 * gathers the characters, puts the bits together again and recomputes the check. Both work in a
 * WipedPayload, so the raw key bytes are wiped on each way out.
 */
#include "account/recovery.h"

#include <array>
#include <cstdint>

#include "common/blake3.h"
#include "common/utf8.h"

namespace kr::recovery {

namespace {

// A character's position is its value: 'A' is 10 and 'Z' is 31. I, L, O and U are absent, so U is
// refused while value_of maps the other three.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// 32 key bytes and 2 check bytes.
constexpr size_t kPayload = 34;

using Payload = std::array<uint8_t, kPayload>;

// Wiping in the destructor covers the early return for a failed check as well.
struct WipedPayload {
  Payload bytes{};
  ~WipedPayload() { store::crypto::wipe(bytes); }
};

// Overwrites bytes 32 and 33, so a caller that wants to compare must copy the old ones first.
void add_check(Payload& p) {
  blake3::Digest h = blake3::hash(std::span<const uint8_t>(p.data(), 32));
  p[32] = h[0];
  p[33] = h[1];
}

// The value of an ASCII character already upper-cased, or -1.
int value_of(char c) {
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string format(const store::crypto::MasterKey& key) {
  WipedPayload p;
  std::copy(key.bytes.begin(), key.bytes.end(), p.bytes.begin());
  add_check(p.bytes);
  std::string out;
  // 55 characters and 55 / 5 - 1 = 10 hyphens, 65 in all.
  out.reserve(kKeyChars + kKeyChars / 5 - 1);
  for (size_t ch = 0; ch < kKeyChars; ++ch) {
    if (ch > 0 && ch % 5 == 0) out += '-';
    unsigned value = 0;
    for (size_t b = ch * 5; b < ch * 5 + 5; ++b) {
      // The last character spans bits 270 to 274, of which 272 and up lie past the payload and
      // count as 0.
      unsigned bit = b < kPayload * 8 ? (p.bytes[b / 8] >> (7 - b % 8)) & 1 : 0;
      value = value << 1 | bit;
    }
    out += kAlphabet[value];
  }
  return out;
}

AppResult<store::crypto::MasterKey> parse(std::string_view text) {
  std::array<uint8_t, kKeyChars> values{};
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = code_point_at(text, i, len);
    std::string_view seen = text.substr(i, len);
    i += len;
    if (c == U'-' || is_white_space(c)) continue;
    int value = -1;
    char upper = 0;
    // Only ASCII can be a key character; anything else keeps the value -1 and is reported as it
    // was typed.
    if (c < 0x80) {
      upper = static_cast<char>(c >= U'a' && c <= U'z' ? c - 32 : c);
      value = value_of(upper);
    }
    if (value < 0) {
      // A byte that starts no UTF-8 sequence is shown as U+FFFD.
      std::string shown = c < 0x80 ? std::string(1, upper) : len == 1 ? "\uFFFD" : std::string(seen);
      return std::unexpected(AppError("that isn't a recovery key: it has \"" + shown + "\" in it"));
    }
    // Past 55 characters only the count matters.
    if (count < kKeyChars) values[count] = static_cast<uint8_t>(value);
    ++count;
  }
  if (count != kKeyChars)
    return std::unexpected(AppError("that isn't a whole recovery key: it has " + std::to_string(count) + " of its " +
                                    std::to_string(kKeyChars) + " characters"));

  WipedPayload p;
  // Stopping at bit 272 leaves the last character's three padding bits unread. Bit 7, for example,
  // is taken from character 1 with a shift of 2 and becomes the lowest bit of byte 0.
  for (size_t b = 0; b < kPayload * 8; ++b) {
    unsigned bit = (values[b / 5] >> (4 - b % 5)) & 1;
    p.bytes[b / 8] |= static_cast<uint8_t>(bit << (7 - b % 8));
  }
  store::crypto::wipe(values);
  // Saved now because add_check writes the expected values over them.
  uint8_t check0 = p.bytes[32], check1 = p.bytes[33];
  add_check(p.bytes);
  if (check0 != p.bytes[32] || check1 != p.bytes[33])
    return std::unexpected(AppError("that recovery key has a typo in it: check it against the one you saved"));
  store::crypto::MasterKey key;
  std::copy(p.bytes.begin(), p.bytes.begin() + 32, key.bytes.begin());
  return key;
}

std::string file_text(std::string_view key_text, std::string_view vault) {
  std::string out;
  auto line = [&out](std::string_view s) {
    out += s;
    out += "\r\n";
  };
  line("Kestrune recovery key");
  line("");
  line(key_text);
  line("");
  out += "Vault: ";
  line(vault);
  line("");
  line("With it, a computer can join this vault, and the passphrase can be changed, when the");
  line("passphrase is forgotten. Anyone who has it and the storage credentials can read every");
  line("file in the vault: keep it somewhere safe, not only on the computers that sync.");
  return out;
}

}  // namespace kr::recovery
