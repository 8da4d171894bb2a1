// A vault in an S3 bucket, below an optional key prefix. Requests are
// path-style and signed with SigV4; two worker threads drive every request
// in flight while each calling thread waits for its own result. Temporary
// failures (5xx, 429, SlowDown, lost connections, stalls) are retried up
// to 4 times after waits of 1, 2, 4 and 8 s.
//
// No answer may be longer than what was asked for can be: a range its
// length, a pack or a record the largest the vault holds, a listing page or
// an error what the service sends at most; a longer one is refused as it
// arrives. Every request also ends within a limit of its own, and a listing
// within a number of pages, of bytes and of keys.
//
// An answer counts only when it is the storage's own: a PUT is stored only
// when its answer's ETag is the MD5 of the bytes sent, an object's answer
// (a HEAD's "present" too) carries its ETag, and a 2xx answer to a write
// whose body is an S3 <Error> is that error. A redirect, an HTML page or a
// 511 is a network's sign-in page in the storage's place (a captive portal
// on plain http), reported as such and never read as the vault's data.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/backend/s3_credentials.h"
#include "store/backend/storage.h"

namespace kr::store {

struct S3Options {
  // Every retry wait goes through here, so tests need not wait.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Where credentials are looked up when the location carries none.
  s3::EnvLookup env;
  // The time requests are signed with; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now = {};
  std::chrono::milliseconds connect_timeout{10'000};
  // A transfer that moves no byte for this long fails (and is retried).
  std::chrono::milliseconds stall_timeout{30'000};
  // A request must be done within request_time plus request_time_per_mib
  // for each MiB it moves (the bytes sent, the range asked for, or the
  // length its answer announces), enough at 64 KiB/s, or twice the time the
  // link was last seen to need where it carries less. One that overruns
  // fails and is not tried again by the storage itself.
  std::chrono::milliseconds request_time{60'000};
  std::chrono::milliseconds request_time_per_mib{16'000};
  // A listing that is still not done after this many pages fails. So does
  // one whose answers come to more than max_listing_answer_bytes in all, or
  // that would hold more than max_listing_keys keys or max_listing_key_bytes
  // of key text: far above any vault (two million keys are 32 TB of packs),
  // they keep a storage that sends endless pages from taking the machine's
  // memory. Keys outside the asked prefix are dropped as each page arrives.
  // An object larger than this goes up in parts of this size (at least
  // 5 MiB, S3's smallest part but the last).
  uint64_t multipart_part_bytes = uint64_t{5} << 20;
  uint64_t max_listing_pages = 100'000;
  uint64_t max_listing_answer_bytes = uint64_t{4} << 30;
  uint64_t max_listing_keys = 2'000'000;
  uint64_t max_listing_key_bytes = uint64_t{256} << 20;
};

class S3Storage : public Storage {
 public:
  static Result<std::unique_ptr<S3Storage>> open(S3Location location, S3Options options = {});
  ~S3Storage() override;

  Result<void> put(std::string_view key, std::span<const uint8_t> bytes) override;
  Result<Bytes> get(std::string_view key) override;
  Result<Bytes> get_range(std::string_view key, uint64_t offset, uint64_t length) override;
  Result<bool> exists(std::string_view key) override;
  Result<void> remove(std::string_view key) override;
  Result<std::vector<std::string>> list(std::string_view prefix) override;
  Result<std::vector<std::string>> list_dirs() override;
  Result<std::vector<std::string>> list_after(std::string_view prefix, std::string_view start) override;
  // Uploads in parts that no put of this storage is going on with, as
  // "key?uploadId=id"; removing one abandons it.
  Result<std::vector<std::string>> list_leftovers() override;
  Result<bool> remove_leftover(std::string_view path) override;
  // The rate of the last attempt that moved a quarter MiB or more.
  uint64_t link_rate() const override;

  // One entry of a bucket listing: an object key, or a common prefix.
  struct Entry {
    std::string path;
    bool is_dir = false;
  };
  // The vault keys among the entries of a recursive listing: plain objects
  // only, relative to the root ("/" + location prefix), beginning with
  // prefix, greater than start, sorted by bytes.
  static std::vector<std::string> collect_keys(const std::vector<Entry>& entries, std::string_view root,
                                               std::string_view prefix, std::string_view start);
  // The folder names among the entries of a one-level listing of the root.
  static std::vector<std::string> collect_dirs(const std::vector<Entry>& entries, std::string_view root);

  struct Impl;

 private:
  explicit S3Storage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kr::store
