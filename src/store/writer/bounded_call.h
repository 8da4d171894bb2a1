// A storage call that cannot hold the upload thread without bound. The call
// runs on a thread of its own; the caller waits for it until a deadline or
// until the stop flag is set, whichever comes first, and otherwise abandons
// it: the call then finishes (or hangs) on its own, owning everything it
// uses, and its result is dropped. Such a call may still land at any later
// time (a hung mount that comes back, a request the storage applies after
// we gave up): whoever abandons a write or a delete treats its key as
// possibly changed at any moment from then on. Object writes are
// whole-object replaces under fixed keys, so an abandoned write that lands
// later changes nothing, as long as no other object is given its key
// (hold_seq in upload.h, and a pack once condemned or gone is never stored
// again under its name).
//
// The deadline is on the boot clock: a computer that slept through a call
// finds its limit passed on waking and abandons it, instead of waiting on a
// clock that stood still.
//
// Calls given the storage they reach hold at most one abandoned call there:
// while it has not returned, every further call on that storage (from any
// thread) fails at once with kNoAnswer and starts no thread, so a storage
// that never answers costs one thread, not one per attempt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/boot_clock.h"
#include "store/backend/error.h"

namespace kr::store {

enum class CallEnd { Done, TimedOut, Stopped };

template <class T>
struct BoundedResult {
  CallEnd end = CallEnd::Done;
  std::optional<Result<T>> result;  // set when end == Done
};

inline constexpr std::string_view kNoAnswer = "the vault does not answer";

namespace bounded_detail {

// Abandoned calls per storage that have not returned yet.
struct Abandoned {
  std::mutex mu;
  std::unordered_map<const void*, size_t> calls;

  bool any(const void* storage) {
    std::lock_guard lock(mu);
    return calls.contains(storage);
  }
  void add(const void* storage) {
    std::lock_guard lock(mu);
    ++calls[storage];
  }
  void returned(const void* storage) {
    std::lock_guard lock(mu);
    if (auto it = calls.find(storage); it != calls.end() && --it->second == 0) calls.erase(it);
  }
};

inline Abandoned& abandoned() {
  static Abandoned* a = new Abandoned;  // never destroyed: abandoned calls may outlive main
  return *a;
}

}  // namespace bounded_detail

// `call` must own (or share) everything it touches, `storage` among it (its
// address names it while an abandoned call lives). `on_poll`, when given,
// runs on the waiting thread at least every 50 ms while the call goes on.
template <class T>
BoundedResult<T> call_bounded(std::function<Result<T>()> call, std::chrono::milliseconds timeout,
                              const std::atomic<bool>& stop, const std::function<void()>& on_poll = {},
                              const void* storage = nullptr) {
  struct State {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Result<T>> result;
    bool abandoned = false;
  };
  if (storage && bounded_detail::abandoned().any(storage))
    return {CallEnd::Done,
            Result<T>(std::unexpected(Error::io(std::make_error_code(std::errc::timed_out), std::string(kNoAnswer))))};
  auto state = std::make_shared<State>();
  try {
    std::thread([state, storage, call = std::move(call)] {
      Result<T> r = call();
      std::lock_guard lock(state->mu);
      if (state->abandoned) bounded_detail::abandoned().returned(storage);
      state->result.emplace(std::move(r));
      state->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return {CallEnd::Done, Result<T>(std::unexpected(Error::from_io(e.code())))};
  }
  const auto deadline = platform::BootClock::now() + timeout;
  std::unique_lock lock(state->mu);
  // Under the call's lock, so that its return either finds it abandoned or
  // comes first.
  auto abandon = [&](CallEnd end) -> BoundedResult<T> {
    if (storage) {
      state->abandoned = true;
      bounded_detail::abandoned().add(storage);
    }
    return {end, std::nullopt};
  };
  while (!state->result) {
    if (stop.load()) return abandon(CallEnd::Stopped);
    auto now = platform::BootClock::now();
    if (now >= deadline) return abandon(CallEnd::TimedOut);
    // Short steps: a suspend does not move the steady clock the wait uses.
    state->done.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(50)));
    if (on_poll && !state->result) {
      lock.unlock();
      on_poll();
      lock.lock();
    }
  }
  return {CallEnd::Done, std::move(state->result)};
}

}  // namespace kr::store
