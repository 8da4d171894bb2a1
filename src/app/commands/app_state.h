// The state that the shell and every command share. The host creates one at
// setup, before the page can send a command, and keeps it until the program
// ends; commands reach it as the AppState& that dispatch hands them.
//
// Each field belongs to the module that defines what it holds, and is reached
// through its own lock: the configuration lock is taken before the runner
// map's lock whenever both are held, and no lock is held while a storage is
// contacted or a runner thread is awaited. The two flags are single atomic
// accesses, read and written without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/connection.h"
#include "account/setup.h"
#include "app/copy/copy.h"
#include "app/commands/frame.h"
#include "app/commands/services.h"
#include "app/commands/vault_cache.h"
#include "app/home/config.h"
#include "app/runner/runner.h"
#include "common/error.h"
#include "platform/desktop/desktop.h"

namespace kr::commands {

// A value behind its own lock.
//
//   config::Config copy = app.config.copy();        // taken under the lock, then released
//   { auto c = app.config.lock(); c->folders.push_back(f); ... }   // held while c lives
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    Guard(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guard lock() { return Guard(mu_, value_); }
  T copy() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

// A folder that a command is adding or removing, from its first test until
// it is registered or dropped. The adding commands test it like a configured
// folder, so two adds of one folder (or of one vault) at once cannot both
// pass, and nothing starts a runner for a folder that is being removed.
struct FolderChange {
  std::string path;                     // normalised
  std::optional<std::string> location;  // the vault being tied, once known
  bool removing = false;
};

struct AppState {
  explicit AppState(config::Config loaded = {}, size_t workers = WorkerPool::default_size())
      : config(std::move(loaded)), pool(workers) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The configuration of "app.json", behind the configuration lock.
  Locked<config::Config> config;

  // Folders being added or removed; taken only while the configuration lock
  // is held.
  Locked<std::vector<FolderChange>> changing;

  // The folder runners, one per running folder, behind the runner map's lock.
  runner::RunnerMap runners;

  // The open vaults that restores share, behind the cache's own lock.
  VaultCache vaults;

  // The setup opened by setup_open, until a setup_join has joined every folder
  // it chose. It carries master keys: dropping a Bundle wipes them.
  Locked<std::optional<setup::Bundle>> opened_setup;

  // The self-update service; empty: none runs, no update is ever ready.
  std::shared_ptr<UpdateService> update;

  // Start at sign-in; empty: this copy is not installed.
  std::shared_ptr<Autostart> autostart;

  // Opens paths with the desktop's default handler.
  std::shared_ptr<platform::desktop::Opener> opener;

  // How the account work of the commands opens storages, and the Argon2id
  // cost of the keys it wraps (tests make both cheap).
  account::Seams account;

  // The copy job: its progress behind its lock, and its stop request (set by
  // copy_stop, cleared when a copy starts). Shared with the job's thread.
  std::shared_ptr<copy::Job> copy = std::make_shared<copy::Job>();

  // The desktop's Trash, where a file that loses a conflict goes; the host
  // sets it at setup (empty: nothing is discarded).
  std::shared_ptr<platform::desktop::Trash> trash;

  // The not-synced report walking now per folder and measure flag, by its
  // stop flag: a newer one for the same pair sets the older one's flag, as
  // the page no longer waits for it.
  Locked<std::map<std::pair<std::string, bool>, std::shared_ptr<std::atomic<bool>>>> scans;

  // True while the main window is shown; the host sets it when it shows or
  // hides the window.
  std::atomic<bool> window_shown{false};

  // The worker pool of the commands that block. Declared last so that it is
  // destroyed first: no work item outlives the fields it uses.
  WorkerPool pool;
};

// Changes the configuration that the guard holds: "app.json" is read as it
// is now, changed and written back while the guard is held, and the memory
// takes what was written. A failed save is the error, and nothing changed. The
// change finds what it changes by path, never by a position in the memory.
template <class Change>
AppResult<void> change_config(Locked<config::Config>::Guard& config, Change&& change) {
  *config = KR_TRY(config::update(config::config_path(), *config, std::forward<Change>(change)));
  return {};
}

}  // namespace kr::commands
