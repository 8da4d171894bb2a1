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
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kr::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SeamInotify : public platform::Inotify {
 public:
  explicit SeamInotify(std::unique_ptr<platform::Inotify> real) : real_(std::move(real)) {}

  void inject(platform::InotifyRecord r) {
    std::lock_guard lock(mu_);
    injected_.push_back(std::move(r));
  }
  void refuse(const std::string& dir, std::errc e) {
    std::lock_guard lock(mu_);
    refused_[dir] = e;
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }

  std::expected<int, std::error_code> add_watch(const std::string& dir) override {
    {
      std::lock_guard lock(mu_);
      if (auto it = refused_.find(dir); it != refused_.end()) return std::unexpected(std::make_error_code(it->second));
    }
    return real_->add_watch(dir);
  }
  void remove_watch(int watch) override { real_->remove_watch(watch); }
  std::expected<platform::Wakeup, std::error_code> wait() override {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !held_; });
    }
    auto w = real_->wait();
    std::lock_guard lock(mu_);
    if (w && !injected_.empty()) {
      w->records.insert(w->records.begin(), injected_.begin(), injected_.end());
      injected_.clear();
    }
    return w;
  }
  void stop() override {
    hold(false);
    real_->stop();
  }
  std::expected<std::vector<platform::DirEntry>, std::error_code> list(const std::string& dir) override {
    return real_->list(dir);
  }

 private:
  std::unique_ptr<platform::Inotify> real_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::InotifyRecord> injected_;
  std::map<std::string, std::errc> refused_;
  bool held_ = false;
};

WatchEvent created(const fs::path& p) { return {WatchKind::Created, p.string(), {}}; }
WatchEvent modified(const fs::path& p) { return {WatchKind::Modified, p.string(), {}}; }
WatchEvent removed(const fs::path& p) { return {WatchKind::Removed, p.string(), {}}; }
WatchEvent overflow() { return {WatchKind::Overflow, {}, {}}; }

std::string show(const WatchEvent& e) {
  static const char* kinds[] = {"created", "modified", "removed", "overflow", "unwatched"};
  return std::string(kinds[static_cast<int>(e.kind)]) + " " + e.path;
}

void append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::app | std::ios::binary) << text; }

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { root = dir / "root"; fs::create_directories(root); }

  void start(bool with_seam = false) {
    auto [tx, rx_] = make_channel<WatchEvent>();
    rx = std::move(rx_);
    auto real = platform::open_inotify();
    ASSERT_TRUE(real.has_value());
    std::unique_ptr<platform::Inotify> inotify = std::move(*real);
    if (with_seam) {
      auto s = std::make_unique<SeamInotify>(std::move(inotify));
      seam = s.get();
      inotify = std::move(s);
    }
    auto w = Watcher::start(root.string(), std::move(tx), std::move(inotify));
    ASSERT_TRUE(w.has_value()) << w.error().message();
    watcher.emplace(std::move(*w));
  }

  // Receives until want arrived (true) or nothing came for a while.
  bool await(const WatchEvent& want) {
    for (;;) {
      auto e = rx.receive_for(5s);
      if (!e) return false;
      seen.push_back(*e);
      if (*e == want) return true;
    }
  }

  std::string seen_text() const {
    std::string out;
    for (const auto& e : seen) out += show(e) + "\n";
    return out;
  }

  size_t index_of(const WatchEvent& e) const {
    return static_cast<size_t>(std::find(seen.begin(), seen.end(), e) - seen.begin());
  }

  test::TempDir dir;
  fs::path root;
  Receiver<WatchEvent> rx;
  std::optional<Watcher> watcher;
  SeamInotify* seam = nullptr;
  std::vector<WatchEvent> seen;
};

TEST_F(WatcherTest, FileChangesInSubfoldersGiveAbsolutePaths) {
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
  append(real / "sub" / "f.txt", "one");
  ASSERT_TRUE(await(created(root / "sub" / "f.txt"))) << seen_text();
}

TEST_F(WatcherTest, RenameGivesRemovedThenCreated) {
  fs::create_directories(root / "d");
  append(root / "a.txt", "a");
  start();
  fs::rename(root / "a.txt", root / "b.txt");
  ASSERT_TRUE(await(created(root / "b.txt"))) << seen_text();
  EXPECT_LT(index_of(removed(root / "a.txt")), index_of(created(root / "b.txt"))) << seen_text();

  // A renamed folder is followed under its new name only.
  fs::rename(root / "d", root / "e");
  ASSERT_TRUE(await(created(root / "e"))) << seen_text();
  EXPECT_LT(index_of(removed(root / "d")), index_of(created(root / "e"))) << seen_text();
  append(root / "e" / "in.txt", "x");
  ASSERT_TRUE(await(created(root / "e" / "in.txt"))) << seen_text();
  EXPECT_EQ(index_of(created(root / "d" / "in.txt")), seen.size()) << seen_text();
}

TEST_F(WatcherTest, NewNestedFoldersAreWatchedWithoutMissingEarlyFiles) {
  start();
  // Made at once: the file may exist before its folder's watch does.
  fs::create_directories(root / "a" / "b" / "c");
  append(root / "a" / "b" / "c" / "f.txt", "x");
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
  ASSERT_TRUE(await(created(root / "moved" / "inner" / "old.txt"))) << seen_text();
  append(root / "moved" / "inner" / "new.txt", "x");
  ASSERT_TRUE(await(created(root / "moved" / "inner" / "new.txt"))) << seen_text();

  fs::rename(root / "moved", dir / "away");
  ASSERT_TRUE(await(removed(root / "moved"))) << seen_text();
  append(dir / "away" / "inner" / "late.txt", "x");
  append(root / "marker", "x");
  ASSERT_TRUE(await(created(root / "marker"))) << seen_text();
  for (const auto& e : seen) EXPECT_EQ(e.path.find("late.txt"), std::string::npos) << seen_text();
}

TEST_F(WatcherTest, InjectedOverflowIsReportedAndWatchingGoesOn) {
  start(true);
  seam->inject({-1, platform::Change::Overflow, false, {}});
  append(root / "after.txt", "x");
  ASSERT_TRUE(await(overflow())) << seen_text();
  append(root / "later.txt", "x");
  ASSERT_TRUE(await(created(root / "later.txt"))) << seen_text();
}

TEST_F(WatcherTest, RealOverflowIsReportedAndFoldersMadeMeanwhileAreWatched) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 1'000'000) GTEST_SKIP() << "queue limit " << limit << " too large to fill here";
  start(true);
  seam->hold(true);
  // Alternating writes to two files are never merged into one record.
  int a = ::open((root / "a").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  int b = ::open((root / "b").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (long i = 0; i < limit; ++i) {
    ASSERT_EQ(::write(a, "x", 1), 1);
    ASSERT_EQ(::write(b, "x", 1), 1);
  }
  ::close(a);
  ::close(b);
  // Lost with the overflow: only the walk after it can find these folders.
  fs::create_directories(root / "new" / "x");
  seam->hold(false);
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
  seam->refuse((root / "full").string(), std::errc::no_space_on_device);
  fs::create_directories(root / "full");
  auto e = rx.receive_for(5s);
  while (e && e->kind != WatchKind::Unwatched) e = rx.receive_for(5s);
  ASSERT_TRUE(e.has_value()) << "no report";
  EXPECT_EQ(e->path, (root / "full").string());
  EXPECT_NE(e->detail.find("fs.inotify.max_user_watches"), std::string::npos) << e->detail;
  append(root / "still.txt", "x");
  ASSERT_TRUE(await(created(root / "still.txt"))) << seen_text();
}

TEST_F(WatcherTest, RefusedWatchAtStartIsReportedOnce) {
  fs::create_directories(root / "full" / "below");
  auto [tx, rx_] = make_channel<WatchEvent>();
  auto seam_owner = std::make_unique<SeamInotify>(std::move(*platform::open_inotify()));
  seam_owner->refuse((root / "full").string(), std::errc::no_space_on_device);
  auto w = Watcher::start(root.string(), std::move(tx), std::move(seam_owner));
  ASSERT_TRUE(w.has_value());
  w->stop();
  auto e = rx_.try_receive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, WatchKind::Unwatched);
  EXPECT_EQ(e->path, (root / "full").string());
  EXPECT_EQ(rx_.try_receive().error(), NoValue::Closed) << "the subtree below is not reported again";
}

TEST_F(WatcherTest, ChannelClosesWhenTheRootGoes) {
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
  for (int i = 0; i < 2000 && !named; ++i) {
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
      named = named || test::read_text(task.path() / "comm") == "watch\n";
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(named);
  watcher->stop();
  EXPECT_EQ(rx.try_receive().error(), NoValue::Closed);
  watcher->stop();  // again: nothing left to do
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
    EXPECT_EQ(rx.try_receive().error(), NoValue::Closed);
  }
}

}  // namespace
}  // namespace kr::engine
