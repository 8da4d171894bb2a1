// Adding, pausing and removing folders; creating vaults and finding vaults
// beside a folder's; and what the commands that change the set of folders
// share: the storage of the set-up form, the test whether a folder uses a
// vault, and registering an added folder.
#pragma once

#include <string_view>

#include "account/connection.h"
#include "app/commands/body.h"
#include "app/commands/identity.h"

namespace kr::commands {

// The vault location and key pair of the set-up form's storage. No storage
// is contacted. An S3 location is built from the trimmed fields and read
// back: a field whose characters would change what the location says (a
// "?" in the bucket, an "&" in the endpoint, white space in the region, ...)
// is refused, since the location travels in setup texts to other computers.
AppResult<account::VaultTarget> open_storage(const StorageInput& storage);

// Whether the folder's state database records this vault, however either
// location is written (same_vault). A missing or unreadable database is
// false; none is created.
bool folder_vault_location(std::string_view folder, std::string_view location);

// The folder text made absolute against the current folder without asking
// the file system: "." and ".." resolved, trailing "/" dropped.
AppResult<std::string> absolute_folder(std::string_view folder);

// Appends the folder to the configuration as not paused, saves "app.json"
// and starts its runner, under the configuration lock. A folder that is, lies
// in or contains a configured one is refused, since two commands may have
// tested the configuration before either registered.
AppResult<void> register_folder(AppState& app, const FolderAt& folder);
AppResult<void> register_folder(AppState& app, std::string_view folder);

// Starts the runner of every configured folder that is not paused, except
// an entry that names a folder an earlier entry syncs already (its status
// says so).
void start_runners(AppState& app);

// Worker pool.
AppResult<bool> vault_exists(AppState& app, StorageInput storage);
AppResult<std::string> create_vault(AppState& app, StorageInput storage, std::string passphrase);
AppResult<void> add_folder(AppState& app, std::string folder, StorageInput storage, std::string passphrase,
                           std::optional<std::string> recovery_key, std::string device_name);
AppResult<void> add_folder_beside(AppState& app, std::string from, std::optional<std::string> location,
                                  std::string name, std::string folder, std::string passphrase,
                                  std::string device_name);
AppResult<VaultCheck> vault_beside(AppState& app, std::string from, std::string name);
AppResult<std::vector<VaultBeside>> vaults_beside(AppState& app, std::string from);
AppResult<void> remove_folder(AppState& app, std::string folder);

// At once.
AppResult<void> set_paused(AppState& app, std::string folder, bool paused);

// What the tray's "pause" does: pauses every folder when one runs, else
// resumes them all. A failed save changes nothing and is the error.
AppResult<void> pause_or_resume_all(AppState& app);

}  // namespace kr::commands
