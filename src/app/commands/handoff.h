// Setting up another computer: the setup text, its file, opening it and joining its folders.
#pragma once

#include "account/setup.h"
#include "app/commands/body.h"
#include "app/home/config.h"

namespace kr::commands {

// The vault location that the folder's state database records; none when
// there is no database (none is created), it cannot be read or holds none.
std::optional<std::string> repo_location(std::string_view folder);
// The id of the vault the folder is tied to, as its engine recorded it; none
// before its engine first opened the vault, or when it is not tied.
std::optional<std::string> folder_vault_id(std::string_view folder);

// A folder name from a setup text as one component of a path here: itself
// without its leading dots when it is one component, else (or when nothing
// is left) kFallbackFolderName.
inline constexpr std::string_view kFallbackFolderName = "Synced folder";
std::string proposed_name(std::string_view name);

// The page's rows for an opened setup: where each folder would go here and
// whether a configured folder already syncs with its vault. The other
// computer's path is proposed only when it lies inside the home folder,
// hidden nowhere below it, clear of the program's own folders (neither in
// nor above one), with its parent an existing directory here; otherwise the
// folder's proposed name in the home folder, numbered when an earlier row or
// an own folder has it.
std::vector<SetupFolder> describe_folders(const setup::Bundle& bundle, const config::Config& config);

// Worker pool.
AppResult<SetupCode> setup_create(AppState& app);
AppResult<OpenedSetup> setup_open(AppState& app, std::string text, std::string code);
AppResult<std::vector<std::string>> setup_join(AppState& app, std::vector<Chosen> folders, std::string device_name);

// At once.
AppResult<void> save_setup_text(AppState& app, std::string path, std::string text);
AppResult<std::string> read_setup_file(AppState& app, std::string path);

}  // namespace kr::commands
