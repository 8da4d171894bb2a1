// The window on a real display (tests/servers/display.sh): the program
// started hidden, a second start, closing, quitting; and through
// WebKitWebDriver the page's commands, events, policy and gate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/json.h"
#include "platform/process.h"
#include "store/backend/folder_storage.h"
#include "store/repo/scan.h"
#include "store/repo/vault.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "support/silent_drive.h"
#include "support/webdriver.h"
#include "gui/status_watcher.h"
// After these: X11's macros (None, Bool) would break their headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kr::test::Child;
using kr::test::Driver;
using kr::test::eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The display and the top-level windows of one process on it.
class Screen {
 public:
  Screen() {
    if (!gdk_display_get_default()) gdk_init(nullptr, nullptr);
    display_ = gdk_x11_get_default_xdisplay();
  }

  // The program's window "Kestrune" (found by the process id GTK records on it).
  std::optional<Window> window_of(pid_t pid) {
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", false);
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (!XQueryTree(display_, root, &root, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n && !found; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, false, XA_CARDINAL, &type, &format, &items, &after,
                             &data) == Success && data && items == 1) {
        char* name = nullptr;
        if (*reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid) &&
            XFetchName(display_, children[i], &name) && name && std::string(name) == "Kestrune")
          found = children[i];
        if (name) XFree(name);
      }
      if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
  }

  // The icons the window carries for window managers and task switchers
  // (_NET_WM_ICON): each as width, height and ARGB pixels.
  struct Icon {
    unsigned long width = 0, height = 0;
    std::vector<uint32_t> argb;
  };
  std::vector<Icon> icons_of(pid_t pid) {
    std::vector<Icon> icons;
    auto w = window_of(pid);
    if (!w) return icons;
    Atom type;
    int format;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, *w, XInternAtom(display_, "_NET_WM_ICON", false), 0, 1 << 20, false,
                           XA_CARDINAL, &type, &format, &items, &after, &data) != Success || !data)
      return icons;
    // Format 32 comes as longs, one value in each.
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long at = 0; at + 2 <= items;) {
      Icon icon{v[at], v[at + 1], {}};
      at += 2;
      if (at + icon.width * icon.height > items) break;
      for (unsigned long i = 0; i < icon.width * icon.height; ++i) icon.argb.push_back(static_cast<uint32_t>(v[at + i]));
      at += icon.width * icon.height;
      icons.push_back(std::move(icon));
    }
    XFree(data);
    return icons;
  }

  bool shown(pid_t pid) {
    auto w = window_of(pid);
    XWindowAttributes a{};
    return w && XGetWindowAttributes(display_, *w, &a) && a.map_state == IsViewable;
  }

  // What a window manager sends when the user closes the window.
  void close(pid_t pid) {
    auto w = window_of(pid);
    ASSERT_TRUE(w);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = *w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", false);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", false));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, *w, false, NoEventMask, &e);
    XFlush(display_);
  }

  // Saves the screen and answers how many colours the window of `pid` shows
  // (a window whose page did not render is one flat colour).
  size_t save_png(const fs::path& path, pid_t pid) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!shot) return 0;
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
    std::set<uint32_t> colours;
    XWindowAttributes a{};
    if (auto w = window_of(pid); w && XGetWindowAttributes(display_, *w, &a)) {
      const guchar* px = gdk_pixbuf_get_pixels(shot);
      const int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
      for (int y = std::max(0, a.y); y < std::min(a.y + a.height, gdk_pixbuf_get_height(shot)); y += 2)
        for (int x = std::max(0, a.x); x < std::min(a.x + a.width, gdk_pixbuf_get_width(shot)); x += 2) {
          const guchar* p = px + y * stride + x * n;
          colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
        }
    }
    g_object_unref(shot);
    return colours.size();
  }

 private:
  Display* display_ = nullptr;
};

// Each test: its own session bus (so single-instance runs never meet across
// tests) and its own application home.
class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::string kept = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    if (kept.empty()) GTEST_FAIL() << "no display: run the gui tests under tests/servers/display.sh";
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // which unsets DISPLAY
    ::setenv("DISPLAY", kept.c_str(), 1);
    home_ = dir_ / "home";
    ::setenv("KESTRUNE_HOME", home_.c_str(), 1);
    ::unsetenv("KESTRUNE_DIALOG_ANSWERS");
    ::unsetenv("KESTRUNE_PROBE_RUNNER_STOP_MS");
  }
  void TearDown() override {
    if (bus_) {
      g_test_dbus_down(bus_);
      g_object_unref(bus_);
    }
  }
  std::string log() const { return read_file(home_ / "logs" / "kestrune.log"); }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
  // The program owns its single-instance name: its setup has run.
  static bool registered() {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!c) return false;
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "app.kestrune.desktop"), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = false;
    if (r) {
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
    }
    g_object_unref(c);
    return owned;
  }

  kr::test::TempDir dir_;
  fs::path home_;
  GTestDBus* bus_ = nullptr;
  Screen screen_;
};

TEST_F(Gui, HiddenStartSecondStartCloseAndQuit) {
  Child first({KESTRUNE_BIN, "--hidden"});
  ASSERT_TRUE(eventually([&] { return registered() && screen_.window_of(first.pid()); }));
  EXPECT_TRUE(logged("Kestrune 0.1.1 started"));
  EXPECT_FALSE(screen_.shown(first.pid()));

  // A second start, even with --hidden, shows the first one's window and ends.
  Child second({KESTRUNE_BIN, "--hidden"});
  EXPECT_EQ(second.wait(30s), 0);
  EXPECT_TRUE(eventually([&] { return screen_.shown(first.pid()); }));
  EXPECT_EQ(count(log(), "Kestrune 0.1.1 started"), 2u);

  // Closing hides; the program stays.
  screen_.close(first.pid());
  EXPECT_TRUE(eventually([&] { return !screen_.shown(first.pid()); }));
  EXPECT_FALSE(first.wait(500ms));
  EXPECT_TRUE(fs::exists(home_ / "window-state.json"));

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(30s), 0);
  EXPECT_TRUE(logged("quitting"));
}

// The logo's pixels as _NET_WM_ICON holds them: ARGB, not premultiplied.
std::vector<uint32_t> logo_argb(int& width, int& height) {
  std::vector<uint32_t> out;
  GdkPixbuf* logo = gdk_pixbuf_new_from_file(KESTRUNE_LOGO, nullptr);
  if (!logo) return out;
  width = gdk_pixbuf_get_width(logo);
  height = gdk_pixbuf_get_height(logo);
  const int stride = gdk_pixbuf_get_rowstride(logo), n = gdk_pixbuf_get_n_channels(logo);
  const guchar* px = gdk_pixbuf_get_pixels(logo);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const guchar* p = px + y * stride + x * n;
      out.push_back(uint32_t(n == 4 ? p[3] : 255) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  g_object_unref(logo);
  return out;
}

TEST_F(Gui, TheWindowCarriesTheLogoAsItsIcon) {
  Child program({KESTRUNE_BIN, "--hidden"});
  ASSERT_TRUE(eventually([&] { return registered() && screen_.window_of(program.pid()); }));
  const auto icons = screen_.icons_of(program.pid());
  int width = 0, height = 0;
  const std::vector<uint32_t> logo = logo_argb(width, height);
  ASSERT_EQ(width, 128);
  std::vector<std::pair<unsigned long, unsigned long>> sizes;
  for (const auto& icon : icons) sizes.emplace_back(icon.width, icon.height);
  EXPECT_EQ(sizes, (std::vector<std::pair<unsigned long, unsigned long>>{{128, 128}, {32, 32}}));
  // The large one is the page's logo itself, pixel for pixel (fully clear
  // pixels carry no colour worth comparing).
  ASSERT_FALSE(icons.empty());
  ASSERT_EQ(icons[0].argb.size(), logo.size());
  size_t differ = 0;
  for (size_t i = 0; i < logo.size(); ++i)
    if (icons[0].argb[i] != logo[i] && (logo[i] >> 24) != 0) ++differ;
  EXPECT_EQ(differ, 0u);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0);
}

TEST_F(Gui, WithoutADisplayItSaysHowToRunIt) {
  kr::platform::ProcessSpec spec;
  spec.argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", KESTRUNE_BIN};
  spec.timeout = std::chrono::milliseconds(30000);
  auto r = kr::platform::run_process(spec);
  ASSERT_TRUE(r);
  EXPECT_NE(r->exit_code, 0);
  EXPECT_NE(r->err.find("no display"), std::string::npos) << r->err;
  EXPECT_NE(r->err.find("xvfb-run"), std::string::npos) << r->err;
  EXPECT_EQ(count(r->err, "\n"), 1u) << r->err;
}

TEST_F(Gui, QuitWaitsForASlowRunner) {
  ::setenv("KESTRUNE_PROBE_RUNNER_STOP_MS", "3000", 1);
  Child program({KESTRUNE_PROBE_BIN});
  ASSERT_TRUE(eventually([&] { return screen_.shown(program.pid()); }));
  const auto asked = Clock::now();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0);
  EXPECT_GE(Clock::now() - asked, 3s);
  EXPECT_EQ(count(log(), "quitting"), 1u);
  EXPECT_EQ(count(log(), "runner told to stop"), 1u);
}

// Asked twice, the program does not wait for its runners again: the second
// quit ends it at once.
TEST_F(Gui, ASecondQuitEndsTheProgramAtOnce) {
  ::setenv("KESTRUNE_PROBE_RUNNER_STOP_MS", "forever", 1);
  Child program({KESTRUNE_PROBE_BIN});
  ASSERT_TRUE(eventually([&] { return screen_.shown(program.pid()); }));
  program.signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return logged("quitting"); }));
  EXPECT_FALSE(program.wait(1s));  // the first quit waits for the runner
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(1s), 0);
  EXPECT_EQ(count(log(), "quitting"), 2u);
  EXPECT_EQ(count(log(), "runner told to stop"), 1u);
}

TEST_F(Gui, QuitEndsWithinTenSecondsWhenARunnerNeverStops) {
  ::setenv("KESTRUNE_PROBE_RUNNER_STOP_MS", "forever", 1);
  Child program({KESTRUNE_PROBE_BIN, "--hidden"});
  ASSERT_TRUE(eventually([&] { return registered(); }));
  const auto asked = Clock::now();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(40s), 0);
  EXPECT_GE(Clock::now() - asked, 9s);
}

TEST_F(Gui, ThePageThroughWebDriver) {
  const fs::path answers = dir_ / "answers.txt";
  kr::test::write_text(answers, "/tmp/chosen folder\n\n");
  ::setenv("KESTRUNE_DIALOG_ANSWERS", answers.c_str(), 1);
  Driver driver;
  ASSERT_TRUE(driver.start(KESTRUNE_PROBE_BIN, {"--automation"}));
  EXPECT_EQ(driver.get("/url"), "kestrune://app/index.html");

  // The page renders and calls the program on its own.
  EXPECT_TRUE(eventually([&] { return logged("page called window_shown"); }));
  EXPECT_TRUE(eventually([&] { return logged("page called overview"); }));
  EXPECT_EQ(driver.run("return document.getElementById('root').childElementCount > 0;"), "true");

  // Answers and error texts arrive unchanged; every call gets one answer.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"invoke('echo', {a: [1, 'x'], b: null})", R"({"a":[1,"x"],"b":null})"},
      {"invoke('echo')", "{}"},
      {"invoke('later')", "\"later\""},
      {"invoke('window_shown')", "true"},
      {"invoke('fail')", R"(threw: string: adding "/a b": that folder is already syncing)"},
      {"invoke('nope')", "threw: string: Command nope not found"},
      {"invoke('never')", "threw: string: the command ended without an answer"},
      {"open({directory: true, title: 'Choose'})", "\"/tmp/chosen folder\""},
      {"save({title: 'Save', defaultPath: 'key.txt', filters: [{name: 'Text', extensions: ['txt']}]})", "null"},
  };
  for (const auto& [call, answer] : calls)
    EXPECT_EQ(driver.run("return await window.__KESTRUNE_HOST__." + call + ";"), answer) << call;
  EXPECT_EQ(driver.run("const all = await Promise.all([...Array(20).keys()].map(() => window.__KESTRUNE_HOST__.invoke('later')));"
                       "return all.length;"),
            "20");

  // The document carries the policy; module scripts come as JavaScript; an
  // inline script is refused.
  EXPECT_EQ(driver.run("const r = await fetch('/'); return r.headers.get('Content-Security-Policy');"),
            "\"default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'\"");
  EXPECT_EQ(driver.run("const s = document.querySelector('script[type=module]');"
                       "return (await fetch(s.src)).headers.get('Content-Type');"),
            "\"text/javascript\"");
  EXPECT_EQ(driver.run("let refused = false;"
                       "document.addEventListener('securitypolicyviolation', () => { refused = true; });"
                       "const s = document.createElement('script'); s.textContent = 'window.inlineRan = true;';"
                       "document.body.appendChild(s); await new Promise((r) => setTimeout(r, 200));"
                       "return [refused, window.inlineRan === true];"),
            "[true,false]");

  // Navigation elsewhere is refused; an outside link for a new window goes to
  // the browser; no other window appears.
  EXPECT_EQ(driver.run("location.href = 'https://example.org/'; await new Promise((r) => setTimeout(r, 500));"
                       "return location.href;"),
            "\"kestrune://app/index.html\"");
  EXPECT_TRUE(logged("refused the page's navigation to https://example.org/"));
  driver.run("const a = document.createElement('a'); a.id = 'out'; a.target = '_blank';"
             "a.href = 'https://example.org/docs'; a.textContent = 'docs'; document.body.appendChild(a); return 1;");
  ASSERT_TRUE(driver.click("#out"));
  EXPECT_TRUE(eventually([&] { return logged("opened https://example.org/docs"); }));
  EXPECT_EQ(driver.get("/url"), "kestrune://app/index.html");
  EXPECT_EQ(driver.run("return window.open('kestrune://app/other') === null;"), "true");

  const pid_t pid = driver.program_pid(KESTRUNE_PROBE_BIN);
  ASSERT_GT(pid, 0);
  // The page is drawn on the screen, not only inside the web view.
  EXPECT_GT(screen_.save_png(fs::path(KESTRUNE_ARTIFACTS) / "main-window.png", pid), 10u);

  // window-shown reaches the page: false on close, true on a second start.
  driver.run("window.seen = []; window.__KESTRUNE_HOST__.listen('window-shown', (v) => window.seen.push(v)); return 1;");
  screen_.close(pid);
  EXPECT_TRUE(eventually([&] { return driver.run("return window.seen;") == "[false]"; }));
  Child second({KESTRUNE_PROBE_BIN});
  EXPECT_EQ(second.wait(30s), 0);
  EXPECT_TRUE(eventually([&] { return driver.run("return window.seen;") == "[false,true]"; }));
  EXPECT_TRUE(screen_.shown(pid));
}

std::string quoted(const std::string& text) {
  std::string out;
  kr::json::write_string(out, text);
  return out;
}

// The real program's commands reach its own services: the update service it
// started (a build-folder copy, so it says why it cannot update itself) and
// the desktop's Trash, which takes the losing side of a conflict.
TEST_F(Gui, TheRealProgramsUpdateServiceAndTrash) {
  kr::test::EnvGuard data_var("XDG_DATA_HOME"), cache_var("XDG_CACHE_HOME");
  const fs::path data = dir_ / "data", synced = dir_ / "synced";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  const std::string copy = "notes (conflict laptop 2026-01-05 1345).txt";
  kr::test::write_text(synced / "notes.txt", "mine");
  kr::test::write_text(synced / copy, "theirs");
  fs::create_directories(home_);
  std::ofstream(home_ / "app.json") << "{\"folders\": [{\"path\": \"" << synced.string() << "\", \"paused\": true}]}";

  {
    Driver driver;
    ASSERT_TRUE(driver.start(KESTRUNE_BIN, {"--automation"}));
    EXPECT_EQ(driver.run("const s = await window.__KESTRUNE_HOST__.invoke('update_status');"
                         "return [s.canUpdate, s.whyNot, s.current];"),
              R"x([false,"this isn't an installed Kestrune (a development build)","0.1.1"])x");
    EXPECT_EQ(driver.run("return await window.__KESTRUNE_HOST__.invoke('resolve_conflict', {folder: " +
                         quoted(synced.string()) + ", copy: " + quoted(copy) + ", keepCopy: false});"),
              "null");

    // Every payload reaches the dispatcher: a command that reads no key
    // answers as without one, whatever the page sent; one that reads a key
    // answers its argument failure.
    const std::string deep =
        "const h = window.__KESTRUNE_HOST__; let deep = {}; for (let i = 0; i < 10000; ++i) deep = {folder: deep};";
    EXPECT_EQ(driver.run(deep +
                         "const same = async (cmd, payload) =>"
                         "  JSON.stringify(await h.invoke(cmd, payload)) === JSON.stringify(await h.invoke(cmd));"
                         "return [await same('overview', []), await same('computer_name', 'text'),"
                         "  await same('builtin_rules', 5), await same('window_shown', deep),"
                         "  await same('computer_name', '\\udc00')];"),
              "[true,true,true,true,true]");
    const std::string unread =
        "\"invalid args `folder` for command `rules`: command rules expected a value for key folder but the IPC call "
        "used a bytes payload\"";
    EXPECT_EQ(driver.run(deep + "try { await h.invoke('rules', deep); } catch (e) { return e; }"), unread);
    EXPECT_EQ(driver.run(deep + "try { await h.invoke('rules', {folder: '\\udc00'}); } catch (e) { return e; }"), unread);

    // The quit leaves nothing running.
    const pid_t pid = driver.program_pid(KESTRUNE_BIN);
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
    EXPECT_TRUE(logged("quitting"));
  }
  EXPECT_EQ(read_file(synced / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(synced / copy));
  EXPECT_EQ(read_file(data / "Trash" / "files" / copy), "theirs");
  EXPECT_NE(read_file(data / "Trash" / "info" / (copy + ".trashinfo")).find("Path="), std::string::npos);
}

// The home folder tied to a folder vault with the program's XDG folders
// inside it, as a new user would: the program's state, keys, log and web
// view data never reach the vault, while the files beside them do.
TEST_F(Gui, AHomeFolderSyncsWithoutTheProgramsOwnFolders) {
  kr::test::EnvGuard home_var("HOME"), data_var("XDG_DATA_HOME"), cache_var("XDG_CACHE_HOME"),
      config_var("XDG_CONFIG_HOME"), kestrune_var("KESTRUNE_HOME"), settings_var("GSETTINGS_BACKEND");
  const fs::path user = dir_ / "user", vault = dir_ / "vault";
  ::setenv("HOME", user.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (user / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (user / ".cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (user / ".config").c_str(), 1);
  ::unsetenv("KESTRUNE_HOME");
  // The desktop's settings service would hold a file in the home exclusively.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  home_ = user / ".local/share/Kestrune";
  kr::test::write_text(user / ".local/share/notes.txt", "mine");
  const std::string passphrase = "quiet orange river";
  // Every path in the vault, read afresh with the passphrase.
  const auto in_vault = [&] {
    std::set<std::string> paths;
    auto v = kr::store::Vault::open_with_passphrase(std::make_unique<kr::store::FolderStorage>(vault.string()), passphrase);
    if (!v) return paths;
    if (auto scan = v->scan())
      for (const auto& version : scan->versions) paths.insert(version.path);
    return paths;
  };

  Driver driver;
  ASSERT_TRUE(driver.start(KESTRUNE_BIN, {"--automation"}));
  const std::string storage = "{kind: 'folder', path: " + quoted(vault.string()) + "}";
  const std::string invoke = "return await window.__KESTRUNE_HOST__.invoke";
  ASSERT_EQ(driver.run(invoke + "('create_vault', {storage: " + storage + ", passphrase: " + quoted(passphrase) +
                       "}).then(() => 'made');"),
            "\"made\"")
      << log();
  ASSERT_EQ(driver.run(invoke + "('add_folder', {folder: " + quoted(user.string()) + ", storage: " + storage +
                       ", passphrase: " + quoted(passphrase) + ", recoveryKey: null, deviceName: 'Desk'});"),
            "null")
      << log();
  // Settled: the file beside the program's folders is in the vault and
  // nothing waits to go up.
  const std::string overview = invoke + "('overview');";
  ASSERT_TRUE(eventually([&] {
    return in_vault().contains(".local/share/notes.txt") &&
           driver.run(overview).find("\"state\":\"synced\"") != std::string::npos;
  }, 120s)) << driver.run(overview) << driver.run(invoke + "('activity', {limit: 20});") << log();

  // The program's own files are there, and none is in the vault.
  EXPECT_TRUE(fs::is_regular_file(user / ".local/share/Kestrune/protection/user.key"));
  EXPECT_TRUE(fs::is_regular_file(user / ".local/share/Kestrune/app.json"));
  EXPECT_TRUE(fs::is_directory(user / ".local/share/Kestrune/webview"));
  for (const std::string& p : in_vault())
    for (const char* own : {".local/share/Kestrune/", ".cache/Kestrune/", ".cache/Kestrune update/"})
      EXPECT_FALSE(p.starts_with(own)) << p;
  EXPECT_EQ(driver.run(invoke + "('explain_path', {folder: " + quoted(user.string()) + ", path: " +
                       quoted((user / ".local/share/Kestrune/protection/user.key").string()) + "});"),
            R"({"syncs":false,"reason":"Kestrune's own data","at":".local/share/Kestrune","exists":true})");

  const pid_t pid = driver.program_pid(KESTRUNE_BIN);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace

namespace {

// The session bus of the test, for calls into the program's tray item.
class Bus {
 public:
  Bus()
      : c_(g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr)) {}
  ~Bus() {
    if (c_) g_object_unref(c_);
  }
  // The value of a property, or null; the caller unrefs it.
  GVariant* property(const std::string& name, const std::string& path, const char* iface, const char* prop) {
    GVariant* r = g_dbus_connection_call_sync(c_, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", iface, prop), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string text_property(const std::string& name, const std::string& path, const char* prop) {
    GVariant* v = property(name, path, "org.kde.StatusNotifierItem", prop);
    if (!v) return "";
    std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
    g_variant_unref(v);
    return s;
  }
  // The menu's entries as label -> id, top level only.
  std::map<std::string, int> menu(const std::string& name, const std::string& path) {
    std::map<std::string, int> entries;
    const char* no_props[] = {nullptr};
    GVariant* r = g_dbus_connection_call_sync(c_, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii^as)", 0, -1, no_props), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return entries;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const char* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label) && label) entries[label] = id;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return entries;
  }
  bool click(const std::string& name, const std::string& path, int id) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(c_, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (e) {
      ADD_FAILURE() << e->message;
      g_error_free(e);
    }
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  GDBusConnection* c_;
};

// What a tray host sends on a left click on the item.
bool activate(const std::string& name, const std::string& path) {
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!c) return false;
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, name.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "Activate",
                                            g_variant_new("(ii)", 10, 10), G_VARIANT_TYPE("()"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (e) {
    ADD_FAILURE() << e->message;
    g_error_free(e);
  }
  if (r) g_variant_unref(r);
  g_object_unref(c);
  return r != nullptr;
}

TEST_F(Gui, ALeftClickOnTheTrayShowsTheWindow) {
  kr::test::StatusWatcher watcher;
  Bus bus;
  Child program({KESTRUNE_BIN, "--hidden"});
  ASSERT_TRUE(eventually([&] { return watcher.item().has_value() && screen_.window_of(program.pid()); }));
  const auto [name, path] = *watcher.item();
  EXPECT_FALSE(screen_.shown(program.pid()));
  ASSERT_TRUE(activate(name, path));
  EXPECT_TRUE(eventually([&] { return screen_.shown(program.pid()); }));
  // Closed again, the next click brings it back; the menu stays as it was.
  screen_.close(program.pid());
  EXPECT_TRUE(eventually([&] { return !screen_.shown(program.pid()); }));
  ASSERT_TRUE(activate(name, path));
  EXPECT_TRUE(eventually([&] { return screen_.shown(program.pid()); }));
  EXPECT_TRUE(bus.menu(name, bus.text_property(name, path, "Menu")).contains("Open Kestrune"));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0);
}

// KESTRUNE_HOME set empty is the current folder: the program runs, and the
// tray's images are written there, never to "/tray".
TEST_F(Gui, AnEmptyHomeIsTheCurrentFolder) {
  const fs::path here = dir_ / "here";
  fs::create_directories(here);
  const bool root_tray_before = fs::exists("/tray");
  ::setenv("KESTRUNE_HOME", "", 1);
  kr::test::StatusWatcher watcher;
  Bus bus;
  Child program({"/usr/bin/env", "-C", here.string(), KESTRUNE_BIN, "--hidden"});
  ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); })) << "the program registered no tray item";
  const auto [name, path] = *watcher.item();
  EXPECT_TRUE(eventually([&] { return bus.text_property(name, path, "IconThemePath") == (here / "tray").string(); }))
      << bus.text_property(name, path, "IconThemePath");
  EXPECT_TRUE(fs::is_regular_file(here / "tray" / "kestrune-syncing.png"));
  EXPECT_EQ(fs::exists("/tray"), root_tray_before);
  EXPECT_NE(read_file(here / "logs" / "kestrune.log").find("Kestrune 0.1.1 started"), std::string::npos);
  EXPECT_FALSE(program.wait(500ms)) << "the program ended at start";
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0);
}

TEST_F(Gui, TheTrayMenuPausesEveryFolderAndQuits) {
  fs::create_directories(home_);
  const fs::path a = dir_ / "a", b = dir_ / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  std::ofstream(home_ / "app.json") << "{\"folders\": [{\"path\": \"" << a.string() << "\", \"paused\": false}, "
                                    << "{\"path\": \"" << b.string() << "\", \"paused\": false}]}";
  kr::test::StatusWatcher watcher;
  Bus bus;
  Child program({KESTRUNE_BIN, "--hidden"});
  ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); })) << "the program registered no tray item";
  const auto [name, path] = *watcher.item();
  EXPECT_TRUE(eventually([&] { return bus.text_property(name, path, "Title").starts_with("Kestrune: "); }));
  const std::string menu_path = bus.text_property(name, path, "Menu");
  ASSERT_FALSE(menu_path.empty());
  auto entries = bus.menu(name, menu_path);
  ASSERT_TRUE(entries.contains("Open Kestrune") && entries.contains("Pause syncing") && entries.contains("Quit Kestrune"))
      << entries.size();

  // The folders sync: the item pauses both, and "app.json" says so.
  ASSERT_TRUE(bus.click(name, menu_path, entries.at("Pause syncing")));
  EXPECT_TRUE(eventually([&] {
    const std::string json = read_file(home_ / "app.json");
    return count(json, "\"paused\": true") == 2 && count(json, "\"paused\": false") == 0;
  })) << read_file(home_ / "app.json");
  EXPECT_TRUE(eventually([&] { return bus.text_property(name, path, "Title") == "Kestrune: paused"; }))
      << bus.text_property(name, path, "Title");
  EXPECT_TRUE(eventually([&] { return bus.menu(name, menu_path).contains("Resume syncing"); }));

  // Every folder paused: the same item resumes them all.
  ASSERT_TRUE(bus.click(name, menu_path, entries.at("Pause syncing")));
  EXPECT_TRUE(eventually([&] { return count(read_file(home_ / "app.json"), "\"paused\": false") == 2; }))
      << read_file(home_ / "app.json");
  EXPECT_TRUE(eventually([&] { return bus.menu(name, menu_path).contains("Pause syncing"); }));

  ASSERT_TRUE(bus.click(name, menu_path, entries.at("Quit Kestrune")));
  EXPECT_EQ(program.wait(30s), 0);
  EXPECT_TRUE(logged("quitting"));
}

}  // namespace

namespace {

// This process's environment with some variables replaced.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changed) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (!changed.contains(v.substr(0, v.find('=')))) out.push_back(v);
  }
  for (const auto& [k, v] : changed) out.push_back(k + "=" + v);
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

}  // namespace

// Two sessions of one account: another display with another session bus,
// and the first display reached through another bus. Neither runs a second
// program on the home: the first display's start shows the first program's
// window, the other display's start is told where it runs. And what a
// restore from a backup widened is narrowed at the start, every folder paused.
TEST_F(Gui, OneProgramPerHomeWhateverTheDisplayOrTheBus) {
  const fs::path data = dir_ / "data", folder = dir_ / "Code";
  kr::test::EnvGuard data_var("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  fs::create_directories(folder);
  fs::create_directories(home_);
  std::ofstream(home_ / "app.json") << "{\"folders\": [{\"path\": \"" << folder.string() << "\", \"paused\": true}]}";
  // A state folder with its secrets as a backup brought them back.
  const fs::path app_data = data / "Kestrune";
  fs::create_directories(app_data / "protection");
  std::ofstream(app_data / "protection" / "user.key") << std::string(32, 'k');
  for (const auto& [p, m] : {std::pair{app_data, 0755}, {app_data / "protection", 0755},
                             {app_data / "protection" / "user.key", 0644}})
    ::chmod(p.c_str(), m);

  kr::test::StatusWatcher watcher;
  Child first({KESTRUNE_BIN, "--hidden"});
  ASSERT_TRUE(eventually([&] { return watcher.item().has_value() && screen_.window_of(first.pid()); }));
  EXPECT_EQ(mode_of(app_data), 0700u);
  EXPECT_EQ(mode_of(app_data / "protection" / "user.key"), 0600u);
  EXPECT_TRUE(logged("narrowed " + (app_data / "protection" / "user.key").string()));

  // The other session: a display and a bus of its own.
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  Child xvfb({"/bin/sh", "-c", "exec Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>" + (other / "display").string() +
                                   " >/dev/null 2>&1"});
  Child bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
             "--address=unix:path=" + (other / "bus").string()});
  std::string number;
  ASSERT_TRUE(eventually([&] {
    number = read_file(other / "display");
    std::erase_if(number, [](char c) { return c < '0' || c > '9'; });
    return !number.empty() && fs::exists(other / "bus");
  }));
  const std::string other_bus = "unix:path=" + (other / "bus").string();

  Child elsewhere({KESTRUNE_BIN, "--hidden"}, environment_with({{"DISPLAY", ":" + number}, {"DBUS_SESSION_BUS_ADDRESS", other_bus}}));
  EXPECT_EQ(elsewhere.wait(30s), 1) << "a second program ran on the home";
  EXPECT_TRUE(logged("Kestrune already runs for this account in another session"));
  EXPECT_FALSE(screen_.shown(first.pid()));

  // One bus for both sessions: the window does not open on the other screen.
  Child shared_bus({KESTRUNE_BIN, "--hidden"}, environment_with({{"DISPLAY", ":" + number}}));
  EXPECT_EQ(shared_bus.wait(30s), 1);
  EXPECT_FALSE(screen_.shown(first.pid()));

  Child here({KESTRUNE_BIN, "--hidden"}, environment_with({{"DBUS_SESSION_BUS_ADDRESS", other_bus}}));
  EXPECT_EQ(here.wait(30s), 0);
  EXPECT_TRUE(eventually([&] { return screen_.shown(first.pid()); }));
  EXPECT_EQ(count(log(), "Kestrune 0.1.1 started"), 4u);
  EXPECT_EQ(count(read_file(home_ / "app.json"), folder.string()), 1u);

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(30s), 0);
  // Once it has ended, a start runs as the program.
  Child after({KESTRUNE_BIN, "--hidden"}, environment_with({{"DISPLAY", ":" + number}, {"DBUS_SESSION_BUS_ADDRESS", other_bus}}));
  EXPECT_FALSE(after.wait(3s)) << "the home's lock outlived its program";
  after.signal(SIGTERM);
  EXPECT_EQ(after.wait(30s), 0);
  xvfb.signal(SIGTERM);
  bus.signal(SIGTERM);
  (void)xvfb.wait(10s);
  (void)bus.wait(10s);
}

// A synced folder's drive that never answers, already at the start: the tray
// and the window come, a second start is answered, and the program quits.
TEST_F(Gui, AFolderWhoseDriveNeverAnswersHoldsNeitherTheStartNorASecondStart) {
  kr::test::SilentDrive drive(dir_ / "share");
  if (!drive.ok) GTEST_SKIP() << "cannot mount a FUSE file system here (needs /dev/fuse and root): " << std::strerror(errno);
  const fs::path local = dir_ / "Notes";
  fs::create_directories(local);
  fs::create_directories(home_);
  std::ofstream(home_ / "app.json") << "{\"folders\": [{\"path\": \"" << local.string()
                                    << "\", \"paused\": true}, {\"path\": \"" << (drive.at / "Code").string()
                                    << "\", \"paused\": false}]}";
  kr::test::StatusWatcher watcher;
  Child program({KESTRUNE_BIN, "--hidden"});
  EXPECT_TRUE(eventually([&] { return watcher.item().has_value() && screen_.window_of(program.pid()); }))
      << "the start waited on the silent drive";
  Child second({KESTRUNE_BIN});
  EXPECT_EQ(second.wait(30s), 0);
  EXPECT_TRUE(eventually([&] { return screen_.shown(program.pid()); }));
  drive.let_go();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0);
}
