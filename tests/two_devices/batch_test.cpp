// Many incoming files in one inbox pass: what one of them meets stays its
// own, and a pass cut short before it commits loses nothing.
#include <chrono>
#include <latch>
#include <memory>
#include <vector>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/random.h"
#include "engine/sync/apply.h"
#include "engine/watch/watcher.h"
#include "store/backend/folder_storage.h"
#include "support/file_size_limit.h"
#include "support/open_files_limit.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;

using Folder = FolderVault;

// Small text files in two folders.
std::vector<std::string> write_small_files(const fs::path& root, Computer& c) {
  std::vector<std::string> rels;
  for (const char* dir : {"src", "docs"}) {
    fs::create_directories(root / dir);
    for (int i = 0; i < 12; ++i) {
      std::string rel = std::string(dir) + "/" + (i % 2 ? "Note" : "part") + std::to_string(i) + ".txt";
      write_text(root / rel, rel + " holds line " + std::to_string(i) + "\n");
      c.touched(rel, engine::WatchKind::Created);
      rels.push_back(rel);
    }
  }
  return rels;
}

bool has_temp_sibling(const fs::path& root) {
  for (auto& e : fs::recursive_directory_iterator(root))
    if (engine::sync::is_temp_sibling(e.path().filename().string())) return true;
  return false;
}

// One file of the pass cannot be written (the process may not write files
// that large): it alone is reported and waits; the others of the same pass
// are in place and recorded, and it follows once it can be written. A large
// file is streamed by the pass itself, a smaller one written ahead of it.
TEST(InboxBatch, AFileThatCannotBeWrittenFailsAlone) {
  struct Case {
    size_t size, limit;
  };
  for (Case k : {Case{12u << 20, 8u << 20}, Case{2u << 20, 1u << 20}}) {
    SCOPED_TRACE(k.size);
    Folder f;
    TwoComputers c(f.make);
    c.start();
    std::vector<std::string> small = write_small_files(c.a.root, c.a);
    std::string big(k.size, '\0');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(random_array<1>()[0] | 1);
    write_text(c.a.root / "src/big.bin", big);
    c.a.touched("src/big.bin", engine::WatchKind::Created);
    c.a.settle();

    {
      FileSizeLimit limit(k.limit);
      ASSERT_TRUE(limit.ok());
      c.b.receive();
    }
    for (const std::string& rel : small) EXPECT_EQ(read_text(c.b.root / rel), read_text(c.a.root / rel)) << rel;
    EXPECT_FALSE(fs::exists(c.b.root / "src/big.bin"));
    // Seen before anything is fetched: larger than this drive takes.
    size_t about_big = 0;
    for (const auto& e : c.b.h.of_kind("deferred"))
      about_big += e.path == "src/big.bin" && e.detail == "larger than this drive takes";
    EXPECT_GE(about_big, 1u);
    EXPECT_EQ(c.b.h.of_kind("applied").size(), small.size());
    EXPECT_FALSE(has_temp_sibling(c.b.root));
    for (const std::string& rel : small) {
      auto row = c.b.h.engine->db().file_row(rel);
      ASSERT_TRUE(row && *row) << rel;
      EXPECT_TRUE((*row)->uploaded) << rel;
    }

    // Its retry waits a while in real time.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !fs::exists(c.b.root / "src/big.bin") && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c.b.h.run_for(engine::Duration::seconds(1));
    }
    EXPECT_EQ(digests(c.b.root), digests(c.a.root));
    EXPECT_TRUE(c.b.h.of_kind("conflict").empty());
  }
}

// Empty files have no chunks and come first in a pass, before anything is
// read; a computer with no empty file of its own receives them with whatever
// follows: only empty files, a package tree of empty files beside its
// modules, or empty files before one too large to be written ahead.
TEST(InboxBatch, EmptyFilesArriveWithTheRest) {
  struct Case {
    const char* name;
    int empty, modules;
    size_t big;
  };
  for (Case k : {Case{"only empty files", 4, 0, 0}, Case{"a package tree", 100, 40, 0},
                 Case{"empty files before a large one", 3, 0, (4u << 20) + 4096}}) {
    SCOPED_TRACE(k.name);
    Folder f;
    TwoComputers c(f.make);
    c.start();
    for (int i = 0; i < k.empty; ++i) {
      std::string rel = "pkg/sub" + std::to_string(i) + "/__init__.py";
      fs::create_directories((c.a.root / rel).parent_path());
      write_text(c.a.root / rel, "");
      c.a.touched(rel, engine::WatchKind::Created);
    }
    for (int i = 0; i < k.modules; ++i) {
      std::string rel = "pkg/sub" + std::to_string(i % std::max(k.empty, 1)) + "/mod" + std::to_string(i) + ".py";
      fs::create_directories((c.a.root / rel).parent_path());
      write_text(c.a.root / rel, "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
      c.a.touched(rel, engine::WatchKind::Created);
    }
    if (k.big) {
      std::string big(k.big, '\0');
      for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(random_array<1>()[0] | 1);
      write_text(c.a.root / "big.bin", big);
      c.a.touched("big.bin", engine::WatchKind::Created);
    }
    c.a.settle();

    c.b.receive();
    EXPECT_EQ(digests(c.b.root), digests(c.a.root));
    EXPECT_EQ(c.b.h.of_kind("applied").size(), static_cast<size_t>(k.empty + k.modules + (k.big ? 1 : 0)));
    EXPECT_TRUE(c.b.h.of_kind("error").empty());
    EXPECT_FALSE(has_temp_sibling(c.b.root));
  }
}

// Every folder's engine runs in one process: eight folders applying into
// 300 folders each at once, each pass keeping the folders it places files in
// open, stay within the usual limit of 1024 open files, and every file
// arrives in each.
TEST(InboxBatch, EightFoldersAtOnceStayWithinTheUsualOpenFileLimit) {
  constexpr int kFolders = 8, kSubfolders = 300;
  Folder f;
  TempDir t;
  OpenFilesLimit usual(1024);
  ASSERT_TRUE(usual.ok());
  EngineHarness a;
  fs::create_directories(t / "a");
  auto vault_a = open_vault(f.make, true);
  ASSERT_TRUE(vault_a);
  ASSERT_TRUE(a.start(t / "a", t / "state-a" / "state.db", vault_a, "dev-a"));
  std::vector<std::unique_ptr<EngineHarness>> folders;
  for (int n = 0; n < kFolders; ++n) {
    auto& h = *folders.emplace_back(std::make_unique<EngineHarness>());
    std::string name = "b" + std::to_string(n);
    // The folders are there already, so every file is written ahead.
    for (int i = 0; i < kSubfolders; ++i) fs::create_directories(t / name / ("pkg" + std::to_string(i)));
    auto vault = open_vault(f.make, false);
    ASSERT_TRUE(vault);
    ASSERT_TRUE(h.start(t / name, t / ("state-" + name) / "state.db", vault, "dev-" + name));
  }

  for (int i = 0; i < kSubfolders; ++i) {
    std::string rel = "pkg" + std::to_string(i) + "/mod.py";
    fs::create_directories((t / "a" / rel).parent_path());
    write_text(t / "a" / rel, "value = " + std::to_string(i) + "\n");
    a.touched(t / "a" / rel, engine::WatchKind::Created);
  }
  a.run_for(engine::Duration::seconds(62));
  ASSERT_TRUE(a.wait_uploaded());
  // Pulled one after another; their passes then run at once.
  for (auto& h : folders) {
    h->clock.advance(engine::Duration::seconds(35));
    h->engine->pull_if_due();
  }
  std::latch go(kFolders);
  std::vector<std::thread> passes;
  for (auto& h : folders)
    passes.emplace_back([&go, &h] {
      go.arrive_and_wait();
      h->run_for(engine::Duration::seconds(5));
    });
  for (std::thread& p : passes) p.join();

  const auto sent = digests(t / "a");
  ASSERT_EQ(sent.size(), static_cast<size_t>(kSubfolders));
  for (int n = 0; n < kFolders; ++n) {
    SCOPED_TRACE(n);
    auto here = digests(t / ("b" + std::to_string(n)));
    size_t differ = here.size() != sent.size();
    for (const auto& [rel, digest] : sent) differ += here[rel] != digest;
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(folders[n]->of_kind("applied").size(), static_cast<size_t>(kSubfolders));
    EXPECT_TRUE(folders[n]->of_kind("error").empty());
    EXPECT_TRUE(folders[n]->of_kind("deferred").empty());
  }
}

// The engine's clock, with an action on the pass's thread at its next
// reading once armed: a fault in the middle of a pass.
class HookedClock : public engine::ManualClock {
 public:
  std::function<bool()> hook;  // true once it has acted
  std::thread::id on;
  engine::Instant now() override {
    if (hook && std::this_thread::get_id() == on && hook()) hook = nullptr;
    return ManualClock::now();
  }
};

// A folder renamed while its files' contents wait written ahead in it: the
// pass writes them again where the folder was, or leaves them for the next
// pass when it ends first, and no temporary file stays in the renamed folder.
TEST(InboxBatch, AFolderRenamedDuringThePassKeepsNoTemporaryFile) {
  for (bool pass_ends : {false, true}) {
    SCOPED_TRACE(pass_ends);
    Folder f;
    TwoComputers c(f.make);
    HookedClock clock;
    c.b.h.configure = [&](engine::EngineOptions& o) { o.clock = &clock; };
    c.start();
    // The empty file has no chunks and comes first.
    write_text(c.a.root / "0.txt", "");
    c.a.touched("0.txt", engine::WatchKind::Created);
    fs::create_directories(c.a.root / "later");
    fs::create_directories(c.b.root / "later");
    for (const char* name : {"later/a.txt", "later/b.txt"}) {
      write_text(c.a.root / name, std::string(name) + " from a\n");
      c.a.touched(name, engine::WatchKind::Created);
    }
    c.a.settle();

    clock.advance(engine::Duration::seconds(35));
    c.b.h.engine->pull_if_due();
    clock.on = std::this_thread::get_id();
    bool renamed = false;
    clock.hook = [&] {
      if (!fs::exists(c.b.root / "0.txt")) return false;
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           std::chrono::steady_clock::now() < until;) {
        size_t ready = 0;
        for (auto& e : fs::directory_iterator(c.b.root / "later"))
          ready += engine::sync::is_temp_sibling(e.path().filename().string());
        if (ready == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      fs::rename(c.b.root / "later", c.b.root / "later.moved");
      renamed = true;
      if (pass_ends) clock.advance(engine::Duration::seconds(1));
      return true;
    };
    c.b.h.engine->inbox_pass();
    ASSERT_TRUE(renamed);
    EXPECT_FALSE(has_temp_sibling(c.b.root));
    EXPECT_TRUE(fs::is_empty(c.b.root / "later.moved"));
    if (pass_ends) {
      EXPECT_FALSE(fs::exists(c.b.root / "later"));
      c.b.h.engine->inbox_pass();
    }
    EXPECT_EQ(read_text(c.b.root / "later/a.txt"), "later/a.txt from a\n");
    EXPECT_EQ(read_text(c.b.root / "later/b.txt"), "later/b.txt from a\n");
    EXPECT_FALSE(has_temp_sibling(c.b.root));
  }
}

// Killed after the pass renamed its files into place but before it recorded
// them: the next start finds the files it wrote, records them as received
// and neither copies them aside nor sends them back as edits of its own.
TEST(InboxBatch, APassKilledBeforeItCommitsIsTakenUpByTheNextStart) {
  Folder f;
  TwoComputers c(f.make);
  c.start();
  std::vector<std::string> rels = write_small_files(c.a.root, c.a);
  c.a.settle();

  // The pull queues the versions; the state as it stands then is what a
  // kill during the inbox pass leaves, whatever the pass wrote to disk.
  c.b.h.clock.advance(engine::Duration::seconds(35));
  c.b.h.engine->pull_if_due();
  const fs::path saved = c.t / "state-b-before-pass.db";
  ASSERT_TRUE(c.b.h.engine->db().execute_batch("VACUUM INTO '" + saved.string() + "'"));
  c.b.h.engine->inbox_pass();
  ASSERT_EQ(c.b.h.of_kind("applied").size(), rels.size());
  c.b.h.engine.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(c.b.state.string() + suffix);
  fs::copy_file(saved, c.b.state);

  EngineHarness again;
  auto vault = open_vault(f.make, false);
  ASSERT_TRUE(vault);
  ASSERT_TRUE(again.start(c.b.root, c.b.state, vault, "dev-b"));
  again.run_for(engine::Duration::seconds(62));
  ASSERT_TRUE(again.wait_uploaded());
  EXPECT_EQ(digests(c.b.root), digests(c.a.root));
  EXPECT_TRUE(again.of_kind("conflict").empty());
  EXPECT_TRUE(again.of_kind("captured").empty());
  EXPECT_TRUE(again.of_kind("error").empty());
  auto waiting = again.engine->db().unuploaded_paths();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty());
  for (const std::string& rel : rels) {
    auto row = again.engine->db().file_row(rel);
    ASSERT_TRUE(row && *row) << rel;
    EXPECT_FALSE((*row)->deleted) << rel;
  }
}

// With the real watcher on B: what it reports of the pass's own writes (the
// temporary files and the files they became) sends nothing back, and an edit
// made right after the pass is noticed and reaches A.
TEST(InboxBatch, AnEditRightAfterThePassIsSentAndThePassWritesAreNot) {
  Folder f;
  TwoComputers c(f.make);
  c.start();
  auto [tx, rx] = make_channel<engine::WatchEvent>();
  auto watcher = engine::Watcher::start(c.b.root.string(), std::move(tx));
  ASSERT_TRUE(watcher);
  std::vector<std::string> rels = write_small_files(c.a.root, c.a);
  c.a.settle();

  c.b.receive();
  ASSERT_EQ(c.b.h.of_kind("applied").size(), rels.size());
  write_text(c.b.root / "docs/part0.txt", "edited on b right after the pass\n");
  size_t temp_reports = 0;
  while (auto e = rx.receive_for(std::chrono::milliseconds(300))) {
    temp_reports += engine::sync::is_temp_sibling(fs::path(e->path).filename().string());
    c.b.h.deliver(*e);
  }
  watcher->stop();
  EXPECT_GT(temp_reports, 0u);
  c.b.settle();
  auto captured = c.b.h.of_kind("captured");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].path, "docs/part0.txt");
  EXPECT_TRUE(c.b.h.of_kind("error").empty());

  c.a.receive();
  EXPECT_EQ(read_text(c.a.root / "docs/part0.txt"), "edited on b right after the pass\n");
  EXPECT_EQ(digests(c.b.root), digests(c.a.root));
}

}  // namespace
}  // namespace kr::test
