// Tying a synced folder to its vault, and what acts on a tied folder's vault
// as a whole. A folder is tied when its state database holds repo_location;
// device_id and device_name (meta values) and "secrets.bin" (secrets.h)
// complete the tie:
//
//   auto id = account::connect(folder, target, Credential::passphrase(p), {});
//   auto conn = account::load(folder);          // none: not tied
//   options.vault = conn->value().link();       // what the engine takes
//
// Every call blocks on files, the database and the storage, and opens (and
// closes) its own database connection and vault handle, except the vault of
// the Connection that load hands back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_error.h"
#include "engine/lib/options.h"
#include "store/backend/storage.h"
#include "store/crypto/keys.h"
#include "store/crypto/passphrase.h"
#include "store/repo/vault.h"

namespace kr::account {

inline constexpr size_t kMinPassphraseChars = 8;

// Where a vault lives: an "s3://" location or an absolute folder path, and
// the S3 key pair (none: the standard credential sources; ignored for
// folders).
struct VaultTarget {
  std::string location;
  std::optional<store::S3Credentials> keys;
};

// How a vault is unlocked. Texts are borrowed from the caller.
struct Credential {
  enum class Kind { Passphrase, RecoveryKey, MasterKey };
  Kind kind = Kind::Passphrase;
  std::string_view text;           // Passphrase, RecoveryKey: as typed
  store::crypto::MasterKey key;    // MasterKey

  static Credential passphrase(std::string_view p) { return {Kind::Passphrase, p, {}}; }
  static Credential recovery_key(std::string_view k) { return {Kind::RecoveryKey, k, {}}; }
  static Credential master_key(const store::crypto::MasterKey& k) { return {Kind::MasterKey, {}, k}; }
};

// A tied folder's vault, opened with the saved master key. The vault closes
// when the last holder drops it.
struct Connection {
  std::shared_ptr<const store::Vault> vault;
  std::string device_id;
  std::string device_name;  // the device id when none is stored
  std::string location;     // repo_location

  // What EngineOptions::vault takes.
  engine::VaultLink link() const { return {device_id, device_name, vault}; }
};

// Test seams: how a target becomes a storage (default: open_backend) and the
// Argon2id costs of newly wrapped keys.
struct Seams {
  std::function<AppResult<std::unique_ptr<store::Storage>>(const VaultTarget&)> open_storage;
  store::crypto::KdfCost cost = store::crypto::kDefaultCost;
};

// "s3://..." unchanged; otherwise "file://" dropped and the path made absolute
// against the current folder. The key pair is carried unchanged.
AppResult<VaultTarget> normalize_location(std::string_view location, std::optional<store::S3Credentials> keys);

// The storage of the target. A folder location must be an absolute path: a
// relative one (a Windows path from another computer's setup text is one
// here) would name a folder below whatever folder the program runs in.
AppResult<std::unique_ptr<store::Storage>> open_backend(const VaultTarget& target);

// The vault opened with the credential. A recovery key is read and checked
// before the storage is opened; one of another vault is "that recovery key
// is for another vault".
AppResult<store::Vault> unlock(const VaultTarget& target, const Credential& credential, const Seams& seams = {});

// Ties the folder to the vault and returns the vault's id. The device keeps
// its stored id (a new one otherwise); the name is the given one, else the
// default device name. A failure leaves the folder's earlier tie (meta
// values and "secrets.bin") as it was and the vault without the device
// record this call wrote. `accept`, when given, sees the vault's id once it
// is opened and before anything is written; its error is the call's.
using AcceptVault = std::function<AppResult<void>(const std::string& repo_id)>;
AppResult<std::string> connect(std::string_view folder, const VaultTarget& target, const Credential& credential,
                               const std::optional<std::string>& device_name, const Seams& seams = {},
                               const AcceptVault& accept = {});

// The folder's connection; none when it has no state database or no
// repo_location. Opens the state database read-only: never creates, migrates
// or changes anything.
AppResult<std::optional<Connection>> load(std::string_view folder);

// load in two steps: what this computer keeps of the tie (the meta values and
// "secrets.bin", read without touching the storage), then the vault opened
// with it, which may wait on the network.
struct SavedTie {
  std::string location;  // repo_location
  std::string device_id;
  std::string device_name;  // the device id when none is stored
  std::optional<store::S3Credentials> keys;
  store::crypto::MasterKey master_key;
};
AppResult<std::optional<SavedTie>> read_tie(std::string_view folder);
AppResult<Connection> open_tie(SavedTie tie);

// Forgets repo_location and removes "secrets.bin"; the device id and name,
// and the vault, stay.
AppResult<void> disconnect(std::string_view folder);

// A new vault with a fresh master key; ties no folder. Returns its id.
AppResult<std::string> create_vault(const VaultTarget& target, std::string_view passphrase, const Seams& seams = {});

// Wraps the tied vault's master key under a new passphrase; the saved key
// proves access, and the master key stays.
AppResult<void> change_passphrase(std::string_view folder, std::string_view passphrase, const Seams& seams = {});

// The recovery key text of the folder's vault.
AppResult<std::string> recovery_key(std::string_view folder);

// Renames this computer in the vault first, then in the state database.
AppResult<void> rename_device(std::string_view folder, std::string_view name);

// Whether a passphrase is long enough: code points, not bytes.
bool passphrase_long_enough(std::string_view passphrase);

}  // namespace kr::account
