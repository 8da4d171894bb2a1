// The engine fed by the real folder watcher.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/lib/engine_impl.h"
#include "engine/lib/location.h"
#include "engine/watch/watcher.h"
#include "support/engine_harness.h"
#include "support/temp_dir.h"

namespace kr::engine {
namespace {

using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// The destructor stops the watcher before any member goes. The temporary directory is declared
// first, so it is removed last, after the watcher and the harness.
struct Watched {
  TempDir t;
  fs::path root = t / "root";
  test::EngineHarness h;
  Receiver<WatchEvent> rx;
  std::optional<Watcher> watcher;

  // The folder must exist before it can be watched. The watcher starts before the engine, so
  // changes made during the engine's start already wait in rx.
  void start() {
    fs::create_directories(root);
    auto [tx, r] = make_channel<WatchEvent>();
    rx = std::move(r);
    auto w = Watcher::start(root.string(), std::move(tx));
    ASSERT_TRUE(w);
    watcher.emplace(std::move(*w));
    auto s = h.start(root, t / "state" / "state.db", nullptr);
    ASSERT_TRUE(s) << s.error().text();
  }
  ~Watched() {
    if (watcher) watcher->stop();
  }
  // Takes what the watcher sent, as the runner does, and keeps it.
  std::vector<WatchEvent> take() {
    std::vector<WatchEvent> out;
    // Ends at the first 300 ms without an event, not after a fixed time, so a longer burst is
    // still taken whole.
    while (auto e = rx.receive_for(std::chrono::milliseconds(300))) {
      h.deliver(*e);
      out.push_back(*e);
    }
    return out;
  }
  // The path must lie under the root, as the result is used unchecked. Callers test the event's
  // kind first, since an overflow carries no path.
  std::string rel(const WatchEvent& e) { return *relative_to_root(root.string(), e.path); }
};

TEST(WatchTest, RenameGivesRemovedThenCreated) {
  Watched w;
  w.start();
  write_text(w.root / "a.txt", "content");
  w.take();
  // The file has to be captured before the rename, or there would be no tracked a.txt whose
  // deletion could be seen.
  w.h.run_for(Duration::seconds(62));
  ASSERT_TRUE(w.h.has("captured", "a.txt"));

  fs::rename(w.root / "a.txt", w.root / "b.txt");
  auto seen = w.take();
  // The size stands for not found. removed keeps the first match and created the last; events
  // removed a.txt, created b.txt give 0 and 1.
  size_t removed = seen.size(), created = seen.size();
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].kind == WatchKind::Removed && w.rel(seen[i]) == "a.txt" && removed == seen.size()) removed = i;
    if (seen[i].kind == WatchKind::Created && w.rel(seen[i]) == "b.txt") created = i;
  }
  ASSERT_LT(removed, seen.size());
  ASSERT_LT(created, seen.size());
  EXPECT_LT(removed, created);
  w.h.run_for(Duration::seconds(62));
  EXPECT_TRUE(w.h.has("deleted", "a.txt"));
  EXPECT_TRUE(w.h.has("captured", "b.txt"));
}

TEST(WatchTest, FileInAFreshlyMadeFolderChainIsSeen) {
  Watched w;
  w.start();
  fs::create_directories(w.root / "a" / "b" / "c");
  // Written without waiting for the watcher to learn of the new folders, so the file may be there
  // before c is watched.
  write_text(w.root / "a" / "b" / "c" / "f.txt", "deep");
  w.take();
  w.h.run_for(Duration::seconds(62));
  EXPECT_TRUE(w.h.has("captured", "a/b/c/f.txt"));
  // However many events or scans led to the file, it is captured just once.
  EXPECT_EQ(w.h.of_kind("captured").size(), 1u);
}

TEST(WatchTest, OverflowRescanMissesNothing) {
  Watched w;
  write_text(w.root / "keep.txt", "1");
  write_text(w.root / "edit.txt", "1");
  write_text(w.root / "drop.txt", "1");
  w.start();
  w.h.run_for(Duration::seconds(3));
  ASSERT_EQ(w.h.of_kind("captured").size(), 3u);

  // Changes whose events are lost.
  for (int i = 0; i < 30; ++i) write_text(w.root / "n" / std::to_string(i % 3) / (std::to_string(i) + ".txt"), "x");
  write_text(w.root / "edit.txt", "22");
  fs::remove(w.root / "drop.txt");
  // Takes the events without delivering them, so the engine can learn of the changes only from the
  // rescan.
  while (w.rx.receive_for(std::chrono::milliseconds(300))) {
  }
  w.h.deliver({WatchKind::Overflow, {}, {}});
  w.h.run_for(Duration::seconds(62));

  auto& db = w.h.engine->db();
  for (int i = 0; i < 30; ++i) {
    std::string p = "n/" + std::to_string(i % 3) + "/" + std::to_string(i) + ".txt";
    // The star unwraps the outcome of the read; what is compared with nullopt is the row.
    EXPECT_NE(*db.file_row(p), std::nullopt) << p;
  }
  EXPECT_EQ((*db.file_row("edit.txt"))->size, 2);
  // A deleted file keeps its row, marked as deleted.
  EXPECT_TRUE((*db.file_row("drop.txt"))->deleted);
  EXPECT_FALSE((*db.file_row("keep.txt"))->deleted);
  auto scanned = w.h.of_kind("scanned");
  // The first scan is the one at the start, the second comes from the overflow. Its 32 files are
  // the 30 new ones, keep.txt and edit.txt.
  ASSERT_EQ(scanned.size(), 2u);
  EXPECT_EQ(scanned[1].path, "(root)");
  EXPECT_TRUE(scanned[1].detail.starts_with("32 files, 32 to check")) << scanned[1].detail;
}

}  // namespace
}  // namespace kr::engine
