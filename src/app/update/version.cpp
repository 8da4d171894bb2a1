/*
 * Turns version text into numbers and identifier lists, writes it back and ranks two versions.
 * parse_version cuts from the outside in: the build part off at the first "+", the pre-release
 * part at the first "-", then the numbers at the dots. number() and identifiers() then check the
 * pieces, and the first failure ends the parse with its message. Ranking works on the parsed
 * fields, not on the text.
 */
#include "app/update/version.h"

#include <algorithm>
#include <charconv>

namespace kr::update {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Once the digits are checked, overflow is the one way left for from_chars to fail:
// 18446744073709551615 passes, one more is too large. A lone "0" is no leading zero.
std::expected<uint64_t, std::string> number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return std::unexpected(std::string(what) + " isn't a number");
  if (s.size() > 1 && s[0] == '0') return std::unexpected(std::string(what) + " has a leading zero");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::unexpected(std::string(what) + " is too large");
  return n;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of the pre-release
// part carry no leading zero.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s, std::string_view what,
                                                                 bool numeric_rule) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A trailing dot leaves start at s.size(), where substr gives an empty view instead of
    // throwing, so "a." is refused here, as are "a..b" and an empty s.
    if (id.empty()) return std::unexpected("empty identifier in the " + std::string(what));
    if (!std::all_of(id.begin(), id.end(), is_ident_char))
      return std::unexpected("unexpected character in the " + std::string(what));
    if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0')
      return std::unexpected("leading zero in the " + std::string(what));
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

int compare_identifier(const std::string& a, const std::string& b) {
  bool an = is_digits(a), bn = is_digits(b);
  // Both stay text, so a number of any length compares without overflow: "2" is below "11" by its
  // size, "11" below "12" by its digits.
  if (an && bn) {
    // Without leading zeros, a longer number is the larger one.
    std::string_view x = a, y = b;
    while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
    while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
  }
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (int c = compare_identifier(a[i], b[i])) return c;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

void join(std::string& out, char lead, const std::vector<std::string>& ids) {
  // An empty list adds nothing, not even the lead character.
  for (size_t i = 0; i < ids.size(); ++i) {
    out += i == 0 ? lead : '.';
    out += ids[i];
  }
}

}  // namespace

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  join(out, '-', pre);
  join(out, '+', build);
  return out;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected("empty version");
  std::string_view rest = text;
  std::string_view build_text, pre_text;
  bool has_build = false, has_pre = false;
  // The "+" must go first, since a build part may hold "-": in "1.0.0+a-b" the dash would
  // otherwise start a pre-release part. A second "+" stays in build_text and fails the character
  // check.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    // Tells "1.2.3+", refused for its empty part, from "1.2.3".
    has_build = true;
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  Version v;
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if (i < 2 && dot == std::string_view::npos)
      return std::unexpected("expected major.minor.patch");
    parts[i] = i < 2 ? rest.substr(0, dot) : rest;
    if (i < 2) rest = rest.substr(dot + 1);
  }
  auto major = number(parts[0], "the major version");
  if (!major) return std::unexpected(major.error());
  auto minor = number(parts[1], "the minor version");
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(parts[2], "the patch version");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    auto ids = identifiers(pre_text, "pre-release part", true);
    if (!ids) return std::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = identifiers(build_text, "build part", false);
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // compare_lists would rank the empty list first, which would put 1.2.3 below 1.2.3-rc.1, so
  // release against pre-release is decided here.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // Build metadata is no part of precedence: two builds of one version are
  // the same version, so a feed can't re-offer the running one as newer.
  return compare_lists(a.pre, b.pre);
}

}  // namespace kr::update
