/*
 * Lists conflict copies of a synced folder and settles one of them. Listing takes the copies'
 * paths from the folder's state database, while resolving acts on the path it is given; both read
 * the original's name out of the copy's own name with parse_copy_name. File checks and the rename
 * go through place_of, which opens the containing folder below the root, so a path that
 * safe_components rejects never reaches the disk. Resolving either sends the copy to the Trash or
 * renames it to the original's name.
 */
#include "app/commands/conflicts.h"

#include <algorithm>
#include <filesystem>

#include "app/commands/app_state.h"
#include "app/commands/paths.h"
#include "common/error.h"
#include "common/utf8.h"
#include "engine/lib/location.h"
#include "engine/state/state_db.h"
#include "platform/out_file.h"
#include "store/restore/restore.h"

namespace kr::commands {

namespace fs = std::filesystem;

namespace conflicts {

// Splits a name from both ends, for example "docs/note (conflict my box 2026-01-05 1345).txt"
// gives original "docs/note.txt", from "my box" and when "2026-01-05 13:45 UTC". Digits are not
// checked: a name of the right shape passes whatever its date and time texts hold.
std::optional<ConflictName> parse_copy_name(std::string_view path) {
  constexpr std::string_view kMarker = " (conflict ";
  size_t slash = path.rfind('/');
  std::string_view dir, name = path;
  if (slash != std::string_view::npos) {
    name = path.substr(slash + 1);
    if (slash > 0) dir = path.substr(0, slash);
  }
  size_t marker = name.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view stem = name.substr(0, marker);
  std::string_view rest = name.substr(marker + kMarker.size());
  // The last ")" ends the bracket, so a label with brackets of its own, as in "box (2)", stays
  // whole.
  size_t close = rest.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inner = rest.substr(0, close), ext = rest.substr(close + 1);

  // Two blanks in a row give an empty part, which lets the label be put together again below with
  // its blanks unchanged.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t blank = inner.find(' ', start);
    parts.push_back(inner.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  // Date and clock are counted from the end because the label before them may hold blanks; three
  // parts are the least that leave one for the label.
  std::string_view clock = parts.back(), date = parts[parts.size() - 2];
  // The clock's first four bytes are read as two pairs: each must end on a
  // character boundary.
  auto boundary = [&](size_t i) { return i == clock.size() || (uint8_t(clock[i]) & 0xC0) != 0x80; };
  if (clock.size() < 4 || !boundary(2) || !boundary(4)) return std::nullopt;

  ConflictName out;
  for (size_t i = 0; i + 2 < parts.size(); ++i) {
    if (i) out.from += ' ';
    out.from += parts[i];
  }
  out.when = std::string(date) + " " + std::string(clock.substr(0, 2)) + ":" + std::string(clock.substr(2, 2)) + " UTC";
  std::string original = std::string(stem) + std::string(ext);
  out.original = dir.empty() ? original : std::string(dir) + "/" + original;
  return out;
}

}  // namespace conflicts

namespace {

// The folder that holds a folder-relative path, opened one name at a time
// below the root (never through a link), and the path's own name.
struct Place {
  platform::Dir dir;
  std::string dir_path;  // the folder's path, for the Trash
  std::string name;
};

// The open folder serves the name checks and the rename, and dir_path is kept beside it because
// the Trash takes a path. A failure means either an unsafe path or a folder that could not be
// opened; callers ask safe_components again to tell the two apart.
AppResult<Place> place_of(const std::string& root, std::string_view rel) {
  auto parts = store::restore::safe_components(rel);
  if (!parts) return std::unexpected(AppError(parts.error().display()));
  Place p;
  p.name = parts->back();
  parts->pop_back();
  if (auto ec = platform::open_dir_beneath(root, *parts, false, p.dir)) return std::unexpected(AppError::os(ec));
  fs::path dir = root;
  for (const auto& c : *parts) dir /= c;
  p.dir_path = dir.string();
  return p;
}

// A lookup that fails counts as Other, not Missing: the list then shows the original as existing,
// and resolving refuses such a copy because it accepts a File only.
platform::NameKind kind_at(const Place& p, const std::string& name) {
  platform::NameKind kind = platform::NameKind::Missing;
  if (platform::name_kind_at(p.dir, name, kind)) return platform::NameKind::Other;
  return kind;
}

std::string joined(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

}  // namespace

AppResult<void> move_to_trash(AppState& app, const std::string& path, std::string_view shown) {
  auto trashed = app.trash ? app.trash->trash(path) : AppResult<void>(std::unexpected(AppError("no Trash is available")));
  if (!trashed)
    return std::unexpected(std::move(trashed.error()).context("moving " + std::string(shown) +
                                                              " to the Trash; is it open in another program?"));
  return {};
}

AppResult<std::vector<ConflictCopy>> list_conflicts(AppState& app, std::string folder) {
  auto configured = configured_folder(app, folder);
  if (!configured) return std::unexpected(AppError("not a synced folder"));
  const std::string root = configured->path;
  const std::string db_path = engine::state_db_path(root);
  std::error_code ec;
  // A folder without a state database has no recorded conflicts, so the answer is an empty list
  // and no error.
  if (db_path.empty() || !fs::exists(db_path, ec)) return std::vector<ConflictCopy>{};
  auto db = state::open_read_only(db_path);
  if (!db) return std::unexpected(AppError(db.error().display()));
  auto paths = db->conflict_copies();
  if (!paths) return std::unexpected(AppError(paths.error().display()));
  std::vector<ConflictCopy> out;
  for (const std::string& copy : *paths) {
    auto name = conflicts::parse_copy_name(copy);
    if (!name) continue;
    auto original = place_of(root, name->original);
    // An original that would lie outside the folder is no conflict of it.
    if (!original && !store::restore::safe_components(name->original)) continue;
    // A safe original whose folder cannot be opened stays in the list, marked as not existing.
    bool exists = original && kind_at(*original, original->name) != platform::NameKind::Missing;
    out.push_back({copy, name->original, name->from, name->when, exists});
  }
  // Copies of the same original end up side by side and keep the database's order among
  // themselves.
  std::stable_sort(out.begin(), out.end(),
                   [](const ConflictCopy& a, const ConflictCopy& b) { return a.original < b.original; });
  return out;
}

AppResult<void> resolve_conflict(AppState& app, std::string folder, std::string copy, bool keep_copy) {
  auto configured = configured_folder(app, folder);
  if (!configured) return std::unexpected(AppError("not a synced folder"));
  const std::string root = configured->path;
  auto name = conflicts::parse_copy_name(copy);
  if (!name) return std::unexpected(AppError("not a conflict copy"));
  if (auto safe = store::restore::safe_components(name->original); !safe)
    return std::unexpected(AppError(safe.error().display()));
  auto copy_place = place_of(root, copy);
  if (!copy_place) {
    // An unsafe path keeps its own error; a safe one whose folder cannot be opened is reported as
    // a copy that is gone.
    if (!store::restore::safe_components(copy)) return std::unexpected(std::move(copy_place.error()));
    return std::unexpected(AppError(copy + " is no longer there"));
  }
  Place& place = *copy_place;
  if (kind_at(place, place.name) != platform::NameKind::File)
    return std::unexpected(AppError(copy + " is no longer there"));
  // The original lies in the copy's folder.
  const std::string original = fs::path(name->original).filename().string();

  // Dropping the copy leaves the original untouched, whether or not it exists.
  if (!keep_copy) return move_to_trash(app, joined(place.dir_path, place.name), copy);

  const std::string replacing = "replacing " + name->original + "; is it open in another program?";
  // The original goes to the Trash under its own name, so that putting it back
  // from there restores the name the user knows; then the copy takes its place.
  if (kind_at(place, original) == platform::NameKind::File)
    KR_CHECK(move_to_trash(app, joined(place.dir_path, original), name->original));
  // Both names are resolved in the one folder already open, so the rename stays in the folder
  // where the copy was checked.
  if (auto ec = platform::rename_at(place.dir, place.name, original))
    return std::unexpected(AppError::os(ec).context(replacing));
  return {};
}

}  // namespace kr::commands
