// Why a path does not sync, and the built-in knowledge that needs no rule
// file: directory signatures, clutter files and suspect tags.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "scan/entry.h"

namespace kr::scan {

struct ExclusionReason {
  // The order is the reasons' numbering.
  enum class Kind : uint8_t {
    GitDatabase,
    Signature,          // payload: the signature file's name
    GeneratedAnywhere,  // payload: the matching GENERATED_ANYWHERE pattern
    ProjectOutput,      // payload: the project row's name
    Clutter,
    Gitignore,       // payload: the matching pattern as written
    Kestruneignore,  // payload: the matching pattern as written
    Link,
    OwnData,  // one of the program's own folders (scan/own_data.h)
  };
  Kind kind = Kind::GitDatabase;
  std::string payload;

  static ExclusionReason git_database() { return {Kind::GitDatabase, {}}; }
  static ExclusionReason signature(std::string_view name) { return {Kind::Signature, std::string(name)}; }
  static ExclusionReason generated_anywhere(std::string_view p) { return {Kind::GeneratedAnywhere, std::string(p)}; }
  static ExclusionReason project_output(std::string_view name) { return {Kind::ProjectOutput, std::string(name)}; }
  static ExclusionReason clutter() { return {Kind::Clutter, {}}; }
  static ExclusionReason gitignore(std::string_view pattern) { return {Kind::Gitignore, std::string(pattern)}; }
  static ExclusionReason kestruneignore(std::string_view pattern) { return {Kind::Kestruneignore, std::string(pattern)}; }
  static ExclusionReason link() { return {Kind::Link, {}}; }
  static ExclusionReason own_data() { return {Kind::OwnData, {}}; }

  // The one-line text shown to the user.
  std::string text() const;
  bool operator==(const ExclusionReason&) const = default;
};

struct SignatureCheck {
  std::string_view name;   // the reason's payload
  std::string_view label;  // how the built-in rules listing shows it
};
// In the order in which they are tried.
extern const std::array<SignatureCheck, 7> SIGNATURES;
inline constexpr std::string_view CACHEDIR_TAG_LINE = "Signature: 8a477f597d28d172789f06886806bc55";

extern const std::array<std::string_view, 23> CLUTTER_NAMES;     // whole names, ASCII case folded
extern const std::array<std::string_view, 18> CLUTTER_SUFFIXES;  // endings, ASCII case folded
extern const std::array<std::string_view, 17> CLUTTER_PREFIXES;  // beginnings, exact bytes
extern const std::array<std::string_view, 16> BINARY_EXTENSIONS;
inline constexpr uint64_t LARGE_FILE_BYTES = 104857600;

// The first signature that marks dir (listed as entries) as generated.
// Never fails and never blocks: a signature file that is not a regular file
// is not read.
std::optional<ExclusionReason> signature_in(const std::string& dir, std::span<const EntryInfo> entries);

// For files only; directories and links are never clutter.
bool is_clutter(std::string_view name);

// "large", "binary" or nothing.
std::optional<std::string_view> suspect_kind(std::string_view name, uint64_t size);

}  // namespace kr::scan
