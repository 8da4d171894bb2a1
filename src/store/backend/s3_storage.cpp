#include "store/backend/s3_storage.h"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <optional>
#include <mutex>
#include <pugixml.hpp>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "store/backend/s3_sign.h"

namespace kr::store {
namespace {

constexpr int kMaxRetries = 4;
constexpr std::chrono::milliseconds kFirstWait{1000};
constexpr std::chrono::milliseconds kLongestWait{60'000};
constexpr uint64_t kMiB = uint64_t{1} << 20;
// The longest answers there can be. A pack closes once its sealed chunks
// pass 16 MiB: the chunk that took it past adds at most 8 MiB, and its table
// of contents, about 100 bytes of JSON for each sealed chunk of at least 43
// bytes, at most 38 MiB even where it does not compress. A record opens to
// at most 1 GiB, which zstd stores in at most 1 GiB + 4 MiB. A listing page
// holds at most 1000 keys of up to 1 KiB each, however they are escaped; an
// error answer is a short XML document.
constexpr uint64_t kLargestPack = 64 * kMiB;
constexpr uint64_t kLargestRecord = 1032 * kMiB;
constexpr uint64_t kLargestListingPage = 16 * kMiB;
constexpr uint64_t kLargestOtherAnswer = 64 * 1024;
// What a Content-Length may reserve up front; a longer body grows as it comes.
constexpr uint64_t kLargestReserve = 64 * kMiB;

uint64_t largest_object(std::string_view key) { return key.starts_with("packs/") ? kLargestPack : kLargestRecord; }

std::string size_text(uint64_t n) {
  if (n >= kMiB && n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n / 1024) + " KiB";
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

void init_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) kr::fatal("libsodium failed to initialise");
  });
}

// One HTTP exchange, owned by the calling thread, which waits on it while a
// worker drives it.
struct Exchange {
  std::string method;
  std::string url;
  curl_slist* headers = nullptr;
  const Bytes* body = nullptr;
  size_t body_pos = 0;
  bool no_body = false;      // a HEAD: a Content-Length is the object's, not the answer's
  uint64_t limit = 0;        // the longest successful answer
  uint64_t whole_limit = 0;  // the longest 200 answer to a range request
  std::chrono::milliseconds time_limit{0};
  // The attempt's own limit, which follows what it turns out to move: the
  // bytes sent, the range asked for, or the length the answer announces
  // (what has come so far and a MiB more where it announces none), so that
  // an answer trickling in cannot hold a small read for the time the largest
  // answer would be given.
  uint64_t sized_for = 0;
  std::function<std::chrono::milliseconds(uint64_t)> limit_for;
  std::chrono::milliseconds sized_limit{0};
  // Before curl's own clock for the limit starts: a timeout near or past the
  // limit by this one is the limit's. curl's clock may still read a
  // millisecond or so ahead of this one, hence the slack.
  std::chrono::steady_clock::time_point started;
  static constexpr std::chrono::milliseconds kClockSlack{200};

  CURL* easy = nullptr;
  CURLcode code = CURLE_OK;
  long status = 0;
  long answer_status = 0;  // of the answer whose header lines are coming in
  uint64_t content_length = UINT64_MAX;
  // Of the answer whose header lines are coming in: what tells the
  // storage's own answer from a page that something on the way sent.
  std::string etag, content_type, date;
  // The storage encrypted the object with a key of its service's own
  // (SSE-KMS): its ETag is no MD5 of the bytes.
  bool etag_opaque = false;
  std::string refusal;  // why the answer was cut off, if it was
  Bytes received;
  std::array<char, CURL_ERROR_SIZE> error{};

  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  ~Exchange() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  // The longest body the answer coming in may have.
  uint64_t body_limit() const {
    if (answer_status < 200 || answer_status >= 300) return kLargestOtherAnswer;
    return answer_status == 200 ? whole_limit : limit;
  }

  static std::string overrun_text(std::chrono::milliseconds limit) {
    return "no full answer within " + std::to_string((limit.count() + 999) / 1000) + " s";
  }

  // The limit for what the attempt has shown it moves; false once past it.
  bool within_limit() {
    if (!limit_for) return true;
    uint64_t expected = sized_for;
    if (content_length != UINT64_MAX && !no_body && answer_status >= 200)
      expected = std::max(expected, std::min(content_length, body_limit()));
    else if (answer_status >= 200)
      expected = std::max<uint64_t>(expected, received.size() + kMiB);
    sized_limit = limit_for(expected);
    if (std::chrono::steady_clock::now() - started < sized_limit) return true;
    refusal = overrun_text(sized_limit);
    return false;
  }

  void finish(CURLcode c) {
    code = c;
    if (c == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (c == CURLE_OPERATION_TIMEDOUT && std::chrono::steady_clock::now() - started + kClockSlack >= time_limit)
      refusal = overrun_text(time_limit);
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  }
};

size_t on_write(char* data, size_t, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const uint64_t limit = x->body_limit();
  if (n > limit - std::min<uint64_t>(limit, x->received.size())) {
    x->refusal = "the answer is longer than " + size_text(limit);
    return 0;
  }
  try {
    if (x->received.empty() && x->content_length != UINT64_MAX)
      x->received.reserve(static_cast<size_t>(std::min(x->content_length, kLargestReserve)));
    x->received.insert(x->received.end(), data, data + n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

std::string unquoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

bool lower_equal(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  return true;
}

// The value of a header line with this (lower-case) name, trimmed.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
  if (line.size() < name.size() || !lower_equal(line.substr(0, name.size()), name)) return std::nullopt;
  std::string_view v = line.substr(name.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

size_t on_header(char* data, size_t, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    x->content_length = UINT64_MAX;
    x->etag.clear();
    x->etag_opaque = false;
    x->content_type.clear();
    x->date.clear();
    // "HTTP/1.1 206 Partial Content": the status follows the first space.
    x->answer_status = 0;
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    if (!rest.empty()) rest.remove_prefix(1);
    for (size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
      x->answer_status = x->answer_status * 10 + (rest[i] - '0');
  } else if (auto value = header_value(line, "etag:")) {
    x->etag = *value;
  } else if (auto value = header_value(line, "x-amz-server-side-encryption:")) {
    x->etag_opaque = value->size() >= 7 && lower_equal(std::string_view(*value).substr(0, 7), "aws:kms");
  } else if (auto value = header_value(line, "content-type:")) {
    x->content_type = *value;
  } else if (auto value = header_value(line, "date:")) {
    x->date = *value;
  } else if (line.size() > 15 && lower_equal(line.substr(0, 15), "content-length:")) {
    uint64_t v = 0;
    bool any = false;
    for (char c : line.substr(15)) {
      if (c >= '0' && c <= '9') {
        // Saturates below UINT64_MAX, which stands for no Content-Length.
        v = v >= UINT64_MAX / 10 ? UINT64_MAX - 1 : v * 10 + static_cast<uint64_t>(c - '0');
        any = true;
      } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        any = false;
        break;
      }
    }
    if (any) {
      x->content_length = v;
      if (!x->no_body && v > x->body_limit()) {
        x->refusal = "the answer announces " + std::to_string(v) + " bytes, more than " + size_text(x->body_limit());
        return 0;
      }
    }
  }
  return n;
}

size_t on_read(char* out, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t left = x->body->size() - x->body_pos;
  size_t k = std::min(left, size * n);
  std::copy_n(x->body->data() + x->body_pos, k, out);
  x->body_pos += k;
  return k;
}

// A body sent again, on a new connection where the pooled one had died
// (after a suspend), starts over from where curl asks.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > x->body->size()) return CURL_SEEKFUNC_FAIL;
  x->body_pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->within_limit() ? 0 : 1;
}

// One of the storage's two threads: a curl multi handle that drives every
// exchange handed to it.
class Worker {
 public:
  Worker() : multi_(curl_multi_init()) {
    if (!multi_) throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
    thread_ = std::thread([this] { run(); });
  }
  ~Worker() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  void submit(Exchange* x) {
    {
      std::lock_guard lock(m_);
      if (!stopping_) {
        incoming_.push_back(x);
        x = nullptr;
      }
    }
    if (x) x->finish(CURLE_ABORTED_BY_CALLBACK);
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    std::set<Exchange*> active;
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (stopping_) break;
        for (Exchange* x : incoming_) {
          if (curl_multi_add_handle(multi_, x->easy) == CURLM_OK) {
            active.insert(x);
          } else {
            x->finish(CURLE_OUT_OF_MEMORY);
          }
        }
        incoming_.clear();
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Exchange* x = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &x);
        CURLcode result = msg->data.result;
        curl_multi_remove_handle(multi_, msg->easy_handle);
        active.erase(x);
        x->finish(result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    std::vector<Exchange*> rest;
    {
      std::lock_guard lock(m_);
      rest.swap(incoming_);
    }
    for (Exchange* x : active) {
      curl_multi_remove_handle(multi_, x->easy);
      x->finish(CURLE_ABORTED_BY_CALLBACK);
    }
    for (Exchange* x : rest) x->finish(CURLE_ABORTED_BY_CALLBACK);
  }

  CURLM* multi_;
  std::mutex m_;
  std::vector<Exchange*> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

bool temporary_transport_error(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return true;
    default:
      return false;
  }
}

struct Response {
  CURLcode code = CURLE_OK;
  long status = 0;
  Bytes body;
  std::string curl_error;
  std::string refusal;  // why the answer was cut off: too long, or too late
  std::string error_code;  // the S3 error code from the body, if any
  std::string error_message;
  std::string etag;  // unquoted
  bool etag_opaque = false;  // an SSE-KMS object's ETag, which is no MD5
  std::string date;  // the answer's Date header
  std::chrono::system_clock::time_point signed_at;
  // The answer is a page that something between here and the storage sent
  // in its place (a network's sign-in page), not the storage's own.
  bool sign_in = false;

  bool ok() const { return code == CURLE_OK && status >= 200 && status < 300 && error_code.empty() && !sign_in; }
  bool temporary() const {
    if (!refusal.empty() || sign_in) return false;
    if (code != CURLE_OK) return temporary_transport_error(code);
    return status >= 500 || status == 429 || error_code == "SlowDown" || error_code == "RequestTimeout" ||
           error_code == "Throttling" || error_code == "InternalError" || error_code == "ServiceUnavailable";
  }
};

void read_error_body(Response& r) {
  if (r.body.empty()) return;
  pugi::xml_document doc;
  if (!doc.load_buffer(r.body.data(), r.body.size())) return;
  pugi::xml_node e = doc.child("Error");
  r.error_code = e.child_value("Code");
  r.error_message = e.child_value("Message");
}

bool starts_with_lower(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && lower_equal(text.substr(0, lower.size()), lower);
}

// Some servers label even an empty answer text/html: only a body counts.
bool looks_like_html(std::string_view content_type, const Bytes& received) {
  if (received.empty()) return false;
  if (starts_with_lower(content_type, "text/html") || starts_with_lower(content_type, "application/xhtml"))
    return true;
  std::string_view body = as_text(received);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
  return starts_with_lower(body, "<!doctype html") || starts_with_lower(body, "<html");
}

// Sorts out what kind of answer came: the storage's error (also one sent
// with a 2xx status, as some services answer a write that failed), or a
// page in the storage's place: a redirect elsewhere, or HTML, which S3 never
// sends.
void judge_answer(Response& r, std::string_view content_type, std::string_view method) {
  if (r.code != CURLE_OK) return;
  if (r.status >= 300) read_error_body(r);
  if (r.status >= 300 && r.status < 400 && r.error_code.empty()) r.sign_in = true;
  if (r.status == 511 || (r.error_code.empty() && looks_like_html(content_type, r.body))) r.sign_in = true;
  // An object's own bytes are never read as an error document.
  if (r.status >= 200 && r.status < 300 && method != "GET" && method != "HEAD" && !r.sign_in) read_error_body(r);
}

// An HTTP date ("Fri, 18 Dec 2026 03:20:00 GMT").
std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

struct Request {
  Request(const char* m, std::string path) : method(m), encoded_path(std::move(path)) {}
  const char* method;
  std::string encoded_path;
  s3::Params query;
  const Bytes* body = nullptr;
  std::string range;  // "bytes=a-b" or empty
  uint64_t limit = kLargestOtherAnswer;  // the longest successful answer
  uint64_t whole_limit = 0;              // for a range: the longest 200 answer (the whole object)
  bool object = false;                   // on one object, whose answers carry its ETag
};

struct Endpoint {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port], sent as Host
  std::string base_path;  // encoded, no trailing '/'
};

Result<Endpoint> parse_endpoint(std::string_view text) {
  auto bad = [&](std::string why) {
    return std::unexpected(Error::backend("the S3 endpoint `" + std::string(text) + "` " + why));
  };
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad("needs http:// or https://");
  Endpoint ep;
  for (char c : text.substr(0, sep)) ep.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ep.scheme != "http" && ep.scheme != "https") return bad("needs http:// or https://");
  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#@ ") != std::string_view::npos) return bad("must be a plain address");
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (authority.empty()) return bad("has no host");
  for (char c : authority) ep.authority += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    ep.base_path = s3::uri_encode(path, true);
  }
  return ep;
}

// A key the bucket would read as something else (the bucket itself, or a
// path step) is refused before any request.
bool valid_key(std::string_view key) {
  if (key.empty() || key.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view seg = key.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

struct S3Storage::Impl {
  S3Location location;
  S3Options options;
  Endpoint endpoint;
  Result<s3::AwsCredentials> credentials = std::unexpected(Error::backend(""));
  std::string root_prefix;  // location prefix + '/', or empty
  std::atomic<unsigned> next{0};
  std::vector<std::unique_ptr<Worker>> workers;
  // What the link carried in the last attempt that moved enough to tell,
  // in bytes a second; 0 before any.
  std::atomic<uint64_t> link_rate{0};

  // Multipart uploads under way, by key: a put of the same bytes again (the
  // writer's next attempt) goes on from the parts already stored.
  struct Upload {
    std::string id;
    std::string md5;  // of the whole object
    std::vector<std::string> part_etags;
  };
  std::mutex uploads_mu;
  std::map<std::string, Upload, std::less<>> uploads;

  Result<std::string> start_upload(std::string_view key, const std::string& what);
  Result<bool> abort_upload(std::string_view key, const std::string& id);
  Result<void> put_in_parts(std::string_view key, std::span<const uint8_t> bytes, const std::string& what);

  std::string object_path(std::string_view key) const {
    return endpoint.base_path + "/" + s3::uri_encode(location.bucket, false) + "/" +
           s3::uri_encode(root_prefix + std::string(key), true);
  }
  std::string bucket_path() const { return endpoint.base_path + "/" + s3::uri_encode(location.bucket, false); }

  // Secrets never reach an error text, even when a server echoes them.
  std::string scrub(std::string text) const {
    if (!credentials) return text;
    for (const std::string* s : {&credentials->secret_access_key, &credentials->session_token}) {
      if (s->empty()) continue;
      for (size_t at; (at = text.find(*s)) != std::string::npos;) text.replace(at, s->size(), "***");
    }
    return text;
  }

  Error failure(std::string_view what, const Response& r) const {
    std::string text(what);
    text += ": ";
    if (!r.refusal.empty()) {
      text += r.refusal;
    } else if (r.sign_in) {
      text += "the network answers with a sign-in page: sign in to it";
    } else if (r.error_code == "RequestTimeTooSkewed") {
      text += clock_off_text(r);
    } else if (r.code != CURLE_OK) {
      text += curl_easy_strerror(r.code);
      if (!r.curl_error.empty()) text += " (" + r.curl_error + ")";
    } else {
      text += r.error_code.empty() ? "HTTP " + std::to_string(r.status)
                                   : r.error_code + " (HTTP " + std::to_string(r.status) + ")";
      if (!r.error_message.empty()) text += ": " + r.error_message;
    }
    return Error::backend(scrub(std::move(text)));
  }

  static std::string clock_off_text(const Response& r) {
    std::string text = "this computer's clock is ";
    if (auto server = parse_http_date(r.date)) {
      auto off = std::chrono::abs(*server - r.signed_at);
      text += std::to_string(std::chrono::round<std::chrono::minutes>(off).count()) + " minutes off";
    } else {
      text += "off";
    }
    return text + ", and the storage refuses requests until it is set right";
  }

  // What a request that may move this many bytes is given: at least the
  // configured time for each MiB, and twice what the link was last seen to
  // need for one, so that a slow link that moves steadily gets its bytes
  // through; never below a KiB a second.
  std::chrono::milliseconds time_limit(uint64_t bytes) const {
    std::chrono::milliseconds per_mib = options.request_time_per_mib;
    if (uint64_t rate = link_rate.load(std::memory_order_relaxed); rate > 0)
      per_mib = std::max(per_mib, std::chrono::milliseconds(std::min<uint64_t>(2 * kMiB * 1000 / rate, 1024'000)));
    return options.request_time + per_mib * static_cast<int64_t>((bytes + kMiB - 1) / kMiB);
  }

  // An attempt that moved a quarter MiB or more tells what the link carries.
  void note_rate(const Exchange& x) {
    curl_off_t sent = 0;
    curl_easy_getinfo(x.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    const uint64_t moved = static_cast<uint64_t>(std::max<curl_off_t>(sent, 0)) + x.received.size();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - x.started);
    if (moved < kMiB / 4 || took.count() <= 0) return;
    link_rate.store(std::max<uint64_t>(moved * 1000 / static_cast<uint64_t>(took.count()), 1),
                    std::memory_order_relaxed);
  }

  Response attempt(const Request& req) {
    Response r;
    Exchange x;
    x.easy = curl_easy_init();
    if (!x.easy) {
      r.code = CURLE_OUT_OF_MEMORY;
      return r;
    }
    const s3::AwsCredentials& cred = *credentials;
    std::string query = s3::canonical_query(req.query);
    std::string payload = req.body ? s3::sha256_hex(*req.body) : s3::sha256_hex({});
    r.signed_at = options.now ? options.now() : std::chrono::system_clock::now();
    std::string date = s3::amz_date(r.signed_at);
    s3::SignInput in{.method = req.method,
                     .encoded_path = req.encoded_path,
                     .query = query,
                     .headers = {{"host", endpoint.authority},
                                 {"x-amz-content-sha256", payload},
                                 {"x-amz-date", date}},
                     .payload_sha256 = payload,
                     .amz_date = date,
                     .region = location.region};
    if (!cred.session_token.empty()) in.headers.emplace_back("x-amz-security-token", cred.session_token);
    std::string auth = s3::authorization(in, cred.access_key_id, cred.secret_access_key);

    for (const auto& [name, value] : in.headers) x.headers = curl_slist_append(x.headers, (name + ": " + value).c_str());
    x.headers = curl_slist_append(x.headers, ("Authorization: " + auth).c_str());
    if (!req.range.empty()) x.headers = curl_slist_append(x.headers, ("Range: " + req.range).c_str());
    x.headers = curl_slist_append(x.headers, "Expect:");
    x.no_body = std::string_view(req.method) == "HEAD";
    x.limit = req.limit;
    x.whole_limit = req.range.empty() ? req.limit : req.whole_limit;
    x.time_limit = time_limit(std::max<uint64_t>(req.body ? req.body->size() : 0, req.limit));
    x.sized_for = req.body ? req.body->size() : req.range.empty() ? 0 : req.limit;
    x.limit_for = [this](uint64_t bytes) { return time_limit(bytes); };
    x.url = endpoint.scheme + "://" + endpoint.authority + req.encoded_path + (query.empty() ? "" : "?" + query);

    CURL* e = x.easy;
    curl_easy_setopt(e, CURLOPT_URL, x.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &x);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, "kestrune");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.headers);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.error.data());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(x.time_limit.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>((options.stall_timeout.count() + 999) / 1000)));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
    std::string_view method = req.method;
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.body) {
      // A PUT, or a POST with a body (sent the same way under its own name).
      x.body = req.body;
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &x);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &x);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    } else if (method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method);
    }

    x.started = std::chrono::steady_clock::now();
    workers[next.fetch_add(1, std::memory_order_relaxed) % workers.size()]->submit(&x);
    {
      std::unique_lock lock(x.m);
      x.cv.wait(lock, [&] { return x.done; });
    }
    note_rate(x);
    r.code = x.code;
    r.status = x.status;
    r.curl_error = x.error.data();
    r.refusal = std::move(x.refusal);
    r.etag = unquoted(x.etag);
    r.etag_opaque = x.etag_opaque;
    r.date = x.date;
    r.body = std::move(x.received);
    judge_answer(r, x.content_type, method);
    // An object's answer without the ETag every S3 object answer carries
    // is not the storage's.
    if (r.ok() && req.object && r.etag.empty()) r.sign_in = true;
    return r;
  }

  // Sends the request, retrying temporary failures with doubling waits; the
  // caller's thread hears of each retry before its wait.
  Result<Response> send(const Request& req, std::string_view what) {
    if (!credentials) return std::unexpected(credentials.error());
    std::chrono::milliseconds wait = kFirstWait;
    for (int retry = 0;; ++retry) {
      Response r = attempt(req);
      if (!r.temporary() || retry == kMaxRetries) return r;
      notice_retry(failure(what, r));
      options.sleep(wait);
      wait = std::min(wait * 2, kLongestWait);
    }
  }

  // The names a listing yields, each page's entries narrowed by `collect`
  // as the page arrives, so that only what the caller asked for is held.
  using Collect = std::function<std::vector<std::string>(const std::vector<S3Storage::Entry>&)>;
  Result<std::vector<std::string>> list_names(std::string_view what, std::string prefix, std::string start,
                                              bool folders, const Collect& collect) {
    auto fail = [&](std::string why) { return std::unexpected(Error::backend(std::string(what) + ": " + why)); };
    std::vector<std::string> names;
    uint64_t answer_bytes = 0, name_bytes = 0;
    std::string token;
    std::set<std::string> tokens;  // a server that hands out a token again would page forever
    // Keys come in ascending order across pages: a server that sends a page
    // again under a fresh token would otherwise page on until max pages.
    // Judged on the keys asked for, which are all that is kept.
    std::string last;
    for (uint64_t pages = 0;; ++pages) {
      if (pages == options.max_listing_pages)
        return fail("the listing goes on past " + std::to_string(pages) + " pages");
      Request req("GET", bucket_path());
      req.limit = kLargestListingPage;
      req.query = {{"list-type", "2"}, {"prefix", prefix}};
      if (folders) req.query.emplace_back("delimiter", "/");
      if (!start.empty() && token.empty()) req.query.emplace_back("start-after", start);
      if (!token.empty()) req.query.emplace_back("continuation-token", token);
      auto r = send(req, what);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!r->ok()) return std::unexpected(failure(what, *r));
      answer_bytes += r->body.size();
      if (answer_bytes > options.max_listing_answer_bytes)
        return fail("the listing's answers come to more than " + size_text(options.max_listing_answer_bytes));
      std::vector<S3Storage::Entry> page;
      {
        pugi::xml_document doc;
        if (!doc.load_buffer(r->body.data(), r->body.size())) return fail("the listing is not valid XML");
        pugi::xml_node result = doc.child("ListBucketResult");
        if (!result) return fail("the listing has no ListBucketResult");
        for (pugi::xml_node c : result.children("Contents")) page.push_back({c.child_value("Key"), false});
        for (pugi::xml_node c : result.children("CommonPrefixes")) page.push_back({c.child_value("Prefix"), true});
        std::string_view truncated = result.child_value("IsTruncated");
        std::string next_token = result.child_value("NextContinuationToken");
        r->body = {};
        std::vector<std::string> kept = collect(page);  // sorted
        if (!kept.empty()) {
          if (!names.empty() && kept.front() <= last)
            return fail("a listing page did not move past the keys before it");
          last = kept.back();
        }
        for (std::string& name : kept) {
          name_bytes += name.size();
          names.push_back(std::move(name));
        }
        if (names.size() > options.max_listing_keys)
          return fail("the listing holds more than " + std::to_string(options.max_listing_keys) + " keys");
        if (name_bytes > options.max_listing_key_bytes)
          return fail("the listing's keys come to more than " + size_text(options.max_listing_key_bytes));
        if (truncated != "true") break;
        if (next_token.empty()) return fail("a truncated listing gave no continuation token");
        if (!tokens.insert(next_token).second) return fail("a truncated listing repeated a continuation token");
        token = std::move(next_token);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

S3Storage::S3Storage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
S3Storage::~S3Storage() = default;

Result<std::unique_ptr<S3Storage>> S3Storage::open(S3Location location, S3Options options) {
  init_libraries();
  if (location.region.empty()) return std::unexpected(Error::backend("the S3 region must not be empty"));
  auto endpoint = parse_endpoint(location.endpoint.value_or("https://s3." + location.region + ".amazonaws.com"));
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));

  auto impl = std::make_unique<Impl>();
  impl->endpoint = std::move(*endpoint);
  if (!options.sleep) options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options.env) options.env = s3::process_env();
  // Looked up now but reported by the first request: opening never fails
  // for want of keys.
  impl->credentials = s3::resolve_credentials(location.credentials, options.env);
  if (!location.prefix.empty()) impl->root_prefix = location.prefix + "/";
  impl->location = std::move(location);
  impl->options = std::move(options);
  try {
    for (int i = 0; i < 2; ++i) impl->workers.push_back(std::make_unique<Worker>());
  } catch (const std::system_error& e) {
    return std::unexpected(Error::from_io(e.code()));
  }
  return std::unique_ptr<S3Storage>(new S3Storage(std::move(impl)));
}

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// What S3 names an object stored in parts: the MD5 of the parts' MD5s, and
// their number.
std::string parts_etag(const std::vector<std::string>& part_md5s) {
  Bytes digests;
  for (const std::string& hex : part_md5s)
    for (size_t i = 0; i + 1 < hex.size(); i += 2) digests.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return s3::md5_hex(digests) + "-" + std::to_string(part_md5s.size());
}

Result<void> check_etag(const std::string& what, const std::string& named, const std::string& sent,
                        bool opaque = false) {
  if (lower(named) == sent) return {};
  // A bucket that encrypts with its service's keys names its objects by
  // ETags of its own: an answer that carries one is still the storage's.
  if (opaque && !named.empty()) return {};
  return std::unexpected(
      Error::backend(what + ": the storage's answer names other bytes (ETag " + named + ", " + sent + " sent)"));
}

constexpr std::string_view kUploadMark = "?uploadId=";

}  // namespace

Result<std::string> S3Storage::Impl::start_upload(std::string_view key, const std::string& what) {
  Bytes empty;
  Request req("POST", object_path(key));
  req.query = {{"uploads", ""}};
  req.body = &empty;
  auto r = send(req, what);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok()) return std::unexpected(failure(what, *r));
  pugi::xml_document doc;
  std::string id;
  if (doc.load_buffer(r->body.data(), r->body.size()))
    id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (id.empty()) return std::unexpected(Error::backend(what + ": the storage started no upload in parts"));
  return id;
}

Result<bool> S3Storage::Impl::abort_upload(std::string_view key, const std::string& id) {
  std::string what = "abandoning the upload of " + std::string(key);
  Request req("DELETE", object_path(key));
  req.query = {{"uploadId", id}};
  auto r = send(req, what);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->code == CURLE_OK && r->status == 404) return false;
  if (!r->ok()) return std::unexpected(failure(what, *r));
  return true;
}

// An object larger than one part goes up in parts, each of which survives a
// dropped connection on its own; a put of the same bytes after a failure goes
// on from the parts already stored. An upload that a put for other bytes
// replaces is abandoned; one that a crash left behind is a leftover.
Result<void> S3Storage::Impl::put_in_parts(std::string_view key, std::span<const uint8_t> bytes,
                                           const std::string& what) {
  const std::string md5 = s3::md5_hex(bytes);
  const uint64_t part = options.multipart_part_bytes;
  const size_t count = static_cast<size_t>((bytes.size() + part - 1) / part);
  Upload up;
  std::optional<Upload> replaced;
  {
    std::lock_guard lock(uploads_mu);
    if (auto it = uploads.find(key); it != uploads.end()) {
      if (it->second.md5 == md5) up = it->second;
      else replaced = it->second;
      uploads.erase(it);
    }
  }
  if (replaced) (void)abort_upload(key, replaced->id);
  const bool resumed = !up.id.empty();
  if (up.id.empty()) {
    up.id = KR_TRY(start_upload(key, what));
    up.md5 = md5;
  }
  auto keep = [&] {
    std::lock_guard lock(uploads_mu);
    uploads[std::string(key)] = up;
  };
  keep();
  for (size_t n = up.part_etags.size(); n < count; ++n) {
    const size_t from = n * part, to = std::min<size_t>(bytes.size(), from + part);
    Bytes body(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(to));
    Request req("PUT", object_path(key));
    req.query = {{"partNumber", std::to_string(n + 1)}, {"uploadId", up.id}};
    req.body = &body;
    req.object = true;
    auto r = send(req, what);
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->code == CURLE_OK && r->status == 404 && r->error_code == "NoSuchUpload") {
      // Abandoned meanwhile (taken for a leftover): started anew.
      {
        std::lock_guard lock(uploads_mu);
        uploads.erase(std::string(key));
      }
      if (resumed) return put_in_parts(key, bytes, what);
    }
    if (!r->ok()) return std::unexpected(failure(what, *r));
    const std::string sent = s3::md5_hex(body);
    KR_CHECK(check_etag(what, r->etag, sent, r->etag_opaque));
    up.part_etags.push_back(sent);
    keep();
  }
  std::string xml = "<CompleteMultipartUpload>";
  for (size_t n = 0; n < up.part_etags.size(); ++n)
    xml += "<Part><PartNumber>" + std::to_string(n + 1) + "</PartNumber><ETag>\"" + up.part_etags[n] +
           "\"</ETag></Part>";
  xml += "</CompleteMultipartUpload>";
  Bytes body(xml.begin(), xml.end());
  Request req("POST", object_path(key));
  req.query = {{"uploadId", up.id}};
  req.body = &body;
  const std::string expected = parts_etag(up.part_etags);
  auto r = send(req, what);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->code == CURLE_OK && r->status == 404 && r->error_code == "NoSuchUpload") {
    // An earlier completion may have landed with its answer lost: then the
    // object is there under the parts' ETag.
    {
      std::lock_guard lock(uploads_mu);
      uploads.erase(std::string(key));
    }
    Request head("HEAD", object_path(key));
    head.object = true;
    auto h = send(head, what);
    if (h && h->ok() && lower(h->etag) == expected) return {};
    return std::unexpected(failure(what, *r));
  }
  if (!r->ok()) return std::unexpected(failure(what, *r));
  std::string named;
  pugi::xml_document doc;
  if (doc.load_buffer(r->body.data(), r->body.size()))
    named = unquoted(doc.child("CompleteMultipartUploadResult").child_value("ETag"));
  {
    std::lock_guard lock(uploads_mu);
    uploads.erase(std::string(key));
  }
  return check_etag(what, named, expected, r->etag_opaque);
}

uint64_t S3Storage::link_rate() const { return impl_->link_rate.load(std::memory_order_relaxed); }

Result<std::vector<std::string>> S3Storage::list_leftovers() {
  const std::string what = "listing uploads in parts";
  std::set<std::string> live;
  {
    std::lock_guard lock(impl_->uploads_mu);
    for (const auto& [key, up] : impl_->uploads) live.insert(key + std::string(kUploadMark) + up.id);
  }
  std::vector<std::string> found;
  std::string key_marker, id_marker;
  for (uint64_t pages = 0;; ++pages) {
    if (pages == impl_->options.max_listing_pages)
      return std::unexpected(Error::backend(what + ": the listing goes on past " + std::to_string(pages) + " pages"));
    Request req("GET", impl_->bucket_path());
    req.limit = kLargestListingPage;
    req.query = {{"uploads", ""}, {"prefix", impl_->root_prefix}};
    if (!key_marker.empty()) req.query.emplace_back("key-marker", key_marker);
    if (!id_marker.empty()) req.query.emplace_back("upload-id-marker", id_marker);
    auto r = impl_->send(req, what);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!r->ok()) return std::unexpected(impl_->failure(what, *r));
    pugi::xml_document doc;
    if (!doc.load_buffer(r->body.data(), r->body.size()))
      return std::unexpected(Error::backend(what + ": the listing is not valid XML"));
    pugi::xml_node result = doc.child("ListMultipartUploadsResult");
    if (!result) return std::unexpected(Error::backend(what + ": the listing has no ListMultipartUploadsResult"));
    for (pugi::xml_node u : result.children("Upload")) {
      std::string_view k = u.child_value("Key");
      if (!k.starts_with(impl_->root_prefix)) continue;
      std::string path = std::string(k.substr(impl_->root_prefix.size())) + std::string(kUploadMark) +
                         u.child_value("UploadId");
      if (!live.contains(path)) found.push_back(std::move(path));
    }
    if (std::string_view(result.child_value("IsTruncated")) != "true") break;
    std::string next_key = result.child_value("NextKeyMarker"), next_id = result.child_value("NextUploadIdMarker");
    if (next_key.empty() || (next_key == key_marker && next_id == id_marker))
      return std::unexpected(Error::backend(what + ": a truncated listing does not move on"));
    key_marker = std::move(next_key);
    id_marker = std::move(next_id);
  }
  return found;
}

Result<bool> S3Storage::remove_leftover(std::string_view path) {
  const size_t at = path.find(kUploadMark);
  if (at == std::string_view::npos || !valid_key(path.substr(0, at))) return false;
  return impl_->abort_upload(path.substr(0, at), std::string(path.substr(at + kUploadMark.size())));
}

Result<void> S3Storage::put(std::string_view key, std::span<const uint8_t> bytes) {
  std::string what = "writing " + std::string(key);
  if (!valid_key(key)) return std::unexpected(Error::backend(what + ": not a valid key"));
  if (bytes.size() > impl_->options.multipart_part_bytes) return impl_->put_in_parts(key, bytes, what);
  Bytes body(bytes.begin(), bytes.end());
  Request req("PUT", impl_->object_path(key));
  req.body = &body;
  req.object = true;
  auto r = impl_->send(req, what);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok()) return std::unexpected(impl_->failure(what, *r));
  // Stored only when the storage names the bytes it stored as those sent.
  return check_etag(what, r->etag, s3::md5_hex(body), r->etag_opaque);
}

namespace {

Result<Bytes> read_result(S3Storage::Impl& impl, std::string_view key, Result<Response> r, std::string_view what) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->code == CURLE_OK && r->status == 404 && r->error_code != "NoSuchBucket")
    return std::unexpected(Error::not_found(std::string(key)));
  if (!r->ok()) return std::unexpected(impl.failure(what, *r));
  return std::move(r->body);
}

}  // namespace

Result<Bytes> S3Storage::get(std::string_view key) {
  std::string what = "reading " + std::string(key);
  if (!valid_key(key)) return std::unexpected(Error::backend(what + ": not a valid key"));
  Request req("GET", impl_->object_path(key));
  req.object = true;
  req.limit = largest_object(key);
  return read_result(*impl_, key, impl_->send(req, what), what);
}

Result<Bytes> S3Storage::get_range(std::string_view key, uint64_t offset, uint64_t length) {
  std::string what = "reading " + std::string(key);
  if (!valid_key(key)) return std::unexpected(Error::backend(what + ": not a valid key"));
  if (length == 0) {
    // No byte range can name zero bytes; only the object's presence matters.
    auto there = exists(key);
    if (!there) return std::unexpected(std::move(there.error()));
    if (!*there) return std::unexpected(Error::not_found(std::string(key)));
    return Bytes{};
  }
  Request req("GET", impl_->object_path(key));
  req.object = true;
  req.range = "bytes=" + std::to_string(offset) + "-";
  req.whole_limit = largest_object(key);
  req.limit = std::min(length, req.whole_limit);
  if (length - 1 <= UINT64_MAX - offset) req.range += std::to_string(offset + (length - 1));
  auto r = impl_->send(req, what);
  bool whole = r && r->ok() && r->status == 200;
  bool beyond = r && r->code == CURLE_OK && r->status == 416;
  auto bytes = read_result(*impl_, key, std::move(r), what);
  if (!bytes && beyond) return std::unexpected(std::move(bytes.error()).as_short_read());
  if (bytes && whole) {
    // The server ignored the range and sent the whole object.
    Bytes& b = *bytes;
    uint64_t from = std::min<uint64_t>(offset, b.size());
    uint64_t to = from + std::min<uint64_t>(length, b.size() - from);
    return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(to));
  }
  return bytes;
}

Result<bool> S3Storage::exists(std::string_view key) {
  std::string what = "checking " + std::string(key);
  if (!valid_key(key)) return false;
  Request req("HEAD", impl_->object_path(key));
  req.object = true;
  auto r = impl_->send(req, what);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->code == CURLE_OK && r->status == 404) return false;
  if (!r->ok()) return std::unexpected(impl_->failure(what, *r));
  return true;
}

Result<void> S3Storage::remove(std::string_view key) {
  std::string what = "deleting " + std::string(key);
  if (!valid_key(key)) return std::unexpected(Error::backend(what + ": not a valid key"));
  Request req("DELETE", impl_->object_path(key));
  auto r = impl_->send(req, what);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->code == CURLE_OK && r->status == 404 && r->error_code != "NoSuchBucket") return {};
  if (!r->ok()) return std::unexpected(impl_->failure(what, *r));
  return {};
}

Result<std::vector<std::string>> S3Storage::list(std::string_view prefix) { return list_after(prefix, ""); }

Result<std::vector<std::string>> S3Storage::list_after(std::string_view prefix, std::string_view start) {
  std::string what = "listing " + std::string(prefix);
  std::string root = "/" + impl_->location.prefix;
  return impl_->list_names(what, impl_->root_prefix + std::string(prefix),
                           start.empty() ? std::string() : impl_->root_prefix + std::string(start), false,
                           [&](const std::vector<Entry>& page) { return collect_keys(page, root, prefix, start); });
}

Result<std::vector<std::string>> S3Storage::list_dirs() {
  std::string root = "/" + impl_->location.prefix;
  return impl_->list_names("listing folders", impl_->root_prefix, {}, true,
                           [&](const std::vector<Entry>& page) { return collect_dirs(page, root); });
}

namespace {

// The entry's path below the root, or nullopt when it lies elsewhere.
std::optional<std::string_view> below_root(std::string_view path, std::string_view root) {
  while (!root.empty() && root.front() == '/') root.remove_prefix(1);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (!root.empty()) {
    if (!path.starts_with(root) || path.size() == root.size() || path[root.size()] != '/') return std::nullopt;
    path.remove_prefix(root.size());
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

}  // namespace

std::vector<std::string> S3Storage::collect_keys(const std::vector<Entry>& entries, std::string_view root,
                                                 std::string_view prefix, std::string_view start) {
  std::vector<std::string> keys;
  for (const Entry& e : entries) {
    if (e.is_dir || e.path.ends_with('/')) continue;
    auto rel = below_root(e.path, root);
    if (!rel || rel->empty() || !rel->starts_with(prefix) || *rel <= start) continue;
    keys.emplace_back(*rel);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> S3Storage::collect_dirs(const std::vector<Entry>& entries, std::string_view root) {
  std::vector<std::string> names;
  for (const Entry& e : entries) {
    if (!e.is_dir) continue;
    auto rel = below_root(e.path, root);
    if (!rel) continue;
    std::string_view name = *rel;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace backend {

Result<std::unique_ptr<Storage>> build_s3(S3Location location) {
  auto s = S3Storage::open(std::move(location));
  if (!s) return std::unexpected(std::move(s.error()));
  return std::unique_ptr<Storage>(std::move(*s));
}

}  // namespace backend
}  // namespace kr::store
