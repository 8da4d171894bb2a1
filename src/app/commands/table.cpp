/*
 * Carries out commands by name: each row of a table pairs a name with where it runs and a small
 * function that lists the payload keys and passes them to run_with. There the arguments are read
 * left to right into typed values, the body gets the state and those values, and its result or
 * error becomes the answer. Some rows wrap their body in on_drive, which runs it through
 * roots::call under the folder's key. take_inputs goes through the same row with a thread-local
 * flag set, so its checks are those of a real run.
 */
#include "app/commands/table.h"

#include <array>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/commands/app_info.h"
#include "app/commands/app_state.h"
#include "app/commands/autostart.h"
#include "app/commands/conflicts.h"
#include "app/commands/copy.h"
#include "app/commands/diagnostics.h"
#include "app/commands/folders.h"
#include "app/commands/handoff.h"
#include "app/commands/history.h"
#include "app/commands/paths.h"
#include "app/commands/recovery.h"
#include "app/commands/roots.h"
#include "app/commands/rules.h"
#include "app/commands/status.h"
#include "app/commands/update.h"

namespace kr::commands {

namespace {

// Set while take_inputs runs a command on this thread: its body is skipped.
thread_local bool inputs_only = false;

// Pairs a payload key with the reader for its type, so count("limit") in a row fixes both what is
// looked up and which C++ type the body receives.
template <class T>
struct Arg {
  std::string_view key;
  // A plain function pointer: the reader keeps no state and is given the key at the time of the
  // call. On failure it yields the text that becomes the command's error answer.
  ArgResult<T> (*read)(const Call&, std::string_view);
};

Arg<std::string> text(std::string_view key) { return {key, text_arg}; }
// The body receives the optional itself and decides what an empty one means.
Arg<std::optional<std::string>> optional_text(std::string_view key) { return {key, optional_text_arg}; }
// Texts that name a file, a folder, a vault, a device or a page.
Arg<std::string> path(std::string_view key) { return {key, path_arg}; }
Arg<std::optional<std::string>> optional_path(std::string_view key) { return {key, optional_path_arg}; }
Arg<bool> flag(std::string_view key) { return {key, bool_arg}; }
Arg<uint64_t> count(std::string_view key) { return {key, count_arg}; }
Arg<uint32_t> days(std::string_view key) { return {key, days_arg}; }
Arg<StorageInput> storage(std::string_view key) { return {key, storage_arg}; }
Arg<std::vector<Chosen>> chosen_list(std::string_view key) { return {key, chosen_arg}; }

template <class T>
bool take(std::optional<T>& slot, const Arg<T>& arg, const Call& call, std::string& failure) {
  auto v = arg.read(call, arg.key);
  if (!v) {
    failure = std::move(v.error());
    return false;
  }
  // For the optional kinds T is itself an optional. emplace fills the outer one even when the
  // inner is empty, which lets run_with dereference the slot after a successful read.
  slot.emplace(std::move(*v));
  return true;
}

template <class T>
Answer to_answer(AppResult<T>&& result) {
  if (!result) return std::unexpected(error_text(result.error()));
  // A body without a value answers with the JSON text null. The choice is made at compile time
  // because a void result has no value to hand to answer_json.
  if constexpr (std::is_void_v<T>) return std::string("null");
  else return answer_json(*result);
}

// Takes the arguments in order, stopping at the first that fails, then runs
// the body with the state and the values.
template <class Body, class... A>
Answer run_with(AppState& app, const Call& call, Body body, Arg<A>... args) {
  // A slot stays empty until its reader has succeeded, so the value types need no default
  // constructor.
  std::tuple<std::optional<A>...> values;
  std::string failure;
  // References to the arguments as a tuple, so that one index picks both a key with its reader and
  // the slot for its value.
  auto specs = std::tie(args...);
  bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
    // The && fold runs left to right and stops at the first false, so failure holds that one
    // argument's text. In add_folder, a bad storage is reported after folder was read, and
    // passphrase is not looked at. Without arguments the fold is true.
    return (take(std::get<I>(values), std::get<I>(specs), call, failure) && ...);
  }(std::index_sequence_for<A...>{});
  if (!ok) return std::unexpected(std::move(failure));
  // Has to stand between the reads and the body: earlier, take_inputs would miss failures; later,
  // the body would already have acted.
  if (inputs_only) return std::string("null");
  // The values go to the body by position, so the keys in a row must follow the order of the
  // body's parameters. Dereferencing the slots relies on ok being true.
  return to_answer(std::apply([&](auto&... v) { return body(app, std::move(*v)...); }, values));
}

AppResult<void> set_vault_settings_bounded(AppState& app, std::string folder, uint32_t keep_days) {
  // The bound is checked before any setting is touched: 3650 is passed on, 3651 is refused. It
  // belongs to the body, so take_inputs does not apply it.
  if (keep_days > 3650) return std::unexpected(AppError("at most 3650 days"));
  return set_vault_settings(app, std::move(folder), keep_days);
}

// A body that works on a folder's files (its first argument names the folder
// or a path in it): on a thread of its own and answered within the drive's
// bound, so that a drive that does not answer holds neither the window nor
// a worker.
template <auto Body>
constexpr auto on_drive = [](AppState& app, std::string folder, auto... rest) {
  // A copy of its own, because folder is moved into the closure within the same call and the order
  // in which arguments are evaluated is not fixed.
  const std::string key = folder;
  // The closure owns the folder and the other values, as the body may still be running on its
  // thread after the caller has been answered.
  return roots::call(key, [&app, folder = std::move(folder), ... rest = std::move(rest)]() mutable {
    // Moving the values out empties the closure, so it is good for one run; mutable is what
    // permits the moves.
    return Body(app, std::move(folder), std::move(rest)...);
  });
};

using C = const Call&;
using S = AppState&;
constexpr Runs now = Runs::AtOnce;
constexpr Runs pool = Runs::Pool;

// The size is written by hand and must change with the rows: a 51st row does not compile, while a
// missing one leaves a last entry with an empty name and a null run pointer. The lambdas capture
// nothing, which lets them convert to the function pointer in Command.
const std::array<Command, 50> table = {{
    {"overview", now, [](S a, C c) { return run_with(a, c, overview); }},
    {"activity", now, [](S a, C c) { return run_with(a, c, activity, count("limit")); }},
    {"computer_name", now, [](S a, C c) { return run_with(a, c, computer_name); }},
    {"app_info", now, [](S a, C c) { return run_with(a, c, app_info); }},
    {"save_diagnostics", pool, [](S a, C c) { return run_with(a, c, save_diagnostics, path("path")); }},
    {"recovery_key", pool, [](S a, C c) { return run_with(a, c, recovery_key, path("folder")); }},
    {"save_recovery_key", pool,
     [](S a, C c) { return run_with(a, c, save_recovery_key, path("folder"), path("path")); }},
    {"change_passphrase", pool,
     [](S a, C c) { return run_with(a, c, change_passphrase, path("folder"), text("passphrase")); }},
    {"rules", pool, [](S a, C c) { return run_with(a, c, on_drive<rules>, path("folder")); }},
    {"builtin_rules", now, [](S a, C c) { return run_with(a, c, builtin_rules); }},
    {"save_rules", pool,
     [](S a, C c) { return run_with(a, c, on_drive<save_rules>, path("folder"), text("text")); }},
    {"vault_beside", pool, [](S a, C c) { return run_with(a, c, vault_beside, path("from"), path("name")); }},
    {"vaults_beside", pool, [](S a, C c) { return run_with(a, c, vaults_beside, path("from")); }},
    {"add_folder_beside", pool,
     [](S a, C c) {
       // Apart from location these values are all strings, so two swapped keys would still compile
       // and reach the wrong parameters.
       return run_with(a, c, add_folder_beside, path("from"), optional_path("location"), path("name"),
                       path("folder"), text("passphrase"), path("deviceName"));
     }},
    {"autostart", now, [](S a, C c) { return run_with(a, c, autostart); }},
    {"set_autostart", now, [](S a, C c) { return run_with(a, c, set_autostart, flag("on")); }},
    {"update_status", now, [](S a, C c) { return run_with(a, c, update_status); }},
    {"update_check", now, [](S a, C c) { return run_with(a, c, update_check); }},
    {"update_install", now, [](S a, C c) { return run_with(a, c, update_install); }},
    {"set_auto_update", now, [](S a, C c) { return run_with(a, c, set_auto_update, flag("on")); }},
    {"setup_create", pool, [](S a, C c) { return run_with(a, c, setup_create); }},
    {"save_setup_text", now, [](S a, C c) { return run_with(a, c, save_setup_text, path("path"), text("text")); }},
    {"read_setup_file", now, [](S a, C c) { return run_with(a, c, read_setup_file, path("path")); }},
    {"setup_open", pool, [](S a, C c) { return run_with(a, c, setup_open, text("text"), text("code")); }},
    {"setup_join", pool,
     [](S a, C c) { return run_with(a, c, setup_join, chosen_list("folders"), path("deviceName")); }},
    {"copy_start", now,
     [](S a, C c) { return run_with(a, c, copy_start, path("folder"), path("prefix"), path("target")); }},
    {"copy_progress", now, [](S a, C c) { return run_with(a, c, copy_progress); }},
    {"copy_stop", now, [](S a, C c) { return run_with(a, c, copy_stop); }},
    {"copy_reveal", now, [](S a, C c) { return run_with(a, c, copy_reveal); }},
    {"open_logs", now, [](S a, C c) { return run_with(a, c, open_logs); }},
    {"vault_exists", pool, [](S a, C c) { return run_with(a, c, vault_exists, storage("storage")); }},
    {"create_vault", pool,
     [](S a, C c) { return run_with(a, c, create_vault, storage("storage"), text("passphrase")); }},
    {"add_folder", pool,
     [](S a, C c) {
       return run_with(a, c, add_folder, path("folder"), storage("storage"), text("passphrase"),
                       optional_text("recoveryKey"), path("deviceName"));
     }},
    {"set_paused", now, [](S a, C c) { return run_with(a, c, set_paused, path("folder"), flag("paused")); }},
    {"remove_folder", pool, [](S a, C c) { return run_with(a, c, remove_folder, path("folder")); }},
    {"rename_device", pool, [](S a, C c) { return run_with(a, c, rename_device, path("folder"), path("name")); }},
    {"scan_folder", pool, [](S a, C c) { return run_with(a, c, scan_folder, path("folder"), flag("measure")); }},
    {"explain_path", pool,
     [](S a, C c) { return run_with(a, c, on_drive<explain_path>, path("folder"), path("path")); }},
    {"repos", now, [](S a, C c) { return run_with(a, c, repos, path("folder")); }},
    {"history_list", pool, [](S a, C c) { return run_with(a, c, history_list, path("folder")); }},
    {"file_versions", pool, [](S a, C c) { return run_with(a, c, file_versions, path("folder"), path("path")); }},
    {"restore_version", pool,
     [](S a, C c) {
       return run_with(a, c, restore_version, path("folder"), path("path"), text("id"), flag("replace"));
     }},
    {"vault_settings", pool, [](S a, C c) { return run_with(a, c, vault_settings, path("folder")); }},
    {"set_vault_settings", pool,
     [](S a, C c) { return run_with(a, c, set_vault_settings_bounded, path("folder"), days("keepDays")); }},
    {"list_conflicts", pool, [](S a, C c) { return run_with(a, c, on_drive<list_conflicts>, path("folder")); }},
    {"resolve_conflict", pool,
     [](S a, C c) {
       // on_drive treats the first value as the folder and passes copy and keepCopy on in this
       // order, so the path that selects the drive has to come first.
       return run_with(a, c, on_drive<resolve_conflict>, path("folder"), path("copy"), flag("keepCopy"));
     }},
    {"open_path", pool, [](S a, C c) { return run_with(a, c, on_drive<open_path>, path("path")); }},
    {"open_site", now, [](S a, C c) { return run_with(a, c, open_site, path("page")); }},
    {"reveal_path", pool, [](S a, C c) { return run_with(a, c, on_drive<reveal_path>, path("path")); }},
    {"window_shown", now, [](S a, C c) { return run_with(a, c, window_shown); }},
}};

}  // namespace

// The span refers to a constant that lives as long as the program, so a caller may keep it.
std::span<const Command> command_table() { return table; }

std::optional<std::string> take_inputs(const Command& command, AppState& app, const Call& call) {
  // Clears the flag on every way out, an exception included. Left set, it would make later
  // commands on this thread answer null without running their bodies.
  struct Only {
    Only() { inputs_only = true; }
    ~Only() { inputs_only = false; }
  } only;
  // Called directly on this thread, even for a Pool command: the flag is thread-local, so a worker
  // would not see it and would run the body.
  Answer answer = command.run(app, call);
  // With the flag set, success means that the reads passed, and an error can only be an argument's
  // failure.
  if (answer) return std::nullopt;
  return std::move(answer.error());
}

}  // namespace kr::commands
