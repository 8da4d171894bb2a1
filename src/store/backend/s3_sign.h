// AWS Signature Version 4 for S3 requests, and the encodings it depends on.
// The request is signed exactly as it is sent: the caller passes the path
// already encoded (uri_encode) and lets curl send it untouched.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kr::store::s3 {

using Params = std::vector<std::pair<std::string, std::string>>;

// Keeps A-Za-z0-9 - . _ ~ (and '/' when keep_slash); every other byte
// becomes upper-case %XX.
std::string uri_encode(std::string_view text, bool keep_slash);

// name=value pairs, each side encoded, sorted by name then value, joined by '&'.
std::string canonical_query(const Params& query);

std::string sha256_hex(std::span<const uint8_t> bytes);
// What S3 names a single PUT's bytes by (its ETag, unquoted).
std::string md5_hex(std::span<const uint8_t> bytes);

// "20130524T000000Z"
std::string amz_date(std::chrono::system_clock::time_point at);

struct SignInput {
  std::string_view method;
  std::string_view encoded_path;
  std::string_view query;  // canonical_query() of the request's parameters
  Params headers;          // every signed header; names in any case
  std::string_view payload_sha256;
  std::string_view amz_date;
  std::string_view region;
  std::string_view service = "s3";
};

// The value of the Authorization header.
std::string authorization(const SignInput& in, std::string_view access_key_id, std::string_view secret_access_key);

}  // namespace kr::store::s3
