#include "engine/lib/root_identity.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include "common/hex.h"
#include "common/random.h"
#include "engine/lib/location.h"
#include "engine/state/keys.h"
#include "engine/sync/apply.h"
#include "platform/fs.h"
#include "scan/root_marker.h"

namespace kr::engine {

namespace {

constexpr size_t kTokenDigits = 32;
// Live rows looked for on disk before a state that records no root takes it.
constexpr int kRowsLooked = 64;

bool is_token(std::string_view t) { return t.size() == kTokenDigits && is_lower_hex(t); }

std::string marker_path(const std::string& root) { return absolute_path(root, scan::kRootMarker); }

// What the marker in root says: its token, and the generation it was
// written at (none in a marker of an earlier build).
struct Marker {
  std::string token;
  std::optional<uint64_t> generation;
};

// The marker in root; none when there is no readable marker that holds a
// token. The token is its last line, as earlier builds read it.
std::optional<Marker> read_marker(const std::string& root) {
  std::vector<uint8_t> bytes;
  if (platform::read_small_regular_file(marker_path(root), 4096, bytes)) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  size_t nl = text.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (!is_token(last)) return std::nullopt;
  Marker m{std::string(last), std::nullopt};
  if (nl == std::string_view::npos) return m;
  std::string_view before = text.substr(0, nl);
  while (!before.empty() && before.back() == '\r') before.remove_suffix(1);
  size_t prev = before.rfind('\n');
  std::string_view line = prev == std::string_view::npos ? before : before.substr(prev + 1);
  constexpr std::string_view kGenerationWord = "generation ";
  if (line.starts_with(kGenerationWord)) {
    uint64_t g = 0;
    std::string_view digits = line.substr(kGenerationWord.size());
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), g);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) m.generation = g;
  }
  return m;
}

bool write_marker(const std::string& root, const std::string& token, uint64_t generation) {
  // Whatever has the name goes first: a link there is never written through.
  std::error_code ec;
  std::filesystem::remove(marker_path(root), ec);
  std::string text = "Kestrune knows this folder by this file on this computer. It never syncs; leave it where it "
                     "is.\ngeneration " +
                     std::to_string(generation) + "\n" + token + "\n";
  return !platform::write_file(marker_path(root), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                               true);
}

// The generations of the marker the state takes as current: one, or two
// while a new one is being written. Empty where none was recorded.
std::vector<uint64_t> recorded_generations(state::StateDb& db) {
  std::vector<uint64_t> out;
  auto stored = db.meta_get(state::meta::root_generation);
  if (!stored || !*stored) return out;
  std::string_view text = **stored;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    uint64_t g = 0;
    auto r = std::from_chars(p, end, g);
    if (r.ec != std::errc()) return {};
    out.push_back(g);
    p = r.ptr;
    if (p < end && *p == ' ') ++p;
    else if (p < end) return {};
  }
  return out;
}

// Writes the marker anew at the next generation. The state takes the new
// one first, beside the one the marker holds now, so that an end at any
// point leaves a marker that the next start takes; once the marker holds
// it, the new generation alone. A copy of the folder made before then
// keeps the older generation and is known as older.
void write_next_generation(const std::string& root, state::StateDb& db, const std::string& token,
                           std::optional<uint64_t> now) {
  std::vector<uint64_t> gens = recorded_generations(db);
  uint64_t next = now.value_or(0);
  for (uint64_t g : gens) next = std::max(next, g);
  ++next;
  std::string both = (now ? std::to_string(*now) + " " : std::string()) + std::to_string(next);
  if (!db.meta_set(state::meta::root_generation, both)) return;
  if (write_marker(root, token, next)) (void)db.meta_set(state::meta::root_generation, std::to_string(next));
}

std::string new_token() {
  auto bytes = random_array<kTokenDigits / 2>();
  return to_hex(std::span<const uint8_t>(bytes));
}

// Why `now` is not the recorded or claimed folder `was`.
std::string_view refusal(const platform::FolderIdentity& now, uint64_t was_device) {
  if (now.device != was_device) return now.mount_point ? root_refusal::kOtherDrive : root_refusal::kDriveMissing;
  return root_refusal::kReplaced;
}

// Whether a state may take this root by what it holds: it tracks no live
// file, or one of a sample of them is there (exactly: with the size and
// modified time recorded, where the folder is not proven otherwise, so that
// a folder filled again from elsewhere, such as a fresh clone of a
// repository, does not count). The sample is drawn from all of them, so
// that a part of the folder removed while the program was off does not hide
// the rest.
std::expected<bool, std::string> looks_synced(const std::string& root, state::StateDb& db, bool exactly) {
  auto st = db.prepare("SELECT path, size, modified_ns FROM files WHERE deleted = 0 ORDER BY random() LIMIT " +
                       std::to_string(kRowsLooked));
  if (!st) return std::unexpected(st.error().display());
  bool any = false;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error().display());
    if (!*row) break;
    any = true;
    auto path = st->text(0);
    auto size = st->int64(1);
    auto modified = st->int64(2);
    if (!path) return std::unexpected(path.error().display());
    if (!size) return std::unexpected(size.error().display());
    if (!modified) return std::unexpected(modified.error().display());
    auto e = sync::disk_entry(absolute_path(root, *path));
    if (!e || e->kind == sync::DiskEntry::Kind::Missing) continue;
    if (!exactly) return true;
    if (e->kind == sync::DiskEntry::Kind::File && e->size == *size && e->modified_ns == *modified) return true;
  }
  return !any;
}

// Where the root is a repository, its marker is listed in the repository's
// own exclude file: committed, it would come back in every clone of the
// repository and vouch for a folder that is not this one.
void keep_out_of_git(const std::string& root) {
  const std::string git = absolute_path(root, ".git");
  platform::PathKind kind;
  if (platform::path_kind(git, kind) || kind != platform::PathKind::Folder) return;
  const std::string info = git + "/info", exclude = info + "/exclude";
  const std::string line = "/" + std::string(scan::kRootMarker);
  std::vector<uint8_t> bytes;
  std::error_code read = platform::read_small_regular_file(exclude, 1 << 20, bytes);
  if (read && read != std::errc::no_such_file_or_directory) return;
  std::string text(bytes.begin(), bytes.end());
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string_view l(text.data() + i, j - i);
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
    if (l == line || l == scan::kRootMarker) return;
    i = j + 1;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += line + "\n";
  std::error_code ec;
  std::filesystem::create_directories(info, ec);
  // Whole or not at all: the file holds the user's own patterns.
  const std::string temp = exclude + ".kestrune-new";
  if (platform::write_file(temp, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true) ||
      platform::rename_replace(temp, exclude))
    std::filesystem::remove(temp, ec);
}

}  // namespace

std::optional<RecordedRoot> parse_recorded_root(std::string_view text) {
  RecordedRoot r;
  const char* end = text.data() + text.size();
  auto a = std::from_chars(text.data(), end, r.device);
  if (a.ec != std::errc() || a.ptr == end || *a.ptr != ' ') return std::nullopt;
  auto b = std::from_chars(a.ptr + 1, end, r.inode);
  if (b.ec != std::errc()) return std::nullopt;
  if (b.ptr == end) return r;
  if (*b.ptr != ' ' || !is_token(std::string_view(b.ptr + 1, end))) return std::nullopt;
  r.token.assign(b.ptr + 1, end);
  return r;
}

std::string recorded_root_text(const RecordedRoot& r) {
  std::string out = std::to_string(r.device) + " " + std::to_string(r.inode);
  if (!r.token.empty()) out += " " + r.token;
  return out;
}

std::expected<ClaimedRoot, std::string> claim_root(const std::string& root, state::StateDb& db) {
  ClaimedRoot claimed;
  if (platform::folder_identity(root, claimed.folder)) return std::unexpected(std::string(root_refusal::kGone));
  claimed.real_path = real_folder_path(root);
  auto stored = db.meta_get(state::meta::root_identity);
  if (!stored) return std::unexpected(stored.error().display());
  std::optional<RecordedRoot> recorded = *stored ? parse_recorded_root(**stored) : std::nullopt;
  std::optional<Marker> marker = read_marker(root);

  RecordedRoot now{claimed.folder.device, claimed.folder.inode, {}};
  std::optional<uint64_t> generation;  // the marker's, where the marker is taken as it is
  if (recorded) {
    const bool same_folder = recorded->device == now.device && recorded->inode == now.inode;
    const bool token_matches = marker && !recorded->token.empty() && marker->token == recorded->token;
    const std::vector<uint64_t> gens = recorded_generations(db);
    // The marker proves the folder, wherever it lies now (the drive came
    // back under another device number, or the folder was moved whole), when
    // it is of the generation last written. One of an earlier generation is
    // a copy made before then: a backup, a clone or a copy of an earlier day.
    bool current = token_matches && gens.empty();
    if (token_matches && !gens.empty() && marker->generation) {
      uint64_t g = *marker->generation;
      if (std::find(gens.begin(), gens.end(), g) != gens.end() || g > *std::max_element(gens.begin(), gens.end()))
        current = true;
      else
        return std::unexpected(std::string(root_refusal::kOlderCopy));
    }
    if (!current) {
      // Without it, only the folder itself does, and only with the synced
      // files in it: a file system made again at boot numbers its folders
      // as before, and an encrypted folder still locked shows none of them.
      if (!same_folder) return std::unexpected(std::string(refusal(claimed.folder, recorded->device)));
      auto synced = looks_synced(root, db, true);
      if (!synced) return std::unexpected(synced.error());
      if (!*synced) return std::unexpected(std::string(root_refusal::kNotUnlocked));
    } else {
      generation = marker->generation;
    }
    now.token = recorded->token.empty() ? new_token() : recorded->token;
  } else {
    auto synced = looks_synced(root, db, false);
    if (!synced) return std::unexpected(synced.error());
    if (!*synced) return std::unexpected(std::string(root_refusal::kNoSyncedFile));
    now.token = marker ? marker->token : new_token();
    if (marker) generation = marker->generation;
    // What an earlier tie recorded is no measure of this folder.
    if (auto r = db.meta_delete(state::meta::root_generation); !r) return std::unexpected(r.error().display());
  }
  write_next_generation(root, db, now.token, generation);
  // A root whose marker could not be written is known by the folder alone.
  if (auto m = read_marker(root); !m || m->token != now.token) now.token.clear();
  if (!recorded || recorded_root_text(*recorded) != recorded_root_text(now))
    if (auto r = db.meta_set(state::meta::root_identity, recorded_root_text(now)); !r)
      return std::unexpected(r.error().display());
  keep_out_of_git(root);
  return claimed;
}

void mark_generation(const std::string& root, const ClaimedRoot& claimed, state::StateDb& db) {
  if (root_moved(root, claimed)) return;
  auto stored = db.meta_get(state::meta::root_identity);
  std::optional<RecordedRoot> recorded = stored && *stored ? parse_recorded_root(**stored) : std::nullopt;
  if (!recorded || recorded->token.empty()) return;
  std::optional<Marker> marker = read_marker(root);
  if (!marker || marker->token != recorded->token) return;
  write_next_generation(root, db, recorded->token, marker->generation);
}

std::optional<std::string> root_moved(const std::string& root, const ClaimedRoot& claimed) {
  platform::FolderIdentity now;
  if (platform::folder_identity(root, now)) return std::string(root_refusal::kGone);
  if (now.same_folder(claimed.folder)) return std::nullopt;
  if (real_folder_path(root) != claimed.real_path) return std::string(root_refusal::kLinkMoved);
  return std::string(refusal(now, claimed.folder.device));
}

}  // namespace kr::engine
