#include "app/commands/history.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "account/connection.h"
#include "app/commands/app_state.h"
#include "app/commands/conflicts.h"
#include "app/commands/paths.h"
#include "common/blake3.h"
#include "common/error.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "engine/lib/location.h"
#include "platform/fs.h"
#include "platform/out_file.h"
#include "scan/scanner.h"
#include "store/restore/reader.h"
#include "store/restore/restore.h"

namespace kr::commands {

namespace fs = std::filesystem;

namespace {

AppError state_error(const state::Error& e) { return AppError(e.display()); }
AppError store_error(const store::Error& e) { return AppError(e.display()); }

// The folder's state database; none yet is "nothing synced in this folder yet".
AppResult<state::StateDb> open_state(std::string_view folder, bool writable) {
  const std::string path = engine::state_db_path(folder);
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return std::unexpected(AppError("nothing synced in this folder yet"));
  auto db = writable ? state::open(path) : state::open_read_only(path);
  if (!db) return std::unexpected(state_error(db.error()));
  return std::move(*db);
}

AppResult<account::Connection> tied(std::string_view folder) {
  auto conn = account::load(folder);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (!*conn) return std::unexpected(AppError("this folder isn't syncing with a vault"));
  return std::move(**conn);
}

AppResult<std::shared_ptr<const CachedVault>> open_vault(AppState& app, const std::string& folder, bool fresh) {
  if (!fresh)
    if (auto hit = app.vaults.fresh(folder, std::chrono::steady_clock::now())) return hit;
  account::Connection conn = KR_TRY(tied(folder));
  auto index = conn.vault->read_index();
  if (!index) return std::unexpected(store_error(index.error()));
  auto entry = std::make_shared<CachedVault>(
      CachedVault{std::move(conn.vault), std::move(*index), std::chrono::steady_clock::now()});
  app.vaults.put(folder, entry);
  // A folder removed while its vault opened keeps no entry: either its
  // removal dropped this one, or this sees it gone.
  if (!configured_folder(app, folder)) app.vaults.drop(folder);
  return std::shared_ptr<const CachedVault>(std::move(entry));
}

// A fresh ".~kr-{12 hex}.tmp" name beside `name`.
std::string temp_name(const std::string& name) {
  return fs::path(store::restore::temp_path(name)).filename().string();
}

// The version's content in a new file `name` inside dir; removed again when
// anything fails.
AppResult<void> download_version(const CachedVault& v, const store::FileVersion& version, const platform::Dir& dir,
                                 const std::string& name, std::string_view shown) {
  std::vector<const store::FileVersion*> one{&version};
  store::restore::Reader reader(*v.vault, v.index, one);
  auto written = store::restore::write_version_at(reader, version, dir, name, shown);
  if (!written) return std::unexpected(store_error(written.error()));
  return {};
}

// A restore is done once the file and its folder's entry are on the disk.
AppResult<std::string> kept_on_disk(const std::string& root, const std::string& rel) {
  if (std::error_code ec = platform::sync_file_system(root))
    return std::unexpected(AppError::os(ec).context("keeping " + rel + " on the disk"));
  return rel;
}

// Whether rel lies in one of the program's own folders, judged as sync
// judges it: by the list of them and by what the scanner makes of the
// folders on the way.
bool in_own_data(const std::string& root, const std::string& rel) {
  scan::Scanner scanner(root);
  const fs::path target = fs::path(root) / rel;
  if (scanner.own_folder_of(target.string())) return true;
  auto parent = scanner.dir_state(target.parent_path().string());
  return parent && parent->kind == scan::DirState::Kind::Excluded && parent->reason &&
         parent->reason->kind == scan::ExclusionReason::Kind::OwnData;
}

// The BLAKE3 of the plain file at name, in the history's hex; none when it
// cannot be read as one.
std::optional<std::string> content_hash(const platform::Dir& dir, const std::string& name) {
  blake3::Hasher h;
  if (platform::read_file_at(dir, name, [&](std::span<const uint8_t> b) { h.update(b); })) return std::nullopt;
  return to_hex(h.finalize());
}

bool cannot_swap(std::error_code ec) {
  return ec == std::errc::invalid_argument || ec == std::errc::operation_not_supported ||
         ec == std::errc::function_not_supported;
}

// Puts the downloaded temp at name without losing what stands there. Content
// that stays in the history (a current version, or the restored one) is
// replaced by swapping the two names in one step and then looking at what
// came out, so that nothing written in between is lost; anything else goes
// to the Trash first, and when it cannot, nothing changes. Temp is gone when
// this returns, unless it holds what stood at name and could not be kept.
AppResult<void> put_in_place(AppState& app, const platform::Dir& dir, const std::string& dir_path,
                             const std::string& temp, const std::string& name, const std::string& rel,
                             const std::vector<std::string>& kept) {
  auto is_kept = [&](const std::string& at) {
    auto h = content_hash(dir, at);
    return h && std::find(kept.begin(), kept.end(), *h) != kept.end();
  };
  auto fail = [&](AppError e) -> AppResult<void> {
    platform::remove_at(dir, temp);
    return std::unexpected(std::move(e));
  };
  auto replacing = [&](std::error_code ec) {
    return fail(AppError::os(ec).context("replacing " + rel + "; is it open in another program?"));
  };
  // Each round looks again after something else changed the name.
  for (int round = 0; round < 4; ++round) {
    platform::NameKind kind;
    if (auto ec = platform::name_kind_at(dir, name, kind)) return replacing(ec);
    if (kind == platform::NameKind::Missing) {
      std::error_code ec = platform::rename_no_replace_at(dir, temp, name);
      if (ec == std::errc::file_exists) continue;
      if (ec) return replacing(ec);
      return {};
    }
    if (kind == platform::NameKind::Folder) return fail(AppError(rel + " is a folder here; nothing was overwritten"));
    // The restored file keeps what this computer set on the one it replaces
    // (its permission bits, its user attributes), never wider.
    if (kind == platform::NameKind::File) {
      std::error_code ec = platform::keep_attributes_at(dir, name, temp);
      if (ec == std::errc::no_such_file_or_directory) continue;
      if (ec) return replacing(ec);
    }
    if (kind == platform::NameKind::File && is_kept(name)) {
      std::error_code ec = platform::exchange_at(dir, temp, name);
      if (ec == std::errc::no_such_file_or_directory) continue;
      // Where names cannot be swapped, the replacing rename follows the look
      // at once: the smallest window this file system allows.
      if (cannot_swap(ec)) {
        if ((ec = platform::rename_at(dir, temp, name))) return replacing(ec);
        return {};
      }
      if (ec) return replacing(ec);
      if (is_kept(temp)) {
        platform::remove_at(dir, temp);
        return {};
      }
      // Changed between the look and the swap: back where it was, and kept
      // like any other change on the next round.
      if ((ec = platform::exchange_at(dir, temp, name))) {
        // The restored bytes stand at name; what stood there is at temp and
        // goes to the Trash, or stays where it is.
        const std::string at = (fs::path(dir_path) / temp).string();
        if (auto trashed = move_to_trash(app, at, rel); !trashed)
          return std::unexpected(std::move(trashed.error())
                                     .context(rel + " changed while it was restored; its earlier content is in " + at));
        return {};
      }
      continue;
    }
    if (auto trashed = move_to_trash(app, (fs::path(dir_path) / name).string(), rel); !trashed)
      return fail(std::move(trashed.error())
                      .context(rel + " holds changes the history does not have, and they could not be kept; "
                                     "nothing was restored"));
  }
  return fail(AppError(rel + " kept changing; nothing was overwritten"));
}

}  // namespace

namespace history {

DeviceNames device_names(state::StateDb& db) {
  DeviceNames names;
  if (auto stored = db.meta_get("device_names"); stored && *stored)
    if (auto v = json::parse(**stored); v && v->is_object()) {
      DeviceNames read;
      bool all_text = true;
      for (const auto& [id, name] : v->members) {
        if (!name.is_string()) {
          all_text = false;
          break;
        }
        read[id] = name.text;
      }
      if (all_text) names = std::move(read);
    }
  auto id = db.meta_get("device_id");
  auto name = db.meta_get("device_name");
  if (id && *id && name && *name) names[**id] = **name;
  return names;
}

std::string device_name(const DeviceNames& names, std::string_view id) {
  if (auto it = names.find(id); it != names.end()) return it->second;
  size_t end = 0, length = 0;
  for (int n = 0; n < 8 && end < id.size(); ++n) {
    code_point_at(id, end, length);
    end += length;
  }
  return std::string(id.substr(0, end));
}

uint32_t keep_days_of(const std::optional<std::string>& text) {
  if (!text) return kDefaultKeepDays;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultKeepDays;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultKeepDays;
    n = n * 10 + uint64_t(c - '0');
    if (n > UINT32_MAX) return kDefaultKeepDays;
  }
  return uint32_t(n);
}

std::string beside_name(std::string_view rel, int64_t at_ms) {
  size_t slash = rel.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string out = std::string(stem) + " (version from " + time_text(at_ms) + ")" + std::string(ext);
  return dir.empty() ? out : std::string(dir) + "/" + out;
}

const state::VersionRow* find_version(const std::vector<state::VersionRow>& rows, std::string_view id) {
  for (const auto& row : rows)
    if (row.vv.to_json() == id) return &row;
  return nullptr;
}

}  // namespace history

AppResult<HistoryList> history_list(AppState& app, std::string folder) {
  const std::string root = folder_path(app, folder);
  state::StateDb db = KR_TRY(open_state(root, false));
  auto days_text = db.meta_get("history_days");
  HistoryList out;
  out.keep_days = history::keep_days_of(days_text ? *days_text : std::nullopt);
  const int64_t since = now_ms() - int64_t(out.keep_days) * 86'400'000;
  history::DeviceNames names = history::device_names(db);
  auto files = db.history(since, history::kListLimit);
  if (!files) return std::unexpected(state_error(files.error()));
  out.files.reserve(files->size());
  for (const state::HistoryFile& f : *files)
    out.files.push_back({f.latest.path, f.latest.deleted, f.latest.at_ms, history::device_name(names, f.latest.author),
                         uint64_t(f.versions)});
  return out;
}

AppResult<std::vector<VersionEntry>> file_versions(AppState& app, std::string folder, std::string path) {
  const std::string root = folder_path(app, folder);
  state::StateDb db = KR_TRY(open_state(root, false));
  history::DeviceNames names = history::device_names(db);
  auto rows = db.version_listing(path);
  if (!rows) return std::unexpected(state_error(rows.error()));
  std::vector<VersionEntry> out;
  out.reserve(rows->size());
  for (const state::VersionListing& r : *rows) {
    std::optional<std::string> by;
    if (r.replaced_by) by = history::device_name(names, *r.replaced_by);
    out.push_back({r.vv.to_json(), uint64_t(r.size), r.at_ms, history::device_name(names, r.author), r.deleted,
                   r.replaced_ms, std::move(by)});
  }
  return out;
}

AppResult<std::string> restore_version(AppState& app, std::string folder, std::string path, std::string id,
                                       bool replace) {
  const std::string root = folder_path(app, folder);
  store::FileVersion version;
  std::string rel;
  // Content that stays in the history whatever this restore does.
  std::vector<std::string> kept;
  {
    state::StateDb db = KR_TRY(open_state(root, false));
    auto rows = db.versions_of(path);
    if (!rows) return std::unexpected(state_error(rows.error()));
    const state::VersionRow* row = history::find_version(*rows, id);
    if (!row) return std::unexpected(AppError("that version is no longer in the history"));
    if (row->deleted) return std::unexpected(AppError("that version is a deletion; restore the one before it"));
    version = row->to_file_version();
    kept.push_back(row->hash);
    for (const state::VersionRow& r : *rows)
      if (!r.deleted && !r.replaced_ms) kept.push_back(r.hash);
    // Paths match without regard to letter case, but here names are exact:
    // the file is written under the spelling the folder holds now, else the
    // version's own, never a second spelling beside it.
    auto stored = db.stored_path(path);
    rel = stored && *stored ? **stored : row->path;
  }
  if (!replace) rel = history::beside_name(rel, version.at_ms);
  auto parts = store::restore::safe_components(rel);
  if (!parts) return std::unexpected(store_error(parts.error()));
  if (in_own_data(root, rel)) {
    std::string text = "refusing to write into Kestrune's own data at ";
    json::write_string(text, rel);
    return std::unexpected(AppError(std::move(text)));
  }
  const std::string name = parts->back();
  parts->pop_back();

  // The folders on the way are opened one name at a time, never through a
  // link, and everything below happens inside the one that was opened.
  platform::Dir dir;
  if (auto ec = platform::open_dir_beneath(root, *parts, true, dir)) return std::unexpected(AppError::os(ec));
  if (!replace) {
    platform::NameKind kind;
    if (auto ec = platform::name_kind_at(dir, name, kind)) return std::unexpected(AppError::os(ec));
    if (kind != platform::NameKind::Missing) return std::unexpected(AppError("already restored as " + rel));
  }

  std::string temp = temp_name(name);
  auto attempt = [&](bool fresh) -> AppResult<void> {
    auto vault = KR_TRY(open_vault(app, root, fresh));
    return download_version(*vault, version, dir, temp, rel);
  };
  if (!attempt(false)) {
    temp = temp_name(name);
    if (auto second = attempt(true); !second)
      return std::unexpected(std::move(second.error()).context("downloading it from the vault"));
  }

  if (replace) {
    fs::path dir_path = root;
    for (const std::string& c : *parts) dir_path /= c;
    KR_CHECK(put_in_place(app, dir, dir_path.string(), temp, name, rel, kept));
    return kept_on_disk(root, rel);
  }
  if (std::error_code ec = platform::rename_no_replace_at(dir, temp, name)) {
    platform::remove_at(dir, temp);
    if (ec == std::errc::file_exists)
      return std::unexpected(AppError(rel + " appeared meanwhile; nothing was overwritten"));
    return std::unexpected(AppError::os(ec).context("replacing " + rel + "; is it open in another program?"));
  }
  return kept_on_disk(root, rel);
}

AppResult<RetentionInfo> vault_settings(AppState& app, std::string folder) {
  const std::string root = folder_path(app, folder);
  account::Connection conn = KR_TRY(tied(root));
  auto settings = conn.vault->settings();
  if (!settings) return std::unexpected(store_error(settings.error()));
  return RetentionInfo{settings->keep_days};
}

AppResult<void> set_vault_settings(AppState& app, std::string folder, uint32_t keep_days) {
  const std::string root = folder_path(app, folder);
  account::Connection conn = KR_TRY(tied(root));
  auto settings = conn.vault->settings();
  if (!settings) return std::unexpected(store_error(settings.error()));
  settings->keep_days = keep_days;
  if (auto written = conn.vault->write_settings(*settings); !written)
    return std::unexpected(store_error(written.error()));
  // Best effort: every computer's maintenance takes the vault's value into
  // its own copy at its next clean-up.
  if (auto db = open_state(root, true)) (void)db->meta_set("history_days", std::to_string(keep_days));
  return {};
}

}  // namespace kr::commands
