#include "store/backend/s3_storage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "store/backend/s3_credentials.h"
#include "store/backend/s3_sign.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace kr::store {
namespace {

// AWS's published examples: bucket examplebucket, 24 May 2013, us-east-1.
TEST(S3Sign, PublishedExamples) {
  const std::string empty_hash = s3::sha256_hex({});
  EXPECT_EQ(empty_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  struct Case {
    const char* method;
    std::string path;
    s3::Params query;
    s3::Params extra_headers;
    std::string payload_hash;
    const char* signature;
  };
  const std::string put_hash = s3::sha256_hex(as_bytes("Welcome to Amazon S3."));
  const Case cases[] = {
      {"GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, empty_hash,
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, empty_hash,
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"GET", "/", {{"lifecycle", ""}}, {}, empty_hash,
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"PUT", s3::uri_encode("/test$file.text", true), {},
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}, put_hash,
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
  };
  for (const Case& c : cases) {
    std::string query = s3::canonical_query(c.query);
    s3::SignInput in{.method = c.method,
                     .encoded_path = c.path,
                     .query = query,
                     .headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                                 {"x-amz-date", "20130524T000000Z"},
                                 {"x-amz-content-sha256", c.payload_hash}},
                     .payload_sha256 = c.payload_hash,
                     .amz_date = "20130524T000000Z",
                     .region = "us-east-1"};
    for (const auto& h : c.extra_headers) in.headers.push_back(h);
    std::string auth = s3::authorization(in, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"))
        << auth;
    EXPECT_TRUE(auth.ends_with(std::string("Signature=") + c.signature)) << c.method << " " << c.path << ": " << auth;
  }
}

TEST(S3Sign, Encodings) {
  struct Case {
    const char* in;
    const char* path;   // '/' kept
    const char* value;  // '/' encoded
  };
  const Case cases[] = {
      {"packs/3f/abc", "packs/3f/abc", "packs%2F3f%2Fabc"},
      {"a b+c=d&e%f", "a%20b%2Bc%3Dd%26e%25f", "a%20b%2Bc%3Dd%26e%25f"},
      {"-._~AZaz09", "-._~AZaz09", "-._~AZaz09"},
      {"caf\xc3\xa9/\xe6\x97\xa5", "caf%C3%A9/%E6%97%A5", "caf%C3%A9%2F%E6%97%A5"},
      {"*()!'?#[]", "%2A%28%29%21%27%3F%23%5B%5D", "%2A%28%29%21%27%3F%23%5B%5D"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s3::uri_encode(c.in, true), c.path);
    EXPECT_EQ(s3::uri_encode(c.in, false), c.value);
  }
  EXPECT_EQ(s3::canonical_query({{"prefix", "a b/"}, {"list-type", "2"}, {"delimiter", "/"}, {"b", ""}}),
            "b=&delimiter=%2F&list-type=2&prefix=a%20b%2F");
  EXPECT_EQ(s3::amz_date(std::chrono::system_clock::time_point(std::chrono::seconds(1369353600))), "20130524T000000Z");
}

s3::EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(S3Credentials, SourcesInOrder) {
  kr::test::TempDir home;
  kr::test::write_text(home / ".aws/credentials",
                       "# comment\n[default]\naws_access_key_id = FILE_ID\naws_secret_access_key = file-secret\n\n"
                       "[work]\r\naws_access_key_id=WORK_ID\r\naws_secret_access_key=work-secret\r\n"
                       "aws_session_token = work-token\r\n[half]\naws_access_key_id = HALF\n");
  kr::test::write_text(home / ".aws/config",
                       "[profile half]\naws_access_key_id = CFG_HALF\naws_secret_access_key = cfg-half\n"
                       "[cfgonly]\naws_access_key_id = NOT_A_PROFILE\naws_secret_access_key = x\n");
  kr::test::write_text(home / "other", "[default]\naws_access_key_id = OTHER\naws_secret_access_key = o\n");
  const std::string h = home.str();
  struct Case {
    std::optional<S3Credentials> stored;
    std::map<std::string, std::string> env;
    const char* id;  // nullptr: none found
    const char* token;
  };
  const Case cases[] = {
      {S3Credentials{"STORED", "s"}, {{"HOME", h}, {"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "e"}},
       "STORED", ""},
      {{}, {{"HOME", h}, {"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "e"}, {"AWS_SESSION_TOKEN", "t"}},
       "ENV", "t"},
      {{}, {{"HOME", h}, {"AWS_ACCESS_KEY_ID", "ENV"}}, "FILE_ID", ""},
      {{}, {{"HOME", h}, {"AWS_PROFILE", "work"}}, "WORK_ID", "work-token"},
      {{}, {{"HOME", h}, {"AWS_PROFILE", "half"}}, "CFG_HALF", ""},
      {{}, {{"HOME", h}, {"AWS_PROFILE", "cfgonly"}}, nullptr, nullptr},
      {{}, {{"HOME", h}, {"AWS_SHARED_CREDENTIALS_FILE", h + "/other"}}, "OTHER", ""},
      {{}, {{"HOME", h}, {"AWS_SHARED_CREDENTIALS_FILE", "~/other"}}, "OTHER", ""},
      {{}, {{"HOME", h + "/none"}}, nullptr, nullptr},
      {{}, {}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto got = s3::resolve_credentials(c.stored, fake_env(c.env));
    if (!c.id) {
      ASSERT_FALSE(got.has_value()) << got->access_key_id;
      EXPECT_EQ(got.error().kind(), Error::Kind::Backend);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.id << ": " << got.error().display();
    EXPECT_EQ(got->access_key_id, c.id);
    EXPECT_EQ(got->session_token, c.token) << c.id;
  }
}

TEST(S3Listing, CollectKeysAndDirs) {
  using E = S3Storage::Entry;
  const std::vector<E> entries = {
      {"home/journal/", false},      {"home/journal/d1/2", false}, {"home/journal/d1/10", false},
      {"home//journal/d1/3", false}, {"home/journal/d2/", true},   {"homely/journal/d1/4", false},
      {"home/journal/d1/1", false},  {"home", false}};
  EXPECT_EQ(S3Storage::collect_keys(entries, "/home", "journal/d1/", ""),
            (std::vector<std::string>{"journal/d1/1", "journal/d1/10", "journal/d1/2", "journal/d1/3"}));
  EXPECT_EQ(S3Storage::collect_keys(entries, "/home", "journal/d1/", "journal/d1/10"),
            (std::vector<std::string>{"journal/d1/2", "journal/d1/3"}));
  EXPECT_EQ(S3Storage::collect_keys(entries, "/", "home", "").size(), 6u);

  const std::vector<E> dirs = {{"b/", true}, {"a/", true}, {"top.txt", false}, {"/", true}, {"x/c/", true}};
  EXPECT_EQ(S3Storage::collect_dirs(dirs, "/"), (std::vector<std::string>{"a", "b", "x/c"}));
  EXPECT_EQ(S3Storage::collect_dirs(dirs, "/x"), (std::vector<std::string>{"c"}));
}

// A scripted HTTP server on 127.0.0.1: answers each request with the next
// scripted reply (once the script is spent, with what `endless` makes of the
// request's number, else 200 and an empty body) and keeps what it was sent.
class ScriptedServer {
 public:
  struct Reply {
    int status = 200;
    std::string body = {};
    bool stall = false;  // send nothing and wait for the client to give up
    std::optional<uint64_t> content_length = std::nullopt;  // announced in place of the body's own
    uint64_t stream = 0;  // this many zero bytes after the body, with no Content-Length, then the end
    bool drip = false;    // one byte every half second
    bool trickle = false;  // the header at once, then the body as drip sends it
    // The ETag sent with a 2xx answer: by default the MD5 of the body it
    // received (a PUT) or sent, as S3 does; empty for none.
    std::optional<std::string> etag = std::nullopt;
    std::string headers = {};  // more header lines, each ending in \r\n
  };

  explicit ScriptedServer(std::deque<Reply> script, std::function<Reply(size_t)> endless = {})
      : script_(std::move(script)), endless_(std::move(endless)) {
    listen_fd_ = test::listen_on_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(m_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(m_);
      fds_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end + 4);
      std::string request_body;
      size_t body_len = 0;
      for (const char* name : {"Content-Length: ", "content-length: "})
        if (auto at = head.find(name); at != std::string::npos) body_len = std::stoul(head.substr(at + 16));
      while (in.size() < end + 4 + body_len) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      request_body = in.substr(end + 4, body_len);
      in.erase(0, end + 4 + body_len);
      Reply reply;
      {
        std::lock_guard lock(m_);
        requests_.push_back(head);
        if (!script_.empty()) {
          reply = script_.front();
          script_.pop_front();
        } else if (endless_) {
          reply = endless_(requests_.size() - 1);
        }
      }
      if (reply.stall) {
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        return;
      }
      bool head_request = head.starts_with("HEAD ");
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n" + reply.headers;
      std::string etag = reply.etag.value_or(s3::md5_hex(as_bytes(head.starts_with("PUT ") ? request_body : reply.body)));
      if (reply.status < 300 && !etag.empty()) out += "ETag: \"" + etag + "\"\r\n";
      out += reply.stream ? "Connection: close\r\n\r\n"
                          : "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) +
                                "\r\n\r\n";
      if (!head_request) out += reply.body;
      if (reply.trickle) {
        const size_t head_len = out.size() - reply.body.size();
        if (::send(fd, out.data(), head_len, MSG_NOSIGNAL) < 0) return;
        out.erase(0, head_len);
      }
      if (reply.drip || reply.trickle) {
        for (char c : out) {
          if (stopping_ || ::send(fd, &c, 1, MSG_NOSIGNAL) < 0) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
      } else if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
        return;
      }
      if (reply.stream) {
        const std::string zeros(65536, '\0');
        for (uint64_t left = reply.stream; left > 0;) {
          ssize_t n = ::send(fd, zeros.data(), std::min<uint64_t>(left, zeros.size()), MSG_NOSIGNAL);
          if (n <= 0) return;
          left -= static_cast<uint64_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        return;
      }
    }
  }

  std::mutex m_;
  std::deque<Reply> script_;
  std::function<Reply(size_t)> endless_;
  std::vector<std::string> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> connections_;
  std::atomic<bool> stopping_{false};
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
};

struct Waits {
  std::mutex m;
  std::vector<long> ms;
  S3Options options(std::chrono::milliseconds stall = std::chrono::milliseconds(30'000)) {
    S3Options o;
    o.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(m);
      ms.push_back(static_cast<long>(d.count()));
    };
    o.env = fake_env({});
    o.stall_timeout = stall;
    return o;
  }
};

std::unique_ptr<S3Storage> open_at(const std::string& endpoint, S3Options options) {
  S3Location loc;
  loc.bucket = "b";
  loc.prefix = "pre";
  loc.endpoint = endpoint;
  loc.credentials = S3Credentials{"AKID", "very-secret-key"};
  auto s = S3Storage::open(loc, std::move(options));
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

const char* const kSlowDown = "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>";

TEST(S3Retries, TemporaryFailuresAreRetriedWithDoublingWaits) {
  ScriptedServer server({{503, kSlowDown}, {500, ""}, {429, ""}, {200, "payload"}});
  Waits waits;
  auto s = open_at(server.endpoint(), waits.options());
  // the calling thread hears of each retry before its wait
  std::vector<std::string> notices;
  ScopedRetryNotice notice([&](const Error& e) {
    std::lock_guard lock(waits.m);
    notices.push_back(std::to_string(waits.ms.size()) + " " + e.display());
  });
  auto got = s->get("packs/a b+c/\xc3\xa9");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(as_text(*got), "payload");
  EXPECT_EQ(waits.ms, (std::vector<long>{1000, 2000, 4000}));
  const std::string reading = "storage: reading packs/a b+c/\xc3\xa9: ";
  EXPECT_EQ(notices, (std::vector<std::string>{"0 " + reading + "SlowDown (HTTP 503): Please reduce your request rate.",
                                               "1 " + reading + "HTTP 500", "2 " + reading + "HTTP 429"}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(reqs[0].starts_with("GET /b/pre/packs/a%20b%2Bc/%C3%A9 HTTP/1.1\r\n")) << reqs[0];
  EXPECT_NE(reqs[0].find("x-amz-content-sha256: e3b0c442"), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find("Authorization: AWS4-HMAC-SHA256 Credential=AKID/"), std::string::npos) << reqs[0];
  EXPECT_EQ(reqs[0].find("very-secret-key"), std::string::npos);
}

TEST(S3Retries, SpentRetriesReturnTheLastError) {
  std::deque<ScriptedServer::Reply> script(5, {503, kSlowDown});
  script.push_back({200, "too late"});
  ScriptedServer server(script);
  Waits waits;
  auto s = open_at(server.endpoint(), waits.options());
  auto r = s->put("config.json", as_bytes("{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Backend);
  EXPECT_EQ(r.error().display(),
            "storage: writing config.json: SlowDown (HTTP 503): Please reduce your request rate.");
  EXPECT_EQ(waits.ms, (std::vector<long>{1000, 2000, 4000, 8000}));
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(S3Retries, PermanentFailuresAreReportedAtOnce) {
  ScriptedServer server({{403, "<Error><Code>AccessDenied</Code><Message>very-secret-key</Message></Error>"},
                         {404, "<Error><Code>NoSuchKey</Code></Error>"},
                         {404, ""},
                         {404, "<Error><Code>NoSuchBucket</Code></Error>"},
                         {416, ""}});
  Waits waits;
  auto s = open_at(server.endpoint(), waits.options());
  auto denied = s->get("a");
  ASSERT_FALSE(denied.has_value());
  // Even a secret the server echoes back is kept out of the text.
  EXPECT_EQ(denied.error().display(), "storage: reading a: AccessDenied (HTTP 403): ***");
  auto missing = s->get("keys/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().debug(), "NotFound(\"keys/none\")");
  EXPECT_FALSE(s->exists("a").value());
  auto no_bucket = s->get("a");
  ASSERT_FALSE(no_bucket.has_value());
  EXPECT_EQ(no_bucket.error().kind(), Error::Kind::Backend);
  auto refused = s->get_range("a", 100, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "storage: reading a: HTTP 416");
  EXPECT_TRUE(refused.error().is_short_read());  // the chunk reader calls the pack short
  EXPECT_FALSE(no_bucket.error().is_short_read());
  EXPECT_TRUE(waits.ms.empty());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_NE(reqs[4].find("Range: bytes=100-109\r\n"), std::string::npos) << reqs[4];
}

TEST(S3Retries, StallsAndRefusedConnectionsAreTemporary) {
  {
    ScriptedServer server({{200, "", true}, {200, "<ListBucketResult><Contents><Key>pre/k</Key></Contents>"
                                                  "<IsTruncated>false</IsTruncated></ListBucketResult>"}});
    Waits waits;
    auto s = open_at(server.endpoint(), waits.options(std::chrono::milliseconds(1000)));
    std::vector<std::string> notices;
    ScopedRetryNotice notice([&](const Error& e) { notices.push_back(e.display()); });
    auto listed = s->list("");
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    EXPECT_EQ(*listed, std::vector<std::string>{"k"});
    EXPECT_EQ(waits.ms, std::vector<long>{1000});
    ASSERT_EQ(notices.size(), 1u);  // the stalled attempt
    EXPECT_TRUE(notices[0].starts_with("storage: listing : Timeout was reached")) << notices[0];
  }
  std::string endpoint;
  {
    ScriptedServer closed({});
    endpoint = closed.endpoint();
  }
  Waits waits;
  auto s = open_at(endpoint, waits.options());
  auto r = s->exists("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Backend);
  EXPECT_EQ(waits.ms, (std::vector<long>{1000, 2000, 4000, 8000}));
}

TEST(S3Listing, BadAnswersAreErrors) {
  auto page = [](const char* token, const char* key = "pre/k") {
    return "<ListBucketResult><Contents><Key>" + std::string(key) + "</Key></Contents><IsTruncated>true</IsTruncated>"
           "<NextContinuationToken>" + std::string(token) + "</NextContinuationToken></ListBucketResult>";
  };
  struct Case {
    std::deque<ScriptedServer::Reply> script;
    const char* error;
  } cases[] = {
      {{{200, "not xml <"}}, "the listing is not valid XML"},
      {{{200, "<Error/>"}}, "the listing has no ListBucketResult"},
      {{{200, "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"}},
       "a truncated listing gave no continuation token"},
      {{{200, page("a", "pre/1")}, {200, page("b", "pre/2")}, {200, page("a", "pre/3")}},
       "a truncated listing repeated a continuation token"},
      // One page again and again, each time with a fresh token.
      {{{200, page("a")}, {200, page("b")}, {200, page("c")}}, "a listing page did not move past the keys before it"},
      {{{200, page("a", "pre/2")}, {200, page("b", "pre/1")}}, "a listing page did not move past the keys before it"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.script);
    Waits waits;
    auto s = open_at(server.endpoint(), waits.options());
    auto listed = s->list("");
    ASSERT_FALSE(listed.has_value()) << c.error;
    EXPECT_EQ(listed.error().display(), std::string("storage: listing : ") + c.error);
  }
}

// The display text of a call's error, none when it succeeded.
using Call = std::function<std::optional<std::string>(S3Storage&)>;
template <class T>
std::optional<std::string> error_of(const Result<T>& r) {
  if (r) return std::nullopt;
  EXPECT_EQ(r.error().kind(), Error::Kind::Backend) << r.error().display();
  return r.error().display();
}

TEST(S3Bounds, AnswersLongerThanTheyCanBeAreRefused) {
  constexpr uint64_t MiB = 1 << 20;
  using Reply = ScriptedServer::Reply;
  const Call range = [](S3Storage& s) { return error_of(s.get_range("packs/ab/abcd", 5, 1000)); };
  const Call pack = [](S3Storage& s) { return error_of(s.get("packs/ab/abcd")); };
  const Call record = [](S3Storage& s) { return error_of(s.get("config.json")); };
  const Call listing = [](S3Storage& s) { return error_of(s.list("")); };
  const Call exists = [](S3Storage& s) { return error_of(s.exists("config.json")); };
  struct Case {
    Call call;
    Reply reply;
    std::optional<std::string> error;  // after "storage: "
  } cases[] = {
      {range, {.status = 206, .stream = 1001}, "reading packs/ab/abcd: the answer is longer than 1000 bytes"},
      {pack, {.stream = 64 * MiB + 1}, "reading packs/ab/abcd: the answer is longer than 64 MiB"},
      {listing, {.stream = 16 * MiB + 1}, "listing : the answer is longer than 16 MiB"},
      {record, {.status = 403, .stream = 64 * 1024 + 1}, "reading config.json: the answer is longer than 64 KiB"},
      {record, {.content_length = 5'000'000'000},
       "reading config.json: the answer announces 5000000000 bytes, more than 1032 MiB"},
      // a server that ignores the range may send the whole pack, no more
      {range, {.content_length = 64 * MiB + 1},
       "reading packs/ab/abcd: the answer announces 67108865 bytes, more than 64 MiB"},
      {range, {.body = std::string(2000, 'p')}, std::nullopt},
      // a HEAD's Content-Length is the object's, which may be any size
      {exists, {.content_length = 5'000'000'000}, std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedServer server({c.reply});
    Waits waits;
    auto s = open_at(server.endpoint(), waits.options(std::chrono::milliseconds(1000)));
    auto error = c.call(*s);
    EXPECT_EQ(error, c.error ? std::optional("storage: " + *c.error) : std::nullopt);
    EXPECT_TRUE(waits.ms.empty()) << c.error.value_or("");  // never tried again
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// n as 8 digits, so that numbered keys sort as their numbers do.
std::string padded(size_t n) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08zu", n);
  return digits;
}

TEST(S3Bounds, EndlessListingsStop) {
  ScriptedServer server({}, [](size_t n) {
    return ScriptedServer::Reply{.body = "<ListBucketResult><Contents><Key>pre/k" + padded(n) +
                                         "</Key></Contents><IsTruncated>true</IsTruncated><NextContinuationToken>t" +
                                         std::to_string(n) + "</NextContinuationToken></ListBucketResult>"};
  });
  Waits waits;
  S3Options options = waits.options();
  options.max_listing_pages = 50;
  auto s = open_at(server.endpoint(), std::move(options));
  auto listed = s->list("");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().display(), "storage: listing : the listing goes on past 50 pages");
  EXPECT_EQ(server.requests().size(), 50u);
}

// One listing page of `count` keys named `stem` and a number, `pad` letters
// long; truncated, with a fresh token, unless `last`. Pages come in key
// order, as servers send them.
std::string listing_page(size_t n, const std::string& stem, size_t count, size_t pad = 0, bool last = false) {
  std::string body = "<ListBucketResult>";
  for (size_t i = 0; i < count; ++i)
    body += "<Contents><Key>" + stem + padded(n) + "-" + std::to_string(i) + std::string(pad, 'x') +
            "</Key></Contents>";
  if (last) return body + "<IsTruncated>false</IsTruncated></ListBucketResult>";
  return body + "<IsTruncated>true</IsTruncated><NextContinuationToken>t" + std::to_string(n) +
         "</NextContinuationToken></ListBucketResult>";
}

TEST(S3Bounds, EndlessListingsEndAtABoundOfBytesOrKeys) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    const char* what;
    std::function<std::string(size_t)> page;
    std::function<void(S3Options&)> bound;
    std::string error;  // after "storage: listing journal/: "
    size_t requests;
  } cases[] = {
      // pages of keys outside the asked prefix, 1 MiB each
      {"foreign keys",
       [](size_t n) {
         std::string page = listing_page(n, "pre/packs/", 13'000, 20);
         return page.insert(page.rfind("</ListBucketResult>"), MiB - page.size(), ' ');
       },
       [](S3Options& o) { o.max_listing_answer_bytes = 16 * MiB; }, "the listing's answers come to more than 16 MiB",
       17},
      {"many keys", [](size_t n) { return listing_page(n, "pre/journal/d1/", 1000); },
       [](S3Options& o) { o.max_listing_keys = 5000; }, "the listing holds more than 5000 keys", 6},
      {"long keys", [](size_t n) { return listing_page(n, "pre/journal/d1/", 100, 1000); },
       [](S3Options& o) { o.max_listing_key_bytes = 1 * MiB; }, "the listing's keys come to more than 1 MiB", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server({}, [&](size_t n) { return ScriptedServer::Reply{.body = c.page(n)}; });
    Waits waits;
    S3Options options = waits.options();
    options.max_listing_pages = 300;  // what stopped these before
    c.bound(options);
    auto s = open_at(server.endpoint(), std::move(options));
    auto listed = s->list("journal/");
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().display(), "storage: listing journal/: " + c.error);
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

double peak_resident_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

TEST(S3Bounds, KeysOutsideThePrefixAreDroppedAsEachPageArrives) {
  // 48 pages of 4 MiB, each of about 80,000 keys outside the asked prefix and
  // one inside it: held until the end, they would take over 300 MiB.
  constexpr size_t kPages = 48;
  ScriptedServer server({}, [](size_t n) {
    std::string page = listing_page(n, "pre/packs/", 80'000, 0, n + 1 == kPages);
    return ScriptedServer::Reply{.body = page.insert(page.find("<Contents>"),
                                                     "<Contents><Key>pre/journal/" + padded(n) +
                                                         "</Key></Contents>")};
  });
  Waits waits;
  auto s = open_at(server.endpoint(), waits.options());
  double before = peak_resident_mib();
  auto listed = s->list("journal/");
  double growth = peak_resident_mib() - before;
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_EQ(listed->size(), kPages);
  EXPECT_EQ(server.requests().size(), kPages);
  std::printf("peak resident size grew by %.0f MiB over the listing\n", growth);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(growth, 160.0);  // the sanitizer's quarantine holds freed pages
#endif
}

TEST(S3Bounds, SlowAnswersEndAtTheRequestLimit) {
  const Call calls[] = {
      [](S3Storage& s) { return error_of(s.get("config.json")); },
      [](S3Storage& s) { return error_of(s.list("")); },
  };
  for (const Call& call : calls) {
    // two bytes a second: never a stall, but never done either
    ScriptedServer server({{.body = std::string(100, 'x'), .drip = true}});
    Waits waits;
    S3Options options = waits.options();
    options.request_time = std::chrono::milliseconds(1000);
    options.request_time_per_mib = std::chrono::milliseconds(0);
    auto s = open_at(server.endpoint(), std::move(options));
    auto error = call(*s);
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->ends_with(": no full answer within 1 s")) << *error;
    EXPECT_TRUE(waits.ms.empty());  // not tried again
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// Only the storage's own answers count: a page that a network sends in its
// place (a captive portal on plain http answering 200 or 302 to everything)
// or an error sent with 200 is never "stored", "present" or the object.
TEST(S3Answers, OnlyTheStoragesOwnAnswersCount) {
  using Reply = ScriptedServer::Reply;
  const std::string page = "<!DOCTYPE html><html><body>Sign in to the Wi-Fi</body></html>";
  const std::string sign_in = "the network answers with a sign-in page: sign in to it";
  struct Case {
    Call call;
    Reply reply;
    std::string error;
  };
  const Call put = [](S3Storage& s) { return error_of(s.put("keys/master.json", as_bytes("{}"))); };
  const Call head = [](S3Storage& s) { return error_of(s.exists("journal/d/0000000000000001")); };
  const Call get = [](S3Storage& s) { return error_of(s.get("keys/check")); };
  const Call list = [](S3Storage& s) { return error_of(s.list("journal/")); };
  const Case cases[] = {
      {put, {.body = page, .etag = "", .headers = "Content-Type: text/html\r\n"}, "writing keys/master.json: " + sign_in},
      {put, {.body = "", .etag = ""}, "writing keys/master.json: " + sign_in},
      {put, {.etag = "0123456789abcdef0123456789abcdef"},
       "writing keys/master.json: the storage's answer names other bytes (ETag 0123456789abcdef0123456789abcdef, "
       "99914b932bd37a50b983c5e7c90ae93b sent)"},
      {put, {.body = "<Error><Code>AccessDenied</Code><Message>no</Message></Error>"},
       "writing keys/master.json: AccessDenied (HTTP 200): no"},
      {head, {.etag = ""}, "checking journal/d/0000000000000001: " + sign_in},
      {get, {.status = 302, .headers = "Location: http://portal.example/login\r\n"}, "reading keys/check: " + sign_in},
      {get, {.body = page, .etag = ""}, "reading keys/check: " + sign_in},
      {get, {.status = 511, .body = page}, "reading keys/check: " + sign_in},
      {list, {.body = page, .headers = "Content-Type: text/html; charset=utf-8\r\n"}, "listing journal/: " + sign_in},
  };
  for (const Case& c : cases) {
    ScriptedServer server({c.reply});
    Waits waits;
    auto s = open_at(server.endpoint(), waits.options());
    auto error = c.call(*s);
    ASSERT_TRUE(error.has_value()) << c.error;
    EXPECT_EQ(*error, "storage: " + c.error);
    EXPECT_EQ(server.requests().size(), 1u) << c.error;
  }
}

// A bucket that encrypts with its service's keys names the object by an ETag
// of its own, which is no MD5 of the bytes: that answer still counts, and the
// same ETag beside another kind of encryption does not.
TEST(S3Answers, AnObjectEncryptedWithTheServicesKeysIsStored) {
  const std::string etag = "0123456789abcdef0123456789abcdef";
  for (const bool kms : {true, false}) {
    const std::string header = std::string("x-amz-server-side-encryption: ") + (kms ? "aws:kms" : "AES256") + "\r\n";
    ScriptedServer server({{.etag = etag, .headers = header}});
    Waits waits;
    auto s = open_at(server.endpoint(), waits.options());
    auto error = error_of(s->put("keys/master.json", as_bytes("{}")));
    EXPECT_EQ(error.has_value(), !kms) << header << error.value_or("");
  }
}

TEST(S3Answers, ASkewedClockIsNamed) {
  const auto now = std::chrono::sys_days{std::chrono::December / 18 / 2026} + std::chrono::hours(3);
  ScriptedServer server({{.status = 403,
                          .body = "<Error><Code>RequestTimeTooSkewed</Code><Message>The difference between the "
                                  "request time and the current time is too large.</Message></Error>",
                          .headers = "Date: Fri, 18 Dec 2026 03:20:00 GMT\r\n"}});
  Waits waits;
  S3Options options = waits.options();
  options.now = [&] { return now; };
  auto s = open_at(server.endpoint(), std::move(options));
  EXPECT_EQ(error_of(s->get("keys/check")),
            "storage: reading keys/check: this computer's clock is 20 minutes off, and the storage refuses requests "
            "until it is set right");
}

// A small read's limit follows what its answer announces, not the longest
// answer the key could have.
TEST(S3Bounds, ATricklingAnswerEndsWithinTheLimitForItsSize) {
  ScriptedServer server({{.body = std::string(100, 'x'), .trickle = true}});
  Waits waits;
  S3Options options = waits.options();
  options.request_time = std::chrono::milliseconds(1000);
  options.request_time_per_mib = std::chrono::milliseconds(1000);
  auto s = open_at(server.endpoint(), std::move(options));
  auto error = error_of(s->get("keys/check"));
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->ends_with(": no full answer within 2 s")) << *error;
}

TEST(S3Storage, RefusedConfigurationsAndKeys) {
  for (const char* endpoint : {"127.0.0.1:9000", "ftp://host", "http://", "http://u:p@host", "http://h/x?y"}) {
    S3Location loc;
    loc.bucket = "b";
    loc.endpoint = endpoint;
    auto s = S3Storage::open(loc, {.sleep = {}, .env = fake_env({})});
    ASSERT_FALSE(s.has_value()) << endpoint;
    EXPECT_EQ(s.error().kind(), Error::Kind::Backend);
  }
  ScriptedServer server({});
  Waits waits;
  auto s = open_at(server.endpoint(), waits.options());
  for (const char* key : {"", "../b2/x", "a/./b", "a/.."}) {
    EXPECT_FALSE(s->put(key, as_bytes("x")).has_value()) << key;
    EXPECT_FALSE(s->get(key).has_value()) << key;
  }
  EXPECT_TRUE(server.requests().empty());
  // Without any key pair the first request, not the opening, fails.
  S3Location loc;
  loc.bucket = "b";
  loc.endpoint = server.endpoint();
  auto bare = S3Storage::open(loc, waits.options());
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ((*bare)->get("a").error().kind(), Error::Kind::Backend);
}

}  // namespace
}  // namespace kr::store
