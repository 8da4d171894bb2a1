// The interface to one vault location, and opening one from its location
// text. Keys are '/'-separated UTF-8 texts relative to the location's root;
// every listing is sorted ascending by bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/backend/error.h"

namespace kr::store {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A put made in two steps: the bytes are written where no reader sees them,
// and later appear under their key at once. Objects that must appear in a
// fixed order (a device's index segments, by number) are written side by
// side and appear one by one. Dropping one that never appeared leaves
// nothing behind.
class StagedPut {
 public:
  virtual ~StagedPut() = default;
  // Makes the object appear under its key, replacing any object there; once.
  virtual Result<void> publish() = 0;
};

// Shared by every thread of one synced folder: implementations hold no
// mutable state between calls.
class Storage {
 public:
  virtual ~Storage() = default;

  // Stores the bytes under the key, replacing any object already there.
  virtual Result<void> put(std::string_view key, std::span<const uint8_t> bytes) = 0;
  // Stores the bytes only if no object is there yet: AlreadyExists otherwise.
  // A storage that can create exclusively makes this atomic, so that of two
  // racing writers exactly one succeeds; the default only tests first.
  virtual Result<void> put_new(std::string_view key, std::span<const uint8_t> bytes) {
    auto there = exists(key);
    if (!there) return std::unexpected(std::move(there.error()));
    if (*there) return std::unexpected(Error::already_exists());
    return put(key, bytes);
  }
  // Whether put_new is atomic. Where it is not, two racing writers may both
  // succeed and the later put is what stays.
  virtual bool creates_exclusively() const { return false; }
  // Writes what put writes, with the object appearing only at publish. The
  // storage must outlive the staged put. The default keeps the bytes and
  // puts them at publish; a storage that can write an object ahead of its
  // appearance does so here.
  virtual Result<std::unique_ptr<StagedPut>> stage_put(std::string_view key, std::span<const uint8_t> bytes);
  // The whole object; a missing one is NotFound with the key.
  virtual Result<Bytes> get(std::string_view key) = 0;
  // The same into out, whose room a storage may reuse; out's content is
  // unspecified after an error.
  virtual Result<void> get_into(std::string_view key, Bytes& out) {
    auto got = get(key);
    if (!got) return std::unexpected(std::move(got.error()));
    out = std::move(*got);
    return {};
  }
  // length bytes from offset; a missing object is NotFound with the key.
  virtual Result<Bytes> get_range(std::string_view key, uint64_t offset, uint64_t length) = 0;
  virtual Result<bool> exists(std::string_view key) = 0;
  // Removes the object; a missing object is no error.
  virtual Result<void> remove(std::string_view key) = 0;
  // Every object key at any depth that begins with the prefix.
  virtual Result<std::vector<std::string>> list(std::string_view prefix) = 0;
  // The names of the folders directly at the root.
  virtual Result<std::vector<std::string>> list_dirs() = 0;
  // The keys of list(prefix) strictly greater than start.
  virtual Result<std::vector<std::string>> list_after(std::string_view prefix, std::string_view start) = 0;
  // What writes that were cut short (a killed process) may have left behind,
  // as paths below the root, in no particular order; none for a storage
  // whose writes leave nothing. A live write's own leftover looks the same:
  // the caller judges them by its own clock, and a write whose leftover went
  // fails and is made again.
  virtual Result<std::vector<std::string>> list_leftovers() { return std::vector<std::string>{}; }
  // Removes one path of list_leftovers while it still is such a leftover;
  // whether it did.
  virtual Result<bool> remove_leftover(std::string_view path) {
    (void)path;
    return false;
  }
  // What the link to the storage was last seen to carry, in bytes a second;
  // 0 when the storage does not tell. Callers size their time limits by it,
  // so that a slow link that moves steadily is not given up on.
  virtual uint64_t link_rate() const { return 0; }
};

// Told, on the thread that made a storage call, of each failed attempt
// that the storage is about to retry by itself (an S3 request that stalled
// or was turned away for now), so that a caller waiting on a hung server can
// say so at the first stall instead of after every attempt.
using RetryNotice = std::function<void(const Error&)>;

namespace backend_detail {
inline thread_local const RetryNotice* retry_notice = nullptr;
}

// The notice hears of the retries of the calls this thread makes while the
// guard lives.
class ScopedRetryNotice {
 public:
  explicit ScopedRetryNotice(RetryNotice notice) : notice_(std::move(notice)), outer_(backend_detail::retry_notice) {
    backend_detail::retry_notice = &notice_;
  }
  ~ScopedRetryNotice() { backend_detail::retry_notice = outer_; }
  ScopedRetryNotice(const ScopedRetryNotice&) = delete;
  ScopedRetryNotice& operator=(const ScopedRetryNotice&) = delete;

 private:
  RetryNotice notice_;
  const RetryNotice* outer_;
};

// Called by a storage before it retries an attempt by itself.
inline void notice_retry(const Error& error) {
  if (backend_detail::retry_notice && *backend_detail::retry_notice) (*backend_detail::retry_notice)(error);
}

struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

struct S3Location {
  std::string bucket;
  std::string prefix;
  std::string region = "us-east-1";
  std::optional<std::string> endpoint;
  std::optional<S3Credentials> credentials;
};

namespace backend {

// "s3://bucket/prefix?region=..&endpoint=..", "file://path" or a folder path;
// an empty folder path ("" or "file://" alone) is refused.
Result<std::unique_ptr<Storage>> open(std::string_view location, std::optional<S3Credentials> credentials = {});

// The text after "s3://".
Result<S3Location> parse_s3_location(std::string_view text, std::optional<S3Credentials> credentials = {});

// Builds the S3 storage of a parsed location.
Result<std::unique_ptr<Storage>> build_s3(S3Location location);

// A missing file becomes NotFound with the key, anything else Io.
Error map_io_error(std::error_code code, std::string_view key, std::string text = {});

}  // namespace backend
}  // namespace kr::store
