/*
 * Formats context chains and raises fatal errors through one process-wide hook, which a mutex
 * guards.
 */
#include "common/error.h"

#include <mutex>

namespace kr {

std::string Context::wrap(std::string_view cause) const {
  std::string out;
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += cause;
  return out;
}

namespace {
std::mutex hook_mutex;
FatalHook& hook_slot() {
  static FatalHook hook;
  return hook;
}
}  // namespace

FatalHook set_fatal_hook(FatalHook hook) {
  std::lock_guard lock(hook_mutex);
  FatalHook old = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return old;
}

void fatal(std::string_view text, std::source_location where) {
  FatalHook hook;
  {
    std::lock_guard lock(hook_mutex);
    // The hook runs from a copy after the lock is released, so it may call set_fatal_hook itself
    // without deadlock.
    hook = hook_slot();
  }
  if (hook) hook(text, where);
  throw FatalError(std::string(text));
}

}  // namespace kr
