// Semantic versions (major.minor.patch, then an optional pre-release part
// after "-" and build part after "+"), read strictly: the offered version
// becomes part of a file name, so nothing but the grammar's own characters
// (ASCII letters, digits, "-" and "." between identifiers) gets through.
//
//   Version v = *parse_version("1.2.3-beta.1+exp.7");
//   compare_versions(v, *parse_version("1.2.3")) < 0;   // a pre-release comes first
//   v.text() == "1.2.3-beta.1+exp.7";
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kr::update {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // identifiers of the pre-release part
  std::vector<std::string> build;  // identifiers of the build part

  // The canonical text, without a leading "v".
  std::string text() const;
};

// The error is a short description of the first fault.
std::expected<Version, std::string> parse_version(std::string_view text);

// Major, minor and patch as numbers; then a version without a pre-release
// part above any with one, pre-release identifiers compared one by one
// (numbers as numbers and below words, words in ASCII order, a shorter list
// first when one is a prefix of the other). The build part counts for
// nothing: versions differing only there compare equal.
int compare_versions(const Version& a, const Version& b);

}  // namespace kr::update
