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
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/boot_clock.h"
#include "store/backend/error.h"

namespace kr::store {

enum class CallEnd { Done, TimedOut, Stopped };

template <class T>
struct BoundedResult {
  CallEnd end = CallEnd::Done;
  std::optional<Result<T>> result;  // set when end == Done
};

// `call` must own (or share) everything it touches. `on_poll`, when given,
// runs on the waiting thread at least every 50 ms while the call goes on.
template <class T>
BoundedResult<T> call_bounded(std::function<Result<T>()> call, std::chrono::milliseconds timeout,
                              const std::atomic<bool>& stop, const std::function<void()>& on_poll = {}) {
  struct State {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Result<T>> result;
  };
  auto state = std::make_shared<State>();
  try {
    std::thread([state, call = std::move(call)] {
      Result<T> r = call();
      std::lock_guard lock(state->mu);
      state->result.emplace(std::move(r));
      state->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return {CallEnd::Done, Result<T>(std::unexpected(Error::from_io(e.code())))};
  }
  const auto deadline = platform::BootClock::now() + timeout;
  std::unique_lock lock(state->mu);
  while (!state->result) {
    if (stop.load()) return {CallEnd::Stopped, std::nullopt};
    auto now = platform::BootClock::now();
    if (now >= deadline) return {CallEnd::TimedOut, std::nullopt};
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
