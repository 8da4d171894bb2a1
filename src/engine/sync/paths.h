// Path rules for versions that arrive from other computers: which paths may
// be written here (the vault is shared with Windows computers, so names that
// Windows cannot hold are refused everywhere), how conflict copies are named,
// which of two concurrent versions is primary, and under which letter case a
// path already lives on disk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/sync/kept_dirs.h"
#include "platform/out_file.h"

namespace kr::engine::sync {

inline constexpr std::string_view kNotSafe = "not a safe path";
inline constexpr std::string_view kReservedName = "its name is reserved on Windows";
inline constexpr std::string_view kBadCharacters = "its name has characters Windows doesn't allow";
inline constexpr std::string_view kBadEnding = "Windows doesn't allow names ending in a dot or space";
// A ".git" component in any letter case: written here, it would make a
// repository whose configuration another computer chose, and git runs
// programs that a configuration names.
inline constexpr std::string_view kGitName = "git's own database; history lives on the git remote";

// None when the relative '/'-separated path may be written here, else one of
// the five reasons above, or reason::kOwnData for the own-data marker's name.
std::optional<std::string_view> check_safe_path(std::string_view path);

// "dir/stem (conflict <label> <UTC time>).ext"; a try n above 1 is numbered
// inside the brackets, "dir/stem (conflict <label> <UTC time> n).ext", for
// when the plain name is taken here in some letter case. The name fits
// name_max bytes, the longest name the folder's file system takes: the stem
// is shortened first (on a character boundary, the suffix and the extension
// kept whole), then, for a very long device name, the label.
std::string conflict_copy_name(std::string_view path, std::string_view device_name, int64_t at_ms,
                               unsigned n = 1, size_t name_max = 255);

// "name (kept <tag>)", the name under which the program keeps a person's
// file beside one that took its place; the name's stem is shortened as a
// conflict copy's is, so that it fits name_max bytes.
std::string kept_name(std::string_view name, std::string_view tag, size_t name_max = 255);

// text cut to at most max bytes, never inside a UTF-8 character.
std::string_view cut_utf8(std::string_view text, size_t max);

// What decides which of two concurrent versions of a path is primary: both
// computers apply the rule to the same two versions and agree.
struct OrderKey {
  bool has_blob = false;  // carries a git tag with a blob id
  int64_t at_ms = 0;
  std::string_view author;  // device id
};

// True when the incoming version is the primary one against the path's row.
bool inbox_order(const OrderKey& incoming, const OrderKey& row);

// For two versions whose names differ in letter case (two files that a
// case-sensitive folder told apart): true when the incoming one reached the
// vault first, the earlier one, the smaller device id on equal times. The
// first spelling keeps the path wherever the two meet.
bool twin_order(const OrderKey& incoming, const OrderKey& row);

// The key under which two names are spellings of one name: the full Unicode
// lower case of the name's composed (NFC) form, so that "café" typed on a Mac
// (decomposed) and elsewhere (composed), or in capitals, is one name.
std::string name_key(std::string_view name);
// The text in its composed (NFC) or decomposed (NFD) Unicode form.
std::string composed(std::string_view text);
std::string decomposed(std::string_view text);

// The relative path as spelled on disk below root, comparing names by their
// name_key; none when a component is missing or a folder
// cannot be listed. An exact name wins; among several other spellings of one
// name (possible in a case-sensitive folder) the first in byte order, the one
// that syncs, is taken.
std::optional<std::string> disk_spelling(const std::string& root, std::string_view path);

// Where a path from another computer lands in this folder. Its folders are
// taken as they are spelled on disk and never renamed: renaming one would
// move the files beside it away from their recorded paths. A folder that is
// not here keeps the incoming spelling, and so does everything below it.
struct Landing {
  std::string folder;                  // relative, "" for the root
  std::string name;                    // the path's own file name, as it came
  std::vector<std::string> spellings;  // entries of folder that are spellings of name (name_key), byte order

  bool has(std::string_view n) const;
  std::string rel(std::string_view n) const;  // folder joined with n
};

// The names of folders as listed once, for a pass that looks up many paths of
// the same folders: without it every lookup lists the folder and lowers every
// name in it. It holds while the pass tells it of every change it makes to
// the names there: added() for a file it wrote (and the folders made on the
// way), clear() after anything else (a move, a delete, a rename, a write that
// failed). What others change in the folder meanwhile shows at the next pass.
class FolderNames {
 public:
  // The entries of dir that are spellings of name (name_key), byte order; none
  // when dir cannot be listed.
  std::vector<std::string> spellings(const std::string& dir, std::string_view name);
  // A file was written at root/rel.
  void added(const std::string& root, std::string_view rel);
  void clear() {
    dirs_.clear();
    link_free_.clear();
    opened_.clear();
  }
  // Folders (relative) whose way from the root was seen to hold no link.
  bool link_free(const std::string& folder) const { return link_free_.contains(folder); }
  void note_link_free(std::string folder) { link_free_.insert(std::move(folder)); }
  // The folder at these names below root, opened once for the pass with no
  // link followed on the way (see platform::open_dir_beneath); none when it
  // cannot be opened, or when the passes of the process keep as many folders
  // open as they may (the caller then opens one for the moment). The opened
  // folder stays the one that was checked, so a folder swapped for a link
  // since still leads nowhere else.
  const platform::Dir* opened(const std::string& root, std::span<const std::string> names);

 private:
  struct Listing {
    bool listed = false;
    std::unordered_map<std::string, std::vector<std::string>> by_lower;  // each sorted
  };
  Listing& listing(const std::string& dir);
  std::unordered_map<std::string, Listing> dirs_;
  std::unordered_set<std::string> link_free_;
  std::unordered_map<std::string, KeptDir> opened_;  // against pass_folders()
};

// With names, the folders' listings come from (and stay in) it.
Landing landing(const std::string& root, std::string_view path, FolderNames* names = nullptr);

// The path with its folders as on disk; its file takes the incoming spelling
// when it is the single other spelling of that name in its folder (a rename
// of letter case made elsewhere). An exact name, several spellings (an
// unrelated file that differs only in letter case is never touched) or a
// failed rename keep the disk's spelling.
std::string adopt_spelling(const std::string& root, std::string_view path, FolderNames* names = nullptr);

// Renames from to to (absolute paths) where nothing is at to, or where to
// leads to the file at from itself: a disk that takes both spellings as one
// name (exFAT, NTFS, ext4's casefold, a Mac's disk) finds it under both.
std::error_code respell(const std::string& from, const std::string& to);

// The same for folders: the folder `here` (relative, as on disk) takes the
// spelling `wanted` where its names differ only in letter case, one rename
// per name, each only when nothing there has the wanted spelling. True when
// the folder is spelled as wanted now.
bool adopt_folder_spelling(const std::string& root, std::string_view here, std::string_view wanted);

// The relative path joined to the folder root.
std::string local_path(const std::string& root, std::string_view path);

// Pairs of hexadecimal digits as bytes; a missing or unreadable pair is 0.
std::array<uint8_t, 32> hash_from_hex(std::string_view text);

}  // namespace kr::engine::sync
