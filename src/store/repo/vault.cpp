#include "store/repo/vault.h"

#include <algorithm>

#include "common/error.h"
#include "common/hex.h"
#include "common/random.h"
#include "common/time_text.h"

namespace kr::store {

namespace {

// Sealed, never compared: opening it proves the key right.
constexpr std::string_view kCheckMarker = "kr-check";

std::string check_aad(std::string_view repo_id) { return std::string(kCheckKey) + "#" + std::string(repo_id); }

int64_t clock_ms() { return std::max<int64_t>(0, now_ms()); }

// Takes the caller's key: the caller's buffer is zeroed at once, whatever
// happens next, and the copy wipes itself when it goes.
crypto::MasterKey take(crypto::MasterKey& from) {
  crypto::MasterKey key = from;
  from.wipe();
  return key;
}

// A create writes "config.json" first and the two key objects right after.
// A location that has it, lacks a key object and has no device yet is a
// create that stopped halfway, or one still running: say so, and leave the
// decision to remove anything to the user.
Error missing_key(Storage& storage, Error not_found, std::string_view key) {
  auto devices = storage.list("devices/");
  if (!devices || !devices->empty()) return not_found;
  return Error::corrupt("a vault was being created here and is not complete (" + std::string(key) +
                        " is missing): if no other computer is creating it right now, remove " +
                        std::string(kConfigKey) + " from this location and create the vault again");
}

// The key object, or the word on a half-made vault when it is missing.
Result<Bytes> get_key_object(Storage& storage, std::string_view key) {
  auto bytes = storage.get(key);
  if (!bytes && bytes.error() == Error::Kind::NotFound)
    return std::unexpected(missing_key(storage, std::move(bytes.error()), key));
  return bytes;
}

}  // namespace

Result<Vault> Vault::create(std::unique_ptr<Storage> storage, crypto::MasterKey&& master_key,
                            std::string_view passphrase, const crypto::KdfCost& cost) {
  crypto::MasterKey master = take(master_key);
  if (KR_TRY(storage->exists(kConfigKey))) return std::unexpected(Error::already_exists());

  std::string repo_id = to_hex(random_array<16>());
  crypto::VaultKeys keys = crypto::VaultKeys::derive(master);
  std::string wrapped = crypto::wrap_master_key(master, passphrase, repo_id, cost).to_json();
  Bytes check = crypto::seal_meta(keys, check_aad(repo_id), as_bytes(kCheckMarker));
  model::Config config{kConfigFormat, repo_id, 65536, 1048576, 8388608, clock_ms()};
  std::string config_text = json::to_json(config, true);

  // "config.json" decides between creators that race: exactly one exclusive
  // create of it succeeds, and only that creator writes the key objects, so
  // a loser never replaces anything of the winner's. Everything slow is done
  // before, so that the key objects follow at once.
  KR_CHECK(storage->put_new(kConfigKey, as_bytes(config_text)));
  // Leftovers of an earlier create that stopped early are replaced. When a
  // key object cannot be written, "config.json" is taken back, so that the
  // location can be created again.
  auto written = storage->put(kMasterKey, as_bytes(wrapped));
  if (written) written = storage->put(kCheckKey, check);
  if (!written) {
    (void)storage->remove(kConfigKey);
    return std::unexpected(std::move(written.error()));
  }
  return Vault{std::move(repo_id), std::move(storage), keys, master};
}

Result<Vault> Vault::create_fresh(std::unique_ptr<Storage> storage, std::string_view passphrase,
                                  const crypto::KdfCost& cost) {
  return create(std::move(storage), crypto::MasterKey::random(), passphrase, cost);
}

Result<model::Config> Vault::read_config(Storage& storage) {
  auto bytes = storage.get(kConfigKey);
  if (!bytes) {
    if (bytes.error() == Error::Kind::NotFound) return std::unexpected(Error::not_found("a repository (no config.json)"));
    return std::unexpected(std::move(bytes.error()));
  }
  // The format is looked at before the rest: a newer vault's configuration
  // may lack what this build requires of one.
  auto parsed = json::parse(as_text(*bytes));
  if (parsed && parsed->is_object())
    if (const json::Value* format = parsed->find("format"))
      if (auto n = json::read_u64(*format); n && *n > kConfigFormat) return std::unexpected(Error::newer("this vault"));
  auto config = json::from_json<model::Config>(as_text(*bytes));
  if (!config) return std::unexpected(Error::corrupt(std::string(kConfigKey) + ": " + config.error()));
  if (config->format != kConfigFormat)
    return std::unexpected(Error::corrupt("repository format " + std::to_string(config->format) +
                                          " is not supported by this version"));
  return std::move(*config);
}

Result<Vault> Vault::open(std::unique_ptr<Storage> storage, crypto::MasterKey&& master_key) {
  crypto::MasterKey master = take(master_key);
  model::Config config = KR_TRY(read_config(*storage));
  crypto::VaultKeys keys = crypto::VaultKeys::derive(master);
  Bytes check = KR_TRY(get_key_object(*storage, kCheckKey));
  auto opened = crypto::open_meta(keys, check_aad(config.repo_id), check);
  if (!opened && opened.error() == Error::Kind::Newer)
    return std::unexpected(Error::newer("this vault's key"));
  if (!opened) return std::unexpected(Error::wrong_passphrase());
  return Vault{std::move(config.repo_id), std::move(storage), keys, master};
}

Result<Vault> Vault::open_with_passphrase(std::unique_ptr<Storage> storage, std::string_view passphrase) {
  model::Config config = KR_TRY(read_config(*storage));
  Bytes text = KR_TRY(get_key_object(*storage, kMasterKey));
  auto wrapped = json::from_json<crypto::WrappedKey>(as_text(text));
  if (!wrapped) return std::unexpected(Error::corrupt(std::string(kMasterKey) + ": " + wrapped.error()));
  crypto::MasterKey master = KR_TRY(crypto::unwrap_master_key(*wrapped, passphrase, config.repo_id));
  return open(std::move(storage), std::move(master));
}

Result<void> Vault::change_passphrase(std::string_view passphrase, const crypto::KdfCost& cost) const {
  std::string wrapped = crypto::wrap_master_key(master_key, passphrase, repo_id, cost).to_json();
  return storage->put(kMasterKey, as_bytes(wrapped));
}

Result<void> Vault::register_device(std::string_view device_id, std::string_view name) const {
  std::string key = "devices/" + std::string(device_id) + ".json";
  int64_t now = clock_ms();
  DeviceInfo info{std::string(name), std::string(kPlatform), now, now};
  auto existing = get_device_info(key);
  if (existing) {
    info.registered_ms = existing->registered_ms;
    info.extra = std::move(existing->extra);
  } else if (existing.error() != Error::Kind::NotFound) {
    return std::unexpected(std::move(existing.error()));
  }
  return put_record(key, info);
}

Result<std::vector<std::string>> Vault::device_ids() const {
  constexpr std::string_view prefix = "devices/", suffix = ".json";
  std::vector<std::string> keys = KR_TRY(storage->list(prefix));
  std::vector<std::string> ids;
  for (const std::string& k : keys) {
    if (k.size() < prefix.size() + suffix.size() || !k.starts_with(prefix) || !k.ends_with(suffix)) continue;
    ids.push_back(k.substr(prefix.size(), k.size() - prefix.size() - suffix.size()));
  }
  return ids;
}

Result<std::vector<std::pair<std::string, DeviceInfo>>> Vault::devices() const {
  std::vector<std::string> ids = KR_TRY(device_ids());
  std::vector<std::pair<std::string, DeviceInfo>> out;
  out.reserve(ids.size());
  for (std::string& id : ids) {
    DeviceInfo info = KR_TRY(get_device_info("devices/" + id + ".json"));
    out.emplace_back(std::move(id), std::move(info));
  }
  return out;
}

namespace {
constexpr std::string_view kCondemnedPrefix = "gc/condemned/";
constexpr std::string_view kDeletingPrefix = "gc/deleting/";
}

Result<bool> Vault::is_condemned(std::string_view pack) const {
  return storage->exists(std::string(kCondemnedPrefix) + std::string(pack));
}

Result<bool> Vault::is_being_deleted(std::string_view pack) const {
  return storage->exists(std::string(kDeletingPrefix) + std::string(pack));
}

Result<std::vector<std::string>> Vault::condemned_packs() const {
  std::vector<std::string> names;
  for (std::string_view prefix : {kCondemnedPrefix, kDeletingPrefix}) {
    std::vector<std::string> keys = KR_TRY(storage->list(prefix));
    for (const std::string& k : keys)
      if (k.starts_with(prefix)) names.push_back(k.substr(prefix.size()));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<VaultSettings> Vault::settings() const {
  auto s = get_record<VaultSettings>(kSettingsKey);
  if (!s && s.error() == Error::Kind::NotFound) return VaultSettings{};
  return s;
}

Result<void> Vault::write_settings(const VaultSettings& settings) const {
  return put_record(kSettingsKey, settings);
}

Result<std::chrono::seconds> Vault::keep_period(std::optional<std::chrono::seconds> override_period) const {
  if (override_period) return *override_period;
  VaultSettings s = KR_TRY(settings());
  return std::chrono::seconds(int64_t{s.keep_days} * 86400);
}

Result<DeviceInfo> Vault::get_device_info(std::string_view key) const {
  return get_record<DeviceInfo>(key);
}

}  // namespace kr::store
