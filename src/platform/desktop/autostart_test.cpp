/*
 * Checks the autostart entry from writing to launching, using small shell scripts as the program
 * and temporary folders in place of the user's configuration. The main test writes an entry, lets
 * GLib launch it, and compares the arguments the script recorded with the expected path and
 * switch. The others cover a copy without the marker, paths that cannot be written, and an entry
 * that cannot be removed.
 */
#include "platform/desktop/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace kr::platform::desktop {
namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as an empty string, which the wait for the launched script
// relies on.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in program that writes the arguments it was started with.
fs::path stand_in(const fs::path& folder, const fs::path& out, bool installed) {
  fs::create_directories(folder);
  const fs::path exe = folder / "kestrune";
  // The script prints its own path and then each argument on a line of its own. The output path is
  // put in single quotes, so it must not contain one.
  std::ofstream(exe) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << out.string() << "'\n";
  fs::permissions(exe, fs::perms::owner_all);
  if (installed) std::ofstream(folder / kInstalledMarker) << "";
  return exe;
}

TEST(Autostart, ACopyThatIsNotInstalledTouchesNothing) {
  test::TempDir t;
  const fs::path exe = stand_in(t / "build", t / "out", false);
  AutostartPlace place{installed_exe(exe.string()), (t / "config" / "autostart" / "kestrune.desktop").string()};
  EXPECT_FALSE(place.exe);
  EXPECT_TRUE(apply_autostart(place, true));
  // The folder's absence shows that the call returned before creating any directories.
  EXPECT_FALSE(fs::exists(t / "config"));
  EXPECT_FALSE(autostart_enabled(place));
  EXPECT_TRUE(apply_autostart(place, false));
}

TEST(Autostart, OnRunsExactlyThisCopyHiddenAnotherCopyIsRewrittenOffRemoves) {
  test::TempDir t;
  const fs::path out = t / "started-with";
  // The folder name holds the four characters that need a backslash inside quotes, plus spaces and
  // a single quote, so one launch exercises both escaping passes.
  const fs::path exe = stand_in(t / "Program Files/it's \"here\" $HOME `x` \\ end", out, true);
  const std::string entry = (t / "config" / "autostart" / "kestrune.desktop").string();
  AutostartPlace place{installed_exe(exe.string()), entry};
  ASSERT_EQ(place.exe, exe.string());
  EXPECT_FALSE(autostart_enabled(place));

  ASSERT_TRUE(apply_autostart(place, true));
  EXPECT_TRUE(autostart_enabled(place));
  EXPECT_NE(read_file(entry).find("[Desktop Entry]\nType=Application\n"), std::string::npos);

  // The desktop's own reader of entries starts exactly this path with
  // --hidden. In a child process: GLib keeps the user's folders it saw once,
  // and the other tests of this program change them.
  const pid_t child = ::fork();
  // The child leaves through _exit, so it does not run the parent's exit handlers or go on with
  // the remaining tests.
  if (child == 0) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ::_exit(info && g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, nullptr) ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0) << read_file(entry);
  // A successful launch does not mean the script has finished, so its output is polled for up to
  // 200 × 50 ms = 10 seconds.
  for (int i = 0; i < 200 && read_file(out).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(out), exe.string() + "\n--hidden\n");

  // An entry of a copy in another folder reads as off, and the next start
  // with the switch on writes it for this copy.
  const fs::path other = stand_in(t / "elsewhere", out, true);
  // Both copies share one entry path, so turning on the second overwrites the first one's entry
  // and the first then reads as off.
  AutostartPlace moved{installed_exe(other.string()), entry};
  EXPECT_FALSE(autostart_enabled(moved));
  ASSERT_TRUE(apply_autostart(moved, true));
  EXPECT_TRUE(autostart_enabled(moved));
  EXPECT_FALSE(autostart_enabled(place));

  ASSERT_TRUE(apply_autostart(moved, false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(autostart_enabled(moved));
  // A second removal finds no file, and that counts as success.
  EXPECT_TRUE(apply_autostart(moved, false));
}

TEST(Autostart, PathsAnEntryCannotHoldAreRefusedAndNothingIsWritten) {
  test::TempDir t;
  const std::string entry = (t / "autostart" / "kestrune.desktop").string();
  // One path for each reason to refuse: a control character, a byte that is not valid UTF-8, and a
  // percent sign.
  for (std::string exe : {std::string("/opt/a\nb/kestrune"), std::string("/opt/\xff/kestrune"), std::string("/opt/100%/kestrune")}) {
    EXPECT_FALSE(exec_value(exe));
    // The place is built by hand, which skips the marker check and lets the path itself be what
    // fails.
    auto r = apply_autostart({exe, entry}, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("couldn't set Kestrune to start at sign-in: ")) << r.error().text();
    EXPECT_FALSE(fs::exists(entry));
  }
  EXPECT_EQ(exec_value("/usr/bin/kestrune"), "\"/usr/bin/kestrune\" --hidden");
}

TEST(Autostart, AnEntryThatCannotBeRemovedIsAnError) {
  test::TempDir t;
  const fs::path folder = t / "autostart";
  fs::create_directories(folder);
  std::ofstream(folder / "kestrune.desktop") << "x";
  // Removing a file needs write permission on its folder, which mode 0500 takes away; root is not
  // bound by that, so the removal would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permissions do not stop removal";
  ::chmod(folder.c_str(), 0500);
  auto r = apply_autostart({"/usr/bin/kestrune", (folder / "kestrune.desktop").string()}, false);
  ::chmod(folder.c_str(), 0700);
  // Checked only after the folder's mode is back to 0700, because a failed assertion returns at
  // once and would leave a folder whose contents cannot be deleted.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("couldn't stop Kestrune starting at sign-in: ")) << r.error().text();
}

}  // namespace
}  // namespace kr::platform::desktop
