// What the watcher cannot report still reaches the other computer: folders
// past the limit of watches, an edit through another name, and a file that
// never stops changing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/watch/watcher.h"
#include "support/limited_inotify.h"
#include "two_devices/two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;
using engine::Duration;
using engine::WatchEvent;
using engine::WatchKind;

void append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::app | std::ios::binary) << text; }

// a's changes come from a real watcher that has room for `limit` watches.
struct LimitedWatch {
  Receiver<WatchEvent> rx;
  std::optional<engine::Watcher> watcher;
  LimitedInotify* inotify = nullptr;

  void start(const fs::path& root, size_t limit) {
    auto [tx, r] = make_channel<WatchEvent>();
    rx = std::move(r);
    auto owned = std::make_unique<LimitedInotify>(std::move(*platform::open_inotify()), limit);
    inotify = owned.get();
    engine::WatchOptions o;
    o.walk_interval = std::chrono::milliseconds(100);
    o.retry_interval = std::chrono::minutes(10);
    auto w = engine::Watcher::start(root.string(), std::move(tx), std::move(owned), std::move(o));
    ASSERT_TRUE(w) << w.error().message();
    watcher.emplace(std::move(*w));
  }
  // What the watcher sends over a while of real time, handed to the engine.
  void deliver_for(EngineHarness& h, std::chrono::milliseconds span = std::chrono::milliseconds(400)) {
    auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until)
      if (auto e = rx.receive_for(std::chrono::milliseconds(20))) h.deliver(*e);
  }
  ~LimitedWatch() {
    if (watcher) watcher->stop();
  }
};

std::string status_of(EngineHarness& h, const std::string& key) {
  auto all = h.engine->db().status_all();
  if (!all) return {};
  auto it = all->find(key);
  return it == all->end() ? std::string() : it->second;
}

TEST(WatchLimit, FoldersPastTheLimitSyncAndMovesAcrossThemArriveAsMoves) {
  FolderVault v;
  TwoComputers c(v.make);
  for (int i = 0; i < 8; ++i) write_text(c.a.root / ("d" + std::to_string(i)) / "f.txt", "one " + std::to_string(i));
  LimitedWatch w;
  w.start(c.a.root, 4);  // the root and three of the eight folders
  c.start();
  w.deliver_for(c.a.h);
  c.a.settle();
  c.b.receive();
  ASSERT_EQ(contents(c.b.root), contents(c.a.root));

  std::vector<std::string> watched, unwatched;
  for (int i = 0; i < 8; ++i) {
    fs::path d = c.a.root / ("d" + std::to_string(i));
    auto live = w.inotify->watched();
    (std::find(live.begin(), live.end(), d.string()) != live.end() ? watched : unwatched).push_back(d.filename());
  }
  ASSERT_EQ(watched.size(), 3u);
  EXPECT_NE(status_of(c.a.h, "unwatched").find("5 folders inside it are not watched"), std::string::npos)
      << status_of(c.a.h, "unwatched");
  EXPECT_NE(status_of(c.a.h, "unwatched").find("fs.inotify.max_user_watches"), std::string::npos);

  // An edit in every folder, watched or not.
  for (int i = 0; i < 8; ++i) append(c.a.root / ("d" + std::to_string(i)) / "f.txt", " two");
  w.deliver_for(c.a.h);
  c.a.settle();
  c.b.receive();
  EXPECT_EQ(contents(c.b.root), contents(c.a.root));

  // A move out of a watched folder into one without a watch, and back.
  fs::rename(c.a.root / watched[0] / "f.txt", c.a.root / unwatched[0] / "moved-in.txt");
  fs::rename(c.a.root / unwatched[1] / "f.txt", c.a.root / watched[1] / "moved-out.txt");
  w.deliver_for(c.a.h);
  c.a.settle();
  c.b.receive();
  EXPECT_EQ(contents(c.b.root), contents(c.a.root));
}

TEST(WatchLimit, ARootThatCannotBeWatchedSyncsAndSaysWhy) {
  FolderVault v;
  TwoComputers c(v.make);
  write_text(c.a.root / "early.txt", "early");
  LimitedWatch w;
  w.start(c.a.root, 0);
  c.start();
  write_text(c.a.root / "sub" / "later.txt", "later");
  w.deliver_for(c.a.h);
  c.a.settle();
  EXPECT_NE(status_of(c.a.h, "unwatched").find("This folder is not watched"), std::string::npos)
      << status_of(c.a.h, "unwatched");
  c.b.receive();
  EXPECT_EQ(contents(c.b.root), contents(c.a.root));
  EXPECT_EQ(read_text(c.b.root / "sub" / "later.txt"), "later");
}

TEST(WatchLimit, EditsNoNotificationReportsArriveAfterTheHourlyWalkAndAfterAWake) {
  FolderVault v;
  TwoComputers c(v.make);
  c.start();
  c.new_on_both("notes.txt", "first");
  // Edited through a second name outside the folder: no watch sees it.
  const fs::path other = c.t / "elsewhere.txt";
  fs::create_hard_link(c.a.root / "notes.txt", other);
  { std::ofstream(other, std::ios::trunc | std::ios::binary) << "second, longer"; }
  const size_t captured = c.a.h.of_kind("captured").size();
  c.a.h.run_for(Duration::seconds(3540), Duration::seconds(60));
  EXPECT_EQ(c.a.h.of_kind("captured").size(), captured) << "nothing told of the edit before the walk";
  c.a.h.run_for(Duration::seconds(120), Duration::seconds(60));
  c.a.settle();
  c.b.receive();
  EXPECT_EQ(read_text(c.b.root / "notes.txt"), "second, longer");

  // The computer sleeps for a day: at its wake the folder is walked.
  { std::ofstream(other, std::ios::trunc | std::ios::binary) << "third, after the sleep"; }
  c.a.h.clock.sleep_for(Duration::seconds(86400));
  c.a.settle();
  c.b.receive();
  EXPECT_EQ(read_text(c.b.root / "notes.txt"), "third, after the sleep");
}

TEST(WatchLimit, AFileAppendedEverySecondArrivesAboutOnceAMinute) {
  FolderVault v;
  TwoComputers c(v.make);
  c.start();
  c.new_on_both("app.log", "start\n");
  const size_t before = c.a.h.of_kind("captured").size();
  std::string lines = "start\n";
  for (int s = 1; s <= 125; ++s) {
    std::string line = "line " + std::to_string(s) + "\n";
    append(c.a.root / "app.log", line);
    lines += line;
    c.a.touched("app.log");
    c.a.h.run_for(Duration::seconds(1));
  }
  EXPECT_GE(c.a.h.of_kind("captured").size() - before, 2u) << "captured while it is written, about once a minute";
  ASSERT_TRUE(c.a.h.wait_uploaded());
  c.b.receive();
  EXPECT_GE(read_text(c.b.root / "app.log").size(), std::string("start\n").size() + 60 * 7) << read_text(c.b.root / "app.log");
}

}  // namespace
}  // namespace kr::test
