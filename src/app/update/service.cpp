/*
 * Looks for updates on a background thread and hands a verified installer over to be run. start
 * records whether updates are possible and starts the thread only if they are; run then waits for
 * the due time or a request, calls check, and lets maybe_install_automatically decide whether to
 * call install, which UpdateService also offers to callers. request_lock covers the wake-up flags,
 * status_lock the status record and installer_lock the ready installer; no function here holds two
 * of them at once. service.program is set before the thread starts and is read without a lock.
 */
#include "app/update/service.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/commands/app_state.h"
#include "app/commands/status.h"
#include "app/home/config.h"
#include "app/home/log.h"
#include "app/update/check.h"
#include "app/update/version.h"
#include "common/utf8.h"
#include "platform/known_folders.h"
#include "platform/program.h"
#include "platform/thread_name.h"

#ifndef KESTRUNE_VERSION
#define KESTRUNE_VERSION "0.0.0"
#endif
#ifndef KESTRUNE_UPDATE_FEED
#define KESTRUNE_UPDATE_FEED ""
#endif

namespace kr::update {

namespace {

// This program's release note, inside the bytes its signature covers: the
// computers it updates read its version from there.
[[gnu::used]] const char kOwnReleaseNote[] = "KESTRUNE-RELEASE-VERSION=" KESTRUNE_VERSION "\n";

// Waiting uses the steady clock, so setting the computer's time neither hurries nor delays a
// check; the system clock serves only for epoch_ms, which gives 0 for times before 1970.
class SystemClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint until) override {
    cv.wait_until(lock, until);
  }
  int64_t epoch_ms() override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return ms.count() < 0 ? 0 : ms.count();
  }
};

Clock& clock_of(const Program& program) { return program.clock ? *program.clock : system_clock(); }

// Below the user's cache folder, never a name in the shared temporary folder.
std::string download_folder() { return config::update_download_folder(); }

std::string version_text(std::string_view version) {
  auto v = parse_version(version);
  return v ? v->text() : std::string(version);
}

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Program program_defaults() {
  Program p;
  p.version = KESTRUNE_VERSION;
  p.publisher = configured_publisher_key();
  // A failure is kept in the Program rather than returned; unavailable_reason later turns it into
  // kNotInstalled.
  if (auto exe = platform::own_executable()) p.executable = *exe;
  else p.executable = std::unexpected(AppError::os(exe.error()).context("finding this program's own file"));
  p.download_dir = download_folder();
  return p;
}

// The flag tells whether the address came from the environment. A variable that is empty or not
// valid UTF-8 counts as unset.
std::pair<std::string, bool> feed_url() {
  const char* env = std::getenv("KESTRUNE_UPDATE_URL");
  if (env && env[0] != '\0' && is_valid_utf8(env)) return {env, true};
  return {KESTRUNE_UPDATE_FEED, false};
}

// Goes from cheap to costly: the marker file beside the executable, then the key, the signature
// file, and last a pass over the whole executable. Nothing returned means that updates can run. An
// error while looking for the marker counts as not installed.
std::optional<std::string> unavailable_reason(const Program& program) {
  if (!program.executable) return std::string(kNotInstalled);
  std::error_code ec;
  std::filesystem::path exe(*program.executable);
  if (!std::filesystem::is_regular_file(exe.parent_path() / kInstalledMarker, ec)) return std::string(kNotInstalled);
  auto not_signed = [](const AppError& e) { return "this Kestrune isn't validly signed: " + e.text(); };
  if (!program.publisher) return not_signed(AppError(std::string(kNoPublisherKey)));
  auto signature = read_signature_beside(*program.executable);
  if (!signature) return not_signed(signature.error());
  if (auto r = verify_signature(*program.executable, *signature, *program.publisher); !r) return not_signed(r.error());
  return std::nullopt;
}

void start(UpdateService& service, Program program) {
  service.program = std::move(program);
  // Nothing is ready before the first look: what an earlier run left in the
  // cache goes.
  if (!service.program.download_dir.empty()) clear_downloads(service.program.download_dir, {});
  // Reads the whole executable, so it runs before status_lock is taken and status() doesn't wait
  // for it.
  std::optional<std::string> reason = unavailable_reason(service.program);
  {
    std::lock_guard lock(service.status_lock);
    service.status_record.current = version_text(service.program.version);
    service.status_record.can_update = !reason;
    service.status_record.why_not = reason;
  }
  if (reason) return;
  // Set before the thread exists: set afterwards, it could overwrite the false stored by a thread
  // that ends quickly.
  service.running = true;
  try {
    // The detached thread holds a plain reference, so the service must live until running is false
    // again.
    std::thread([&service] {
      platform::set_thread_name("updates");
      run(service);
      service.running = false;
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the program simply runs without updates.
    service.running = false;
  }
}

void stop(UpdateService& service) {
  {
    // Under the request lock, so that a thread about to wait sees it.
    std::lock_guard lock(service.request_lock);
    service.stop = true;
  }
  service.wake.notify_all();
}

UpdateStatus UpdateService::status() { return update::status(*this); }
void UpdateService::check_now() { update::check_now(*this); }
AppResult<void> UpdateService::install() { return update::install(*this); }

// The callbacks keep a reference to app and are called from the update thread, so app must outlive
// that thread. The signature check in start has finished by the time this returns.
std::shared_ptr<UpdateService> start_service(commands::AppState& app, std::function<bool()> window_shown,
                                             std::function<void()> quit) {
  Program program = program_defaults();
  program.window_shown = std::move(window_shown);
  program.quit = std::move(quit);
  program.config = [&app] {
    auto config = app.config.lock();
    return std::pair{config->folders, config->auto_update};
  };
  program.overall_state = [&app](const std::vector<config::FolderConfig>& folders) {
    return commands::overall_state(folders, app.runners, false).state;
  };
  auto service = std::make_shared<UpdateService>();
  start(*service, std::move(program));
  return service;
}

UpdateStatus status(UpdateService& service) {
  std::lock_guard lock(service.status_lock);
  return service.status_record;
}

// Only sets a flag for run to pick up, so several requests made before it wakes become one check.
void check_now(UpdateService& service) {
  {
    std::lock_guard lock(service.request_lock);
    service.check_requested = true;
  }
  service.wake.notify_all();
}

// A hidden window gives /P /UPDATE /R /ARGS --hidden, a shown one just the first three.
std::vector<std::string> installer_arguments(bool window_shown) {
  std::vector<std::string> args = {"/P", "/UPDATE", "/R"};
  if (!window_shown) args.insert(args.end(), {"/ARGS", "--hidden"});
  return args;
}

AppResult<void> launch_installer(int installer_fd, const std::string& installer, bool window_shown) {
  if (std::error_code ec =
          platform::start_after_exit(installer_fd, installer, installer_arguments(window_shown), kInstallerWait))
    return std::unexpected(AppError::os(ec).context("starting the installer"));
  return {};
}

AppResult<void> install(UpdateService& service) {
  std::optional<ReadyInstaller> ready;
  {
    std::lock_guard lock(service.installer_lock);
    // Copied so that the lock isn't held through the long copy and check below.
    ready = service.installer;
  }
  if (!ready) return std::unexpected(AppError(std::string(kNothingReady)));
  // Tests and sets in one step, so of two simultaneous callers only one goes on. From here each
  // failure must clear the flag; success leaves it set, which refuses another install while the
  // program quits.
  if (service.installing.exchange(true)) return std::unexpected(AppError(std::string(kAlreadyInstalling)));
  const Program& program = service.program;
  const bool shown = program.window_shown && program.window_shown();

  // What runs is a sealed copy made now, checked as it is copied: the file
  // by its path may change or be replaced at any time until the installer
  // starts, the copy cannot.
  AppResult<SealedCheck> sealed = std::unexpected(AppError(std::string(kNoPublisherKey)));
  if (program.publisher) sealed = seal_and_check(ready->path, kInstallerMax, ready->signature, *program.publisher);
  AppResult<void> unchanged;
  if (!sealed) {
    unchanged = std::unexpected(std::move(sealed.error()));
  } else if (const FileCheck& again = sealed->check;
             again.size != ready->size || again.sha256 != ready->sha256 || !again.signed_by_publisher) {
    unchanged = std::unexpected(AppError("the file changed since it was verified"));
  } else {
    // The bytes are the ones verified before; their release notes must still fit the offered
    // version and the running one.
    unchanged = check_release(again, ready->version, program.version);
  }
  if (!unchanged) {
    {
      std::lock_guard lock(service.installer_lock);
      // Another installer may have been stored while this one was being copied, so only the one
      // that failed is dropped.
      if (service.installer && service.installer->path == ready->path) service.installer.reset();
    }
    {
      std::lock_guard lock(service.status_lock);
      service.status_record.ready = false;
    }
    service.installing = false;
    return std::unexpected(std::move(unchanged.error()).context("checking " + ready->path + " before running it"));
  }

  diag::log("installing " + ready->path);
  const int fd = sealed->file.fd();
  // sealed lives until install returns, so the descriptor must have been used or duplicated by
  // then. The ready installer is kept if the hand-off fails, so that a later call can try again.
  auto handed = program.hand_off ? program.hand_off(fd, ready->path, shown) : launch_installer(fd, ready->path, shown);
  if (!handed) {
    service.installing = false;
    return std::unexpected(std::move(handed.error()));
  }
  if (program.quit) program.quit();
  return {};
}

// Returns true only when an installer was handed over. A shown window, missing callbacks,
// automatic updates turned off, or a state other than "synced" or "paused" just puts it off, since
// run asks again after its next slice.
bool maybe_install_automatically(UpdateService& service) {
  {
    std::lock_guard lock(service.installer_lock);
    if (!service.installer) return false;
  }
  // Once handed over, the program is quitting: nothing more to decide.
  if (service.installing) return false;
  const Program& program = service.program;
  if (program.window_shown && program.window_shown()) return false;
  if (!program.config || !program.overall_state) return false;
  auto [folders, auto_update] = program.config();
  if (auto_update == false) return false;
  std::string state = program.overall_state(folders);
  if (state != "synced" && state != "paused") return false;
  if (auto r = install(service); !r) {
    std::lock_guard lock(service.status_lock);
    service.status_record.error = r.error().text();
    return false;
  }
  return true;
}

void run(UpdateService& service) {
  Clock& clock = clock_of(service.program);
  Clock::TimePoint due = clock.now() + kFirstLook;
  while (!service.stop) {
    {
      std::unique_lock lock(service.request_lock);
      // The wait is cut into slices so that maybe_install_automatically gets its turn even when no
      // check is due, for instance after the window was hidden.
      const Clock::TimePoint slice_end = clock.now() + kSlice;
      // The flags are tested under request_lock before each wait, so a request made earlier isn't
      // missed and a spurious wake-up only waits again.
      while (!service.check_requested && !service.stop && clock.now() < slice_end)
        clock.wait_until(service.wake, lock, slice_end);
      if (service.check_requested) {
        due = clock.now();
        // Cleared before the check starts, so a request that arrives during the check stays set
        // and causes another one.
        service.check_requested = false;
      }
    }
    if (service.stop) return;
    if (clock.now() >= due) {
      // Set before the outcome is known: a failed check also waits a full kPeriod unless check_now
      // asks sooner.
      due = clock.now() + kPeriod;
      {
        std::lock_guard lock(service.status_lock);
        service.status_record.checking = true;
      }
      // Runs without status_lock, so status() can report checking in the meantime.
      AppResult<void> looked = check(service);
      std::lock_guard lock(service.status_lock);
      service.status_record.checking = false;
      if (looked) {
        service.status_record.error.reset();
      } else {
        diag::log("looking for updates: " + looked.error().text());
        service.status_record.error = looked.error().text();
      }
    }
    // The check may have taken long; a stop that came during it must not be followed by an
    // install.
    if (service.stop) return;
    maybe_install_automatically(service);
  }
}

}  // namespace kr::update
