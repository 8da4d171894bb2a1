// Paths inside synced folders: deciding that a path lies in one, opening it
// with its default program and revealing it in the file manager.
#pragma once

#include <string_view>

#include "app/commands/body.h"
#include "app/home/config.h"

namespace kr::commands {

AppResult<void> open_path(AppState& app, std::string path);
AppResult<void> reveal_path(AppState& app, std::string path);

// The path made absolute against the current folder, with "." and ".."
// taken as the file system takes them and every symbolic link on the way
// resolved; names that do not exist are kept as written, and a ".." after
// one takes it back as text ("a/missing/../b" is "a/b", b resolved). A link
// that leads nowhere, or loops, fails: where it points cannot be told.
AppResult<std::string> real_path(std::string_view path);

// The real path of `path` when it is a configured folder or lies inside one,
// that folder's links resolved too: "/sync/../etc/x" and a link inside the
// folder that points out of it are outside. Otherwise "only files in synced
// folders can be opened".
AppResult<std::string> synced_path(AppState& app, std::string_view path);

// The configured folder whose real path is the real path of `folder`
// (compared as config::same_path does); none otherwise, also when either
// cannot be resolved. "/sync/link/.." is the folder that holds the link's
// target, not "/sync". The caller acts on the returned folder's own path,
// never on `folder`.
std::optional<config::FolderConfig> configured_folder(AppState& app, std::string_view folder);

// The folder under its configured spelling; one that is not configured (a
// removed folder whose state database remains) as given, made absolute.
std::string folder_path(AppState& app, std::string_view folder);

}  // namespace kr::commands
