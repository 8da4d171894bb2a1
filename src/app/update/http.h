// The update's HTTP client: one fresh libcurl handle per GET, redirects
// followed only to https addresses, a status of 400 or above a failure, and
// the body handed on in pieces while it is counted against a limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/app_error.h"

namespace kr::update {

inline constexpr std::string_view kQuitting = "the program is quitting";

struct GetOptions {
  uint64_t max_body = 0;          // a longer body fails the request
  bool allow_plain_http = false;  // the first address may be http://; redirects never may
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds total_timeout{600'000};
  // Slower than this for that long fails the request: a feed that trickles
  // holds nothing up for long.
  uint64_t low_speed_bytes = 512;
  std::chrono::seconds low_speed_time{30};
  // Once set, the request ends within about a second with kQuitting.
  const std::atomic<bool>* stop = nullptr;
};

// Receives each piece of the body (at most 64 KiB); an error stops the
// transfer and becomes the GET's error.
using BodySink = std::function<AppResult<void>(std::span<const uint8_t>)>;

AppResult<void> http_get(const std::string& url, const GetOptions& options, const BodySink& sink);

// The error of a body longer than max_body.
bool is_body_too_long(const AppError& error);

// The whole body, for small documents.
AppResult<std::string> http_get_text(const std::string& url, const GetOptions& options);

}  // namespace kr::update
