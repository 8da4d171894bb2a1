/*
 * Decides which relative paths may be written, how names are compared and where a path lands on
 * this disk. Names match by name_key, which ignores case and Unicode composition, while the disk
 * keeps its own spelling. FolderNames caches listings and open handles for landing and its
 * callers; landing picks the existing spelling of each parent folder, and adopt_spelling builds on
 * it to rename a file to the wanted one. The rest makes names for copies and settles which of two
 * versions goes first.
 */
#include "engine/sync/paths.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "common/git_name.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "engine/sync/apply.h"
#include "engine/sync/inbox.h"
#include "engine/sync/label.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/own_files.h"

namespace kr::engine::sync {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives one part more than there are separators, so the result is never empty: "" gives one empty
// part, and "a//b" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view path, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t cut = path.find_first_of(seps, start);
    out.push_back(path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) return out;
    start = cut + 1;
  }
}

// A path that cannot leave the folder it is joined to. Both separators count
// here, as they would on Windows. Empty components are refused too: "a//b"
// or "a/" would name the same file as "a/b" or "a" under another key.
bool plain_relative(std::string_view path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  // "C:x" has no leading separator, yet on Windows it names a place on another drive.
  if (path.size() >= 2 && ascii_alpha(path[0]) && path[1] == ':') return false;
  auto parts = split(path, "/\\");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == "..") return false;
    // A later "." gets past this check, but check_safe_path still refuses "a/./b", since that
    // component ends in a dot.
    if (parts[i] == "." && i == 0) return false;
  }
  return true;
}

bool reserved_stem(std::string_view component) {
  // Only the part before the first dot counts, so "NUL.tar.gz" is reserved. "com1" to "com9" are
  // too, while "com0" and "com10" pass.
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool bad_characters(std::string_view component) {
  if (!is_valid_utf8(component)) return true;
  // Taken as unsigned, the bytes of non-ASCII characters are 0x80 and up; as signed chars they
  // could be negative and pass for control characters.
  for (unsigned char c : component)
    if (c < 0x20 || std::string_view("\"*:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos)
      return true;
  return false;
}

std::string lower(std::string_view name) { return name_key(name); }

std::string normalized(std::string_view name, bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  // When ICU fails, the name is used as it came, so callers get a usable name and no error.
  if (U_FAILURE(status)) return std::string(name);
  icu::UnicodeString u = n->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))), status);
  if (U_FAILURE(status)) return std::string(name);
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The spellings of each component as found on disk.
std::optional<std::vector<std::string>> spell(const std::string& root, std::string_view path) {
  std::vector<std::string> out;
  std::string dir = root;
  std::vector<std::string> names;
  for (std::string_view component : split(path, "/")) {
    if (platform::list_names(dir, names)) return std::nullopt;
    std::string want = lower(component);
    std::vector<const std::string*> candidates;
    const std::string* exact = nullptr;
    for (const std::string& n : names) {
      // ICU turns invalid bytes into U+FFFD, which would let different broken names share one key,
      // so they are left out.
      if (!is_valid_utf8(n)) continue;
      if (n == component) exact = &n;
      if (lower(n) == want) candidates.push_back(&n);
    }
    std::string s;
    // The exact spelling wins. Otherwise the bytewise smallest match is taken, so the choice does
    // not depend on the order in which the disk lists names.
    if (exact) {
      s = *exact;
    } else if (!candidates.empty()) {
      s = **std::min_element(candidates.begin(), candidates.end(),
                             [](const std::string* a, const std::string* b) { return *a < *b; });
    } else {
      return std::nullopt;
    }
    dir += '/';
    dir += s;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Composes first and lowers case after, in the root locale, so that the key does not change with
// the device's language: "É" as one character and as "E" with a combining accent both give "é".
std::string name_key(std::string_view name) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(normalized(name, true)))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string composed(std::string_view text) { return normalized(text, true); }

std::string decomposed(std::string_view text) { return normalized(text, false); }

// None means the path may be written; otherwise the reason for the first component that fails. The
// plain_relative check has to come first, as it rules out absolute paths, ".." and empty
// components for the loop.
std::optional<std::string_view> check_safe_path(std::string_view path) {
  if (!plain_relative(path)) return kNotSafe;
  for (std::string_view component : split(path, "/")) {
    if (is_git_name(component)) return kGitName;
    // Written here, it would make its folder the program's own, which stops syncing.
    if (component == platform::kOwnFolderMarker) return reason::kOwnData;
    if (reserved_stem(component)) return kReservedName;
    if (bad_characters(component)) return kBadCharacters;
    if (!component.empty() && (component.back() == ' ' || component.back() == '.')) return kBadEnding;
  }
  return std::nullopt;
}

std::string_view cut_utf8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // Steps back from the middle of a character to its first byte: "Café" is 5 bytes, and cut at 4
  // it becomes "Caf", not "Caf" and half an "é".
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

namespace {

// Both are views into the name that was split, which must outlive them.
struct StemAndExt {
  std::string_view stem, ext;
};

// "name.tar.gz" is "name.tar" and ".gz"; a leading dot starts no extension.
StemAndExt stem_and_ext(std::string_view file) {
  size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {file, {}};
  return {file.substr(0, dot), file.substr(dot)};
}

// The stem cut so that tail more bytes fit name_max; it keeps at least its
// first character.
std::string_view fitted_stem(std::string_view stem, size_t tail, size_t name_max) {
  // The comparison guards the unsigned subtraction, which would wrap to a huge size when tail
  // exceeds name_max.
  std::string_view kept = cut_utf8(stem, name_max > tail ? name_max - tail : 0);
  // A UTF-8 character takes at most four bytes, so a cut at four keeps at least one. The name may
  // then come out longer than name_max.
  if (kept.empty() && !stem.empty()) kept = cut_utf8(stem, 4);
  return kept;
}

}  // namespace

// For "docs/report.txt", device "Work PC" and n = 2 this gives "docs/report (conflict Work-PC
// <time> 2).txt". An n of 0 or 1 adds no number. Only the file name is measured against name_max,
// not the folder.
std::string conflict_copy_name(std::string_view path, std::string_view device_name, int64_t at_ms, unsigned n,
                               size_t name_max) {
  size_t slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto [stem, ext] = stem_and_ext(file);
  const std::string label = device_label(device_name);
  std::string after = " " + time_text(at_ms);
  if (n > 1) after += " " + std::to_string(n);
  after += ")";
  const std::string before = " (conflict ";
  // What stays whole: the brackets, the time and the extension; the stem
  // keeps at least its first character, the label what is left after that.
  const size_t fixed = before.size() + after.size() + ext.size();
  std::string_view kept_label = label;
  // The label gives way once the stem would be left with fewer than four bytes. With name_max 60,
  // fixed 37 and a label of 30, room is 19, and the stem gets the last 4 of the 60 bytes.
  if (fixed + label.size() + std::min<size_t>(stem.size(), 4) > name_max) {
    size_t room = name_max > fixed + 4 ? name_max - fixed - 4 : 1;
    kept_label = cut_utf8(label, std::max<size_t>(room, 1));
  }
  std::string_view kept_stem = fitted_stem(stem, fixed + kept_label.size(), name_max);
  std::string name = std::string(kept_stem) + before + std::string(kept_label) + after + std::string(ext);
  if (folder.empty()) return name;
  return std::string(folder) + "/" + name;
}

std::string kept_name(std::string_view name, std::string_view tag, size_t name_max) {
  auto [stem, ext] = stem_and_ext(name);
  // The suffix goes after the extension: "report.txt" with tag "0001" becomes "report.txt (kept
  // 0001)". Only the stem is shortened to fit.
  const std::string suffix = " (kept " + std::string(tag) + ")";
  return std::string(fitted_stem(stem, ext.size() + suffix.size(), name_max)) + std::string(ext) + suffix;
}

// True when incoming goes before row: the one without a blob first, then the later time, then the
// greater author. Swapping the arguments flips the answer unless the keys are equal, which is how
// two computers agree on one order.
bool inbox_order(const OrderKey& incoming, const OrderKey& row) {
  if (incoming.has_blob != row.has_blob) return row.has_blob;
  if (incoming.at_ms != row.at_ms) return incoming.at_ms > row.at_ms;
  return incoming.author > row.author;
}

// The reverse of inbox_order's last two steps: the earlier time goes first, then the smaller
// author. has_blob plays no part.
bool twin_order(const OrderKey& incoming, const OrderKey& row) {
  if (incoming.at_ms != row.at_ms) return incoming.at_ms < row.at_ms;
  return incoming.author < row.author;
}

// None as soon as one folder cannot be listed or one component has no match; a partly found path
// is not returned.
std::optional<std::string> disk_spelling(const std::string& root, std::string_view path) {
  auto spelled = spell(root, path);
  if (!spelled) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < spelled->size(); ++i) {
    if (i > 0) out += '/';
    out += (*spelled)[i];
  }
  return out;
}

// Compares byte for byte, so a spelling that differs only in case is not a match.
bool Landing::has(std::string_view n) const {
  return std::find(spellings.begin(), spellings.end(), n) != spellings.end();
}

std::string Landing::rel(std::string_view n) const {
  if (folder.empty()) return std::string(n);
  return folder + "/" + std::string(n);
}

FolderNames::Listing& FolderNames::listing(const std::string& dir) {
  auto [it, fresh] = dirs_.try_emplace(dir);
  if (!fresh) return it->second;
  std::vector<std::string> names;
  // The empty entry stays in the cache with listed false, so a folder that is not there is not
  // listed again until added() drops the entry.
  if (platform::list_names(dir, names)) return it->second;
  it->second.listed = true;
  for (std::string& n : names)
    if (is_valid_utf8(n)) it->second.by_lower[lower(n)].push_back(std::move(n));
  // Sorted so that landing can take the smallest spelling from the front and added() can search by
  // halves.
  for (auto& [_, spelled] : it->second.by_lower) std::sort(spelled.begin(), spelled.end());
  return it->second;
}

std::vector<std::string> FolderNames::spellings(const std::string& dir, std::string_view name) {
  const Listing& l = listing(dir);
  auto it = l.by_lower.find(lower(name));
  return it == l.by_lower.end() ? std::vector<std::string>{} : it->second;
}

void FolderNames::added(const std::string& root, std::string_view rel) {
  std::string dir = root;
  for (std::string_view component : split(rel, "/")) {
    // A folder not in the cache needs no update, as its first listing will show the new name.
    if (auto it = dirs_.find(dir); it != dirs_.end()) {
      if (!it->second.listed) {
        // Not there (or not readable) when it was listed: it is now.
        dirs_.erase(it);
      } else if (is_valid_utf8(component)) {
        std::vector<std::string>& spelled = it->second.by_lower[lower(component)];
        auto at = std::lower_bound(spelled.begin(), spelled.end(), component);
        if (at == spelled.end() || *at != component) spelled.insert(at, std::string(component));
      }
    }
    dir += '/';
    dir += component;
  }
}

// The pointer is good only until the next call, which may close the kept folders. The key leaves
// out root, so one FolderNames must serve a single root. Null means that the folder could not be
// opened; failures are not remembered.
const platform::Dir* FolderNames::opened(const std::string& root, std::span<const std::string> names) {
  // At most this many folders stay open in a pass.
  constexpr size_t kOpenedKept = 256;
  std::string key;
  for (const std::string& n : names) {
    key += n;
    key += '/';
  }
  if (auto it = opened_.find(key); it != opened_.end()) return &it->second.dir();
  // Lets go of all the handles at once, which also gives their places back to the shared budget.
  if (opened_.size() >= kOpenedKept) opened_.clear();
  KeptDir dir;
  std::error_code ec = KeptDir::open(pass_folders(), root, names, dir);
  // The process keeps as many as it may: this pass lets go of its own first.
  if (ec == std::errc::resource_unavailable_try_again && !opened_.empty()) {
    opened_.clear();
    ec = KeptDir::open(pass_folders(), root, names, dir);
  }
  if (ec) return nullptr;
  return &opened_.emplace(std::move(key), std::move(dir)).first->second.dir();
}

// Looks up the folders from the top down. For "Docs/a.txt" on a disk that has "docs", folder
// becomes "docs", name stays "a.txt", and spellings holds the matches found in "docs"; which of
// those to use is left to the caller.
Landing landing(const std::string& root, std::string_view path, FolderNames* names) {
  Landing out;
  auto parts = split(path, "/");
  out.name = std::string(parts.back());
  parts.pop_back();
  std::string dir = root;
  bool listing = true;
  // Without a shared cache, this one lasts for the single call.
  FolderNames once;
  FolderNames& cache = names ? *names : once;
  auto spellings_of = [&](std::string_view component) {
    return listing ? cache.spellings(dir, component) : std::vector<std::string>{};
  };
  for (std::string_view component : parts) {
    std::vector<std::string> found = spellings_of(component);
    std::string chosen(component);
    if (std::find(found.begin(), found.end(), component) == found.end()) {
      // Below a folder that does not exist there is nothing to list, so the remaining components
      // keep the spelling they came with.
      if (found.empty()) listing = false;  // made by the write, with everything below it
      else chosen = found.front();
    }
    if (!out.folder.empty()) out.folder += '/';
    out.folder += chosen;
    dir += '/';
    dir += chosen;
  }
  out.spellings = spellings_of(out.name);
  return out;
}

std::error_code respell(const std::string& from, const std::string& to) {
  std::error_code ec = platform::rename_no_replace(from, to);
  if (ec != std::errc::file_exists) return ec;
  // A disk that takes both spellings as one name finds the file at `to`
  // too: the kernel refuses the checked rename there, and a plain one can
  // replace nothing but the file itself.
  auto last = [](const std::string& p) { return std::string_view(p).substr(p.rfind('/') + 1); };
  // Only different spellings of one name go on; a file at an unrelated name is left alone.
  if (name_key(last(from)) != name_key(last(to))) return ec;
  auto a = disk_entry(from), b = disk_entry(to);
  // The same kind and inode on both sides show that the two paths reach one file. If either cannot
  // be read, the first refusal stands.
  if (!a || !b || a->kind == DiskEntry::Kind::Missing || a->kind != b->kind || a->inode != b->inode) return ec;
  return platform::rename_replace(from, to);
}

// Returns the path to use on this disk. If "README.md" is there and "Readme.md" is wanted, it
// tries the rename and falls back to "README.md" when that fails.
std::string adopt_spelling(const std::string& root, std::string_view path, FolderNames* names) {
  Landing land = landing(root, path, names);
  if (land.spellings.empty() || land.has(land.name)) return land.rel(land.name);
  const std::string& there = land.spellings.front();
  // With several spellings present and none of them exact, nothing is renamed, and the first in
  // sort order is used.
  if (land.spellings.size() == 1) {
    bool renamed = !respell(local_path(root, land.rel(there)), local_path(root, land.rel(land.name)));
    // The cached listing may still hold the old spelling. land has its own copies, so there stays
    // valid after the clearing.
    if (names) names->clear();
    if (renamed) return land.rel(land.name);
  }
  return land.rel(there);
}

bool adopt_folder_spelling(const std::string& root, std::string_view here, std::string_view wanted) {
  auto names = [](std::string_view p) {
    std::vector<std::string_view> out;
    for (size_t start = 0; start <= p.size();) {
      size_t slash = std::min(p.find('/', start), p.size());
      if (slash > start) out.push_back(p.substr(start, slash - start));
      start = slash + 1;
    }
    return out;
  };
  std::vector<std::string_view> have = names(here), want = names(wanted);
  if (have.size() != want.size()) return false;
  std::string at = root;
  // Goes from the top down, since each rename changes the path of what lies below: for "docs/img"
  // to "Docs/Img", the second step renames "Docs/img". When a later step fails, the earlier
  // renames stay.
  for (size_t i = 0; i < have.size(); ++i) {
    if (have[i] != want[i]) {
      // The kernel refuses the rename when a folder of the wanted spelling
      // is there too: two folders stay two.
      if (respell(at + "/" + std::string(have[i]), at + "/" + std::string(want[i]))) return false;
    }
    at += "/" + std::string(want[i]);
  }
  return true;
}

std::string local_path(const std::string& root, std::string_view path) {
  if (path.empty()) return root;
  // A root that ends in a slash, such as "/", gets no second one.
  if (!root.empty() && root.back() == '/') return root + std::string(path);
  return root + "/" + std::string(path);
}

std::array<uint8_t, 32> hash_from_hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, 32> out{};
  // Reads only whole pairs, at most 32: "0aff" fills two bytes and leaves the others zero. Digits
  // past the 64th are ignored, and a pair with a character that is not hexadecimal leaves its byte
  // zero, with no error reported.
  for (size_t i = 0; i < out.size() && 2 * i + 1 < text.size(); ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi >= 0 && lo >= 0) out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace kr::engine::sync
