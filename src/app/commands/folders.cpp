#include "app/commands/folders.h"

#include <sys/stat.h>

#include "app/commands/app_state.h"
#include "common/utf8.h"
#include "engine/state/state_db.h"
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

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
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
  std::string path = config::state_db_path(folder);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  auto db = state::open_read_only(path);
  if (!db) return false;
  auto stored = db->meta_get("repo_location");
  if (!stored || !*stored) return false;
  if (location.starts_with("s3://")) return **stored == location;
  return ascii_equal_ignoring_case(**stored, location);
}

AppResult<bool> vault_exists(AppState& app, StorageInput storage) {
  account::VaultTarget target = KR_TRY(open_storage(storage));
  auto opened = KR_TRY(storage_of(app, target));
  auto there = opened->exists(store::kConfigKey);
  if (!there) return std::unexpected(store_error(there.error()));
  return *there;
}

// Only the storage changes: no configuration, no folder's state.
AppResult<std::string> create_vault(AppState& app, StorageInput storage, std::string passphrase) {
  account::VaultTarget target = KR_TRY(open_storage(storage));
  return account::create_vault(target, passphrase, app.account);
}

AppResult<void> add_folder(AppState&, std::string, StorageInput, std::string, std::optional<std::string>, std::string) {
  return std::unexpected(not_built("add_folder"));
}

AppResult<void> add_folder_beside(AppState&, std::string, std::optional<std::string>, std::string, std::string, std::string, std::string) {
  return std::unexpected(not_built("add_folder_beside"));
}

AppResult<VaultCheck> vault_beside(AppState&, std::string, std::string) {
  return std::unexpected(not_built("vault_beside"));
}

AppResult<std::vector<VaultBeside>> vaults_beside(AppState&, std::string) {
  return std::unexpected(not_built("vaults_beside"));
}

AppResult<void> remove_folder(AppState&, std::string) {
  return std::unexpected(not_built("remove_folder"));
}

AppResult<void> set_paused(AppState&, std::string, bool) {
  return std::unexpected(not_built("set_paused"));
}

}  // namespace kr::commands
