#include "engine/lib/root_identity.h"

#include <charconv>
#include <filesystem>
#include <vector>

#include "common/hex.h"
#include "common/random.h"
#include "engine/lib/location.h"
#include "engine/state/keys.h"
#include "platform/fs.h"
#include "scan/root_marker.h"

namespace kr::engine {

namespace {

constexpr size_t kTokenDigits = 32;
// Live rows looked for on disk before a state that records no root takes it.
constexpr int kRowsLooked = 64;

bool is_token(std::string_view t) { return t.size() == kTokenDigits && is_lower_hex(t); }

std::string marker_path(const std::string& root) { return absolute_path(root, scan::kRootMarker); }

// The token of the marker in root; none when there is no readable marker
// that holds one.
std::optional<std::string> read_marker(const std::string& root) {
  std::vector<uint8_t> bytes;
  if (platform::read_small_regular_file(marker_path(root), 4096, bytes)) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  size_t nl = text.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (!is_token(last)) return std::nullopt;
  return std::string(last);
}

bool write_marker(const std::string& root, const std::string& token) {
  // Whatever has the name goes first: a link there is never written through.
  std::error_code ec;
  std::filesystem::remove(marker_path(root), ec);
  std::string text =
      "Kestrune knows this folder by this file on this computer. It never syncs; leave it where it is.\n" + token + "\n";
  return !platform::write_file(marker_path(root), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                               true);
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

// Whether a state that records no root may take this one: it tracks no live
// file, or one of a sample of them is there. The sample is drawn from all
// of them, so that a part of the folder removed while the program was off
// does not hide the rest; this runs once, until a root is recorded.
std::expected<bool, std::string> looks_synced(const std::string& root, state::StateDb& db) {
  auto st = db.prepare("SELECT path FROM files WHERE deleted = 0 ORDER BY random() LIMIT " + std::to_string(kRowsLooked));
  if (!st) return std::unexpected(st.error().display());
  bool any = false;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error().display());
    if (!*row) break;
    any = true;
    auto path = st->text(0);
    if (!path) return std::unexpected(path.error().display());
    platform::PathKind kind;
    if (!platform::path_kind(absolute_path(root, *path), kind) && kind != platform::PathKind::Missing) return true;
  }
  return !any;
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
  std::optional<std::string> marker = read_marker(root);

  RecordedRoot now{claimed.folder.device, claimed.folder.inode, {}};
  if (recorded) {
    const bool same_folder = recorded->device == now.device && recorded->inode == now.inode;
    const bool marked = marker && *marker == recorded->token;
    // The marker proves the folder where the drive came back under another
    // device number, or the folder was moved whole; the folder itself proves
    // it where the marker was removed.
    if (!marked && !same_folder) return std::unexpected(std::string(refusal(claimed.folder, recorded->device)));
    now.token = recorded->token;
    if (!marked) {
      std::string token = now.token.empty() ? new_token() : now.token;
      if (write_marker(root, token)) now.token = token;
    }
  } else {
    auto synced = looks_synced(root, db);
    if (!synced) return std::unexpected(synced.error());
    if (!*synced) return std::unexpected(std::string(root_refusal::kNoSyncedFile));
    if (marker) {
      now.token = *marker;
    } else if (std::string token = new_token(); write_marker(root, token)) {
      now.token = token;
    }  // else a root that takes no file is known by the folder alone
  }
  if (!recorded || recorded_root_text(*recorded) != recorded_root_text(now))
    if (auto r = db.meta_set(state::meta::root_identity, recorded_root_text(now)); !r)
      return std::unexpected(r.error().display());
  return claimed;
}

std::optional<std::string> root_moved(const std::string& root, const ClaimedRoot& claimed) {
  platform::FolderIdentity now;
  if (platform::folder_identity(root, now)) return std::string(root_refusal::kGone);
  if (now.same_folder(claimed.folder)) return std::nullopt;
  if (real_folder_path(root) != claimed.real_path) return std::string(root_refusal::kLinkMoved);
  return std::string(refusal(now, claimed.folder.device));
}

}  // namespace kr::engine
