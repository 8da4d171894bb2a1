// Setting up another computer: the setup text, its file, opening it and joining its folders.
#pragma once

#include "app/commands/body.h"

namespace kr::commands {

// Worker pool.
AppResult<SetupCode> setup_create(AppState& app);
AppResult<OpenedSetup> setup_open(AppState& app, std::string text, std::string code);
AppResult<std::vector<std::string>> setup_join(AppState& app, std::vector<Chosen> folders, std::string device_name);

// At once.
AppResult<void> save_setup_text(AppState& app, std::string path, std::string text);
AppResult<std::string> read_setup_file(AppState& app, std::string path);

}  // namespace kr::commands
