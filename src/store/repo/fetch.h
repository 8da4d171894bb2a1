// Many objects read at once on at most 16 short-lived threads, all joined
// before the call returns.
//
//   auto segments = fetch_parallel(keys, fetch_chunk(keys.size()),
//                                  [&](std::string_view k) { return vault.get_journal_segment(k); });
//
// The keys are cut into consecutive slices of `chunk` keys, one thread each;
// a thread reads its slice in order and stops at its first error. Results come
// back in key order; the error is the first in slice order, not in time. A
// program fault inside a thread is fatal.
//
// fetch_each reads the same way but keeps going past damaged objects: each
// key gets its own result, and only an error other than Corrupt (the storage
// failing, an object vanishing) ends the fetch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/error.h"
#include "store/backend/error.h"

namespace kr::store {

inline constexpr size_t kMaxFetchThreads = 16;

// max(ceil(n / 16), 1): the chunk size every caller passes.
inline size_t fetch_chunk(size_t n) { return std::max<size_t>((n + kMaxFetchThreads - 1) / kMaxFetchThreads, 1); }

template <class Getter>
auto fetch_parallel(const std::vector<std::string>& keys, size_t chunk, Getter&& getter)
    -> Result<std::vector<typename decltype(getter(std::string_view{}))::value_type>> {
  using T = typename decltype(getter(std::string_view{}))::value_type;
  if (chunk == 0) fatal("chunk size must be non-zero");

  struct Slice {
    size_t begin = 0, end = 0;
    std::vector<T> results;
    std::optional<Error> error;
    bool panicked = false;
  };
  std::vector<Slice> slices;
  for (size_t b = 0; b < keys.size(); b += chunk) slices.push_back(Slice{b, std::min(b + chunk, keys.size()), {}, {}, false});

  std::vector<std::thread> threads;
  threads.reserve(slices.size());
  std::optional<Error> start_error;
  for (Slice& s : slices) {
    try {
      threads.emplace_back([&s, &keys, &getter] {
        try {
          s.results.reserve(s.end - s.begin);
          for (size_t i = s.begin; i < s.end; ++i) {
            auto r = getter(std::string_view(keys[i]));
            if (!r) {
              s.error = std::move(r.error());
              return;
            }
            s.results.push_back(std::move(*r));
          }
        } catch (...) {
          s.panicked = true;
        }
      });
    } catch (const std::system_error& e) {
      start_error = Error::from_io(e.code());
      break;
    }
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < threads.size(); ++i)
    if (slices[i].panicked) fatal("fetch thread panicked");
  if (start_error) return std::unexpected(std::move(*start_error));

  std::vector<T> out;
  out.reserve(keys.size());
  for (Slice& s : slices) {
    if (s.error) return std::unexpected(std::move(*s.error));
    for (T& r : s.results) out.push_back(std::move(r));
  }
  return out;
}

template <class Getter>
auto fetch_each(const std::vector<std::string>& keys, Getter&& getter)
    -> Result<std::vector<decltype(getter(std::string_view{}))>> {
  using R = decltype(getter(std::string_view{}));
  return fetch_parallel(keys, fetch_chunk(keys.size()), [&getter](std::string_view key) -> Result<R> {
    R r = getter(key);
    if (!r && r.error().kind() != Error::Kind::Corrupt) return std::unexpected(std::move(r.error()));
    return r;
  });
}

}  // namespace kr::store
