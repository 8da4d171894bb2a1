#include "common/release_note.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kr {
namespace {

using namespace std::string_literals;

std::vector<std::string> notes_in(const std::string& bytes, size_t piece) {
  ReleaseNoteScanner scanner;
  for (size_t off = 0; off < bytes.size(); off += piece) {
    std::string_view part = std::string_view(bytes).substr(off, piece);
    scanner.feed(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
  }
  return scanner.versions();
}

TEST(ReleaseNote, FoundInPiecesOfAnySizeAndOnlyWhenWellFormed) {
  const std::string m(kReleaseMarker);
  struct Case {
    std::string bytes;
    std::vector<std::string> versions;
  };
  const Case cases[] = {
      {"\x7f" "ELF\0\0"s + m + "1.2.3\0"s + "tail", {"1.2.3"}},
      {"#!/bin/sh\n# " + m + "2.0.0-rc.1+b.7\nexit 0\n", {"2.0.0-rc.1+b.7"}},
      // The marker as a reader holds it, unterminated, too long, or with a
      // character no version has: no note.
      {m + "\0"s + m + "1.2.3" + " " + m + "1.2" + m + std::string(65, '9') + "\n" + m + "1.2.3", {}},
      {m + std::string(64, '9') + "\n", {std::string(64, '9')}},
      // The program inside an installer names the installer's version again.
      {m + "1.2.3\n" + std::string(70'000, 'x') + m + "1.2.3\0"s, {"1.2.3"}},
      {m + "1.2.3\n" + m + "0.9.0\n", {"1.2.3", "0.9.0"}},
      // A marker broken off by a piece's end, a marker inside another's rest.
      {"KESTRUNE-" + m + "3.1.4\n", {"3.1.4"}},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, kReleaseMarker.size(), size_t{65'536}}) {
      EXPECT_EQ(notes_in(c.bytes, piece), c.versions) << c.bytes.substr(0, 60) << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace kr
