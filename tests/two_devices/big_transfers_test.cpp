// A big file costs what changed: an edit arrives as its changed chunks, a
// download that the link or a stop cuts short goes on where it ended.
#include <atomic>
#include <condition_variable>
#include <future>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/random.h"
#include "store/restore/restore.h"
#include "support/hooked_storage.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;

std::string random_text(size_t n) {
  std::string s(n, '\0');
  random_bytes(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return s;
}

// What the second computer's storage reads from the vault, whichever of its
// handles reads it; a read past `drop_every` bytes since the last drop fails
// as a reset connection, and the packs cannot be read until `down` is
// cleared. Once `stop_after` bytes were read, the stop flag is raised.
struct Link {
  TempDir vault_dir;
  std::atomic<uint64_t> read{0}, since_drop{0};
  uint64_t drop_every = 0, stop_after = 0;
  std::atomic<bool> stop{false}, down{false};
  int made = 0;

  StorageFactory make = [this]() -> std::unique_ptr<store::Storage> {
    auto folder = std::make_unique<store::FolderStorage>(vault_dir.path().string());
    if (made++ == 0) return folder;  // the first computer's
    return std::make_unique<HookedStorage>(
        std::move(folder),
        [this](std::string_view op, std::string_view key) -> std::optional<store::Error> {
          if (down && op.starts_with("get") && key.starts_with("packs/")) return store::Error::backend("no connection");
          return std::nullopt;
        },
        [this](std::string_view, size_t bytes) -> std::optional<store::Error> {
          uint64_t total = read += bytes;
          if (stop_after && total >= stop_after) stop = true;
          if (drop_every && (since_drop += bytes) >= drop_every) {
            since_drop = 0;
            down = true;
            return store::Error::backend("the connection was reset");
          }
          return std::nullopt;
        });
  };
};

// A new file of random bytes made on the first computer and uploaded.
void made_on_a(TwoComputers& c, const std::string& rel, size_t size) {
  write_text(c.a.root / rel, random_text(size));
  c.a.touched(rel, engine::WatchKind::Created);
  c.a.settle();
}

bool has_partial(const fs::path& root) {
  for (const auto& e : fs::directory_iterator(root))
    if (store::restore::is_partial_name(e.path().filename().string())) return true;
  return false;
}

// The second computer stopped and started again, its waiting items due at
// once (their back-off runs on the wall clock).
void restart(TwoComputers& c, Link& link) {
  (void)c.b.h.engine->db().execute_batch("UPDATE inbox SET not_before_ms = 0");
  link.down = false;
  c.b.h.engine->shutdown();
  c.b.h.engine.reset();
  auto again = c.b.h.start(c.b.root, c.b.state, open_vault(link.make, false), c.b.id);
  ASSERT_TRUE(again) << again.error().text();
}

TEST(BigTransfers, AOneByteEditReadsOnlyItsChangedChunksFromTheVault) {
  Link link;
  TwoComputers c(link.make);
  c.start();
  std::string content = random_text(24u << 20);
  write_text(c.a.root / "disk.img", content);
  c.a.touched("disk.img", engine::WatchKind::Created);
  c.a.settle();
  c.b.receive();
  ASSERT_EQ(digests(c.a.root), digests(c.b.root));

  // Started again, so that no pack of the first version is still in memory.
  restart(c, link);
  content[content.size() / 2] ^= 0x5a;
  write_text(c.a.root / "disk.img", content);
  c.a.touched("disk.img");
  c.a.settle();
  link.read = 0;
  c.b.receive();
  EXPECT_EQ(digests(c.a.root), digests(c.b.root));
  // The chunk the byte is in, perhaps the next: a few MiB, never the file.
  EXPECT_LT(link.read.load(), 6u << 20);
}

// Over a link that drops every 20 MiB (and stays down until the next start),
// a 48 MiB file arrives after a few stops and starts, each going on where the
// last one ended; started again from its first byte each time, it never
// would (the second of its 16 MiB packs would always be cut).
TEST(BigTransfers, ADownloadCutByTheLinkGoesOnWhereItEnded) {
  Link link;
  TwoComputers c(link.make);
  c.start();
  const size_t size = 48u << 20;
  made_on_a(c, "video.mp4", size);
  link.drop_every = 20u << 20;
  c.b.receive();
  for (int tries = 0; tries < 10 && !fs::exists(c.b.root / "video.mp4"); ++tries) {
    EXPECT_TRUE(has_partial(c.b.root));
    restart(c, link);
    c.b.h.run_for(engine::Duration::seconds(3));
  }
  EXPECT_EQ(digests(c.a.root), digests(c.b.root));  // no partial file left either
  EXPECT_LT(link.read.load(), 2 * size);
}

// A stop asked for while a big file arrives ends the pass at the next chunk
// (what is on its way still lands: at most a pack), long before the file is
// whole, and keeps what arrived: the next start fetches only the rest.
TEST(BigTransfers, AStopDuringADownloadEndsItAtTheNextChunk) {
  Link link;
  TwoComputers c(link.make);
  c.b.h.configure = [&](engine::EngineOptions& o) { o.stop = &link.stop; };
  c.start();
  const size_t size = 80u << 20;
  made_on_a(c, "data.db", size);
  link.stop_after = 4u << 20;
  c.b.receive();
  EXPECT_TRUE(link.stop.load());
  EXPECT_FALSE(fs::exists(c.b.root / "data.db"));
  EXPECT_TRUE(has_partial(c.b.root));
  EXPECT_LT(link.read.load(), size / 2);

  link.stop_after = 0;
  link.stop = false;
  restart(c, link);
  c.b.h.run_for(engine::Duration::seconds(3));
  EXPECT_EQ(digests(c.a.root), digests(c.b.root));
  // The rest, and the part of a pack that the stop had kept already.
  EXPECT_LT(link.read.load(), size + (16u << 20));
}

// A stop asked for while a big file goes up over a slow link ends its
// hand-over to the writer at the next chunk: the packs of the rest of the
// file are never made, and the file is not recorded, so the next start
// captures it again.
TEST(BigTransfers, AStopDuringAnUploadEndsTheHandOverAtTheNextChunk) {
  TempDir vault_dir;
  std::atomic<bool> stop{false}, raise{true};
  std::mutex mu;
  std::set<std::string> packs;  // sent to the vault
  StorageFactory make = [&]() -> std::unique_ptr<store::Storage> {
    return std::make_unique<HookedStorage>(
        std::make_unique<store::FolderStorage>(vault_dir.path().string()),
        [&](std::string_view op, std::string_view key) -> std::optional<store::Error> {
          if (key.starts_with("packs/") && (op == "stage" || op.starts_with("put"))) {
            {
              std::lock_guard lock(mu);
              packs.insert(std::string(key));
            }
            if (raise) stop = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a slow link
          }
          return std::nullopt;
        });
  };
  TwoComputers c(make);
  c.a.h.configure = [&](engine::EngineOptions& o) {
    o.stop = &stop;
    o.memory_capture_limit = 1u << 20;  // through a staging file, as a big file goes
  };
  c.start();
  const size_t size = 96u << 20;  // six packs
  write_text(c.a.root / "image.iso", random_text(size));
  c.a.touched("image.iso", engine::WatchKind::Created);
  c.a.h.run_for(engine::Duration::seconds(62));
  (void)c.a.h.wait_uploaded(std::chrono::seconds(5));
  EXPECT_TRUE(stop.load());
  {
    std::lock_guard lock(mu);
    EXPECT_LE(packs.size(), 3u);
  }
  EXPECT_FALSE(c.a.h.has("captured", "image.iso"));
  EXPECT_TRUE(c.a.h.of_kind("error").empty());

  raise = false;
  stop = false;
  c.a.h.engine->shutdown();
  c.a.h.engine.reset();
  ASSERT_TRUE(c.a.h.start(c.a.root, c.a.state, c.vault_shared(), c.a.id));
  c.a.settle();
  EXPECT_TRUE(c.a.h.has("captured", "image.iso"));
}

// A stop asked for while a pack is on its way up ends the engine within
// seconds, whatever the writer's budget for storing what is queued: the file
// is not recorded as uploaded, and the next start sends it.
TEST(BigTransfers, AStopEndsTheEngineWhileAPackIsOnItsWay) {
  TempDir vault_dir;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  bool held = true, reached = false;
  StorageFactory make = [&]() -> std::unique_ptr<store::Storage> {
    return std::make_unique<HookedStorage>(
        std::make_unique<store::FolderStorage>(vault_dir.path().string()),
        [&](std::string_view op, std::string_view key) -> std::optional<store::Error> {
          if (key.starts_with("packs/") && (op == "stage" || op.starts_with("put"))) {
            std::unique_lock lock(mu);
            reached = true;
            cv.notify_all();
            cv.wait(lock, [&] { return !held; });  // a link that hangs
          }
          return std::nullopt;
        });
  };
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  };
  TwoComputers c(make);
  c.a.h.configure = [&](engine::EngineOptions& o) {
    o.stop = &stop;
    o.finish_timeout = engine::Duration::seconds(3600);
  };
  c.start();
  write_text(c.a.root / "notes.txt", "first words\n");
  c.a.touched("notes.txt", engine::WatchKind::Created);
  c.a.h.run_for(engine::Duration::seconds(62));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return reached; }));
  }
  stop = true;
  auto ended = std::async(std::launch::async, [&] { c.a.h.engine->shutdown(); });
  // Liveness only: the put stays held until the engine ended or a minute passed.
  const bool in_time = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release();
  ended.wait();
  EXPECT_TRUE(in_time) << "the stop waited for the pack's put";
  c.a.h.engine.reset();

  stop = false;
  ASSERT_TRUE(c.a.h.start(c.a.root, c.a.state, c.vault_shared(), c.a.id));
  c.a.settle();
  c.b.receive();
  EXPECT_EQ(read_text(c.b.root / "notes.txt"), "first words\n");
}

}  // namespace
}  // namespace kr::test
