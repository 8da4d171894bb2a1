// What applying one incoming version came to, as the inbox pass acts on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kr::engine {

// AfterPass: the place is held by something a later item of the same pass
// removes; the item is tried again once the others are done.
enum class Outcome { Done, Retry, Held, LocalEditPending, Failed, AfterPass };

struct ApplyOutcome {
  Outcome kind = Outcome::Done;
  std::string text;  // retry reason, held reason or error text
  std::string repo;  // Held
  uint64_t hold_ms = 0;
  static ApplyOutcome done() { return {}; }
  static ApplyOutcome retry(std::string_view r) { return {Outcome::Retry, std::string(r), {}, 0}; }
  static ApplyOutcome failed(std::string t) { return {Outcome::Failed, std::move(t), {}, 0}; }
};

}  // namespace kr::engine
