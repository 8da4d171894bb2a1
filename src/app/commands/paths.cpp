#include "app/commands/paths.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/commands/app_state.h"
#include "app/commands/roots.h"
#include "app/commands/folders.h"
#include "common/error.h"
#include "platform/fs.h"

namespace kr::commands {

namespace fs = std::filesystem;

namespace {

// Names whose default handler may run them as a program (a Windows program
// under a compatibility layer, a launcher, a script runner). Files come from
// other computers, so such a file is shown in the file manager instead.
constexpr std::array<std::string_view, 17> kProgramExtensions = {
    "appimage", "bat", "cmd", "com", "desktop", "exe", "jar", "js", "msi",
    "msp", "pif", "ps1", "run", "scr", "sh", "vbs", "wsf",
};

bool lower_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? char(x + 32) : x) == y;
         });
}

// A regular file that is marked executable or whose kind is a program's.
bool runs_as_program(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((st.permissions() & exec) != fs::perms::none) return true;
  std::string name = fs::path(path).filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  return std::any_of(kProgramExtensions.begin(), kProgramExtensions.end(),
                     [&](std::string_view p) { return lower_equal(ext, p); });
}

AppResult<platform::desktop::Opener*> opener_of(AppState& app) {
  if (!app.opener) return std::unexpected(AppError("nothing here can open files"));
  return app.opener.get();
}

}  // namespace

AppResult<std::string> real_path(std::string_view raw) {
  if (raw.empty()) return std::unexpected(AppError("cannot make an empty path absolute"));
  auto real = platform::real_path(raw);
  if (!real) return std::unexpected(AppError::os(real.error()).context("following the links in " + std::string(raw)));
  return std::move(*real);
}

AppResult<std::string> synced_path(AppState& app, std::string_view path) {
  std::string real = KR_TRY(real_path(path));
  // The folders are copied under the lock; resolving them reads the disk.
  for (const config::FolderConfig& f : app.config.copy().folders) {
    auto folder = roots::real_path(f.path);
    if (folder && path_within(real, *folder)) return real;
  }
  return std::unexpected(AppError("only files in synced folders can be opened"));
}

std::optional<config::FolderConfig> configured_folder(AppState& app, std::string_view folder) {
  auto real = real_path(folder);
  if (!real) return std::nullopt;
  // The folders are copied under the lock; resolving them reads the disk.
  for (const config::FolderConfig& f : app.config.copy().folders) {
    auto configured = roots::real_path(f.path);
    if (configured && config::same_path(*configured, *real)) return f;
  }
  return std::nullopt;
}

std::string folder_path(AppState& app, std::string_view folder) {
  if (auto f = configured_folder(app, folder)) return f->path;
  return config::normalize_path(folder);
}

AppResult<void> open_path(AppState& app, std::string path) {
  std::string real = KR_TRY(synced_path(app, path));
  platform::desktop::Opener* opener = KR_TRY(opener_of(app));
  if (runs_as_program(real)) return opener->reveal(real);
  return opener->open_path(real);
}

AppResult<void> reveal_path(AppState& app, std::string path) {
  std::string real = KR_TRY(synced_path(app, path));
  platform::desktop::Opener* opener = KR_TRY(opener_of(app));
  return opener->reveal(real);
}

}  // namespace kr::commands
