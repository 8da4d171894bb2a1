/*
 * Drives the update service through its schedule, its install decisions and its hand-over to a new
 * installer. The schedule tests call run() on the test's own thread with a clock that jumps, while
 * a local server's request handlers record each look and ask for the stop. The install tests
 * replace the program's functions with recorders, so that a refused, failed or repeated install
 * shows in what was handed over and how often quit was called. The hand-over tests fork a child to
 * play the program, because the installer may run only once that process has ended. The start
 * tests use signed files on disk and the real thread.
 */
#include "app/update/service.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/update/check.h"
#include "app/update/test_update.h"

namespace kr::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Route;

// Time that moves only when the thread waits: each wait that nobody cuts
// short jumps to its end.
class FakeClock final : public Clock {
 public:
  TimePoint now() override { return TimePoint(std::chrono::milliseconds(now_ms_.load())); }
  // on_wait runs before the time moves, so a stop set there is seen as soon as the wait returns.
  // The mutex stays locked throughout, unlike in a real wait. An `until` already in the past
  // leaves the time alone, so the clock never runs backwards.
  void wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint until) override {
    if (on_wait) on_wait();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until.time_since_epoch()).count();
    if (ms > now_ms_) now_ms_ = ms;
  }
  // The same counter as now(), so a recorded checked_ms can be compared directly with the fake
  // second of a look.
  int64_t epoch_ms() override { return now_ms_; }
  int64_t seconds() const { return now_ms_ / 1000; }
  std::function<void()> on_wait;

 private:
  // Atomic because run() moves it on the test's thread while the feed's handler reads it on the
  // server's thread.
  std::atomic<int64_t> now_ms_{0};
};

struct Scheduled {
  std::vector<int64_t> looks;  // fake seconds at each feed request
  std::vector<bool> checking;  // what the page saw during each
};

// A service whose feed is a local server's /feed, on the fake clock.
class UpdateScheduleTest : public ::testing::Test {
 protected:
  UpdateScheduleTest() {
    ::setenv("KESTRUNE_UPDATE_URL", server.url("/feed").c_str(), 1);
    service.program = fx.program();
    // Set after the assignment above, which replaces the whole Program. These tests skip start(),
    // so nothing else fills it in.
    service.program.clock = &clock;
    // A stop during a request would cut that look short: it comes at the
    // thread's next wait.
    clock.on_wait = [this] {
      if (stop_next) service.stop = true;
    };
  }

  // Runs the thread's body until the feed was read `looks` times; on_look(i)
  // runs during the i-th request.
  Scheduled run_scheduled(int looks, bool request_first, std::function<void(UpdateService&, int)> on_look) {
    Scheduled out;
    // The feed offers 0.1.0 while the fixture's program is 0.1.1, so a look succeeds with nothing
    // newer to download. The handler holds references to `out` and on_look and is valid only
    // during this call; run() makes its last request before that ends.
    server.route("/feed", Route{200, R"({"version":"0.1.0","url":"u","sha256":"00","size":1})", {}, [&] {
                                  int i = static_cast<int>(out.looks.size());
                                  out.looks.push_back(clock.seconds());
                                  out.checking.push_back(status(service).checking);
                                  if (on_look) on_look(service, i);
                                  // With looks = 3, the request with i = 2 sets the flag. That
                                  // look still finishes normally, and the next wait turns the flag
                                  // into a stop.
                                  if (i + 1 == looks) stop_next = true;
                                }});
    // Requested before the thread's body begins, so the first look comes at second 0 instead of
    // 120.
    if (request_first) check_now(service);
    run(service);
    EXPECT_FALSE(status(service).checking);
    EXPECT_EQ(status(service).error, std::nullopt);
    // The clock stands still during a look, so its start and its recorded time agree: a last look
    // at 43,320 s gives 43,320,000 ms.
    EXPECT_EQ(status(service).checked_ms, out.looks.back() * 1000);
    return out;
  }

  test::UpdateFixture fx;
  test::HttpServer server;
  FakeClock clock;
  UpdateService service;
  std::atomic<bool> stop_next{false};
};

TEST_F(UpdateScheduleTest, FirstLookAfter120SecondsThenEverySixHoursFromEachLooksStart) {
  Scheduled s = run_scheduled(3, false, nullptr);
  // The first look is at 120 s, then 120 + 21,600 = 21,720 and 21,720 + 21,600 = 43,320. Waiting
  // in shorter slices must not add any drift.
  EXPECT_EQ(s.looks, (std::vector<int64_t>{120, 21'720, 43'320}));
  EXPECT_EQ(s.checking, (std::vector<bool>{true, true, true}));
}

TEST_F(UpdateScheduleTest, ARequestDuringALookStartsAnotherRightAfterIt) {
  Scheduled s = run_scheduled(3, false, [](UpdateService& service, int i) {
    if (i == 0) check_now(service);
  });
  // The second look happens at the same fake second because no wait lies between the two. The
  // period then counts from that second look: 120 + 21,600 = 21,720.
  EXPECT_EQ(s.looks, (std::vector<int64_t>{120, 120, 21'720}));
}

TEST_F(UpdateScheduleTest, ARequestWhileWaitingLooksAtOnceAndThePeriodCountsFromThere) {
  Scheduled s = run_scheduled(2, true, nullptr);
  EXPECT_EQ(s.looks, (std::vector<int64_t>{0, 21'600}));
}

TEST_F(UpdateScheduleTest, AFailedLookIsTheErrorUntilTheNextLookSucceeds) {
  std::optional<std::string> seen;
  // Replacing the route from inside its own handler works because the server has already copied
  // the route and released its lock. This request still gets the 404, and the next one gets the
  // new answer.
  server.route("/feed", Route{404, "", {}, [&] {
                                server.route("/feed", Route{200, R"({"version":"0.1.0","url":"u","sha256":"0","size":1})",
                                                            {}, [&] {
                                                              // Read during the second look, since by the time
                                                              // run() returns that look's success has cleared the
                                                              // error.
                                                              seen = status(service).error;
                                                              stop_next = true;
                                                            }});
                              }});
  check_now(service);
  run(service);
  EXPECT_EQ(seen, "reading " + server.url("/feed") + ": The requested URL returned error: 404");
  EXPECT_EQ(status(service).error, std::nullopt);
}

// Reads from offset 0 with pread, so the descriptor's own position neither matters nor changes. A
// read error ends the loop like the end of the file, returning what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// A service with a verified installer ready and every outside part faked.
struct InstallFixture {
  test::UpdateFixture fx;
  UpdateService service;
  bool shown = false;
  std::optional<bool> auto_update;
  std::string state = "synced";
  // A real shell script, so the hand-over test can run it and see "verified" in $OUT. Its second
  // line is where the file names its own version, which must match the version offered.
  std::string body = "#!/bin/sh\n# KESTRUNE-RELEASE-VERSION=1.2.3\necho verified > \"$OUT\"\n";
  std::vector<std::pair<std::string, bool>> handed;  // installer, window shown
  std::string handed_bytes;                          // what the descriptor held
  AppResult<void> hand_off_result;
  int quits = 0;

  InstallFixture() {
    std::string path = fx.download_dir() + "/" + installer_name("1.2.3");
    test::write_text(path, body);
    auto sig = signature_from_bytes(std::span(reinterpret_cast<const uint8_t*>(fx.publisher.sign(body).data()), 64));
    // Size, digest and signature all come from `body`, so the file passes the check before the
    // hand-over until a test changes the file or this record.
    service.installer = ReadyInstaller{path, body.size(), test::sha256_hex(body), *sig, "1.2.3"};
    service.program = fx.program();
    // These functions read the fields when called, so a test may change them after construction.
    // They capture `this`, so the fixture must not be copied or moved.
    service.program.window_shown = [this] { return shown; };
    service.program.config = [this] {
      return std::pair{std::vector<config::FolderConfig>{{"/home/me/Code", false}}, auto_update};
    };
    service.program.overall_state = [this](const std::vector<config::FolderConfig>& folders) {
      EXPECT_EQ(folders.size(), 1u);
      return state;
    };
    service.program.hand_off = [this](int fd, const std::string& installer, bool window) -> AppResult<void> {
      // Recorded before the result is returned, so an attempt that fails is listed in `handed`
      // too.
      handed.emplace_back(installer, window);
      handed_bytes = read_all(fd);
      return hand_off_result;
    };
    service.program.quit = [this] { ++quits; };
  }
  // Valid only while an installer is ready. A refused one is dropped from the service, so tests
  // expecting a refusal copy the path first.
  std::string path() const { return service.installer->path; }
};

TEST(UpdateInstallTest, AutomaticInstallOnlyWhenNobodyIsLookingAndAllIsSyncedOrPaused) {
  struct Case {
    bool ready;
    bool shown;
    std::optional<bool> auto_update;
    const char* state;
    bool installs;
  };
  // The first two rows install; each of the others breaks exactly one condition. An unset
  // auto_update counts as switched on.
  const Case cases[] = {
      {true, false, std::nullopt, "synced", true},  {true, false, true, "paused", true},
      {false, false, std::nullopt, "synced", false}, {true, true, std::nullopt, "synced", false},
      {true, false, false, "synced", false},         {true, false, std::nullopt, "syncing", false},
      {true, false, std::nullopt, "starting", false}, {true, false, true, "error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ready << c.shown << c.auto_update.value_or(-1) << c.state);
    InstallFixture f;
    if (!c.ready) f.service.installer.reset();
    f.shown = c.shown;
    f.auto_update = c.auto_update;
    f.state = c.state;
    std::string path = f.fx.download_dir() + "/" + installer_name("1.2.3");
    EXPECT_EQ(maybe_install_automatically(f.service), c.installs);
    EXPECT_EQ(f.quits, c.installs ? 1 : 0);
    if (c.installs) {
      EXPECT_EQ(f.handed, (std::vector<std::pair<std::string, bool>>{{path, false}}));
    } else {
      EXPECT_TRUE(f.handed.empty());
    }
  }
}

TEST(UpdateInstallTest, AFailedHandOverKeepsTheInstallerReadyAndIsTheError) {
  InstallFixture f;
  f.hand_off_result = std::unexpected(AppError("Permission denied (os error 13)").context("starting the installer"));
  EXPECT_FALSE(maybe_install_automatically(f.service));
  EXPECT_EQ(status(f.service).error, "starting the installer: Permission denied (os error 13)");
  EXPECT_EQ(f.quits, 0);
  // The installer must stay, and the failed attempt must not leave the service marked as
  // installing, or the retry below would be refused.
  EXPECT_TRUE(f.service.installer);
  // The next slice tries again.
  f.hand_off_result = {};
  EXPECT_TRUE(maybe_install_automatically(f.service));
  EXPECT_EQ(f.quits, 1);
}

TEST(UpdateInstallTest, OnlyOneInstallIsEverHandedOver) {
  InstallFixture f;
  f.shown = true;
  ASSERT_TRUE(install(f.service));
  EXPECT_EQ(f.handed, (std::vector<std::pair<std::string, bool>>{{f.path(), true}}));
  auto again = install(f.service);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), kAlreadyInstalling);
  // Hidden and synced, this service would now install by itself; only the earlier hand-over holds
  // it back.
  f.shown = false;
  EXPECT_FALSE(maybe_install_automatically(f.service));
  EXPECT_EQ(f.handed.size(), 1u);
  EXPECT_EQ(f.quits, 1);
}

TEST(UpdateInstallTest, NothingReadyOrAChangedInstallerIsNeverRun) {
  // Changed since the download was verified, or replaced by another build
  // naming the same version: the copy checked right before the hand-over is
  // refused.
  for (const std::string now : {"installer, changed after it was checked",
                                "#!/bin/sh\n# KESTRUNE-RELEASE-VERSION=1.2.3\necho other\n"}) {
    InstallFixture f;
    std::string path = f.path();
    test::write_text(path, now);
    auto r = install(f.service);
    ASSERT_FALSE(r);
    // The first text names no version at all, yet the error is about the change: the bytes are
    // compared before the version is looked at.
    EXPECT_EQ(r.error().text(), "checking " + path + " before running it: the file changed since it was verified");
    EXPECT_TRUE(f.handed.empty());
    EXPECT_FALSE(f.service.installer);
    EXPECT_FALSE(status(f.service).ready);

    // The refusal dropped the installer, so a second try finds nothing ready instead of repeating
    // the check.
    r = install(f.service);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kNothingReady);
  }
}

// The hand-over gets the bytes that were checked, whatever happens to the
// file afterwards; a ready installer that names another version than the
// one it was offered as never runs.
TEST(UpdateInstallTest, TheCheckedCopyIsHandedOverAndMustNameTheOfferedVersion) {
  {
    InstallFixture f;
    f.service.program.hand_off = [&f](int fd, const std::string& installer, bool) -> AppResult<void> {
      // Overwrites the file before the descriptor is read, so the next check holds only if the
      // descriptor is a separate copy. The write after it must fail because that copy is sealed.
      test::write_text(installer, "replaced after it was checked");
      EXPECT_EQ(read_all(fd), f.body);
      EXPECT_EQ(::write(fd, "x", 1), -1);
      f.handed.emplace_back(installer, false);
      return {};
    };
    ASSERT_TRUE(install(f.service));
    EXPECT_EQ(f.handed.size(), 1u);
  }
  {
    InstallFixture f;
    const std::string path = f.path();
    // The bytes still match their digest and signature, so only the version comparison can refuse
    // them: the file says 1.2.3, the offer 1.2.4.
    f.service.installer->version = "1.2.4";
    auto r = install(f.service);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "checking " + path +
                                    " before running it: the update is version 1.2.3, not 1.2.4 as its description says");
    EXPECT_TRUE(f.handed.empty());
  }
}

// The real hand-over: the installer that runs after the program has ended
// is the one checked, though the file was rewritten and then replaced while
// the program was still running.
TEST(UpdateHandOffTest, TheInstallerThatRunsIsTheOneCheckedEvenWhenTheFileIsReplacedMeanwhile) {
  test::TempDir dir;
  const fs::path out = dir / "installer ran";
  ::setenv("OUT", out.c_str(), 1);
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    int code = 0;
    {
      // The inner block destroys the fixture before _exit, which runs no destructors.
      InstallFixture f;
      // An empty hand_off selects launch_installer. The fixture's quit only counts, so the child
      // keeps running and can tamper with the file.
      f.service.program.hand_off = nullptr;
      if (!install(f.service)) code = 3;
      const std::string other = "#!/bin/sh\necho replaced > \"$OUT\"\n";
      {
        // Opening for both reading and writing does not truncate, so this changes the very file
        // that was checked. The rename further down puts a different file under the same name,
        // which would catch an installer reopened by its path.
        std::ofstream in_place(f.path(), std::ios::in | std::ios::out | std::ios::binary);
        in_place << other;
      }
      test::write_text(f.path() + ".new", other);
      fs::permissions(f.path() + ".new", fs::perms::owner_all);
      fs::rename(f.path() + ".new", f.path());
      std::this_thread::sleep_for(300ms);
    }
    ::_exit(code);
  }
  int status_code = 0;
  ASSERT_EQ(::waitpid(program, &status_code, 0), program);
  ASSERT_TRUE(WIFEXITED(status_code));
  ASSERT_EQ(WEXITSTATUS(status_code), 0);
  for (int i = 0; i < 3000 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  // The shell creates the file before echo fills it, so existence alone doesn't mean the text is
  // there.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(test::read_text(out), "verified\n");
}

TEST(UpdateInstallTest, InstallerArguments) {
  EXPECT_EQ(installer_arguments(true), (std::vector<std::string>{"/P", "/UPDATE", "/R"}));
  EXPECT_EQ(installer_arguments(false), (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--hidden"}));
}

TEST(UpdateStartTest, OnlyAnInstalledValidlySignedCopyCanUpdateItself) {
  test::UpdateFixture fx;
  const std::string marker = (fs::path(fx.exe()).parent_path() / kInstalledMarker).string();
  struct Case {
    const char* name;
    std::function<void(Program&)> setup;
    std::optional<std::string> reason;
  };
  const std::string sig = fx.exe() + ".sig";
  // The order matters: the cases share the files on disk. The marker written by the second case
  // serves the later ones, and the last removes the signature, which the start() below relies on.
  std::vector<Case> cases = {
      {"development build", [](Program&) {}, std::string(kNotInstalled)},
      {"own file unknown",
       [&](Program& p) {
         test::write_text(marker, "");
         p.executable = std::unexpected(AppError("no such file"));
       },
       std::string(kNotInstalled)},
      {"no key", [](Program& p) { p.publisher.reset(); },
       "this Kestrune isn't validly signed: this build has no publisher key"},
      {"signed", [](Program&) {}, std::nullopt},
      {"other key", [](Program& p) { p.publisher = test::Publisher().pk; },
       "this Kestrune isn't validly signed: not validly signed by this program's publisher"},
      {"no signature", [&](Program&) { fs::remove(sig); },
       "this Kestrune isn't validly signed: reading " + sig + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p = fx.program();
    c.setup(p);
    EXPECT_EQ(unavailable_reason(p), c.reason);
  }

  // Without a reason there is no thread: a request changes nothing the page sees.
  UpdateService service;
  start(service, fx.program());
  UpdateStatus s = status(service);
  EXPECT_FALSE(s.can_update);
  EXPECT_EQ(s.why_not, cases.back().reason);
  EXPECT_EQ(s.current, "0.1.1");
  check_now(service);
  // Time for a wrongly started thread to act on the request.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status(service).checked_ms, std::nullopt);
  EXPECT_FALSE(status(service).checking);
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = test::read_text(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

TEST(UpdateStartTest, AnInstalledSignedCopyStartsTheUpdatesThreadAndStopEndsIt) {
  // The thread is never joined: its service lives as long as the process.
  static test::UpdateFixture fx;
  static UpdateService service;
  test::write_text(fs::path(fx.exe()).parent_path() / kInstalledMarker, "");
  start(service, fx.program());
  EXPECT_TRUE(status(service).can_update);
  EXPECT_EQ(status(service).why_not, std::nullopt);
  bool found = false;
  // The thread may not carry its name yet when start() returns, so this polls for up to 5 s.
  for (int i = 0; i < 500 && !found; ++i) {
    auto names = thread_names();
    found = std::find(names.begin(), names.end(), "updates") != names.end();
    if (!found) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(service.running);

  // At quit it ends well before its first look, without waiting for a slice.
  stop(service);
  // Gives up after 30 s, less than the 60 s slice, so a stop noticed only at the end of a slice
  // would fail here.
  for (int i = 0; i < 3000 && service.running; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(service.running);
  // The thread can clear `running` only while it still exists, so its disappearance is awaited
  // separately.
  for (int i = 0; i < 500 && found; ++i) {
    auto names = thread_names();
    found = std::find(names.begin(), names.end(), "updates") != names.end();
    if (found) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(found);
}

// The stand-in installer notes its arguments and whether the program had
// already ended when it ran.
TEST(UpdateHandOffTest, TheInstallerRunsOnlyAfterTheProgramHasEnded) {
  test::TempDir dir;
  const fs::path folder = dir / "stand in's folder";
  // Spaces and quotes in the path would break a hand-over that pasted it unquoted into a shell
  // command.
  const fs::path installer = folder / "install 'now'.sh";
  const fs::path ended = dir / "program ended";
  const fs::path out = dir / "installer saw";
  // Writes to a temporary name and then renames, so once the output exists it is complete.
  test::write_text(installer,
                   "#!/bin/sh\n"
                   "{ if [ -e \"$ENDED\" ]; then echo after; else echo before; fi\n"
                   "  for a in \"$@\"; do echo \"$a\"; done; } > \"$OUT.tmp\" && mv \"$OUT.tmp\" \"$OUT\"\n");
  fs::permissions(installer, fs::perms::owner_all);
  ::setenv("ENDED", ended.c_str(), 1);
  ::setenv("OUT", out.c_str(), 1);

  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    const int fd = ::open(installer.c_str(), O_RDONLY | O_CLOEXEC);
    auto r = launch_installer(fd, installer.string(), false);
    // Still running for a while after the hand-over: the installer must wait.
    std::this_thread::sleep_for(700ms);
    // The temporary stream closes at the end of this statement, so the marker is on disk before
    // the process ends. An installer that didn't wait would find none and write "before".
    std::ofstream(ended) << "yes";
    ::_exit(r ? 0 : 3);
  }
  int status_code = 0;
  ASSERT_EQ(::waitpid(program, &status_code, 0), program);
  ASSERT_TRUE(WIFEXITED(status_code));
  ASSERT_EQ(WEXITSTATUS(status_code), 0);
  for (int i = 0; i < 3000 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::read_text(out), "after\n/P\n/UPDATE\n/R\n/ARGS\n--hidden\n");
}

TEST(UpdateHandOffTest, AnInstallerThatCannotBeRunIsAnError) {
  test::TempDir dir;
  test::write_text(dir / "setup", "not executable");
  const int fd = ::open((dir / "setup").c_str(), O_RDONLY | O_CLOEXEC);
  // The failure has to come back from this call, because install() quits the program once the
  // hand-over reports success.
  auto r = launch_installer(fd, (dir / "setup").string(), true);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "starting the installer: Permission denied (os error 13)");
}

}  // namespace
}  // namespace kr::update
