// The self-update service: the "updates" thread that looks at the feed 120 s
// after start and every 6 hours from the start of each look (or at once when
// asked), downloads and verifies a newer installer (check.h), and installs
// it when the user asks or when nobody is looking: window hidden, automatic
// update not switched off, every folder synced or paused.
//
// Installing hands over to a detached child that waits for this process to
// end and then runs the installer, and quits the program through its main
// loop. Only one install is ever handed over.
//
//   app.update = update::start_service(app, window_shown, quit);   // at setup
//   app.update->status();      // the page's poll
//   app.update->check_now();   // "look now"
//   app.update->install();     // "install now"
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/results.h"
#include "app/commands/services.h"
#include "app/home/config.h"
#include "app/update/publisher.h"
#include "common/app_error.h"

namespace kr::commands {
struct AppState;
}

namespace kr::update {

using commands::UpdateStatus;

inline constexpr std::chrono::seconds kFirstLook{120};
inline constexpr std::chrono::seconds kPeriod{21'600};
inline constexpr std::chrono::seconds kSlice{60};
inline constexpr std::chrono::seconds kInstallerWait{60};
inline constexpr std::string_view kNotInstalled = "this isn't an installed Kestrune (a development build)";
inline constexpr std::string_view kNothingReady = "no update is ready";
inline constexpr std::string_view kAlreadyInstalling = "an update is already being installed";
// Beside an installed copy's executable, written by the install step.
inline constexpr std::string_view kInstalledMarker = "kestrune.installed";

// Time for the scheduler; tests replace it.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Waits on cv, whose mutex `lock` holds, until it is notified or `until`.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint until) = 0;
  // Milliseconds since the Unix epoch (0 before it).
  virtual int64_t epoch_ms() = 0;
};

Clock& system_clock();

// What the service needs of the rest of the program, given once to start().
struct Program {
  std::string version;                         // the running program's version
  std::optional<PublisherKey> publisher;       // none: this build cannot update itself
  // The running program's own file.
  AppResult<std::string> executable = std::unexpected(AppError("this program's own file is unknown"));
  std::string download_dir;                    // the private folder "Kestrune update"
  std::function<bool()> window_shown;          // the main window is shown
  std::function<void()> quit;                  // the program's quit, carried out on its main loop
  // The configured folders and the auto_update switch, copied under the
  // configuration lock.
  std::function<std::pair<std::vector<config::FolderConfig>, std::optional<bool>>()> config;
  // The overall state word of those folders ("synced", "paused", ...).
  std::function<std::string(const std::vector<config::FolderConfig>&)> overall_state;
  // Hands over to the installer open at the descriptor (a sealed copy of
  // the file at `installer`); empty: launch_installer.
  std::function<AppResult<void>(int installer_fd, const std::string& installer, bool window_shown)> hand_off;
  Clock* clock = nullptr;                      // none: the system's
};

// The real program's parts: its version, configured key, own file and the
// download folder below the user's cache; the caller adds the functions.
Program program_defaults();

// The verified installer waiting to run, with what it was verified against,
// so that it is checked once more right before it runs.
struct ReadyInstaller {
  std::string path;
  uint64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
  Signature signature{};
  std::string version;  // offered, and named by the file itself
};

struct UpdateService final : commands::UpdateService {
  // What the page's commands call (AppState::update).
  UpdateStatus status() override;
  void check_now() override;
  AppResult<void> install() override;

  std::mutex status_lock;
  UpdateStatus status_record;

  std::mutex installer_lock;
  std::optional<ReadyInstaller> installer;

  std::mutex request_lock;
  bool check_requested = false;
  std::condition_variable wake;

  // Set by the first install that hands over; never cleared after that.
  std::atomic<bool> installing{false};
  // Set by stop(): the thread ends after its current look or at once.
  std::atomic<bool> stop{false};
  // Whether the update thread is running.
  std::atomic<bool> running{false};

  Program program;
};

// The service of the running program, started: its configuration, folder
// states and window flag come from app and the shell, quit is the shell's.
// The result goes into app.update and lives as long as the program.
//
//   app.update = update::start_service(app, [&shell] { return shell.window_shown(); }, [&shell] { shell.quit(); });
std::shared_ptr<UpdateService> start_service(commands::AppState& app, std::function<bool()> window_shown,
                                             std::function<void()> quit);

// Decides whether this copy can update itself and, when it can, starts the
// "updates" thread (detached). Called once, before the page can ask.
void start(UpdateService& service, Program program);

// At quit: the update thread ends without starting another look or an
// automatic install, and a download in progress is cut short. Whether it has
// ended is `running`.
void stop(UpdateService& service);

UpdateStatus status(UpdateService& service);
void check_now(UpdateService& service);

// Installs the ready installer: copies it once into a sealed file, checks
// that copy (publisher, digest, its own version), hands the copy over and
// quits.
AppResult<void> install(UpdateService& service);

// The feed's address and whether KESTRUNE_UPDATE_URL replaced it.
std::pair<std::string, bool> feed_url();

// None when this copy can update itself, else why not.
std::optional<std::string> unavailable_reason(const Program& program);

// The installer's arguments, then the hand-over.
std::vector<std::string> installer_arguments(bool window_shown);
AppResult<void> launch_installer(int installer_fd, const std::string& installer, bool window_shown);

// One decision on an automatic install, as the thread takes it after every
// slice: returns whether it installed; a failed install sets `error`.
bool maybe_install_automatically(UpdateService& service);

// The body of the "updates" thread; returns only when `stop` is set.
void run(UpdateService& service);

}  // namespace kr::update
