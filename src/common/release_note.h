// The release note: the version a published file names inside its own
// bytes, so that a signature over the file covers it.
//
//   KESTRUNE-RELEASE-VERSION=1.2.3\n      (or ending in a NUL byte)
//
// The program carries its own note; an installer carries the note of the
// program it installs. A file may hold the note more than once (a program
// inside an installer); every note must then name the same version.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr std::string_view kReleaseMarker = "KESTRUNE-RELEASE-VERSION=";
// The longest version a note holds.
inline constexpr size_t kReleaseVersionMax = 64;

// Finds the notes in a file handed over in pieces of any size. What follows
// the marker counts as a note only when it is 1 to kReleaseVersionMax
// characters of 0-9, A-Z, a-z, '.', '+' and '-' ended by a line break or NUL;
// anything else (the marker alone, as a program that reads notes holds it)
// is passed over.
class ReleaseNoteScanner {
 public:
  void feed(std::span<const uint8_t> piece);
  // The distinct versions found, in the order first seen.
  const std::vector<std::string>& versions() const { return versions_; }

 private:
  std::string window_;
  std::vector<std::string> versions_;
};

}  // namespace kr
