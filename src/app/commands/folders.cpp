#include "app/commands/folders.h"

#include <algorithm>
#include <filesystem>

#include "account/beside.h"
#include "app/commands/app_state.h"
#include "app/commands/handoff.h"
#include "app/commands/identity.h"
#include "app/commands/roots.h"
#include "app/commands/status.h"
#include "common/error.h"
#include "common/utf8.h"
#include "engine/lib/location.h"
#include "engine/state/state_db.h"
#include "scan/own_data.h"
#include "store/backend/storage.h"
#include "store/repo/vault.h"

namespace kr::commands {

namespace {

bool holds_white_space(std::string_view s) {
  size_t length = 0;
  for (size_t i = 0; i < s.size(); i += length)
    if (is_white_space(code_point_at(s, i, length))) return true;
  return false;
}

// The field, or the refusal of a character that would change the meaning of
// the location built from it.
AppResult<void> plain_field(std::string_view what, std::string_view value, std::string_view refused,
                            bool white_space_refused) {
  bool bad = value.find_first_of(refused) != std::string_view::npos || (white_space_refused && holds_white_space(value));
  if (!bad) return {};
  std::string list;
  if (white_space_refused) list = "white space";
  for (size_t i = 0; i < refused.size(); ++i) {
    if (!list.empty()) list += i + 1 == refused.size() ? " or " : ", ";
    list += "\"" + std::string(1, refused[i]) + "\"";
  }
  return std::unexpected(AppError(std::string(what) + " can't contain " + list));
}

AppError store_error(const store::Error& e) { return AppError(e.display()); }

AppResult<std::unique_ptr<store::Storage>> storage_of(const AppState& app, const account::VaultTarget& target) {
  return app.account.open_storage ? app.account.open_storage(target) : account::open_backend(target);
}

}  // namespace

AppResult<account::VaultTarget> open_storage(const StorageInput& input) {
  if (const auto* folder = std::get_if<StorageInput::Folder>(&input.where))
    return account::normalize_location(folder->path, std::nullopt);
  const auto& s3 = std::get<StorageInput::S3>(input.where);
  std::string_view bucket = trim_white_space(s3.bucket);
  if (bucket.empty()) return std::unexpected(AppError("enter the bucket name"));
  std::string_view prefix = trim_white_space(s3.prefix);
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string_view endpoint = trim_white_space(s3.endpoint);
  std::string_view region = trim_white_space(s3.region);
  KR_CHECK(plain_field("the bucket name", bucket, "/?&#=", true));
  KR_CHECK(plain_field("the prefix", prefix, "?#", false));
  KR_CHECK(plain_field("the endpoint", endpoint, "&#", true));
  KR_CHECK(plain_field("the region", region, "/?&#=", true));

  std::string location = "s3://" + std::string(bucket);
  if (!prefix.empty()) location += "/" + std::string(prefix);
  std::string options;
  if (!endpoint.empty()) options = "endpoint=" + std::string(endpoint);
  if (!region.empty()) options += (options.empty() ? "region=" : "&region=") + std::string(region);
  if (!options.empty()) location += "?" + options;

  // What every reader of the location will take from it must be what was typed.
  auto read = store::backend::parse_s3_location(std::string_view(location).substr(5));
  bool same = read && read->bucket == bucket && read->prefix == prefix &&
              read->region == (region.empty() ? store::S3Location{}.region : region) &&
              read->endpoint == (endpoint.empty() ? std::nullopt : std::optional<std::string>(endpoint));
  if (!same) return std::unexpected(AppError("these storage fields don't make a vault location that reads back the same"));

  std::optional<store::S3Credentials> keys;
  if (std::string_view id = trim_white_space(s3.access_key_id); !id.empty())
    keys = store::S3Credentials{std::string(id), std::string(trim_white_space(s3.secret_access_key))};
  return account::normalize_location(location, std::move(keys));
}

bool folder_vault_location(std::string_view folder, std::string_view location) {
  std::optional<std::string> stored = repo_location(folder);
  return stored && same_vault(*stored, location);
}

AppResult<bool> vault_exists(AppState& app, StorageInput storage) {
  account::VaultTarget target = KR_TRY(open_storage(storage));
  auto opened = KR_TRY(storage_of(app, target));
  auto there = opened->exists(store::kConfigKey);
  if (!there) return std::unexpected(store_error(there.error()));
  return *there;
}

AppResult<std::string> absolute_folder(std::string_view folder) {
  if (folder.empty()) return std::unexpected(AppError("cannot make an empty path absolute"));
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(folder), ec);
  if (ec) return std::unexpected(AppError::os(ec));
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

namespace {

AppError vault_in_use(std::string_view folder) {
  return AppError(std::string(folder) +
                  " already syncs with this vault, and a vault holds one folder. Choose \"Same storage as another "
                  "folder\" to give this one its own vault beside it.");
}

// The first configured folder whose state records the location as its vault,
// as the configuration holds it; a folder being added to it counts too.
std::optional<std::string> vault_user(const config::Config& config, const std::vector<FolderChange>& changing,
                                      std::string_view location) {
  for (const config::FolderConfig& f : config.folders)
    if (folder_vault_location(f.path, location)) return f.path;
  for (const FolderChange& c : changing)
    if (!c.removing && c.location && same_vault(*c.location, location)) return c.path;
  return std::nullopt;
}

// How the adding commands refuse a folder that is, lies inside or contains a
// configured folder or one being added: two engines never share a tree. The
// folders are compared as folders on disk, so that neither a link nor a bind
// mount is a second name.
AppResult<void> free_to_add(const config::Config& config, const std::vector<FolderChange>& changing,
                            const FolderAt& folder) {
  // Its state, keys and caches never sync, so no folder inside them does.
  if (scan::own_folder_holding(folder.path) || scan::own_folder_holding(folder.real))
    return std::unexpected(AppError(std::string(scan::kInsideOwnData)));
  auto check = [&](std::string_view path) -> AppResult<void> {
    FolderAt other = folder_within_bound(std::string(path));
    if (same_folder(folder, other))
      return std::unexpected(AppError("that folder is already syncing: it is the same folder as " + other.path));
    if (lies_in(folder, other)) return std::unexpected(AppError("that folder is already syncing, or is inside one that is"));
    if (lies_in(other, folder)) return std::unexpected(AppError("that folder contains a folder that already syncs"));
    return {};
  };
  for (const config::FolderConfig& f : config.folders) KR_CHECK(check(f.path));
  for (const FolderChange& c : changing) KR_CHECK(check(c.path));
  return {};
}

// A folder vault never lies in a folder that syncs, or holds one: each pack
// written would be a new file of the folder, captured into a further pack.
AppResult<void> vault_place_free(const config::Config& config, const std::vector<FolderChange>& changing,
                                 const FolderAt* adding, std::string_view location) {
  std::optional<FolderAt> vault = vault_folder(location);
  if (!vault) return {};
  auto check = [&](const FolderAt& folder) -> AppResult<void> {
    if (lies_in(*vault, folder))
      return std::unexpected(AppError("the vault's folder is inside " + folder.path +
                                      ", which syncs: choose a vault folder outside the folders that sync"));
    if (lies_in(folder, *vault))
      return std::unexpected(AppError("the vault's folder holds " + folder.path +
                                      ", which syncs: choose a vault folder outside the folders that sync"));
    return {};
  };
  if (adding) KR_CHECK(check(*adding));
  for (const config::FolderConfig& f : config.folders) KR_CHECK(check(folder_within_bound(f.path)));
  for (const FolderChange& c : changing)
    if (!c.removing) KR_CHECK(check(folder_within_bound(c.path)));
  return {};
}

// A folder's entry in AppState::changing for as long as the value lives.
class ChangeMark {
 public:
  // Made while the configuration lock and `changing` are held.
  ChangeMark(AppState& app, Locked<std::vector<FolderChange>>::Guard& changing, FolderChange change)
      : app_(app), path_(change.path) {
    changing->push_back(std::move(change));
  }
  ChangeMark(const ChangeMark&) = delete;
  ChangeMark& operator=(const ChangeMark&) = delete;
  ~ChangeMark() {
    auto config = app_.config.lock();
    auto changing = app_.changing.lock();
    std::erase_if(*changing, [&](const FolderChange& c) { return c.path == path_; });
  }
  // Called while the configuration lock is held.
  void set_location(const std::string& location) {
    for (FolderChange& c : *app_.changing.lock())
      if (c.path == path_) c.location = location;
  }

 private:
  AppState& app_;
  std::string path_;
};

bool being_removed(AppState& app, std::string_view path) {
  std::string n = config::normalize_path(path);
  for (const FolderChange& c : *app.changing.lock())
    if (c.removing && c.path == n) return true;
  return false;
}

std::optional<std::string> device_name_of(std::string_view typed) {
  std::string_view name = trim_white_space(typed);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Pausing lets the runner's thread end on its own; a folder being removed
// is never started again, nor an entry that names a folder an earlier entry
// syncs (its engine would only meet the other's lock).
void apply_paused(AppState& app, const std::vector<config::FolderConfig>& folders, const config::FolderConfig& folder) {
  if (folder.paused) runner::stop(app.runners, folder.path);
  else if (!being_removed(app, folder.path) && !already_syncs_as(folders, folder.path))
    runner::start(app.runners, folder.path);
}

}  // namespace

void start_runners(AppState& app) {
  auto config = app.config.lock();  // before the runner map's lock, as everywhere
  roots::look_up(paths_of(config->folders));
  for (const config::FolderConfig& f : config->folders)
    if (!f.paused) apply_paused(app, config->folders, f);
}

// Only the storage changes: no configuration, no folder's state.
AppResult<std::string> create_vault(AppState& app, StorageInput storage, std::string passphrase) {
  account::VaultTarget target = KR_TRY(open_storage(storage));
  {
    auto config = app.config.lock();
    KR_CHECK(vault_place_free(*config, app.changing.copy(), nullptr, target.location));
  }
  return account::create_vault(target, passphrase, app.account);
}

AppResult<void> register_folder(AppState& app, const FolderAt& folder) {
  auto config = app.config.lock();
  for (const config::FolderConfig& f : config->folders)
    if (FolderAt other = folder_within_bound(f.path); lies_in(folder, other) || lies_in(other, folder))
      return std::unexpected(AppError(folder.path + " is already syncing, or inside a folder that is"));
  KR_CHECK(change_config(config, [&](config::Config& c) { c.folders.push_back({folder.path, false}); }));
  runner::start(app.runners, folder.path);
  return {};
}

AppResult<void> register_folder(AppState& app, std::string_view folder) {
  return register_folder(app, folder_at(std::string(folder)));
}

AppResult<void> add_folder(AppState& app, std::string folder, StorageInput storage, std::string passphrase,
                           std::optional<std::string> recovery_key, std::string device_name) {
  const FolderAt at = folder_at(KR_TRY(absolute_folder(folder)));
  account::VaultTarget target = KR_TRY(open_storage(storage));
  std::optional<ChangeMark> mark;
  {
    auto config = app.config.lock();
    auto changing = app.changing.lock();
    KR_CHECK(free_to_add(*config, *changing, at));
    if (auto user = vault_user(*config, *changing, target.location)) return std::unexpected(vault_in_use(*user));
    KR_CHECK(vault_place_free(*config, *changing, &at, target.location));
    mark.emplace(app, changing, FolderChange{config::normalize_path(at.path), target.location, false});
  }

  account::Credential credential =
      recovery_key ? account::Credential::recovery_key(*recovery_key) : account::Credential::passphrase(passphrase);
  // Best of all, the vault is known by its own id: a folder that synced with
  // it under a location written in some other way still counts.
  auto not_in_use = [&](const std::string& repo_id) -> AppResult<void> {
    auto config = app.config.lock();
    for (const config::FolderConfig& f : config->folders)
      if (!config::same_path(f.path, at.path) && folder_vault_id(f.path) == repo_id)
        return std::unexpected(vault_in_use(f.path));
    return {};
  };
  KR_CHECK(account::connect(at.path, target, credential, device_name_of(device_name), app.account, not_in_use));
  return register_folder(app, at);
}

AppResult<void> add_folder_beside(AppState& app, std::string from, std::optional<std::string> location,
                                  std::string name, std::string folder, std::string passphrase,
                                  std::string device_name) {
  const FolderAt at = folder_at(KR_TRY(absolute_folder(folder)));
  const std::string& path = at.path;
  std::optional<ChangeMark> mark;
  {
    auto config = app.config.lock();
    auto changing = app.changing.lock();
    KR_CHECK(free_to_add(*config, *changing, at));
    mark.emplace(app, changing, FolderChange{config::normalize_path(path), std::nullopt, false});
  }

  // The saved keys of `from` go only where the page could have listed: the
  // vault named after `name`, or one that vaults_beside lists.
  account::VaultProbe probe;
  if (!location) {
    probe = KR_TRY(account::vault_beside(from, name));
  } else {
    std::vector<std::string> listed = KR_TRY(account::vaults_beside(from));
    if (std::find(listed.begin(), listed.end(), *location) == listed.end())
      return std::unexpected(AppError(*location + " isn't a vault beside the vault of " + from));
    probe = KR_TRY(account::probe_vault(from, *location));
  }
  {
    auto config = app.config.lock();
    std::vector<FolderChange> others = app.changing.copy();
    std::erase_if(others, [&](const FolderChange& c) { return c.path == config::normalize_path(path); });
    if (auto user = vault_user(*config, others, probe.target.location)) return std::unexpected(vault_in_use(*user));
    KR_CHECK(vault_place_free(*config, others, &at, probe.target.location));
    mark->set_location(probe.target.location);
  }
  KR_CHECK(account::join_with_passphrase(probe, from, path, passphrase, device_name_of(device_name), app.account));
  return register_folder(app, at);
}

AppResult<VaultCheck> vault_beside(AppState& app, std::string from, std::string name) {
  account::VaultProbe probe = KR_TRY(account::vault_beside(from, name));
  {
    auto config = app.config.lock();
    for (const config::FolderConfig& f : config->folders)
      if (folder_vault_location(f.path, probe.target.location))
        return std::unexpected(AppError(f.path + " already uses that vault: choose another name"));
  }
  return VaultCheck{vault_label(probe.target.location), probe.exists};
}

AppResult<std::vector<VaultBeside>> vaults_beside(AppState& app, std::string from) {
  std::vector<std::string> locations = KR_TRY(account::vaults_beside(from));
  const std::vector<config::FolderConfig> folders = app.config.copy().folders;
  std::vector<VaultBeside> out;
  for (const std::string& location : locations) {
    VaultBeside v{location, account::vault_name(location), vault_label(location), std::nullopt};
    for (const config::FolderConfig& f : folders)
      if (folder_vault_location(f.path, location)) {
        v.used_by = f.path;
        break;
      }
    out.push_back(std::move(v));
  }
  return out;
}

// The user's files, the folder's state database and the vault all stay:
// only the tie and the configuration entry go.
AppResult<void> remove_folder(AppState& app, std::string folder) {
  std::string path;
  std::optional<ChangeMark> mark;
  {
    auto config = app.config.lock();
    auto it = std::find_if(config->folders.begin(), config->folders.end(),
                           [&](const config::FolderConfig& f) { return config::same_path(f.path, folder); });
    if (it == config->folders.end()) return std::unexpected(AppError("not a synced folder"));
    path = it->path;
    auto changing = app.changing.lock();
    std::string n = config::normalize_path(path);
    for (const FolderChange& c : *changing)
      if (c.removing && c.path == n) return std::unexpected(AppError("that folder is being removed already"));
    mark.emplace(app, changing, FolderChange{n, std::nullopt, true});
  }
  if (std::optional<runner::RunnerThread> thread = runner::stop(app.runners, path)) {
    // A runner that has not stopped in time is let go and the folder stays
    // as it was: untying it under an engine that still runs is not safe. A
    // new runner waits for the old one's end before it starts an engine.
    if (!thread->join_for(kLongestWait)) {
      auto config = app.config.lock();
      for (const config::FolderConfig& f : config->folders)
        if (config::same_path(f.path, path) && !f.paused) runner::start(app.runners, path);
      return std::unexpected(AppError("the folder's sync did not stop within " +
                                      std::to_string(kLongestWait.count()) + " seconds; try removing it again"));
    }
  }
  // Another entry that names the same folder (an older app.json may hold
  // two) keeps syncing it: the tie stays, and moves to that entry's name.
  std::optional<std::string> other_name;
  {
    auto config = app.config.lock();
    const FolderAt here = folder_within_bound(path);
    for (const config::FolderConfig& f : config->folders)
      if (!config::same_path(f.path, path) && same_folder(folder_within_bound(f.path), here)) {
        other_name = f.path;
        break;
      }
  }
  // The removal is saved before the tie goes: a save that fails leaves the
  // folder tied and syncing as it was, and an untie that fails leaves only
  // saved keys behind, never a configured folder without its vault.
  {
    auto config = app.config.lock();
    auto saved = change_config(config, [&](config::Config& c) {
      std::erase_if(c.folders, [&](const config::FolderConfig& f) { return config::same_path(f.path, path); });
    });
    if (!saved) {
      for (const config::FolderConfig& f : config->folders)
        if (config::same_path(f.path, path) && !f.paused) runner::start(app.runners, f.path);
      return std::unexpected(std::move(saved.error()).context("saving the list of folders"));
    }
  }
  // The folder's open vault and master key go with its tie, now rather than
  // when the entry would have gone stale.
  app.vaults.drop(path);
  AppResult<void> untied;
  std::error_code handed;
  if (other_name)
    handed = engine::hand_state_folder(path, *other_name);
  else
    untied = account::disconnect(path);
  // A second name of the removed folder that an older app.json held syncs
  // it from now on, once the tie of this one is gone or handed to it.
  {
    auto config = app.config.lock();
    for (const config::FolderConfig& f : config->folders)
      if (!f.paused) apply_paused(app, config->folders, f);
  }
  if (handed) return std::unexpected(AppError::os(handed).context("handing the folder's state to " + *other_name));
  if (!untied)
    return std::unexpected(std::move(untied.error()).context("the folder no longer syncs, but removing its saved keys failed"));
  return {};
}

namespace {

const config::FolderConfig* first_named(const std::vector<config::FolderConfig>& folders, std::string_view folder) {
  for (const config::FolderConfig& f : folders)
    if (config::same_path(f.path, folder)) return &f;
  return nullptr;
}

}  // namespace

AppResult<void> set_paused(AppState& app, std::string folder, bool paused) {
  auto config = app.config.lock();
  if (!first_named(config->folders, folder)) return std::unexpected(AppError("not a synced folder"));
  KR_CHECK(change_config(config, [&](config::Config& c) {
    for (config::FolderConfig& f : c.folders)
      if (config::same_path(f.path, folder)) {
        f.paused = paused;
        break;
      }
  }));
  const config::FolderConfig* changed = first_named(config->folders, folder);
  if (!changed) return std::unexpected(AppError("not a synced folder"));
  apply_paused(app, config->folders, *changed);
  return {};
}

// Decided on the folders as "app.json" holds them when the change is made.
AppResult<void> pause_or_resume_all(AppState& app) {
  auto config = app.config.lock();
  KR_CHECK(change_config(config, [&](config::Config& c) {
    bool pause = std::any_of(c.folders.begin(), c.folders.end(), [](const config::FolderConfig& f) { return !f.paused; });
    for (config::FolderConfig& f : c.folders) f.paused = pause;
  }));
  for (const config::FolderConfig& f : config->folders) apply_paused(app, config->folders, f);
  return {};
}

}  // namespace kr::commands
