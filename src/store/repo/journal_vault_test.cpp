/*
 * Runs Vault::read_journal_after against a vault kept in a temporary folder, whose storage calls
 * are counted and can be made to fail by a hook. Tests write segments and checkpoints through the
 * vault, or alter the stored objects directly, then read from a cursor and compare the sequence
 * numbers returned. Counts of "get" show which objects were really fetched, and counts of
 * "list_after" show how often the read started over. A hook stays in force until it is replaced,
 * so the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <set>

#include "store/backend/folder_storage.h"
#include "store/repo/journal.h"
#include "store/repo/scan.h"
#include "store/repo/vault.h"
#include "support/hooked_storage.h"
#include "support/hooked_vault.h"
#include "support/temp_dir.h"

namespace kr::store {
namespace {

using test::HookedStorage;
using test::TempDir;


// Author and vector stay empty, so a value found in them after a read was filled in by
// complete_segment.
FileVersion version(std::string path, int64_t at_ms) {
  FileVersion f;
  f.path = std::move(path);
  f.at_ms = at_ms;
  return f;
}

// The hooked vault, and what these tests do with it.
struct JournalFixture : test::HookedVaultTest {
  // The key is under device "d" whatever device is passed, as the argument goes into the record
  // alone. Segment 1 holds the file "f1" at time 1001.
  void put_segment(uint64_t seq, std::string device = "d") {
    JournalSegment s{device, seq, {version("f" + std::to_string(seq), 1000 + int64_t(seq))}, {}, {}};
    ASSERT_TRUE(vault->put_journal_segment(model::segment_key("d", seq), s));
  }
  // Holds one entry for each number from first_entry to seq, with paths "c1", "c2" and so on.
  // Segments use "f", so a path tells which kind of object a version was read from.
  void put_checkpoint(uint64_t seq, uint64_t first_entry) {
    Checkpoint c{"d", seq, {}, {RepoHead{"r", {}, "h", 1}}, {}};
    for (uint64_t s = first_entry; s <= seq; ++s) c.entries.push_back(Recorded{s, version("c" + std::to_string(s), 5)});
    ASSERT_TRUE(vault->put_record(model::checkpoint_key("d", seq), c));
  }
  std::vector<uint64_t> seqs(const std::vector<JournalSegment>& r) {
    std::vector<uint64_t> out;
    for (const auto& s : r) out.push_back(s.seq);
    return out;
  }
};

TEST_F(JournalFixture, SegmentsAfterCursor) {
  // A device with no journal gives an empty result, not an error.
  auto empty = vault->read_journal_after("d", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (uint64_t s : {1, 2, 3}) put_segment(s);
  // The stray file falls within the listing but has no number, so it is never fetched: the three
  // gets below are the three segments.
  test::write_text(dir / "journal/d/notes", "stray");
  int gets = hooked->calls("get");
  auto r = vault->read_journal_after("d", 0);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(seqs(*r), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(hooked->calls("get") - gets, 3);
  // completed: the segment's device is the author, {author: at_ms} the vector
  EXPECT_EQ((*r)[0].files[0].author, "d");
  EXPECT_EQ((*r)[0].files[0].vv, VersionVector({{"d", 1001}}));

  gets = hooked->calls("get");
  // A cursor at the newest segment costs a listing and no gets.
  auto none = vault->read_journal_after("d", 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(hooked->calls("get"), gets);
}

TEST_F(JournalFixture, CheckpointCoversFoldedSegments) {
  // Segments 26 to 40 are still stored beside the checkpoint that folds them, so a reader that did
  // not skip them would return their versions twice.
  for (uint64_t s = 1; s <= 40; ++s) put_segment(s);  // not yet deleted by compaction
  put_checkpoint(30, 1);
  put_checkpoint(40, 1);
  put_segment(41);
  put_segment(42);

  int gets = hooked->calls("get");
  // The newest checkpoint, 40, lies past the cursor and is read in place of segments 26 to 40. It
  // comes back as one segment numbered 40, holding the entries above 25. Checkpoint 30 is not
  // fetched.
  auto r = vault->read_journal_after("d", 25);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(seqs(*r), (std::vector<uint64_t>{40, 41, 42}));
  EXPECT_EQ(hooked->calls("get") - gets, 3);  // the checkpoint for 40 and two segments
  ASSERT_EQ((*r)[0].files.size(), 15u);       // entries 26..40
  EXPECT_EQ((*r)[0].files.front().path, "c26");
  EXPECT_EQ((*r)[0].files.front().author, "d");
  EXPECT_EQ((*r)[0].repos.size(), 1u);

  gets = hooked->calls("get");
  // The key of checkpoint 40 sorts after that of segment 40, so it is still listed, but its number
  // is not above the cursor and it is not fetched.
  auto at = vault->read_journal_after("d", 40);
  ASSERT_TRUE(at);
  EXPECT_EQ(seqs(*at), (std::vector<uint64_t>{41, 42}));
  EXPECT_EQ(hooked->calls("get") - gets, 2);
}

TEST_F(JournalFixture, NotFoundRestartsTheListing) {
  for (uint64_t s : {1, 2}) put_segment(s);
  // Each failed get ends one attempt, so two misses mean two abandoned listings and a third that
  // succeeds.
  int misses = 2;
  hook = [&](std::string_view op, std::string_view key) -> std::optional<Error> {
    if (op == "get" && key == model::segment_key("d", 2) && misses-- > 0) return Error::not_found(std::string(key));
    return std::nullopt;
  };
  int lists = hooked->calls("list_after");
  auto r = vault->read_journal_after("d", 0);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(seqs(*r), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(hooked->calls("list_after") - lists, 3);

  // With no end to the misses, the first attempt and five restarts make six listings, and then
  // NotFound itself is returned.
  misses = 1000;
  lists = hooked->calls("list_after");
  auto gone = vault->read_journal_after("d", 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Error::Kind::NotFound);
  EXPECT_EQ(hooked->calls("list_after") - lists, 6);

  // An error other than NotFound is returned without a restart, since a new listing helps only
  // when objects were removed after the old one.
  hook = [&](std::string_view op, std::string_view) -> std::optional<Error> {
    if (op == "list_after") return Error::backend("down");
    return std::nullopt;
  };
  EXPECT_EQ(vault->read_journal_after("d", 0).error().display(), "storage: down");
}

TEST_F(JournalFixture, MisplacedOrUndecodableObjectsAreDamaged) {
  // Each case leaves one unusable object at number 5, next to a good segment 1.
  struct Case {
    std::string name;
    std::function<void()> store;
  } cases[] = {
      {"sequence differs from key",
       [&] { ASSERT_TRUE(vault->put_journal_segment(model::segment_key("d", 5), JournalSegment{"d", 3, {}, {}, {}})); }},
      {"device differs from key",
       [&] { ASSERT_TRUE(vault->put_journal_segment(model::segment_key("d", 5), JournalSegment{"e", 5, {}, {}, {}})); }},
      {"checkpoint sequence differs",
       [&] { ASSERT_TRUE(vault->put_record(model::checkpoint_key("d", 5), Checkpoint{"d", 9, {}, {}, {}})); }},
      {"not a segment", [&] { ASSERT_TRUE(vault->put_record(model::segment_key("d", 5), std::string("x"))); }},
      {"copied from another key",
       [&] {
         // The record is well formed and was correct where it was written; moving the file is what
         // makes it disagree with its key.
         ASSERT_TRUE(vault->put_journal_segment(model::segment_key("d", 4), JournalSegment{"d", 4, {}, {}, {}}));
         std::filesystem::rename(dir / model::segment_key("d", 4), dir / model::segment_key("d", 5));
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir / "journal");
    put_segment(1);
    c.store();
    // Without a list for damaged objects, one bad object fails the whole read, and the good
    // segment 1 is not returned either.
    auto r = vault->read_journal_after("d", 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), Error::Kind::Corrupt) << c.name << ": " << r.error().display();
    EXPECT_NE(r.error().display().find("journal/d/00000000000000000005"), std::string::npos) << r.error().display();

    // Taking the damaged list, the read passes the object and goes on.
    put_segment(6);
    std::vector<DamagedObject> damaged;
    auto passed = vault->read_journal_after("d", 0, &damaged);
    ASSERT_TRUE(passed) << c.name << ": " << passed.error().display();
    // In the checkpoint case the failed checkpoint covers nothing, so segments are taken from the
    // start of the listing and 1 is still found.
    EXPECT_EQ(seqs(*passed), (std::vector<uint64_t>{1, 6})) << c.name;
    ASSERT_EQ(damaged.size(), 1u) << c.name;
    // Only the start is compared because one of the cases damages a checkpoint, whose key goes on
    // after the number.
    EXPECT_TRUE(damaged[0].key.starts_with("journal/d/00000000000000000005")) << damaged[0].key;
    EXPECT_EQ(damaged[0].error.kind(), Error::Kind::Corrupt);
  }
  // A segment sealed in a newer form, which this build cannot open yet, is
  // listed as such, never as damage: the pull waits at it.
  std::filesystem::remove_all(dir / "journal");
  put_segment(1);
  put_segment(5);
  put_segment(6);
  {
    std::vector<uint8_t> sealed = *vault->storage->get(model::segment_key("d", 5));
    // Changing this first byte is enough for the object to be reported as Newer and no longer
    // opened as a segment.
    sealed[0] = 2;
    ASSERT_TRUE(vault->storage->put(model::segment_key("d", 5), sealed));
    std::vector<DamagedObject> damaged;
    auto newer = vault->read_journal_after("d", 0, &damaged);
    ASSERT_TRUE(newer) << newer.error().display();
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(damaged[0].error.kind(), Error::Kind::Newer);
    EXPECT_EQ(damaged[0].error.display(),
              "journal/d/00000000000000000005 was made by a newer Kestrune: update this computer");
    // A caller that takes no list gets the Newer error itself, so it cannot move past the segment
    // unknowingly.
    auto without = vault->read_journal_after("d", 0);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().kind(), Error::Kind::Newer);
  }
  // Only damage is passed: a storage that fails still ends the read.
  hook = [&](std::string_view op, std::string_view) -> std::optional<Error> {
    if (op == "get") return Error::backend("down");
    return std::nullopt;
  };
  std::vector<DamagedObject> damaged;
  // Backend errors are neither Corrupt nor Newer, so they are returned even though a list was
  // given. Passing them would make an outage look like a journal full of damage.
  EXPECT_EQ(vault->read_journal_after("d", 0, &damaged).error().display(), "storage: down");
}

TEST_F(JournalFixture, FetchParallelThroughTheVault) {
  for (uint64_t s = 1; s <= 20; ++s) put_segment(s);
  std::vector<std::string> keys;
  // The keys run downwards so that results in key order cannot be mistaken for sorted ones. The
  // loop ends when s reaches 0, before the unsigned value could wrap.
  for (uint64_t s = 20; s >= 1; --s) keys.push_back(model::segment_key("d", s));
  auto r = vault->fetch_parallel(keys, fetch_chunk(keys.size()), &Vault::get_journal_segment);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->front().seq, 20u);
  EXPECT_EQ(r->back().seq, 1u);
  keys.push_back("journal/d/missing");
  // A direct fetch has no listing to repeat, so NotFound comes straight back, naming the key.
  auto missing = vault->fetch_journal_segments(keys);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), "NotFound(\"journal/d/missing\")");
}

}  // namespace
}  // namespace kr::store
