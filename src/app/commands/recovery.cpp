/*
 * Turns the given folder into its root with folder_path and passes that root to the account calls,
 * whose errors go back to the caller. Saving the key also reads the state database for the vault's
 * label, and the two commands that use up a secret text wipe their copy before they return.
 */
#include "app/commands/recovery.h"

#include <span>

#include "account/connection.h"
#include "account/recovery.h"
#include "account/secrets.h"
#include "app/commands/app_state.h"
#include "app/commands/paths.h"
#include "app/commands/status.h"
#include "common/error.h"
#include "common/utf8.h"
#include "engine/lib/location.h"
#include "engine/state/state_db.h"
#include "platform/private_file.h"

namespace kr::commands {

namespace {

// The folder's vault location as its state database records it; "" when it
// cannot be read.
std::string vault_location(std::string_view folder) {
  const std::string path = engine::state_db_path(folder);
  if (path.empty()) return {};
  auto db = state::open_read_only(path);
  if (!db) return {};
  // A result around an optional: a failed read and an absent key both end as "".
  auto location = db->meta_get("repo_location");
  return location && *location ? **location : std::string();
}

// Steps by the byte length that code_point_at reports, so white space of several bytes is cut too;
// for " My PC " begin is 1 and end 6. The result points into s and must not outlive it.
std::string_view trimmed(std::string_view s) {
  size_t length = 0, begin = 0;
  while (begin < s.size() && is_white_space(code_point_at(s, begin, length))) begin += length;
  size_t end = begin;
  for (size_t i = begin; i < s.size(); i += length)
    if (!is_white_space(code_point_at(s, i, length))) end = i + length;
  return s.substr(begin, end - begin);
}

}  // namespace

AppResult<std::string> recovery_key(AppState& app, std::string folder) {
  const std::string root = folder_path(app, folder);
  return account::recovery_key(root);
}

// The file holds the vault's master key: it is private to the user and
// written whole through a temporary sibling, never through a link.
AppResult<void> save_recovery_key(AppState& app, std::string folder, std::string path) {
  const std::string root = folder_path(app, folder);
  std::string key = KR_TRY(account::recovery_key(root));
  std::string text = recovery::file_text(key, vault_label(vault_location(root)));
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  // The error waits in ec so that both texts are wiped after a failed write too.
  std::error_code ec = platform::write_private_file(path, std::span(data, text.size()));
  account::wipe_text(key);
  account::wipe_text(text);
  if (ec) return std::unexpected(AppError::os(ec));
  return {};
}

AppResult<void> change_passphrase(AppState& app, std::string folder, std::string passphrase) {
  const std::string root = folder_path(app, folder);
  // Held in a variable so that this command's copy of the passphrase is wiped whether or not the
  // change succeeded.
  auto changed = account::change_passphrase(root, passphrase, app.account);
  account::wipe_text(passphrase);
  return changed;
}

AppResult<void> rename_device(AppState& app, std::string folder, std::string name) {
  // A view into name, which lives until the return. A name of white space alone is refused before
  // the folder is looked up.
  std::string_view trimmed_name = trimmed(name);
  if (trimmed_name.empty()) return std::unexpected(AppError("enter a name"));
  const std::string root = folder_path(app, folder);
  return account::rename_device(root, trimmed_name);
}

}  // namespace kr::commands
