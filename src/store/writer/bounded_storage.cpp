/*
 * Turns each storage operation into a closure that owns its arguments and passes it to run with
 * the number of bytes it is expected to move. From that count run derives a time limit, then has
 * call_bounded make the call on a separate thread while the caller waits. Whatever the inner
 * storage returns, errors included, comes back unchanged; an overrun becomes a timed_out error.
 * Nothing is retried here.
 */
#include "store/writer/bounded_storage.h"

#include <string>
#include <system_error>

#include "store/writer/bounded_call.h"
#include "store/writer/seal_pool.h"

namespace kr::store {

template <class T>
Result<T> BoundedStorage::run(std::function<Result<T>(Storage&)> call, uint64_t bytes) {
  auto limit = limits_.for_bytes(bytes, inner_->link_rate());
  // The closure shares ownership of the inner storage and never touches this object, so an
  // abandoned call may outlive it. As never_stopped_ stays false, the wait ends only with Done or
  // TimedOut.
  auto r = call_bounded<T>([inner = inner_, call = std::move(call)] { return call(*inner); }, limit, never_stopped_,
                           {}, inner_.get());
  // Done also covers calls refused with kNoAnswer and threads that failed to start, so result is
  // set then too.
  if (r.end == CallEnd::Done) return std::move(*r.result);
  // The cast drops fractions: a limit of 2500 ms is reported as 2 s.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return std::unexpected(Error::io(std::make_error_code(std::errc::timed_out),
                                   "storage did not answer within " + std::to_string(secs) + " s"));
}

// The calls own copies of what they are given: an abandoned one outlives
// the caller's key and bytes.
Result<void> BoundedStorage::put(std::string_view key, std::span<const uint8_t> bytes) {
  return run<void>([k = std::string(key), b = Bytes(bytes.begin(), bytes.end())](Storage& s) { return s.put(k, b); },
                   bytes.size());
}

Result<void> BoundedStorage::put_new(std::string_view key, std::span<const uint8_t> bytes) {
  return run<void>(
      [k = std::string(key), b = Bytes(bytes.begin(), bytes.end())](Storage& s) { return s.put_new(k, b); },
      bytes.size());
}

Result<Bytes> BoundedStorage::get(std::string_view key) {
  // The size is unknown before the read, so the prefix picks an estimate. It sets only the time
  // allowed; a larger object is not cut short by it.
  uint64_t expected = key.starts_with("packs/") ? kPackReserve : kLargestRecord;
  return run<Bytes>([k = std::string(key)](Storage& s) { return s.get(k); }, expected);
}

Result<Bytes> BoundedStorage::get_range(std::string_view key, uint64_t offset, uint64_t length) {
  return run<Bytes>([k = std::string(key), offset, length](Storage& s) { return s.get_range(k, offset, length); },
                    length);
}

Result<bool> BoundedStorage::exists(std::string_view key) {
  return run<bool>([k = std::string(key)](Storage& s) { return s.exists(k); }, 0);
}

Result<void> BoundedStorage::remove(std::string_view key) {
  return run<void>([k = std::string(key)](Storage& s) { return s.remove(k); }, 0);
}

Result<std::vector<std::string>> BoundedStorage::list(std::string_view prefix) {
  // Counted as 0 bytes however many names come back, so a long listing gets no extra time.
  return run<std::vector<std::string>>([p = std::string(prefix)](Storage& s) { return s.list(p); }, 0);
}

Result<std::vector<std::string>> BoundedStorage::list_dirs() {
  return run<std::vector<std::string>>([](Storage& s) { return s.list_dirs(); }, 0);
}

Result<std::vector<std::string>> BoundedStorage::list_after(std::string_view prefix, std::string_view start) {
  return run<std::vector<std::string>>(
      [p = std::string(prefix), st = std::string(start)](Storage& s) { return s.list_after(p, st); }, 0);
}

Result<std::vector<std::string>> BoundedStorage::list_leftovers() {
  return run<std::vector<std::string>>([](Storage& s) { return s.list_leftovers(); }, 0);
}

Result<bool> BoundedStorage::remove_leftover(std::string_view path) {
  return run<bool>([p = std::string(path)](Storage& s) { return s.remove_leftover(p); }, 0);
}

}  // namespace kr::store
