#include "store/repo/compact.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "store/backend/folder_storage.h"
#include "store/repo/journal.h"
#include "store/repo/vault.h"
#include "support/hooked_storage.h"
#include "support/hooked_vault.h"
#include "support/newer_record.h"
#include "support/temp_dir.h"

namespace kr::store {
namespace {

using namespace std::chrono_literals;
using test::HookedStorage;
using test::TempDir;

constexpr int64_t kNow = 10'000'400;

FileVersion version(std::string path, std::string hash, int64_t at_ms, std::string author = {}) {
  FileVersion f;
  f.path = std::move(path);
  f.hash = std::move(hash);
  f.at_ms = at_ms;
  f.author = std::move(author);
  return f;
}

FileVersion deletion(std::string path, int64_t at_ms) {
  FileVersion f = version(std::move(path), "", at_ms);
  f.deleted = true;
  return f;
}

bool waited_for(const std::function<bool()>& ready) {
  for (int i = 0; i < 20000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The hooked vault, and what these tests do with it.
struct CompactFixture : test::HookedVaultTest {
  // A second handle on the same vault, as another device would have.
  Vault other(HookedStorage::Hook h) {
    auto storage = std::make_unique<HookedStorage>(std::make_unique<FolderStorage>(dir.str()), std::move(h));
    auto v = Vault::open(std::move(storage), crypto::MasterKey(vault->master_key));
    EXPECT_TRUE(v) << v.error().display();
    return std::move(*v);
  }

  void put_segment(uint64_t seq, std::vector<FileVersion> files, std::vector<RepoHead> repos = {},
                   const std::string& device = "d") {
    JournalSegment s{device, seq, std::move(files), std::move(repos), {}};
    ASSERT_TRUE(vault->put_journal_segment(model::segment_key(device, seq), s));
  }
  void put_plain_segments(uint64_t from, uint64_t to, const std::string& device = "d") {
    for (uint64_t s = from; s <= to; ++s)
      put_segment(s, {version("p" + std::to_string(s), "h", int64_t(s))}, {}, device);
  }

  CompactOutcome::Compacted compacted(uint64_t min, std::optional<std::chrono::seconds> keep = {}) {
    auto r = vault->compact_journal("d", min, keep, kNow);
    EXPECT_TRUE(r) << r.error().display();
    if (!r || !r->compacted()) {
      ADD_FAILURE() << "nothing compacted";
      return {};
    }
    return std::get<CompactOutcome::Compacted>(r->value);
  }

  std::vector<std::string> journal_keys() { return *vault->storage->list("journal/d/"); }
  Checkpoint checkpoint(uint64_t seq) {
    auto c = vault->get_checkpoint(model::checkpoint_key("d", seq));
    EXPECT_TRUE(c) << c.error().display();
    return c ? *c : Checkpoint{};
  }
};

TEST_F(CompactFixture, TooFewSegmentsReadNothingBeyondTheListing) {
  struct Case {
    uint64_t min;
    uint64_t segments;
    bool folds;
  };
  int n = 0;
  for (Case c : {Case{5, 4, false}, Case{5, 5, true}, Case{0, 0, false}, Case{0, 1, true}}) {
    const std::string device = "t" + std::to_string(n++);
    put_plain_segments(1, c.segments, device);
    const int gets = hooked->calls("get"), puts = hooked->calls("put");
    auto r = vault->compact_journal(device, c.min, std::nullopt, kNow);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->compacted(), c.folds) << c.min << " " << c.segments;
    if (!c.folds) {
      EXPECT_EQ(hooked->calls("get"), gets);
      EXPECT_EQ(hooked->calls("put"), puts);
    }
  }
}

TEST_F(CompactFixture, FoldKeepsTheLastVersionPerPathAndRecordsWhatItSuperseded) {
  put_segment(1, {version("a", "H1", 100), version("b", "B1", 100)}, {RepoHead{"r", "main", "r1", 100}});
  put_segment(3, {version("a", "H2", 300, "e"), version("c", "H1", 300)});
  put_segment(4, {deletion("c", 400)});
  put_segment(6, {version("b", "B1", 600)}, {RepoHead{"r", "main", "r2", 600}});
  put_segment(7, {version("a", "H1", 700)});
  test::write_text(dir / "journal/d/notes", "stray");

  CompactOutcome::Compacted done = compacted(5);
  EXPECT_EQ(done, (CompactOutcome::Compacted{7, 3, 2, 5}));
  EXPECT_EQ(journal_keys(), (std::vector<std::string>{model::checkpoint_key("d", 7), "journal/d/notes"}));

  Checkpoint cp = checkpoint(7);
  EXPECT_EQ(cp.device, "d");
  ASSERT_EQ(cp.entries.size(), 3u);
  EXPECT_EQ(cp.entries[0].seq, 7u);
  EXPECT_EQ(cp.entries[0].version.hash, "H1");
  EXPECT_EQ(cp.entries[0].version.author, "d");  // completed before folding
  EXPECT_EQ(cp.entries[1].seq, 6u);
  EXPECT_EQ(cp.entries[2].seq, 4u);
  EXPECT_TRUE(cp.entries[2].version.deleted);
  ASSERT_EQ(cp.repos.size(), 1u);
  EXPECT_EQ(cp.repos[0].head, "r2");
  // a's first content is current again: its record is gone; b came back to
  // the same content: no record; c's deletion recorded with deleted true
  ASSERT_EQ(cp.replaced.size(), 2u);
  EXPECT_EQ(cp.replaced[0].version.path, "c");
  EXPECT_EQ(cp.replaced[0].replaced_ms, 400);
  EXPECT_EQ(cp.replaced[0].by, "d");
  EXPECT_TRUE(cp.replaced[0].deleted);
  EXPECT_EQ(cp.replaced[1].version.hash, "H2");
  EXPECT_EQ(cp.replaced[1].version.author, "e");
  EXPECT_EQ(cp.replaced[1].replaced_ms, 700);
  EXPECT_FALSE(cp.replaced[1].deleted);

  // Second fold on top of the checkpoint; the window ends exactly at c's
  // record, which goes, while a's (700) stays.
  put_segment(8, {version("d", "D1", 800)});
  put_segment(9, {version("c", "H5", 900)});
  const std::chrono::seconds keep((kNow - 400) / 1000);
  ASSERT_EQ(kNow - keep.count() * 1000, 400);
  EXPECT_EQ(compacted(2, keep), (CompactOutcome::Compacted{9, 4, 1, 3}));
  Checkpoint next = checkpoint(9);
  ASSERT_EQ(next.entries.size(), 4u);
  EXPECT_EQ(next.entries[0].seq, 7u);  // a, carried with its old number
  EXPECT_EQ(next.entries[2].version.hash, "H5");
  ASSERT_EQ(next.replaced.size(), 1u);
  EXPECT_EQ(next.replaced[0].version.hash, "H2");

  // A reader behind gets what was recorded after its cursor.
  auto r = vault->read_journal_after("d", 6);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  std::vector<std::string> paths;
  for (const FileVersion& f : (*r)[0].files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "c", "d"}));
}

// However old the wall clock makes a record look, it stays until the held
// clock has counted the whole window since the first fold that held it.
TEST_F(CompactFixture, ARecordLeavesForAgeOnlyAWholeWindowOnTheHeldClockAfterItsFirstFold) {
  put_segment(1, {version("a", "H1", 100)});
  put_segment(2, {version("a", "H2", 200)});
  const std::chrono::seconds keep(1);  // H1, replaced at 200, is long outside it on the wall clock
  struct Fold {
    int64_t held;
    std::optional<int64_t> stamp;  // H1's record afterwards; none: gone
  };
  uint64_t seq = 2;
  for (const Fold& f : std::vector<Fold>{
           {5000, 5000},  // first held here: stamped
           {5999, 5000},  // not yet a whole window
           {2000, 2000},  // a reset count restamps it
           {2999, 2000},
           {3000, std::nullopt},
       }) {
    if (seq > 2) put_segment(seq, {version("p" + std::to_string(seq), "P", 300)});
    auto r = vault->compact_journal("d", 1, keep, kNow, AgeJudgement{f.held, {}});
    ASSERT_TRUE(r && r->compacted()) << f.held;
    Checkpoint cp = checkpoint(seq++);
    std::optional<int64_t> stamp;
    for (const Replaced& rec : cp.replaced)
      if (rec.version.hash == "H1") stamp = rec.held_ms.value_or(-1);
    EXPECT_EQ(stamp, f.stamp) << f.held;
  }
}

TEST_F(CompactFixture, InterruptedDeletionIsFinishedByTheNextFold) {
  put_plain_segments(1, 4);
  ASSERT_TRUE(compacted(4).checkpoint_seq == 4);
  // segments 1 to 4 left behind beside checkpoint 4, as after a failed run
  put_plain_segments(1, 4);
  put_plain_segments(5, 9);
  int removes = 0;
  hook = [&](std::string_view op, std::string_view) -> std::optional<Error> {
    if (op == "remove" && ++removes == 3) return Error::backend("injected");
    return std::nullopt;
  };
  auto failed = vault->compact_journal("d", 5, std::nullopt, kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), Error::backend("injected").display());
  hook = nullptr;
  Checkpoint cp = checkpoint(9);
  EXPECT_EQ(cp.entries.size(), 9u);  // checkpoint 4 and segments 5 to 9

  // Nothing new after checkpoint 9: nothing to do, the leftovers stay.
  auto idle = vault->compact_journal("d", 1, std::nullopt, kNow);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->compacted());
  // The next fold takes them: the leftover segments 3 and 4, checkpoint 4,
  // segments 5 to 9, checkpoint 9 and the new segments 10 to 12.
  put_plain_segments(10, 12);
  EXPECT_EQ(compacted(3), (CompactOutcome::Compacted{12, 12, 0, 12}));
  EXPECT_EQ(journal_keys(), (std::vector<std::string>{model::checkpoint_key("d", 12)}));
}

TEST_F(CompactFixture, ErrorsBeforeTheCheckpointDeleteNothing) {
  put_plain_segments(1, 3);
  for (std::string failing : {"get", "put"}) {
    hook = [&](std::string_view op, std::string_view key) -> std::optional<Error> {
      if (op == failing && key.starts_with("journal/")) return Error::backend("injected");
      return std::nullopt;
    };
    EXPECT_FALSE(vault->compact_journal("d", 3, std::nullopt, kNow)) << failing;
    hook = nullptr;
    EXPECT_EQ(journal_keys().size(), 3u) << failing;
  }
  // A segment that claims another number is refused, never folded.
  put_segment(4, {});
  ASSERT_TRUE(vault->put_journal_segment(model::segment_key("d", 5), JournalSegment{"d", 900, {}, {}, {}}));
  auto r = vault->compact_journal("d", 3, std::nullopt, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Corrupt);
  EXPECT_EQ(journal_keys().size(), 5u);
}

// A computer gone back from a newer build folds nothing of what that build
// wrote and this one does not wholly read, nor anything once the vault's
// format was raised: every object stays as it was, member for member.
TEST_F(CompactFixture, WhatANewerBuildWroteIsNeverFoldedAway) {
  struct Case {
    const char* what;
    std::string key_of;  // "segment" or "checkpoint": the record edited
    std::string from, to;
  };
  const Case cases[] = {
      {"a member of a version", "segment", "\"author\":\"d\"", "\"author\":\"d\",\"mode\":493"},
      {"a list in a segment", "segment", "\"seq\":2,", "\"seq\":2,\"pinned\":[{\"path\":\"p1\"}],"},
      {"a list in the newer checkpoint", "checkpoint", "\"seq\":1,", "\"seq\":1,\"pinned\":[\"p1\"],"},
      {"config.json raised", "", "", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir / "journal");
    put_segment(1, {version("p1", "h1", 1, "d")});
    compacted(1);
    put_segment(2, {version("p2", "h2", 2, "d")});
    put_segment(3, {version("p1", "h3", 3, "d")});
    std::string edited = c.key_of == "checkpoint" ? model::checkpoint_key("d", 1) : model::segment_key("d", 2);
    std::string config = test::read_text(dir / "config.json");
    if (c.key_of.empty()) {
      std::string raised = config;
      raised.replace(raised.find("\"format\": 1"), 11, "\"format\": 2");
      test::write_text(dir / "config.json", raised);
    } else {
      test::rewrite_record(*vault, edited, c.from, c.to);
    }
    const std::vector<std::string> before = journal_keys();
    const std::string text = test::record_text(*vault, edited);
    auto r = vault->compact_journal("d", 1, std::nullopt, kNow);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), Error::Kind::Newer) << c.what << ": " << r.error().display();
    EXPECT_EQ(journal_keys(), before) << c.what;
    EXPECT_EQ(test::record_text(*vault, edited), text) << c.what;
    if (!c.key_of.empty()) {
      EXPECT_EQ(r.error().display(), kNewerWroteText) << c.what;
      EXPECT_NE(text.find(c.to), std::string::npos) << c.what;
    }
    test::write_text(dir / "config.json", config);
  }
}

// Reads device d's journal the way the sync engine does, consuming at most
// `take` elements per call, and counts every version it is given by path.
struct JournalReader {
  JournalReader(const Vault& v, size_t t) : vault(v), take(t) {}
  const Vault& vault;
  size_t take;
  uint64_t cursor = 0;
  std::map<std::string, int> seen;
  int calls = 0;

  void read_once() {
    auto r = vault.read_journal_after("d", cursor);
    ASSERT_TRUE(r) << r.error().display();
    ++calls;
    for (size_t i = 0; i < r->size() && i < take; ++i) {
      for (const FileVersion& f : (*r)[i].files) ++seen[f.path];
      cursor = (*r)[i].seq;
    }
  }
  void expect_each_once(uint64_t segments) {
    EXPECT_EQ(seen.size(), segments);
    for (const auto& [path, n] : seen) EXPECT_EQ(n, 1) << path;
  }
};

TEST_F(CompactFixture, ReaderCaughtMidFoldStartsAgainAndSeesEveryVersionOnce) {
  constexpr uint64_t kSegments = 520;
  put_plain_segments(1, kSegments);

  std::atomic<int> reader_listings{0}, removes{0};
  std::atomic<bool> hold_reader_gets{false};
  Vault reader_vault = other([&](std::string_view op, std::string_view) -> std::optional<Error> {
    if (op == "list_after") ++reader_listings;
    // The reader listed before the new checkpoint existed; its fetches run
    // only once the fold has deleted the segments right after its cursor.
    if (op == "get" && hold_reader_gets && !waited_for([&] { return removes >= 100; }))
      return Error::backend("the fold never deleted");
    return std::nullopt;
  });
  hook = [&](std::string_view op, std::string_view key) -> std::optional<Error> {
    if (op == "put" && key.ends_with(".checkpoint") && !waited_for([&] { return reader_listings >= 2; }))
      return Error::backend("the reader never listed");
    if (op == "remove") ++removes;
    return std::nullopt;
  };

  JournalReader reader(reader_vault, 50);
  reader.read_once();
  ASSERT_EQ(reader.cursor, 50u);

  std::optional<Result<CompactOutcome>> outcome;
  std::thread fold([&] { outcome = vault->compact_journal("d", 500, std::nullopt, kNow); });
  hold_reader_gets = true;
  reader.read_once();
  hold_reader_gets = false;
  fold.join();
  ASSERT_TRUE(outcome && *outcome) << (*outcome).error().display();
  EXPECT_TRUE((*outcome)->compacted());
  EXPECT_GE(reader_listings.load(), 3);  // the caught attempt listed again
  EXPECT_EQ(reader.cursor, kSegments);

  put_plain_segments(kSegments + 1, kSegments + 3);
  reader.read_once();
  reader.expect_each_once(kSegments + 3);
}

TEST_F(CompactFixture, ReaderLoopingDuringCompactionLosesAndRepeatsNothing) {
  constexpr uint64_t kSegments = 600;
  put_plain_segments(1, kSegments);
  Vault reader_vault = other(nullptr);
  JournalReader reader(reader_vault, 37);
  reader.read_once();

  std::atomic<bool> folding{true};
  std::optional<Result<CompactOutcome>> outcome;
  std::thread fold([&] {
    outcome = vault->compact_journal("d", 500, std::nullopt, kNow);
    folding = false;
  });
  while (folding) reader.read_once();
  fold.join();
  ASSERT_TRUE(outcome && *outcome) << (*outcome).error().display();
  while (reader.cursor < kSegments) reader.read_once();
  reader.expect_each_once(kSegments);
}

}  // namespace
}  // namespace kr::store
