/*
 * Stores each object as a file below the root and turns a key into a path only after checking it.
 * Writes share one route: write_temp makes the parent folders and a randomly named sibling, then
 * put and a staged put rename it over the target, while put_new hard-links it so that an existing
 * target wins. Listings walk the tree with an explicit stack and leave temporary names out;
 * list_leftovers and remove_leftover deal with the siblings that a broken-off write left behind.
 * After construction the only state that changes is no_links_, which put_new sets and
 * creates_exclusively() reports.
 */
#include "store/backend/folder_storage.h"

#include <algorithm>
#include <filesystem>

#include "common/error.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/random.h"
#include "common/utf8.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/out_file.h"

namespace kr::store {

namespace {

// Keys come from other devices too: none may name a place outside the root.
bool safe_relative(std::string_view key) {
  if (key.find('\0') != std::string_view::npos) return false;
  if (key.starts_with('/')) return false;
  size_t start = 0;
  // Goes through the parts between slashes: "a/.." gives "a" and "..", and the second refuses the
  // key. Only a part that is exactly "." or ".." counts, so "a..b" passes, and so do empty parts.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view part = key.substr(start, end - start);
    if (part == ".." || part == ".") return false;
    start = end + 1;
  }
  return true;
}

// A slash at the end of the root is not doubled, and an empty root leaves the path relative to the
// working folder.
std::string join(const std::string& root, std::string_view rel) {
  if (root.empty()) return std::string(rel);
  if (rel.empty()) return root;
  std::string out = root;
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

// The second code means that a part of the path is a file, so nothing can lie below it.
bool absent(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

std::string lossy(std::string_view name) { return utf8_lossy(name); }

Error invalid_key(std::string_view key) {
  return Error::backend("the key `" + lossy(key) + "` does not name a place inside the vault folder");
}

}  // namespace

// The marker takes the place of the last extension only: "a.b.json" becomes "a.b.tmp-" and the
// digits. A dot at position 0 belongs to the name, so ".lock" becomes ".lock.tmp-" and the digits,
// which keeps something in front of the marker as is_temp_name demands.
std::string FolderStorage::temp_name(std::string_view file_name, std::string_view digits) {
  size_t dot = file_name.rfind('.');
  std::string out;
  if (dot != std::string_view::npos && dot != 0) out.assign(file_name.substr(0, dot + 1));
  else out = std::string(file_name) + ".";
  out += "tmp-";
  out += digits;
  return out;
}

bool FolderStorage::is_temp_name(std::string_view name) {
  constexpr std::string_view marker = ".tmp-";
  constexpr size_t digits = 12;
  // Marker and digits take 5 + 12 = 17 characters, so a temporary name has at least 18.
  if (name.size() <= marker.size() + digits) return false;
  if (name.substr(name.size() - digits - marker.size(), marker.size()) != marker) return false;
  for (char c : name.substr(name.size() - digits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> FolderStorage::path_of(std::string_view key) const {
  // An empty key would resolve to the root folder itself.
  if (key.empty() || !safe_relative(key)) return std::unexpected(invalid_key(key));
  return join(root_, key);
}

Result<FolderStorage::Staged> FolderStorage::write_temp(std::string_view key, std::span<const uint8_t> bytes) const {
  auto target = path_of(key);
  if (!target) return std::unexpected(std::move(target.error()));
  std::filesystem::path tp(*target);
  Staged st{*target, tp.parent_path().string(), {}};
  if (!st.parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(st.parent, ec);
    if (ec) return std::unexpected(Error::from_io(ec));
  }
  // Six random bytes give the 12 hex digits that is_temp_name looks for, and keep two writers of
  // the same key off each other's temporary file.
  auto digits = to_hex(random_array<6>());
  // The sibling lies in the target's own folder because neither a rename nor a hard link can cross
  // file systems.
  st.temp = (tp.parent_path() / temp_name(tp.filename().string(), digits)).string();
  if (auto e = platform::write_file(st.temp, bytes, true)) {
    (void)platform::remove_file(st.temp);
    // A write that fails halfway leaves no sibling behind, as far as it can be removed.
    return std::unexpected(Error::from_io(e));
  }
  return st;
}

// Uses up the temporary file either way: renamed on success, removed when the rename fails. An
// error from the folder sync comes after the rename, so the new object may already be in place
// although the caller sees a failure.
Result<void> FolderStorage::rename_into_place(const Staged& st) {
  if (auto e = platform::rename_replace(st.temp, st.target)) {
    (void)platform::remove_file(st.temp);
    return std::unexpected(Error::from_io(e));
  }
  // An acknowledged put survives a crash: the rename itself is synced too.
  if (auto e = platform::sync_dir(st.parent)) return std::unexpected(Error::from_io(e));
  return {};
}

// Replaces whatever the key held. The target is not written in place, so a failure in write_temp
// leaves the old object as it was.
Result<void> FolderStorage::put(std::string_view key, std::span<const uint8_t> bytes) {
  auto st = write_temp(key, bytes);
  if (!st) return std::unexpected(std::move(st.error()));
  return rename_into_place(*st);
}

// A synced temporary sibling waiting for its rename; removed when dropped
// before it.
class FolderStorage::StagedFile final : public StagedPut {
 public:
  explicit StagedFile(Staged staged) : staged_(std::move(staged)) {}
  ~StagedFile() override {
    if (!published_) (void)platform::remove_file(staged_.temp);
  }
  Result<void> publish() override {
    // The first attempt uses up the temporary file even when it fails, so a second one has nothing
    // left to rename. A caller that wants to retry must stage the bytes again.
    if (published_) return std::unexpected(Error::backend("a staged put is published once"));
    // A failed rename removes the temporary file itself.
    published_ = true;
    return rename_into_place(staged_);
  }

 private:
  Staged staged_;
  bool published_ = false;
};

// A bad key, a folder that cannot be made or a failed write shows up here, which leaves only the
// rename and the folder sync to publish().
Result<std::unique_ptr<StagedPut>> FolderStorage::stage_put(std::string_view key, std::span<const uint8_t> bytes) {
  auto st = write_temp(key, bytes);
  if (!st) return std::unexpected(std::move(st.error()));
  return std::make_unique<StagedFile>(std::move(*st));
}

FolderStorage::FolderStorage(std::string root) : root_(std::move(root)), link_(platform::link_no_replace) {}

Result<void> FolderStorage::put_new(std::string_view key, std::span<const uint8_t> bytes) {
  auto st = write_temp(key, bytes);
  if (!st) return std::unexpected(std::move(st.error()));
  // link() never replaces: of two racing writers exactly one gets the name,
  // and the target is complete the moment it appears.
  std::error_code link_error = link_(st->temp, st->target);
  // These codes say that hard links as such are refused, not that the name is taken.
  if (link_error == std::errc::operation_not_permitted || link_error == std::errc::not_supported ||
      link_error == std::errc::operation_not_supported) {
    // A file system without hard links (some shares): test, then rename.
    no_links_.store(true);
    platform::PathKind kind = platform::PathKind::Missing;
    // A target that cannot be looked at is treated as existing: the rename below would replace it,
    // and put_new must not risk that.
    if (platform::path_kind(st->target, kind) || kind != platform::PathKind::Missing) {
      (void)platform::remove_file(st->temp);
      return std::unexpected(Error::already_exists());
    }
    return rename_into_place(*st);
  }
  (void)platform::remove_file(st->temp);
  // The temporary name is gone by now in both cases. After a successful link the data stays,
  // because the target is a second name of the same file.
  if (link_error) {
    if (link_error == std::errc::file_exists) return std::unexpected(Error::already_exists());
    return std::unexpected(Error::from_io(link_error));
  }
  // The new name is an entry in the folder, so the folder is synced here just as after a rename.
  if (auto e = platform::sync_dir(st->parent)) return std::unexpected(Error::from_io(e));
  return {};
}

Result<Bytes> FolderStorage::get(std::string_view key) {
  Bytes out;
  KR_CHECK(get_into(key, out));
  return out;
}

Result<void> FolderStorage::get_into(std::string_view key, Bytes& out) {
  auto path = path_of(key);
  if (!path) return std::unexpected(std::move(path.error()));
  // A missing file is reported as NotFound with the key as its text, not the path on this machine.
  if (auto e = platform::read_file(*path, out)) return std::unexpected(backend::map_io_error(e, key));
  return {};
}

Result<Bytes> FolderStorage::get_range(std::string_view key, uint64_t offset, uint64_t length) {
  auto path = path_of(key);
  if (!path) return std::unexpected(std::move(path.error()));
  Bytes out;
  bool short_read = false;
  if (auto e = platform::read_range(*path, offset, length, out, short_read)) {
    // The short-read mark lets a caller tell an object that ends too early from one that is
    // missing or cannot be read.
    if (short_read) return std::unexpected(Error::io(e, "failed to fill whole buffer").as_short_read());
    return std::unexpected(backend::map_io_error(e, key));
  }
  return out;
}

Result<bool> FolderStorage::exists(std::string_view key) {
  auto path = path_of(key);
  // A key that names no place inside the root cannot exist, so the answer is a plain false where
  // get and remove return an error.
  if (!path) return false;
  platform::PathKind kind = platform::PathKind::Missing;
  // A file we cannot look at is not reported as missing: callers decide from
  // this whether a vault exists.
  if (auto e = platform::path_kind(*path, kind)) return std::unexpected(Error::from_io(e));
  // A folder at this path is only a level of longer keys, not an object.
  return kind == platform::PathKind::File;
}

Result<void> FolderStorage::remove(std::string_view key) {
  auto path = path_of(key);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto e = platform::remove_file(*path)) {
    // Removing what is already gone succeeds, so a remove can be repeated after an interruption.
    if (e == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(Error::io(e));
  }
  return {};
}

Result<std::vector<std::string>> FolderStorage::list(std::string_view prefix) {
  std::string_view folder_part;
  // The prefix is plain text, not a folder: "data/ab" starts the walk in "data", and the test on
  // each key keeps "data/ab1" and drops "data/cd". A prefix without a slash walks the whole root.
  if (auto slash = prefix.rfind('/'); slash != std::string_view::npos) folder_part = prefix.substr(0, slash);
  if (!folder_part.empty() && !safe_relative(folder_part)) return std::unexpected(invalid_key(prefix));

  std::vector<std::string> keys;
  // Folders to read, as paths relative to the root.
  std::vector<std::string> stack{std::string(folder_part)};
  while (!stack.empty()) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    std::string dir_path = rel.empty() ? (root_.empty() ? "." : root_) : join(root_, rel);
    std::vector<platform::NamedEntry> entries;
    if (auto e = platform::list_entries(dir_path, entries)) {
      // Only a folder that is not there counts as empty; one that cannot be
      // read must not make a live vault look empty.
      if (absent(e)) continue;
      return std::unexpected(Error::from_io(e));
    }
    for (const platform::NamedEntry& entry : entries) {
      std::string child = rel.empty() ? entry.name : rel + "/" + entry.name;
      if (entry.is_dir) {
        stack.push_back(std::move(child));
        continue;
      }
      // Only the reported key is converted. The stack keeps names as read from the disk, since
      // those are needed to open the folders.
      std::string key = lossy(child);
      // Wider than is_temp_name: the marker anywhere in the key, even in a folder name, hides the
      // entry, so keys of real objects must not contain it.
      if (key.starts_with(prefix) && key.find(".tmp-") == std::string::npos) keys.push_back(std::move(key));
    }
  }
  // The walk yields keys in no useful order; callers get them sorted by bytes.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Walks the tree as list does, but returns the paths unconverted and unsorted, so that
// remove_leftover can find the very same files again.
Result<std::vector<std::string>> FolderStorage::list_leftovers() {
  std::vector<std::string> found;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    std::string dir_path = rel.empty() ? (root_.empty() ? "." : root_) : join(root_, rel);
    std::vector<platform::NamedEntry> entries;
    if (auto e = platform::list_entries(dir_path, entries)) {
      if (absent(e)) continue;
      return std::unexpected(Error::from_io(e));
    }
    for (const platform::NamedEntry& entry : entries) {
      std::string path = rel.empty() ? entry.name : rel + "/" + entry.name;
      if (entry.is_dir)
        stack.push_back(std::move(path));
      else if (is_temp_name(entry.name))
        found.push_back(std::move(path));
    }
  }
  return found;
}

Result<bool> FolderStorage::remove_leftover(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // Both tests come before the disk is touched: only a name of the temporary form inside the root
  // may be deleted. Every refusal or failure in this method is a plain false.
  if (!is_temp_name(name) || !safe_relative(path)) return false;
  platform::Dir dir;
  const std::string dir_path = folder.empty() ? (root_.empty() ? "." : root_) : join(root_, folder);
  // A file that cannot be looked at or removed is left for the next time.
  if (platform::open_dir_beneath(dir_path, {}, false, dir)) return false;
  // The look at the file and its removal both go through the folder opened above rather than
  // through the path again, and anything but a regular file stays.
  platform::NameInfo info;
  if (platform::name_info_at(dir, name, info) || info.kind != platform::NameKind::File) return false;
  // remove_at returns an error code, so the negation is true when the file was removed.
  return !platform::remove_at(dir, name);
}

Result<std::vector<std::string>> FolderStorage::list_dirs() {
  std::string dir_path = root_.empty() ? "." : root_;
  std::vector<platform::NamedEntry> entries;
  // Unlike in list, a root that is not there is an error here, not an empty result.
  if (auto e = platform::list_entries(dir_path, entries)) return std::unexpected(Error::from_io(e));
  std::vector<std::string> names;
  for (const platform::NamedEntry& entry : entries)
    if (entry.is_dir) names.push_back(lossy(entry.name));
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> FolderStorage::list_after(std::string_view prefix, std::string_view start) {
  auto keys = list(prefix);
  if (!keys) return keys;
  // The start key itself is left out, so the last key of one batch can be passed to get the next.
  // The full listing is read on each call.
  std::erase_if(*keys, [&](const std::string& k) { return std::string_view(k) <= start; });
  return keys;
}

}  // namespace kr::store
