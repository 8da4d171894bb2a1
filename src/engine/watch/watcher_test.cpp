// The folder watcher on real folders and the real inotify. A seam around the
// real instance injects an overflow record, refuses watches for chosen
// folders (no watches left) and can hold the watch thread back so that the
// kernel's queue really overflows.
#include "engine/watch/watcher.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/forwarding_inotify.h"
#include "support/limited_inotify.h"
#include "support/temp_dir.h"

namespace kr::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Test code steers the seam through inject, refuse and hold while the watcher calls the overrides,
// possibly from its own thread, so mu_ guards the injected records, the refusals and the hold
// flag.
class SeamInotify : public test::ForwardingInotify {
 public:
  explicit SeamInotify(std::unique_ptr<platform::Inotify> real) : ForwardingInotify(std::move(real)) {}

  // Queuing a record wakes nobody. It goes out with the next real wait that succeeds, so a test
  // makes a real change right after injecting to get it delivered.
  void inject(platform::InotifyRecord r) {
    std::lock_guard lock(mu_);
    injected_.push_back(std::move(r));
  }
  // The lookup compares whole strings, so dir must be spelled as the watcher passes it: the root's
  // string joined with the path below it. A second call for the same folder replaces the error.
  void refuse(const std::string& dir, std::errc e) {
    std::lock_guard lock(mu_);
    refused_[dir] = e;
  }
  // The flag changes under mu_, so a thread about to sleep in wait cannot miss it. A thread
  // already inside the real wait is not stopped: it returns that batch and is held at its next
  // call.
  void hold(bool on) {
    {
      std::lock_guard lock(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }

  // Refusals are answered before the wrapped instance is asked, so a refused folder takes nothing
  // from a LimitedInotify underneath. The lock is dropped before the real call.
  std::expected<int, std::error_code> add_watch(const std::string& dir) override {
    {
      std::lock_guard lock(mu_);
      if (auto it = refused_.find(dir); it != refused_.end()) return std::unexpected(std::make_error_code(it->second));
    }
    return real_->add_watch(dir);
  }
  std::expected<platform::Wakeup, std::error_code> wait(std::optional<std::chrono::milliseconds> timeout) override {
    {
      std::unique_lock lock(mu_);
      // Holding happens before the real instance is read, so records pile up in the kernel's queue
      // instead of being drained.
      cv_.wait(lock, [&] { return !held_; });
    }
    // The real wait can block for long, so it runs without mu_. Otherwise inject and hold would
    // block the test until a change arrived.
    auto w = real_->wait(timeout);
    std::lock_guard lock(mu_);
    // Injected records go in front of the real ones of the same batch: an injected overflow
    // followed by a write to after.txt arrives as overflow first, then the file's records. If the
    // real wait fails, they stay queued for the next one that succeeds.
    if (w && !injected_.empty()) {
      w->records.insert(w->records.begin(), injected_.begin(), injected_.end());
      injected_.clear();
    }
    return w;
  }
  void stop() override {
    // The hold is lifted first. A thread parked in wait by a hold would otherwise stay there and
    // not come back to the real instance to find it stopped.
    hold(false);
    real_->stop();
  }
 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::InotifyRecord> injected_;
  std::map<std::string, std::errc> refused_;
  bool held_ = false;
};

// Equality of WatchEvent covers detail too, so the events built here match only reports with an
// empty detail. Unwatched reports carry a reason, and the tests check them field by field.
WatchEvent created(const fs::path& p) { return {WatchKind::Created, p.string(), {}}; }
WatchEvent modified(const fs::path& p) { return {WatchKind::Modified, p.string(), {}}; }
WatchEvent removed(const fs::path& p) { return {WatchKind::Removed, p.string(), {}}; }
WatchEvent overflow() { return {WatchKind::Overflow, {}, {}}; }

// The names are indexed by the enum's value, so their order must follow WatchKind: Removed is 2
// and picks the third name. A new kind needs an entry here, or the index runs past the array.
std::string show(const WatchEvent& e) {
  static const char* kinds[] = {"created", "modified", "removed", "overflow", "unwatched", "watched"};
  return std::string(kinds[static_cast<int>(e.kind)]) + " " + e.path;
}

// The stream is a temporary, so the file is flushed and closed before the call returns. A missing
// file is created first, which makes one call give a Created report and also Modified ones.
void append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::app | std::ios::binary) << text; }

// Members are destroyed in reverse order, so the watcher goes before the receiver, and both go
// before the temporary folder is deleted.
class WatcherTest : public ::testing::Test {
 protected:
  // The root is one level below the temporary folder, so tests have room beside it for links and
  // for renames into and out of the watched tree.
  void SetUp() override { root = dir / "root"; fs::create_directories(root); }

  // Folders made before this call are covered by the first walk, those made later by the running
  // watcher. A failed ASSERT in here returns from this helper only, not from the test that called
  // it.
  void start(bool with_seam = false, WatchOptions options = {}) {
    auto [tx, rx_] = make_channel<WatchEvent>();
    rx = std::move(rx_);
    auto real = platform::open_inotify();
    ASSERT_TRUE(real.has_value());
    std::unique_ptr<platform::Inotify> inotify = std::move(*real);
    if (with_seam) {
      // The layers from outside in are seam, limit, real inotify. watch_limit is read at this
      // point, so a test sets it before start and changes it later through limited.
      auto l = std::make_unique<test::LimitedInotify>(std::move(inotify), watch_limit);
      // The raw pointer is taken before ownership moves on. It stays usable only while the watcher
      // keeps its instance alive.
      limited = l.get();
      auto s = std::make_unique<SeamInotify>(std::move(l));
      seam = s.get();
      inotify = std::move(s);
    }
    // The overload with an instance of its own is used even without a seam, so the fixture's
    // watchers stay off the one the process shares.
    auto w = Watcher::start(root.string(), std::move(tx), std::move(inotify), std::move(options));
    ASSERT_TRUE(w.has_value()) << w.error().message();
    watcher.emplace(std::move(*w));
  }

  // Receives until want arrived (true) or nothing came for a while.
  bool await(const WatchEvent& want) {
    for (;;) {
      // The five seconds start again with each event, so they bound a silence and not the whole
      // wait. A closed channel ends the loop as well.
      auto e = rx.receive_for(5s);
      if (!e) return false;
      // Events that do not match are kept too: index_of judges order and absence from them, and
      // seen_text prints them when a check fails. Events a test takes from rx directly are missing
      // here.
      seen.push_back(*e);
      if (*e == want) return true;
    }
  }

  std::string seen_text() const {
    std::string out;
    for (const auto& e : seen) out += show(e) + "\n";
    return out;
  }

  // Gives the first position, or seen.size() when the event did not arrive. A missing event thus
  // counts as later than all others: with only "created b" seen, "removed a" gives 1 and "created
  // b" gives 0, so an expected order of removed before created fails.
  size_t index_of(const WatchEvent& e) const {
    return static_cast<size_t>(std::find(seen.begin(), seen.end(), e) - seen.begin());
  }

  test::TempDir dir;
  fs::path root;
  Receiver<WatchEvent> rx;
  std::optional<Watcher> watcher;
  // Both pointers are null unless start was called with with_seam. The objects belong to the
  // watcher's instance.
  SeamInotify* seam = nullptr;
  test::LimitedInotify* limited = nullptr;
  size_t watch_limit = SIZE_MAX;
  std::vector<WatchEvent> seen;
};

// The defaults are minutes long, far beyond the five seconds a test waits. These values bring
// several walks and retries within one test.
WatchOptions quick(std::unique_ptr<WatchFilter> filter = nullptr) {
  WatchOptions o;
  o.filter = std::move(filter);
  o.walk_interval = std::chrono::milliseconds(150);
  o.retry_interval = std::chrono::milliseconds(100);
  return o;
}

// Only the last part of the path is compared, so the named folder is excluded but a folder such as
// node_modules/left-pad, asked about alone, is not. Tests with this filter therefore also show
// that the watcher does not descend into an excluded folder.
class NamesFilter : public WatchFilter {
 public:
  explicit NamesFilter(std::string name) : name_(std::move(name)) {}
  bool excluded(const std::string& dir) override { return fs::path(dir).filename() == name_; }
  void forget_changed(const std::string&) override {}

 private:
  std::string name_;
};

TEST_F(WatcherTest, FileChangesInSubfoldersGiveAbsolutePaths) {
  // Both levels exist before start, so the first walk must reach the deeper one for the file's
  // changes to be seen.
  fs::create_directories(root / "sub" / "deep");
  start();
  const fs::path f = root / "sub" / "deep" / "f.txt";
  append(f, "one");
  ASSERT_TRUE(await(created(f))) << seen_text();
  append(f, "two");
  ASSERT_TRUE(await(modified(f))) << seen_text();
  fs::remove(f);
  ASSERT_TRUE(await(removed(f))) << seen_text();
  // Names that are not valid text survive byte for byte.
  const fs::path odd = root / "sub" / std::string("caf\xe9\xff.txt");
  append(odd, "x");
  ASSERT_TRUE(await(created(odd))) << seen_text();
}

// A folder configured through a link is watched where the link leads, and
// reports name its paths under the link.
TEST_F(WatcherTest, ARootThroughALinkIsWatchedAndReportedUnderItsName) {
  fs::create_directories(root / "sub");
  const fs::path real = root;
  root = dir / "link";
  fs::create_directory_symlink(real, root);
  start();
  // The write goes through the real path while the expected event is built from the link, so a
  // watcher reporting resolved paths would fail here.
  append(real / "sub" / "f.txt", "one");
  ASSERT_TRUE(await(created(root / "sub" / "f.txt"))) << seen_text();
}

TEST_F(WatcherTest, RenameGivesRemovedThenCreated) {
  fs::create_directories(root / "d");
  append(root / "a.txt", "a");
  start();
  fs::rename(root / "a.txt", root / "b.txt");
  ASSERT_TRUE(await(created(root / "b.txt"))) << seen_text();
  // Waiting for the second half of the rename has put both halves into seen, so their order can be
  // compared without receiving more.
  EXPECT_LT(index_of(removed(root / "a.txt")), index_of(created(root / "b.txt"))) << seen_text();

  // A renamed folder is followed under its new name only.
  fs::rename(root / "d", root / "e");
  ASSERT_TRUE(await(created(root / "e"))) << seen_text();
  EXPECT_LT(index_of(removed(root / "d")), index_of(created(root / "e"))) << seen_text();
  // An inotify watch stays with the directory and not with its name. A watcher that kept the old
  // path for it would report this file under d.
  append(root / "e" / "in.txt", "x");
  ASSERT_TRUE(await(created(root / "e" / "in.txt"))) << seen_text();
  // An index equal to the size means the event is absent.
  EXPECT_EQ(index_of(created(root / "d" / "in.txt")), seen.size()) << seen_text();
}

TEST_F(WatcherTest, NewNestedFoldersAreWatchedWithoutMissingEarlyFiles) {
  start();
  // Made at once: the file may exist before its folder's watch does.
  fs::create_directories(root / "a" / "b" / "c");
  append(root / "a" / "b" / "c" / "f.txt", "x");
  // The file may predate the watch on c, in which case no record names it and the watcher has to
  // find it by looking into the new folder. The second write then needs a working watch.
  ASSERT_TRUE(await(created(root / "a" / "b" / "c" / "f.txt"))) << seen_text();
  append(root / "a" / "b" / "c" / "f.txt", "y");
  ASSERT_TRUE(await(modified(root / "a" / "b" / "c" / "f.txt"))) << seen_text();
}

TEST_F(WatcherTest, FoldersMovedInAreWatchedAndMovedOutAreNot) {
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "inner");
  append(outside / "inner" / "old.txt", "x");
  start();

  fs::rename(outside, root / "moved");
  // The rename gives a record for moved alone. The file inside existed already, so its Created
  // report has to come from walking the folder that arrived.
  ASSERT_TRUE(await(created(root / "moved" / "inner" / "old.txt"))) << seen_text();
  append(root / "moved" / "inner" / "new.txt", "x");
  ASSERT_TRUE(await(created(root / "moved" / "inner" / "new.txt"))) << seen_text();

  fs::rename(root / "moved", dir / "away");
  ASSERT_TRUE(await(removed(root / "moved"))) << seen_text();
  // The kernel keeps watches on directories that were moved out, so this write stays visible
  // unless the watcher removed them, inner's included.
  append(dir / "away" / "inner" / "late.txt", "x");
  // The marker is written after late.txt and records come in order. Once it is reported, a report
  // about late.txt would already be in seen, so the loop below needs no timeout.
  append(root / "marker", "x");
  ASSERT_TRUE(await(created(root / "marker"))) << seen_text();
  for (const auto& e : seen) EXPECT_EQ(e.path.find("late.txt"), std::string::npos) << seen_text();
}

TEST_F(WatcherTest, InjectedOverflowIsReportedAndWatchingGoesOn) {
  start(true);
  // The kernel's own overflow record has the watch descriptor -1 and no name, and the injected one
  // takes the same form.
  seam->inject({-1, platform::Change::Overflow, false, {}});
  // This write makes the real wait return, which carries the injected record out. Its own report
  // is not awaited; later.txt shows that the watches survived.
  append(root / "after.txt", "x");
  ASSERT_TRUE(await(overflow())) << seen_text();
  append(root / "later.txt", "x");
  ASSERT_TRUE(await(created(root / "later.txt"))) << seen_text();
}

TEST_F(WatcherTest, RealOverflowIsReportedAndFoldersMadeMeanwhileAreWatched) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // A limit that could not be read stays 0 and skips the test too.
  if (limit <= 0 || limit > 1'000'000) GTEST_SKIP() << "queue limit " << limit << " too large to fill here";
  start(true);
  seam->hold(true);
  // Alternating writes to two files are never merged into one record.
  int a = ::open((root / "a").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  int b = ::open((root / "b").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Each round makes two records, twice the limit in all: a limit of 16384 gives 32768. That
  // leaves enough to overflow even if the watch thread took a first batch before the hold reached
  // it.
  for (long i = 0; i < limit; ++i) {
    ASSERT_EQ(::write(a, "x", 1), 1);
    ASSERT_EQ(::write(b, "x", 1), 1);
  }
  ::close(a);
  ::close(b);
  // Lost with the overflow: only the walk after it can find these folders.
  fs::create_directories(root / "new" / "x");
  seam->hold(false);
  // The events are read from rx directly, so a whole kernel queue of them does not end up in seen
  // and in failure messages.
  for (;;) {
    auto e = rx.receive_for(5s);
    ASSERT_TRUE(e.has_value()) << "no overflow arrived";
    if (e->kind == WatchKind::Overflow) break;
  }
  append(root / "new" / "x" / "f.txt", "x");
  ASSERT_TRUE(await(created(root / "new" / "x" / "f.txt"))) << seen_text();
}

TEST_F(WatcherTest, NewFolderThatCannotBeWatchedIsReported) {
  start(true);
  // The refusal is in place before the folder exists, so the first attempt to watch it fails.
  // no_space_on_device is what inotify gives when the account has no watches left.
  seam->refuse((root / "full").string(), std::errc::no_space_on_device);
  fs::create_directories(root / "full");
  auto e = rx.receive_for(5s);
  while (e && e->kind != WatchKind::Unwatched) e = rx.receive_for(5s);
  ASSERT_TRUE(e.has_value()) << "no report";
  EXPECT_EQ(e->path, (root / "full").string());
  // The detail must name the kernel setting, since it is the one thing a person can change to
  // help.
  EXPECT_NE(e->detail.find("fs.inotify.max_user_watches"), std::string::npos) << e->detail;
  append(root / "still.txt", "x");
  ASSERT_TRUE(await(created(root / "still.txt"))) << seen_text();
}

TEST_F(WatcherTest, RefusedWatchAtStartIsReportedOnce) {
  fs::create_directories(root / "full" / "below");
  // The fixture's start builds the seam and starts the watcher in one step, which leaves no moment
  // to add a refusal before the first walk. The pieces are therefore put together here.
  auto [tx, rx_] = make_channel<WatchEvent>();
  auto seam_owner = std::make_unique<SeamInotify>(std::move(*platform::open_inotify()));
  seam_owner->refuse((root / "full").string(), std::errc::no_space_on_device);
  auto w = Watcher::start(root.string(), std::move(tx), std::move(seam_owner));
  ASSERT_TRUE(w.has_value());
  // Stopping before reading closes the channel with the first walk's reports still in it, so they
  // can be counted without waiting. The default walk interval is minutes long, so no repeat mixes
  // in.
  w->stop();
  auto e = rx_.try_receive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, WatchKind::Unwatched);
  EXPECT_EQ(e->path, (root / "full").string());
  // Closed, as opposed to merely empty, shows that exactly one event was queued.
  EXPECT_EQ(rx_.try_receive().error(), NoValue::Closed) << "the subtree below is not reported again";
}

TEST_F(WatcherTest, ChannelClosesWhenTheRootGoes) {
  // Both rounds use the same fixture, so each makes the root anew and starts a fresh watcher on
  // it.
  for (bool move_away : {false, true}) {
    SCOPED_TRACE(move_away ? "moved away" : "deleted");
    fs::create_directories(root / "sub");
    append(root / "sub" / "f", "x");
    start();
    if (move_away)
      fs::rename(root, dir / "elsewhere");
    else
      fs::remove_all(root);
    std::expected<WatchEvent, NoValue> e;
    // Drains the reports of the folder going away. The loop also ends on a silence of five
    // seconds, which is why the reason is checked afterwards.
    while ((e = rx.receive_for(5s))) {
    }
    EXPECT_EQ(e.error(), NoValue::Closed);
    watcher.reset();
    fs::remove_all(dir / "elsewhere");
  }
}

TEST_F(WatcherTest, RunsOnAThreadNamedWatchAndStopsWithoutEvents) {
  start();
  // The thread names itself as it begins.
  bool named = false;
  // Polls for at most 2000 times 5 ms, ten seconds. The kernel ends the name in comm with a
  // newline, so the comparison includes one.
  for (int i = 0; i < 2000 && !named; ++i) {
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
      named = named || test::read_text(task.path() / "comm") == "watch\n";
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(named);
  watcher->stop();
  // try_receive does not wait, so the channel must be closed by the time stop returns, with
  // nothing queued before the close.
  EXPECT_EQ(rx.try_receive().error(), NoValue::Closed);
  watcher->stop();  // again: nothing left to do
}

// Past the limit of watches: every folder left without one is reported at
// once and again at every walk interval, and is watched as soon as watches
// free up.
TEST_F(WatcherTest, FoldersPastTheWatchLimitAreWalkedUntilTheyAreWatchedAgain) {
  for (const char* d : {"a", "b", "c", "d", "e", "f", "g"}) fs::create_directories(root / d);
  // The root takes one watch and three of the seven folders take the rest, which leaves four
  // without. Which four depends on the order of the walk, so the test collects their names.
  watch_limit = 4;
  start(true, quick());
  std::set<std::string> unwatched;
  std::map<std::string, int> reports;
  // Two reports for each of the four paths prove the repeat at the walk interval: the first pass
  // alone gives one.
  auto reported_twice = [&] {
    return reports.size() == 4 && std::all_of(reports.begin(), reports.end(), [](auto& r) { return r.second >= 2; });
  };
  while (!reported_twice()) {
    auto e = rx.receive_for(5s);
    ASSERT_TRUE(e.has_value()) << "the unwatched folders were not reported again";
    if (e->kind != WatchKind::Unwatched) continue;
    EXPECT_NE(e->detail.find("fs.inotify.max_user_watches"), std::string::npos) << e->detail;
    unwatched.insert(e->path);
    ++reports[e->path];
  }
  EXPECT_EQ(unwatched.size(), 4u) << "the root and three folders have the four watches";
  EXPECT_EQ(limited->watched().size(), 4u);

  // Three watched folders go: their watches are free for the others.
  size_t freed = 0;
  for (const char* d : {"a", "b", "c", "d", "e", "f", "g"})
    if (!unwatched.contains((root / d).string()) && freed < 3) {
      fs::remove_all(root / d);
      ++freed;
    }
  std::set<std::string> watched_again;
  while (watched_again.size() < 3) {
    auto e = rx.receive_for(5s);
    ASSERT_TRUE(e.has_value()) << "no folder was watched again";
    if (e->kind == WatchKind::Watched) watched_again.insert(e->path);
  }
  for (const std::string& p : watched_again) EXPECT_TRUE(unwatched.contains(p)) << p;
  // A change in a folder watched again is reported as it happens.
  const fs::path f = fs::path(*watched_again.begin()) / "new.txt";
  append(f, "x");
  ASSERT_TRUE(await(created(f))) << seen_text();
}

// No watches at all: the root runs unwatched, walked at every interval.
TEST_F(WatcherTest, ARootPastTheWatchLimitStartsAndIsWalked) {
  // With a limit of zero even the root is refused, and start must still succeed.
  watch_limit = 0;
  start(true, quick());
  for (int reports = 0; reports < 2;) {
    auto e = rx.receive_for(5s);
    ASSERT_TRUE(e.has_value()) << "the root was not reported";
    if (e->kind != WatchKind::Unwatched) continue;
    EXPECT_EQ(e->path, root.string());
    ++reports;
  }
  // Nothing tells the watcher that watches are available again. It finds out at its next retry,
  // 100 ms apart with these options.
  limited->set_limit(SIZE_MAX);
  ASSERT_TRUE(await({WatchKind::Watched, root.string(), {}})) << seen_text();
  append(root / "now.txt", "x");
  ASSERT_TRUE(await(created(root / "now.txt"))) << seen_text();
}

TEST_F(WatcherTest, ExcludedFoldersGetNoWatchUntilARenameBringsThemBack) {
  fs::create_directories(root / "app" / "node_modules" / "left-pad" / "lib");
  fs::create_directories(root / "app" / "src");
  start(true, quick(std::make_unique<NamesFilter>("node_modules")));
  // Neither node_modules nor the two folders below it may appear here.
  EXPECT_EQ(limited->watched(), (std::vector<std::string>{root.string(), (root / "app").string(), (root / "app" / "src").string()}));
  // An install below the excluded folder costs no watch.
  fs::create_directories(root / "app" / "node_modules" / "more" / "deep");
  append(root / "app" / "src" / "x.js", "x");
  // This await also gives the watcher time to react to the folders just made below node_modules,
  // so the count that follows means something.
  ASSERT_TRUE(await(created(root / "app" / "src" / "x.js"))) << seen_text();
  EXPECT_EQ(limited->watched().size(), 3u);
  // Its parent's watch sees it renamed to a name that syncs.
  fs::rename(root / "app" / "node_modules", root / "app" / "vendor");
  ASSERT_TRUE(await(created(root / "app" / "vendor"))) << seen_text();
  append(root / "app" / "vendor" / "more" / "deep" / "y.js", "y");
  // The folders below vendor had no watch under the old name, so the rename must lead to a walk of
  // the whole subtree for this file to be reported.
  ASSERT_TRUE(await(created(root / "app" / "vendor" / "more" / "deep" / "y.js"))) << seen_text();
}

TEST(WatcherRules, AFolderTheRulesExcludeGetsNoWatchAndARuleChangeBringsItBack) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "build" / "out");
  fs::create_directories(root / "src");
  test::write_text(root / ".gitignore", "build/\n");
  // A project's installed packages are skipped by the built-in rules.
  fs::create_directories(root / "web" / "node_modules" / "left-pad");
  test::write_text(root / "web" / "package.json", "{}");
  // rx is not read, but it has to live as long as the watcher: a folder whose receiver is gone is
  // no longer watched.
  auto [tx, rx] = make_channel<WatchEvent>();
  auto seam_owner = std::make_unique<test::LimitedInotify>(std::move(*platform::open_inotify()), SIZE_MAX);
  test::LimitedInotify* limited = seam_owner.get();
  WatchOptions options;
  options.filter = rules_filter(root.string());
  auto w = Watcher::start(root.string(), std::move(tx), std::move(seam_owner), std::move(options));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(limited->watched(),
            (std::vector<std::string>{root.string(), (root / "src").string(), (root / "web").string()}));
  test::write_text(root / ".gitignore", "");
  // The rule file is read again on the watch thread some time after the write, so the test polls
  // for up to ten seconds. Five folders are expected: the three from before plus build and
  // build/out. node_modules stays out because its exclusion does not come from .gitignore.
  for (int i = 0; i < 1000 && limited->watched().size() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(limited->watched(),
            (std::vector<std::string>{root.string(), (root / "build").string(), (root / "build" / "out").string(),
                                      (root / "src").string(), (root / "web").string()}));
}

// The engine far behind a burst: the queue stops growing at its bound and
// what was dropped comes as one Overflow once the engine caught up.
TEST_F(WatcherTest, ABurstPastTheQueueBoundFoldsIntoOneOverflow) {
  WatchOptions o;
  o.max_queued = 50;
  start(false, std::move(o));
  // Each new file gives at least one event, so 400 files exceed the bound of 50 many times over
  // while nothing is being received.
  for (int i = 0; i < 400; ++i) append(root / ("f" + std::to_string(i)), "x");
  append(root / "last", "x");
  // The pause lets the watcher work through the burst while the queue is still full. Reading
  // sooner would make room and could hide the bound.
  std::this_thread::sleep_for(300ms);
  size_t before_overflow = 0;
  bool overflow_seen = false;
  for (auto e = rx.receive_for(2s); e; e = rx.receive_for(500ms)) {
    if (e->kind == WatchKind::Overflow) {
      overflow_seen = true;
      break;
    }
    ++before_overflow;
  }
  EXPECT_TRUE(overflow_seen);
  // No more than the bound may come before the Overflow. Events still waiting after it are left
  // for the await below, which passes over them.
  EXPECT_LE(before_overflow, 50u);
  // Watching goes on as before.
  append(root / "after", "x");
  ASSERT_TRUE(await(created(root / "after"))) << seen_text();
}

// Counts this process's threads by the name in their comm file. A name match adds 1 as a converted
// bool.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    n += test::read_text(task.path() / "comm") == name + "\n";
  return n;
}

size_t inotify_instances() {
  size_t n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The kernel shows an inotify descriptor as a link with this target. The overload with an
    // error code gives an empty path, which does not match, when a descriptor closes between
    // listing and reading.
    n += fs::read_symlink(fd.path(), ec).string() == "anon_inode:inotify";
  }
  return n;
}

// Folders share one instance and one thread, so that the account's limit of
// instances never limits the folders; each still hears of its own changes.
TEST(Watcher, FoldersShareOneInstanceAndOneThreadAndEachHearsItsOwn) {
  test::TempDir dir;
  // Only the difference to this count is checked, so inotify descriptors opened elsewhere in the
  // process do no harm.
  const size_t before = inotify_instances();
  std::vector<Receiver<WatchEvent>> rxs;
  std::vector<Watcher> watchers;
  for (int i = 0; i < 5; ++i) {
    fs::create_directories(dir / std::to_string(i) / "sub");
    auto [tx, rx] = make_channel<WatchEvent>();
    // Without an instance argument the process's shared one is used, which is what this test is
    // about.
    auto w = Watcher::start((dir / std::to_string(i)).string(), std::move(tx), WatchOptions{});
    ASSERT_TRUE(w) << w.error().message();
    watchers.push_back(std::move(*w));
    rxs.push_back(std::move(rx));
  }
  EXPECT_EQ(inotify_instances(), before + 1);
  // A new thread needs a moment to take its name, so this waits up to one second before the exact
  // check.
  for (int i = 0; i < 200 && threads_named("watch") != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(threads_named("watch"), 1u);
  append(dir / "3" / "sub" / "f", "x");
  auto e = rxs[3].receive_for(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, (dir / "3" / "sub" / "f").string());
  for (int i : {0, 1, 2, 4}) EXPECT_FALSE(rxs[i].receive_for(100ms)) << i;
  // One folder stops: the others keep their watches, and the last one ends
  // the instance.
  watchers[3].stop();
  // What it heard before it stopped may still be queued (a write is more
  // than one record); then its channel closes.
  auto last = rxs[3].receive_for(1s);
  // Reads away what was queued before the stop, at most 100 further events, so a channel that kept
  // delivering would fail the test instead of hanging it.
  for (int i = 0; i < 100 && last; ++i) last = rxs[3].receive_for(1s);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), NoValue::Closed);
  append(dir / "4" / "sub" / "g", "x");
  ASSERT_TRUE(rxs[4].receive_for(5s));
  watchers.clear();
  // The descriptors are counted without waiting, so dropping the last watcher must close the
  // instance before it returns. The thread gets up to a second to vanish from /proc.
  EXPECT_EQ(inotify_instances(), before);
  for (int i = 0; i < 200 && threads_named("watch") != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(threads_named("watch"), 0u);
}

// One directory reached from two synced folders: the watch the kernel gives
// both stays until neither needs it.
TEST(Watcher, AWatchTwoFoldersShareStaysUntilBothStop) {
  test::TempDir dir;
  fs::create_directories(dir / "outer" / "inner");
  auto [tx1, rx1] = make_channel<WatchEvent>();
  auto [tx2, rx2] = make_channel<WatchEvent>();
  // The outer watcher's walk already watches inner. Adding the same directory to the same inotify
  // instance again gives back the same descriptor, so both watchers depend on one kernel watch.
  auto outer = Watcher::start((dir / "outer").string(), std::move(tx1), WatchOptions{});
  auto inner = Watcher::start((dir / "outer" / "inner").string(), std::move(tx2), WatchOptions{});
  ASSERT_TRUE(outer && inner);
  outer->stop();
  // If the outer stop had removed that watch outright, this write would go unseen by the inner
  // watcher.
  append(dir / "outer" / "inner" / "f", "x");
  auto e = rx2.receive_for(5s);
  ASSERT_TRUE(e) << "the inner folder lost its watch with the outer one";
  EXPECT_EQ(e->path, (dir / "outer" / "inner" / "f").string());
}

TEST(Watcher, StartFailsOnWhatCannotBeWatched) {
  test::TempDir dir;
  test::write_text(dir / "file", "x");
  const struct {
    std::string root;
    std::errc want;
  } cases[] = {
      {(dir / "missing").string(), std::errc::no_such_file_or_directory},
      {(dir / "file").string(), std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_channel<WatchEvent>();
    auto w = Watcher::start(c.root, std::move(tx));
    ASSERT_FALSE(w.has_value()) << c.root;
    EXPECT_EQ(w.error(), c.want) << c.root;
    // A failed start must let go of the sender it was given. The receiver then finds its channel
    // closed and does not wait for events that cannot come.
    EXPECT_EQ(rx.try_receive().error(), NoValue::Closed);
  }
}

}  // namespace
}  // namespace kr::engine
