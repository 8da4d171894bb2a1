// One fuzz target per parser of outside input: what other devices, the vault,
// the page, the update feed, rule files and the user may hand the program. A
// target feeds its input to the parser and checks what must hold whatever the
// input is; a fault shows as a sanitizer report, an exception, or violated().
//
//   for (const Target& t : targets()) t.run(input);
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kr::fuzz {

struct Target {
  std::string_view name;
  std::string_view what;
  void (*run)(std::span<const uint8_t> input);
  // Words the mutator splices in: the parser's keywords and punctuation.
  std::span<const std::string_view> dictionary;
};

std::span<const Target> targets();
const Target* find_target(std::string_view name);

// A property that must hold for any input did not: reported like a crash.
[[noreturn]] void violated(std::string_view what);

}  // namespace kr::fuzz
