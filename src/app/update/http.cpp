/*
 * Runs one blocking GET and passes its body to the caller's sink while libcurl is still receiving.
 * http_get keeps a Transfer on its stack and gives its address to both callbacks. A callback that
 * ends the transfer leaves the reason there, and http_get reports that reason ahead of libcurl's
 * result code, which would only say that a callback gave up. http_get_text is the same GET with a
 * sink that fills a string.
 */
#include "app/update/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "common/json.h"

namespace kr::update {

namespace {

constexpr size_t kPiece = 65'536;
// Identifies the error as well as wording it: is_body_too_long knows the error by this beginning,
// so both must go on using the same text.
constexpr std::string_view kTooLong = "the response is longer than ";

AppError too_long(uint64_t limit) { return AppError(std::string(kTooLong) + std::to_string(limit) + " bytes"); }

struct Transfer {
  const GetOptions* options;
  const BodySink* sink;
  uint64_t received = 0;
  std::optional<AppError> failed;  // the sink's error or the limit
};

bool stopped(const Transfer& t) { return t.options->stop && t.options->stop->load(); }

// libcurl asks about once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!stopped(*t)) return 0;
  t->failed = AppError(std::string(kQuitting));
  // Any value but 0 makes libcurl abort the transfer.
  return 1;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (stopped(*t)) {
    t->failed = AppError(std::string(kQuitting));
    return 0;
  }
  // Counted before the sink is called, so the block that crosses the limit is withheld whole: with
  // a limit of 100,000 and 90,000 received, a block of 16,384 makes 106,384 and fails. A body of
  // exactly 100,000 passes.
  t->received += n;
  if (t->received > t->options->max_body) {
    t->failed = too_long(t->options->max_body);
    return 0;
  }
  // A block of 150,000 bytes would reach the sink as 65,536, 65,536 and 18,928.
  for (size_t off = 0; off < n; off += kPiece) {
    auto piece = std::span(reinterpret_cast<const uint8_t*>(data) + off, std::min(kPiece, n - off));
    if (auto r = (*t->sink)(piece); !r) {
      t->failed = std::move(r.error());
      return 0;
    }
  }
  return n;
}

}  // namespace

AppResult<void> http_get(const std::string& url, const GetOptions& options, const BodySink& sink) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return std::unexpected(AppError("the HTTP client could not be created"));
  CURL* e = handle.get();
  Transfer t{&options, &sink, 0, std::nullopt};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.allow_plain_http ? "http,https" : "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "kestrune");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  // Refuses an announced length over the limit before the body arrives; a body sent without a
  // length is caught by the count in on_body.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
  // libcurl leaves progress calls off by default, and without them a stalled transfer would not
  // notice stop.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(e);
  if (t.failed) return std::unexpected(std::move(*t.failed));
  if (rc == CURLE_OK) return {};
  if (rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(too_long(options.max_body));
  long redirects = 0;
  curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
  // A refused scheme in the first address gives the same code with no redirect counted, and then
  // libcurl's own message is used.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0)
    return std::unexpected(AppError("redirected to an address that isn't https"));
  return std::unexpected(AppError(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc))));
}

bool is_body_too_long(const AppError& error) { return error.cause().starts_with(kTooLong); }

AppResult<std::string> http_get_text(const std::string& url, const GetOptions& options) {
  std::string body;
  KR_CHECK(http_get(url, options, [&body](std::span<const uint8_t> piece) -> AppResult<void> {
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  }));
  return body;
}

}  // namespace kr::update
