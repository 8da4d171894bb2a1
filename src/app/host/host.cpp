#include "app/host/host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/home/config.h"
#include "app/home/crash.h"
#include "app/home/log.h"
#include "app/host/main_window.h"
#include "app/host/page_assets.h"
#include "app/host/standin.h"
#include "app/host/window_state.h"
#include "app/ui/context.h"
#include "common/error.h"
#include "platform/file_lock.h"
#include "platform/private_file.h"
#include "platform/single_instance.h"
#include "scan/own_data.h"

namespace kr::host {

namespace {

constexpr const char* kStartLine = "Kestrune 0.1.1 started";

bool has_arg(int argc, char** argv, std::string_view arg) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] == arg) return true;
  return false;
}

// The context is built on a thread of its own with an 8 MiB stack; a fatal
// error there ends the program with one line on standard error and code 101.
ui::AppContext build_context(bool development) {
  struct Job {
    bool development;
    std::optional<ui::AppContext> context;
    std::string failure;
  } job{development, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->context = ui::generate_context(embedded_page(), j->development);
        } catch (const FatalError& e) {
          j->failure = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) fatal("cannot start the thread that builds the application context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "kestrune: building the application context failed: %s\n", job.failure.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

// Whether another process holds the single-instance name on the session bus.
bool instance_running(const std::string& identifier) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = false;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

constexpr std::string_view kRunsElsewhere =
    "Kestrune already runs for this account in another session: open it there, or quit it there to run it here";

// What a start finds in the home: the lock (this start is the program), or
// the status it ends with once the program that holds the home has answered.
struct Claim {
  std::optional<platform::FileLock> lock;
  std::optional<int> ended;
};

void say(std::string_view text) {
  diag::log(std::string(text));
  std::fprintf(stderr, "kestrune: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

// One program per home, whatever bus or display a start comes from: the
// first holds the home's lock until it ends; a later one asks it to show its
// window on the later one's display, or is told that it runs elsewhere. A
// program that is quitting is waited for, as is one still starting.
Claim claim_home(const std::string& display, bool hidden) {
  const std::string home = config::home_dir();
  if (!home.empty())
    if (std::error_code e = platform::make_private_dir(home))
      say("couldn't make the folder " + home + ": " + os_error_text(e));
  const std::string socket = config::home_path("instance.sock");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    auto lock = platform::FileLock::try_exclusive(config::home_path("instance.lock"));
    if (lock) return Claim{std::move(*lock), std::nullopt};
    if (lock.error() != std::errc::resource_unavailable_try_again) {
      say("the folder " + (home.empty() ? std::string(".") : home) + " can't hold a lock (" +
          os_error_text(lock.error()) +
          "): a start in another session would not find this one, so start Kestrune in one session only");
      return {};
    }
    auto answer = platform::ask_instance(socket, "show " + display, std::chrono::seconds(1));
    if (answer && *answer == "shown") return Claim{std::nullopt, 0};
    if (answer && *answer == "elsewhere") {
      say(kRunsElsewhere);
      if (!hidden) {
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                                std::string(kRunsElsewhere).c_str());
        gtk_window_set_title(GTK_WINDOW(box), "Kestrune");
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
      }
      return Claim{std::nullopt, 1};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      say("Kestrune already runs for this account but does not answer: quit it, or end it, and start it again");
      return Claim{std::nullopt, 1};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class Host : public Shell {
 public:
  Host(int argc, char** argv, Seams seams) : argc_(argc), argv_(argv), seams_(std::move(seams)) {}

  int run();

  void show_main_window() override {
    on_main_loop([this] {
      if (!window_) {
        show_asked_ = true;
        return;
      }
      window_->show();
      set_window_shown(true);
    });
  }

  void quit() override {
    on_main_loop([this] { quit_now(); });
  }

  bool window_shown() const override { return window_shown_.load(); }

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* self = static_cast<Host*>(data);
    if (g_application_command_line_get_is_remote(line)) {
      // A second start: it shows this instance's window and ends; its own
      // arguments, "--hidden" included, change nothing here.
      self->show_main_window();
      return 0;
    }
    // The one instance lives until it quits, window or not. (A hold taken
    // before run() would keep a second start from ending.)
    g_application_hold(G_APPLICATION(self->app_));
    if (auto r = self->setup(); !r) {
      // A failed setup ends the program, with a crash report through the hook.
      try {
        fatal("setting up Kestrune failed: " + r.error().text());
      } catch (const FatalError&) {
        std::_Exit(1);
      }
    }
    return 0;
  }

  static gboolean on_signal(gpointer data) {
    static_cast<Host*>(data)->quit_now();
    return G_SOURCE_CONTINUE;
  }

  AppResult<void> setup();
  void quit_now();
  void set_window_shown(bool shown) {
    window_shown_.store(shown);
    if (window_) window_->emit("window-shown", shown ? "true" : "false");
  }
  [[noreturn]] static void wait_for_runners_then_exit(std::vector<Finished> runners);

  int argc_;
  char** argv_;
  Seams seams_;
  bool automation_ = false;
  std::optional<ui::AppContext> context_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::atomic<bool> window_shown_{false};
  std::atomic<bool> quitting_{false};
  // A later start asked for the window before setup made it.
  bool show_asked_ = false;
  std::optional<platform::FileLock> home_lock_;
  platform::InstanceListener listener_;
};

AppResult<void> Host::setup() {
  // Known before any folder's scanner is made.
  scan::set_own_folders(config::own_folders());
  config::mark_own_folders();
  if (seams_.start_runners) seams_.start_runners();
  if (seams_.apply_autostart)
    if (auto r = seams_.apply_autostart(); !r) diag::log(r.error().text());

  CommandHandler commands;
  if (seams_.commands)
    commands = seams_.commands(*this);
  else
    commands = [this](std::string_view name, std::string_view args, ui::Reply reply) {
      standin_dispatch(window_shown_, name, args, std::move(reply));
    };
  MainWindowOptions options;
  options.automation = automation_;
  if (automation_)
    if (const char* answers = std::getenv("KESTRUNE_DIALOG_ANSWERS")) options.dialog_answers = answers;
  options.state_path = window_state_path(config::home_dir());
  options.on_close = [this] { set_window_shown(false); };
  std::shared_ptr<platform::desktop::Opener> opener = seams_.opener;
  if (!opener) opener = platform::desktop::system_opener();
  window_ = std::make_unique<MainWindow>(app_, *context_, std::move(options), std::move(commands), std::move(opener));
  window_->fit();
  // The web view has made its folders by now.
  config::mark_own_folders();

  if (seams_.start_updates) seams_.start_updates(*this);
  if (seams_.build_tray)
    if (auto r = seams_.build_tray(*this); !r) return std::unexpected(std::move(r.error()).context("building the tray"));

  if (!has_arg(argc_, argv_, "--hidden") || show_asked_) {
    window_->show();
    set_window_shown(true);
  }
  return {};
}

void Host::quit_now() {
  if (window_) {
    window_->hide();
    set_window_shown(false);
  }
  diag::log("quitting");
  // There is no way back from quitting. The first request took every runner,
  // so a second one's waiter has none to wait for and ends the program at
  // once: whoever asks twice does not want to wait. The engines are
  // crash-safe, so a runner cut short loses no committed version.
  std::vector<Finished> runners;
  if (!quitting_.load() && seams_.stop_runners) runners = seams_.stop_runners();
  quitting_.store(true);
  try {
    std::thread(wait_for_runners_then_exit, std::move(runners)).detach();
  } catch (const std::system_error&) {
    fatal("cannot start the thread that waits for the runners to stop");
  }
}

void Host::wait_for_runners_then_exit(std::vector<Finished> runners) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!runners.empty() && std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    for (const auto& finished : runners) all = all && finished();
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Runner threads still busy are cut off here; uploads cut short are queued
  // again at the next start. Nothing else needs tearing down.
  std::fflush(nullptr);
  std::_Exit(0);
}

int Host::run() {
  diag::install_crash_handler();
  diag::log(kStartLine);

  automation_ = has_arg(argc_, argv_, "--automation");
  // WebKit's DMA-BUF renderer needs a GPU render node; without one (virtual
  // displays, machines without a GPU) the window stays white. Measured here.
  if (!std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") && !has_render_node())
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr,
                 "kestrune: no display to show the window on (DISPLAY and WAYLAND_DISPLAY name none): "
                 "start it in a desktop session, or under a virtual display: xvfb-run kestrune\n");
    return 1;
  }
  // Before anything of the home is read: only the holder of its lock runs.
  const std::string display = gdk_display_get_name(gdk_display_get_default());
  Claim claim = claim_home(display, has_arg(argc_, argv_, "--hidden"));
  if (claim.ended) return *claim.ended;
  home_lock_ = std::move(claim.lock);
  if (home_lock_) {
    std::error_code e = listener_.start(config::home_path("instance.sock"), [this, display](const std::string& asked) {
      if (quitting_.load()) return std::string("quitting");
      // A window cannot move to another display: that start is told so.
      if (asked != "show " + display) return std::string("elsewhere");
      show_main_window();
      return std::string("shown");
    });
    if (e) say("a start in another session won't reach this one: " + os_error_text(e));
  }
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);

#ifdef KESTRUNE_DEVELOPMENT
  constexpr bool development = true;
#else
  constexpr bool development = false;
#endif
  context_ = build_context(development);

  // With --automation the program never hands over to another instance:
  // WebKitWebDriver must reach this process's own window. It still becomes
  // the one instance when none runs, so that second starts come to it.
  const bool unique = !automation_ || !instance_running(context_->identity.identifier);
  const auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                    (unique ? 0 : G_APPLICATION_NON_UNIQUE));
  app_ = gtk_application_new(context_->identity.identifier.c_str(), flags);
  if (!app_) fatal("Kestrune failed to start");
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  const int status = g_application_run(G_APPLICATION(app_), argc_, argv_);
  window_.reset();
  g_object_unref(app_);
  return status;
}

}  // namespace

void on_main_loop(std::function<void()> work) {
  auto* job = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

int run(int argc, char** argv, Seams seams) {
  Host host(argc, argv, std::move(seams));
  return host.run();
}

}  // namespace kr::host
