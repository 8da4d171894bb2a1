/*
 * Checks commit ids, ref names and branch names character by character against git's rules, and
 * escapes text for messages. The branch check adds its own refusals and then hands the name,
 * prefixed as a full ref, to the ref check. Nothing here keeps state or asks git whether the
 * object or ref exists.
 */
#include "engine/git/names.h"

#include <cstdio>

namespace kr::engine::git {

namespace {
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

bool is_object_id(std::string_view id) {
  if (id.size() != 40 && id.size() != 64) return false;
  for (char c : id)
    if (!hex_digit(c)) return false;
  return true;
}

bool is_valid_ref_name(std::string_view ref) {
  if (ref.empty() || ref == "@" || ref.front() == '/' || ref.back() == '/' || ref.back() == '.') return false;
  if (ref.find("..") != std::string_view::npos || ref.find("@{") != std::string_view::npos ||
      ref.find("//") != std::string_view::npos)
    return false;
  if (ref.find('/') == std::string_view::npos) return false;  // at least one category, as refs/...
  // Bytes are taken unsigned so that UTF-8 bytes from 0x80 up pass; as negative chars they would
  // fall below 0x20.
  for (unsigned char c : ref)
    if (c < 0x20 || c == 0x7f || std::string_view(" ~^:?*[\\").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  size_t start = 0;
  while (start <= ref.size()) {
    size_t end = ref.find('/', start);
    std::string_view part = ref.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

bool is_valid_branch_name(std::string_view branch) {
  if (branch.empty() || branch.front() == '-' || branch == "HEAD" || branch == "@") return false;
  // The prefix supplies the slash that the ref check demands, so "main" passes here though it
  // would fail there alone.
  return is_valid_ref_name("refs/heads/" + std::string(branch));
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace kr::engine::git
