// For the module's tests: one call through a dispatcher, waited for.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "app/commands/dispatch.h"

namespace kr::commands::testing {

// Calls send(reply) and waits for the one answer (far longer than any test
// command takes); a second answer fails the test.
template <class Send>
Answer answer_of(Send send) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answers = std::make_shared<std::atomic<int>>(0);
  auto future = promise->get_future();
  send([promise, answers](Answer a) {
    if (answers->fetch_add(1) == 0) promise->set_value(std::move(a));
    else ADD_FAILURE() << "a call was answered twice";
  });
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return std::unexpected(std::string("no answer"));
  }
  return future.get();
}

// "ok: {json}" or "error: {text}", for readable comparisons.
inline std::string shown(const Answer& a) { return a ? "ok: " + *a : "error: " + a.error(); }

inline Answer call(AppState& app, std::string_view name, std::string_view args) {
  return answer_of([&](Reply r) { dispatch(app, name, args, std::move(r)); });
}

}  // namespace kr::commands::testing
