/*
 * Gathers facts about the program from the build macros and from the configuration, log and device
 * modules, and opens its logs folder or a page of its site. Of the shared state, the code reads
 * the opener and the window flag. Both opening commands finish their own checks or folder work
 * before they test the opener, which may be empty.
 */
#include "app/commands/app_info.h"

#include <filesystem>

#include "account/device.h"
#include "app/commands/app_state.h"
#include "app/home/config.h"
#include "app/home/crash.h"
#include "app/home/log.h"
#include "platform/private_file.h"

#ifndef KESTRUNE_VERSION
#error "KESTRUNE_VERSION must be defined by the build"
#endif
#ifndef KESTRUNE_SITE_URL
#error "KESTRUNE_SITE_URL must be defined by the build"
#endif

namespace kr::commands {

AppResult<AppInfo> app_info(AppState&) {
  AppInfo info;
  info.version = KESTRUNE_VERSION;
  info.data_dir = std::filesystem::path(config::config_path()).parent_path().string();
  info.logs_dir = diag::logs_dir();
  info.crashes = diag::crash_reports().size();
  return info;
}

// The home and its logs folder are private to the user, as when the log
// first writes there.
AppResult<void> open_logs(AppState& app) {
  const std::string logs = diag::logs_dir();
  const std::string home = std::filesystem::path(logs).parent_path().string();
  // A logs path without a parent part, such as a bare "logs", leaves home empty, and the logs
  // folder alone is prepared.
  if (!home.empty())
    if (auto ec = platform::make_private_dir(home)) return std::unexpected(AppError::os(ec));
  if (auto ec = platform::make_private_dir(logs)) return std::unexpected(AppError::os(ec));
  if (!app.opener) return std::unexpected(AppError("nothing here can open files"));
  return app.opener->open_path(logs);
}

AppResult<void> open_site(AppState& app, std::string page) {
  // Whole names are compared, so a page with a path or query added, such as "contact.html?x", is
  // refused before it can become part of an address.
  if (page != "license.html" && page != "contact.html")
    return std::unexpected(AppError(page + " isn't a Kestrune page"));
  if (!app.opener) return std::unexpected(AppError("nothing here can open web pages"));
  // The two parts are joined with nothing between them, so the site URL must end in its own slash.
  return app.opener->open_uri(std::string(KESTRUNE_SITE_URL) + page);
}

AppResult<bool> window_shown(AppState& app) { return app.window_shown.load(); }

// The name the page offers as this computer's device name.
AppResult<std::string> computer_name(AppState&) { return account::default_device_name(); }

}  // namespace kr::commands
