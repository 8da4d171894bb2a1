/*
 * Computes the Authorization header of AWS Signature Version 4, with the encodings and digests it
 * rests on. authorization() builds the canonical request, hashes it into the string to sign, and
 * signs that with a key derived through a chain of HMACs. The service rebuilds the same text from
 * the request it receives, so the caller must send exactly the path, query, headers and payload
 * hash that were signed. No state is kept between calls.
 */
#include "store/backend/s3_sign.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "common/hex.h"

namespace kr::store::s3 {
namespace {

using Digest = std::array<uint8_t, crypto_auth_hmacsha256_BYTES>;

// The multi-part calls accept a key of any length, which the first step of the chain needs: "AWS4"
// plus the secret need not be 32 bytes.
Digest hmac(std::span<const uint8_t> key, std::string_view data) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  Digest out;
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it is not left on the stack.
  sodium_memzero(&st, sizeof st);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Leading and trailing blanks removed, inner runs of blanks made one space.
std::string trim_value(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered, and only once something has been written. It is output before
      // the next character, so "  a  b " gives "a b" and a blank at the end is dropped.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: 0xC3 then gives the digits 12 and 3, "%C3", where a negative char
  // would index outside the table.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string canonical_query(const Params& query) {
  Params encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  // Sorted after encoding, because that changes the order: '/' comes after '-' as a raw byte, but
  // as "%2F" it comes before. Equal names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    // A parameter with an empty value still gets its '=', as in "uploads=".
    out += '=';
    out += value;
  }
  return out;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> d;
  crypto_hash_sha256(d.data(), bytes.data(), bytes.size());
  return to_hex(d);
}

std::string md5_hex(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 16> d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_md5(), nullptr);
  return to_hex(d);
}

std::string amz_date(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  // UTC, as the Z in the format states. The first eight characters of the result are the day,
  // which authorization() cuts out for the scope.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string authorization(const SignInput& in, std::string_view access_key_id, std::string_view secret_access_key) {
  Params headers;
  for (const auto& [name, value] : in.headers) headers.emplace_back(lower(name), trim_value(value));
  // Sorted after lowering the names, since capitals would sort ahead of small letters. The signed
  // list below follows the same order.
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ':' + value + '\n';
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  std::string request;
  request.append(in.method).append("\n");
  request.append(in.encoded_path).append("\n");
  request.append(in.query).append("\n");
  // Each header line already ends in a line break, so this one makes the blank line that the
  // canonical form has before the signed names.
  request.append(canonical_headers).append("\n");
  request.append(signed_headers).append("\n");
  request.append(in.payload_sha256);

  // Day, region and service go both into the scope and into the key chain below; the two must
  // agree or the signature does not match.
  std::string_view date = in.amz_date.substr(0, 8);
  std::string scope = std::string(date) + '/' + std::string(in.region) + '/' + std::string(in.service) + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(in.amz_date) + '\n' + scope + '\n' +
                        sha256_hex({reinterpret_cast<const uint8_t*>(request.data()), request.size()});

  std::string first_key = "AWS4" + std::string(secret_access_key);
  // Each result is the key of the next step: day, region, service, then the fixed ending. The
  // final key therefore signs only for this scope.
  Digest k = hmac({reinterpret_cast<const uint8_t*>(first_key.data()), first_key.size()}, date);
  // This buffer holds the secret in clear text and is wiped as soon as the first step has used it.
  sodium_memzero(first_key.data(), first_key.size());
  k = hmac(k, in.region);
  k = hmac(k, in.service);
  k = hmac(k, "aws4_request");
  Digest sig = hmac(k, to_sign);
  sodium_memzero(k.data(), k.size());

  return "AWS4-HMAC-SHA256 Credential=" + std::string(access_key_id) + '/' + scope + ",SignedHeaders=" + signed_headers +
         ",Signature=" + to_hex(sig);
}

}  // namespace kr::store::s3
