#include "app/commands/handoff.h"

#include <filesystem>
#include <set>

#include "app/commands/app_state.h"
#include "app/commands/folders.h"
#include "app/commands/status.h"
#include "app/home/log.h"
#include "common/error.h"
#include "common/utf8.h"
#include "engine/lib/location.h"
#include "engine/state/state_db.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/private_file.h"
#include "scan/own_data.h"
#include "scan/path_text.h"

namespace kr::commands {

namespace {

constexpr uint64_t kSetupFileLimit = 1'048'576;
constexpr std::string_view kNotASetupFile = "that file isn't a Kestrune setup file";
constexpr std::string_view kFileHead = "Kestrune setup for another computer\r\n\r\n";
constexpr std::string_view kFileTail =
    "\r\n\r\nOn the new computer: open Kestrune, choose \"From another computer\", open this file,\r\n"
    "and type the code that was shown with it. Without the code this text opens nothing.\r\n";

// The length of the line break at i ("\r\n" or "\n"), 0 when none starts there.
size_t line_break_at(std::string_view s, size_t i) {
  if (s.substr(i).starts_with("\r\n")) return 2;
  if (i < s.size() && s[i] == '\n') return 1;
  return 0;
}

struct Joined {
  std::vector<std::string> paths;
  std::optional<AppError> error;
};

// Ties the chosen folders in order under the opened setup's lock; stops at
// the first error and keeps the setup for another try.
Joined join_chosen(AppState& app, const config::Config& config, const std::vector<Chosen>& chosen,
                   const std::optional<std::string>& device_name) {
  Joined out;
  auto slot = app.opened_setup.lock();
  if (!*slot) {
    out.error = AppError("open the setup text first");
    return out;
  }
  const setup::Bundle& bundle = **slot;
  std::vector<std::string> locations;  // of the folders joined in this call
  for (const Chosen& c : chosen) {
    auto fail = [&](AppError e) {
      out.error = std::move(e);
      return out;
    };
    if (c.index >= bundle.folders.size()) return fail(AppError("no such folder in the setup"));
    const setup::FolderSetup& folder = bundle.folders[c.index];
    auto path = absolute_folder(trim_white_space(c.path));
    if (!path) return fail(std::move(path.error()));
    const FolderAt at = folder_at(*path);
    // Its state, keys and caches never sync, so no folder inside them does.
    if (scan::own_folder_holding(at.path) || scan::own_folder_holding(at.real))
      return fail(AppError(*path + ": " + std::string(scan::kInsideOwnData)));

    bool configured_here = std::any_of(config.folders.begin(), config.folders.end(),
                                       [&](const config::FolderConfig& f) { return config::same_path(f.path, *path); });
    if (configured_here && repo_location(*path) == folder.location) continue;

    // Compared as folders on disk: a link or a bind mount is no second name.
    const AppError overlapping(*path + " is already syncing, or inside a folder that is");
    auto overlaps = [&](const std::string& other_path) -> std::optional<AppError> {
      FolderAt other = folder_at(other_path);
      if (lies_in(at, other)) return overlapping;
      if (lies_in(other, at)) return AppError(*path + " contains a folder that already syncs");
      return std::nullopt;
    };
    for (const config::FolderConfig& f : config.folders)
      if (auto e = overlaps(f.path)) return fail(std::move(*e));
    for (const std::string& earlier : out.paths)
      if (auto e = overlaps(earlier)) return fail(std::move(*e));
    // Two folders on one vault would mix their files.
    for (const config::FolderConfig& f : config.folders)
      if (folder_vault_location(f.path, folder.location))
        return fail(AppError(f.path + " already syncs with the vault of " + folder.name + ", and a vault holds one folder"));
    for (size_t i = 0; i < locations.size(); ++i)
      if (same_vault(locations[i], folder.location))
        return fail(AppError(out.paths[i] + " already syncs with the vault of " + folder.name + ", and a vault holds one folder"));

    auto tied = setup::join_folder(folder, *path, device_name, app.account);
    if (!tied) return fail(std::move(tied.error()));
    out.paths.push_back(*path);
    locations.push_back(folder.location);
  }
  slot->reset();
  return out;
}

}  // namespace

namespace {

// The folder's tie as its state records it: the location and the vault's id
// (the id is none before its engine first opened the vault).
struct RecordedTie {
  std::string location;
  std::optional<std::string> repo_id;
};
std::optional<RecordedTie> recorded_tie(std::string_view folder) {
  std::string path = engine::state_db_path(folder);
  platform::PathKind kind = platform::PathKind::Missing;
  if (path.empty() || platform::path_kind(path, kind) || kind != platform::PathKind::File) return std::nullopt;
  auto db = state::open_read_only(path);
  if (!db) return std::nullopt;
  auto stored = db->meta_get("repo_location");
  if (!stored || !*stored) return std::nullopt;
  auto id = db->meta_get("repo_id");
  return RecordedTie{**stored, id && *id ? std::optional<std::string>(**id) : std::nullopt};
}

}  // namespace

std::optional<std::string> repo_location(std::string_view folder) {
  auto tie = recorded_tie(folder);
  if (!tie) return std::nullopt;
  return std::move(tie->location);
}

std::optional<std::string> folder_vault_id(std::string_view folder) {
  auto tie = recorded_tie(folder);
  if (!tie) return std::nullopt;
  return std::move(tie->repo_id);
}

std::string proposed_name(std::string_view name) {
  // The name comes from another computer's text: joined to the home folder,
  // an absolute name, a separator or a dot name would point elsewhere, and a
  // hidden name would name a place such as ~/.ssh or ~/.config.
  const bool one_component = !name.empty() && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (!one_component) return std::string(kFallbackFolderName);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  return name.empty() ? std::string(kFallbackFolderName) : std::string(name);
}

namespace {

// Whether path lies strictly inside home and no component below home is
// hidden; both normalised.
bool plainly_inside(const std::string& path, const std::string& home) {
  if (home.empty() || path == home || !scan::starts_with_path(path, home)) return false;
  for (std::string_view c : scan::components(std::string_view(path).substr(home.size())))
    if (c.front() == '.') return false;
  return true;
}

// Whether a proposal here is or holds one of the program's own folders.
bool touches_own_data(const std::string& path) {
  return scan::own_folder_holding(path) || !scan::own_folders_below(path).empty();
}

// The other computer's path, when it names an ordinary place here: inside
// the home folder, hidden nowhere below it, clear of the program's own
// folders, and with its parent an existing directory here (not a link),
// judged both as written and with the parent's links resolved.
std::optional<std::string> same_place_here(std::string_view there, const std::string& home) {
  if (there.empty() || there.front() != '/' || there.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string path = scan::normalize_path(there);
  if (scan::has_dotdot(path) || !plainly_inside(path, scan::normalize_path(home))) return std::nullopt;
  auto parent = scan::parent_of(path);
  std::error_code ec;
  if (!parent || std::filesystem::symlink_status(*parent, ec).type() != std::filesystem::file_type::directory || ec)
    return std::nullopt;
  auto real_parent = platform::real_path(*parent);
  auto real_home = platform::real_path(home);
  if (!real_parent || !real_home ||
      !plainly_inside(scan::join(scan::normalize_path(*real_parent), scan::last_name(path)),
                      scan::normalize_path(*real_home)))
    return std::nullopt;
  if (touches_own_data(path)) return std::nullopt;
  return path;
}

}  // namespace

std::vector<SetupFolder> describe_folders(const setup::Bundle& bundle, const config::Config& config) {
  std::vector<SetupFolder> rows;
  std::set<std::string> taken;  // two folders of one setup are never proposed one place
  for (const setup::FolderSetup& f : bundle.folders) {
    SetupFolder row;
    row.name = f.name;
    row.vault = vault_label(f.location);
    row.there = f.path;
    const std::string home = platform::home_folder();
    auto same = same_place_here(f.path, home);
    if (same && !taken.contains(*same)) {
      row.here = std::move(*same);
    } else {
      const std::string name = proposed_name(f.name);
      for (int n = 1;; ++n) {
        std::string candidate = name + (n == 1 ? std::string() : " " + std::to_string(n));
        if (!home.empty()) candidate = scan::join(scan::normalize_path(home), candidate);
        row.here = std::move(candidate);
        if (n == 1000 || (!taken.contains(row.here) && (home.empty() || !touches_own_data(row.here)))) break;
      }
    }
    taken.insert(row.here);
    row.syncing = std::any_of(config.folders.begin(), config.folders.end(), [&](const config::FolderConfig& c) {
      return repo_location(c.path) == f.location;
    });
    rows.push_back(std::move(row));
  }
  return rows;
}

AppResult<SetupCode> setup_create(AppState& app) {
  std::vector<std::string> paths;
  for (const config::FolderConfig& f : app.config.copy().folders) paths.push_back(f.path);
  setup::Made made = KR_TRY(setup::create(paths, app.account));
  diag::log("made a setup text for another computer");
  return SetupCode{std::move(made.text), std::move(made.code)};
}

AppResult<OpenedSetup> setup_open(AppState& app, std::string text, std::string code) {
  const config::Config config = app.config.copy();
  setup::Bundle bundle = KR_TRY(setup::open(text, code, app.account));
  OpenedSetup opened{bundle.from, describe_folders(bundle, config)};
  *app.opened_setup.lock() = std::move(bundle);
  return opened;
}

AppResult<std::vector<std::string>> setup_join(AppState& app, std::vector<Chosen> folders, std::string device_name) {
  const config::Config config = app.config.copy();
  std::string_view name = trim_white_space(device_name);
  Joined joined = join_chosen(app, config, folders, name.empty() ? std::nullopt : std::optional<std::string>(name));
  for (const std::string& path : joined.paths) {
    KR_CHECK(register_folder(app, path));
    diag::log("[" + path + "] joined from a setup text");
  }
  if (!joined.error) return std::move(joined.paths);
  if (joined.paths.empty()) return std::unexpected(std::move(*joined.error));
  std::string list;
  for (const std::string& p : joined.paths) list += (list.empty() ? "" : ", ") + p;
  return std::unexpected(AppError(list + " started syncing, then: " + joined.error->text()));
}

// Private, as the text opens every vault with its code.
AppResult<void> save_setup_text(AppState&, std::string path, std::string text) {
  std::string content = std::string(kFileHead) + text + std::string(kFileTail);
  std::error_code ec = platform::write_private_file(
      path, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  if (ec) return std::unexpected(AppError::os(ec));
  return {};
}

// Runs on the main thread: what the path names is never waited on.
AppResult<std::string> read_setup_file(AppState&, std::string path) {
  platform::PathKind kind = platform::PathKind::Missing;
  if (std::error_code ec = platform::path_kind(path, kind)) return std::unexpected(AppError::os(ec));
  if (kind == platform::PathKind::Missing)
    return std::unexpected(AppError::os(std::make_error_code(std::errc::no_such_file_or_directory)));
  std::vector<uint8_t> bytes;
  if (platform::read_small_regular_file(path, kSetupFileLimit, bytes))
    return std::unexpected(AppError(std::string(kNotASetupFile)));
  std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t start = content.find("KESTRUNE-SETUP-");
  if (!is_valid_utf8(content) || start == std::string_view::npos)
    return std::unexpected(AppError(std::string(kNotASetupFile)));
  size_t end = content.size();
  for (size_t i = start; i < content.size(); ++i) {
    size_t first = line_break_at(content, i);
    if (first && line_break_at(content, i + first)) {
      end = i;
      break;
    }
  }
  return std::string(content.substr(start, end - start));
}

}  // namespace kr::commands
