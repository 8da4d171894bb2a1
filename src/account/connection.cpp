/*
 * Keeps the tie between a synced folder and its vault in three places: a device record in the
 * vault's storage, meta values in the folder's state database, and the keys in a secrets file.
 * connect unlocks the vault, registers the device and then writes the local half, taking the
 * device record back if that fails. load goes the other way, reading the local half with read_tie
 * and opening the vault from it with open_tie. Changing the passphrase, showing the recovery key
 * and renaming the device all start from such a loaded connection, so they need an earlier
 * connect.
 */
#include "account/connection.h"

#include <sys/stat.h>

#include <filesystem>

#include "account/beside.h"
#include "account/device.h"
#include "account/recovery.h"
#include "account/secrets.h"
#include "common/error.h"
#include "common/utf8.h"
#include "engine/lib/location.h"
#include "engine/state/state_db.h"
#include "platform/fs.h"
#include "platform/out_file.h"
#include "platform/private_file.h"

namespace kr::account {

namespace {

AppError store_error(const store::Error& e) { return AppError(e.display()); }
AppError state_error(const state::Error& e) { return AppError(e.display()); }

template <class T>
AppResult<T> from_store(store::Result<T> r) {
  if (!r) return std::unexpected(store_error(r.error()));
  // A void result has no value to move out, so the other branch would not compile for it; if
  // constexpr discards that branch.
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

template <class T>
AppResult<T> from_state(state::Result<T> r) {
  if (!r) return std::unexpected(state_error(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

AppError not_syncing(std::string_view folder) {
  return AppError(std::string(folder) + " isn't syncing with a vault");
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

AppResult<std::unique_ptr<store::Storage>> storage_for(const VaultTarget& target, const Seams& seams) {
  // open_tie calls open_backend directly, so a replaced open_storage does not affect how a tied
  // folder's own vault is opened.
  return seams.open_storage ? seams.open_storage(target) : open_backend(target);
}

// The folder's tied connection, or the untied error.
AppResult<Connection> load_tied(std::string_view folder) {
  // A failed load is passed on as it is; only a load that worked and found no tie becomes the
  // untied error.
  auto conn = KR_TRY(load(folder));
  if (!conn) return std::unexpected(not_syncing(folder));
  return std::move(*conn);
}

// Has to be the key that register_device writes, since connect saves and restores the record
// through it. The id "x" gives "devices/x.json".
std::string device_key(std::string_view id) { return "devices/" + std::string(id) + ".json"; }

// Puts the device record back as it was before this call wrote it: the
// earlier object, or none.
void restore_device_record(const store::Vault& vault, std::string_view id, const std::optional<store::Bytes>& before) {
  // Failures are dropped because the caller is already returning the error that led here.
  if (before) (void)vault.storage->put(device_key(id), *before);
  else (void)vault.storage->remove(device_key(id));
}

// The tie's local half in one step: the three meta values in one
// transaction, "secrets.bin" replaced inside it. A failure rolls the meta
// values back and puts the earlier "secrets.bin" (or its absence) back.
AppResult<void> write_tie(state::StateDb& db, const std::string& secrets_file, const Secrets& secrets,
                          const std::string& location, const std::string& device_id, const std::string& device_name) {
  // Empty means that there was no file, which put_back_secrets answers by removing the new one.
  // Any other read error stops here, before the transaction, because a file that cannot be read
  // could not be put back.
  std::optional<std::vector<uint8_t>> old_sealed;
  {
    std::vector<uint8_t> bytes;
    std::error_code ec = platform::read_file(secrets_file, bytes);
    if (!ec) old_sealed = std::move(bytes);
    else if (ec != std::errc::no_such_file_or_directory) return std::unexpected(AppError::os(ec).context(secrets_file));
  }
  auto put_back_secrets = [&] {
    if (old_sealed) (void)platform::write_private_file(secrets_file, *old_sealed);
    else (void)platform::remove_file(secrets_file);
  };

  // IMMEDIATE takes SQLite's write lock now, so a competing writer is met here and not after the
  // secrets file has been replaced.
  KR_CHECK(from_state(db.execute_batch("BEGIN IMMEDIATE")));
  // The steps run in a lambda called on the spot, so that an early return from KR_TRY or KR_CHECK
  // ends only the lambda and the rollback below still runs.
  auto body = [&]() -> AppResult<void> {
    // A folder tied anew (never tied, or removed since) starts over as a new
    // folder: forgetting the vault's id makes its next engine drop the old
    // baseline, so that what changed here while it did not sync is never
    // read as synced changes, even when it is tied to the same vault again.
    if (!KR_TRY(from_state(db.meta_get("repo_location")))) KR_CHECK(from_state(db.meta_delete("repo_id")));
    KR_CHECK(from_state(db.meta_set("repo_location", location)));
    KR_CHECK(from_state(db.meta_set("device_id", device_id)));
    KR_CHECK(from_state(db.meta_set("device_name", device_name)));
    // Saved last: a meta value that fails leaves the file untouched, and after this only the
    // COMMIT remains.
    return secrets.save(secrets_file);
  }();
  if (!body) {
    (void)db.execute_batch("ROLLBACK");
    return body;
  }
  // SQLite can keep a transaction open when COMMIT fails, for example on a busy database, hence
  // the explicit ROLLBACK. By now the secrets file is the new one and is outside the database's
  // reach, so it is put back by hand.
  if (auto committed = db.execute_batch("COMMIT"); !committed) {
    (void)db.execute_batch("ROLLBACK");
    put_back_secrets();
    return std::unexpected(state_error(committed.error()));
  }
  return {};
}

}  // namespace

bool passphrase_long_enough(std::string_view passphrase) {
  // Four "ü" are 8 bytes in UTF-8 but 4 code points, so they are too short; eight of them pass.
  return code_point_count(passphrase) >= kMinPassphraseChars;
}

AppResult<VaultTarget> normalize_location(std::string_view location, std::optional<store::S3Credentials> keys) {
  if (location.starts_with("s3://")) return VaultTarget{std::string(location), std::move(keys)};
  std::string_view path = location;
  if (path.starts_with("file://")) path.remove_prefix(7);
  if (path.empty()) return std::unexpected(AppError("cannot make an empty path absolute"));
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::unexpected(AppError::os(ec));
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return VaultTarget{std::move(text), std::move(keys)};
}

AppResult<std::unique_ptr<store::Storage>> open_backend(const VaultTarget& target) {
  std::string_view location = target.location;
  if (!location.starts_with("s3://")) {
    // The prefix is dropped only for these checks; the backend receives the location as given. The
    // empty check must come first, since front() needs at least one character.
    std::string_view path = location.starts_with("file://") ? location.substr(7) : location;
    if (path.empty()) return std::unexpected(AppError("cannot make an empty path absolute"));
    if (path.front() != '/') return std::unexpected(AppError(std::string(path) + " is not an absolute folder path"));
  }
  return from_store(store::backend::open(location, target.keys));
}

AppResult<store::Vault> unlock(const VaultTarget& target, const Credential& credential, const Seams& seams) {
  switch (credential.kind) {
    case Credential::Kind::Passphrase: {
      auto storage = KR_TRY(storage_for(target, seams));
      return from_store(store::Vault::open_with_passphrase(std::move(storage), credential.text));
    }
    case Credential::Kind::RecoveryKey: {
      store::crypto::MasterKey key = KR_TRY(recovery::parse(credential.text));
      auto storage = KR_TRY(storage_for(target, seams));
      auto vault = store::Vault::open(std::move(storage), std::move(key));
      // The text already parsed as a recovery key, so this kind means that the key does not fit
      // the vault. It is reworded because the user typed no passphrase.
      if (!vault && vault.error() == store::Error::Kind::WrongPassphrase)
        return std::unexpected(AppError("that recovery key is for another vault"));
      return from_store(std::move(vault));
    }
    case Credential::Kind::MasterKey: {
      auto storage = KR_TRY(storage_for(target, seams));
      // The credential is const, so its key is copied and the copy is moved into the vault.
      store::crypto::MasterKey key = credential.key;
      return from_store(store::Vault::open(std::move(storage), std::move(key)));
    }
  }
  // The cases above cover each declared kind; this return serves a kind value outside them.
  return std::unexpected(AppError("unknown credential"));
}

AppResult<std::string> connect(std::string_view folder, const VaultTarget& target, const Credential& credential,
                               const std::optional<std::string>& device_name, const Seams& seams,
                               const AcceptVault& accept) {
  std::error_code ec;
  // With the error code overload a path that cannot be examined yields false instead of throwing,
  // so it gets the same message.
  if (!std::filesystem::is_directory(std::filesystem::path(folder), ec))
    return std::unexpected(AppError(std::string(folder) + " is not a folder"));

  std::string state_path = engine::state_db_path(folder);
  // Checked before the vault is unlocked, so a missing data folder costs no access to the storage.
  if (state_path.empty())
    return std::unexpected(AppError("there is no folder for application data: set HOME or XDG_DATA_HOME"));
  store::Vault vault = KR_TRY(unlock(target, credential, seams));
  // Runs before the state database is opened, which for a folder new to this computer would create
  // it.
  if (accept) KR_CHECK(accept(vault.repo_id));

  state::StateDb db = KR_TRY(from_state(state::open(state_path)));
  std::optional<std::string> stored_id = KR_TRY(from_state(db.meta_get("device_id")));
  // Reusing the stored id makes a repeated connect overwrite the same device record instead of
  // adding a second one for this computer.
  std::string device_id = stored_id ? *stored_id : new_device_id();
  std::string name = device_name ? *device_name : default_device_name();

  // The record as it was, so that a failure further on can put it back.
  std::optional<store::Bytes> record_before;
  // A found record is kept and NotFound leaves the optional empty, which later means removal. Any
  // other error ends the call while nothing is written, since the earlier state would be unknown.
  if (auto before = vault.storage->get(device_key(device_id)); before) record_before = std::move(*before);
  else if (before.error() != store::Error::Kind::NotFound) return std::unexpected(store_error(before.error()));
  // The record is restored even when registering reports failure, because the write may have
  // reached the storage before the error came back.
  if (auto registered = vault.register_device(device_id, name); !registered) {
    restore_device_record(vault, device_id, record_before);
    return std::unexpected(store_error(registered.error()));
  }

  Secrets secrets = Secrets::make(vault.master_key, target.keys);
  // The local half comes second, so the folder does not count as tied before the vault knows the
  // device. If it fails, the vault side is undone.
  if (auto tied = write_tie(db, secrets_path(folder), secrets, target.location, device_id, name); !tied) {
    restore_device_record(vault, device_id, record_before);
    return std::unexpected(std::move(tied.error()));
  }
  return vault.repo_id;
}

AppResult<std::optional<SavedTie>> read_tie(std::string_view folder) {
  auto opened = state::open_read_only(engine::state_db_path(folder));
  // No database means that the folder was never tied, which is an empty answer and not an error.
  // Other failures to open are reported.
  if (!opened && opened.error().is_missing()) return std::optional<SavedTie>{};
  state::StateDb db = KR_TRY(from_state(std::move(opened)));
  std::optional<std::string> location = KR_TRY(from_state(db.meta_get("repo_location")));
  if (!location) return std::optional<SavedTie>{};
  std::optional<std::string> device_id = KR_TRY(from_state(db.meta_get("device_id")));
  // write_tie stores both values in one transaction, so a location without a device id is reported
  // as a broken tie, not as an untied folder.
  if (!device_id) return std::unexpected(AppError("connected, but no device id; connect the folder again"));
  std::optional<std::string> device_name = KR_TRY(from_state(db.meta_get("device_name")));

  Secrets secrets = KR_TRY(Secrets::load(secrets_path(folder)));
  SavedTie tie;
  tie.master_key = KR_TRY(secrets.master_key_bytes());
  tie.keys = secrets.storage_credentials();
  // Must come before the next line, which moves the device id away.
  tie.device_name = device_name ? *device_name : *device_id;
  tie.device_id = std::move(*device_id);
  tie.location = std::move(*location);
  return std::optional<SavedTie>(std::move(tie));
}

AppResult<Connection> open_tie(SavedTie tie) {
  // The location is copied because the error text and the Connection below still need it; the keys
  // are moved since nothing reads them again.
  auto storage = KR_TRY(open_backend(VaultTarget{tie.location, std::move(tie.keys)}));
  auto vault = store::Vault::open(std::move(storage), std::move(tie.master_key));
  if (!vault)
    return std::unexpected(store_error(vault.error()).context("opening " + tie.location + " with the saved key"));
  Connection conn;
  conn.vault = std::make_shared<const store::Vault>(std::move(*vault));
  conn.device_id = std::move(tie.device_id);
  conn.device_name = std::move(tie.device_name);
  conn.location = std::move(tie.location);
  return conn;
}

AppResult<std::optional<Connection>> load(std::string_view folder) {
  std::optional<SavedTie> tie = KR_TRY(read_tie(folder));
  if (!tie) return std::optional<Connection>{};
  return std::optional<Connection>(KR_TRY(open_tie(std::move(*tie))));
}

AppResult<void> disconnect(std::string_view folder) {
  std::string state_path = engine::state_db_path(folder);
  // Opened only when it exists, so that disconnecting an unknown folder does not create a database
  // for it.
  if (file_exists(state_path)) {
    state::StateDb db = KR_TRY(from_state(state::open(state_path)));
    // This goes first because repo_location decides whether the folder is tied. If removing the
    // secrets then fails, the folder already reads as untied; the other way round it would look
    // tied with its key gone. The missing value also makes the next write_tie forget repo_id.
    KR_CHECK(from_state(db.meta_delete("repo_location")));
  }
  std::string secrets_file = secrets_path(folder);
  // A file that is already gone is fine, so the call can be repeated after a partial failure.
  if (std::error_code ec = platform::remove_file(secrets_file); ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(AppError::os(ec).context("removing " + secrets_file));
  return {};
}

AppResult<std::string> create_vault(const VaultTarget& target, std::string_view passphrase, const Seams& seams) {
  // Checked before the storage is opened, so a short passphrase leaves nothing behind at the
  // target.
  if (!passphrase_long_enough(passphrase))
    return std::unexpected(AppError("use a passphrase of at least " + std::to_string(kMinPassphraseChars) +
                                    " characters; it is the only way into the vault"));
  auto storage = KR_TRY(storage_for(target, seams));
  store::Vault vault = KR_TRY(from_store(store::Vault::create_fresh(std::move(storage), passphrase, seams.cost)));
  return vault.repo_id;
}

AppResult<void> change_passphrase(std::string_view folder, std::string_view passphrase, const Seams& seams) {
  if (!passphrase_long_enough(passphrase))
    return std::unexpected(
        AppError("use a passphrase of at least " + std::to_string(kMinPassphraseChars) + " characters"));
  Connection conn = KR_TRY(load_tied(folder));
  // The vaults beside share the master key: one left on the old passphrase
  // would still open itself and, through the same key, this one. All are
  // opened before any is changed, so that a vault that cannot be reached
  // changes nothing.
  std::vector<std::pair<std::string, std::string>> unread;
  // Vaults whose configuration cannot be read do not stop the call; they are collected in unread
  // and reported at the end.
  const std::vector<std::string> beside = KR_TRY(vaults_beside(folder, &unread));
  Secrets secrets = KR_TRY(Secrets::load(secrets_path(folder)));
  std::vector<std::pair<std::string, store::Vault>> vaults;
  for (const std::string& location : beside) {
    auto storage = KR_TRY(storage_for(VaultTarget{location, secrets.storage_credentials()}, seams));
    // Each open consumes a key, so each vault gets its own copy and the connection keeps its own.
    auto vault = store::Vault::open(std::move(storage), store::crypto::MasterKey(conn.vault->master_key));
    if (!vault)
      return std::unexpected(AppError("the passphrase was not changed: the vault beside at " + location +
                                      " could not be opened: " + vault.error().display()));
    vaults.emplace_back(location, std::move(*vault));
  }
  // The folder's own vault goes first; if it refuses, the call ends before any vault beside has
  // changed.
  KR_CHECK(from_store(conn.vault->change_passphrase(passphrase, seams.cost)));
  std::vector<std::string> changed{conn.location}, failed;
  for (auto& [location, vault] : vaults) {
    // From here on failures are collected instead of returned, so one vault that fails does not
    // keep the rest on the old passphrase.
    if (auto r = vault.change_passphrase(passphrase, seams.cost); r) changed.push_back(location);
    else failed.push_back(location + " (" + r.error().display() + ")");
  }
  // A vault beside that could not be read may share the key too.
  for (const auto& [location, why] : unread) failed.push_back(location + " (it could not be read: " + why + ")");
  if (failed.empty()) return {};
  auto list = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
  };
  // Still an error although some vaults changed. Repeating the call works because the vaults are
  // opened with the saved master key, whichever passphrase each of them is on.
  return std::unexpected(AppError("the passphrase was changed for " + list(changed) + " but not for " + list(failed) +
                                  ", which the old passphrase may still open: change it again"));
}

AppResult<std::string> recovery_key(std::string_view folder) {
  Connection conn = KR_TRY(load_tied(folder));
  // Formatted from the master key, which a change of passphrase keeps, so a recovery key written
  // down earlier stays valid.
  return recovery::format(conn.vault->master_key);
}

AppResult<void> rename_device(std::string_view folder, std::string_view name) {
  Connection conn = KR_TRY(load_tied(folder));
  // Registering under the existing id replaces the name in the vault's record. If that fails, the
  // call returns before the database is touched, and the local name stays as it was.
  KR_CHECK(from_store(conn.vault->register_device(conn.device_id, name)));
  state::StateDb db = KR_TRY(from_state(state::open(engine::state_db_path(folder))));
  return from_state(db.meta_set("device_name", name));
}

}  // namespace kr::account
