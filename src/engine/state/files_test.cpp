/*
 * Runs a StateDb against a file in a temporary directory and checks what its files and versions
 * tables hold after chosen sequences of calls. The files tests build a row step by step, from
 * small closures or direct calls, and compare it and the derived totals with expected values. The
 * versions tests build FileVersion values from counters and times, store them with record_version,
 * and read them back through versions_of, history, merge_base and prune_versions. Raw SQL through
 * execute_batch clears tables between cases, damages columns, or takes the database back to schema
 * 7.
 */
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <limits>

#include <gtest/gtest.h>

#include "engine/state/state_db.h"
#include "support/temp_dir.h"

namespace kr::state {
namespace {

// GoogleTest builds a new fixture object for each test, so no rows carry over from one test to the
// next. dir_ is declared before db_, and members are destroyed in reverse order, so the database
// closes before the directory object goes.
class FilesTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so db() never dereferences an empty
  // optional.
  void SetUp() override {
    auto r = open(dir_ / "state.db");
    ASSERT_TRUE(r) << r.error().message;
    db_.emplace(std::move(*r));
    // A constant clock keeps anything the database stamps by itself the same in each run. The
    // times given by stamp() and version() are passed in and do not come from it.
    db_->set_clock([] { return int64_t{1000}; });
  }
  StateDb& db() { return *db_; }

  test::TempDir dir_;
  // Optional so that a test can close the database with reset() and put a reopened one in its
  // place, as the migration check at the end does.
  std::optional<StateDb> db_;
};

// Repeats one byte over the whole hash, so a small number names a hash and Expect can hold it as a
// single uint8_t.
Hash hash_of(uint8_t b) {
  Hash h;
  h.fill(b);
  return h;
}

VersionVector vv_of(std::initializer_list<std::pair<const char*, uint64_t>> entries) {
  VersionVector vv;
  for (auto [d, n] : entries) vv.set(d, n);
  return vv;
}

// The counter doubles as the time: stamp(7) has the vector {"me":7}, author "me" and at_ms 7, with
// no git tag.
VersionStamp stamp(uint64_t counter, const char* device = "me") {
  return VersionStamp{vv_of({{device, counter}}), device, static_cast<int64_t>(counter), std::nullopt};
}

// One step on the row of path "f".
using Op = std::function<void(StateDb&)>;
// The hash byte also serves as the size, so capture(2, 1) must leave size 2 in the row. The lambda
// copies its arguments because it runs long after this function has returned. An ASSERT inside it
// ends only that step, not the whole case.
Op capture(uint8_t hash, uint64_t vv) {
  return [=](StateDb& db) { ASSERT_TRUE(db.record_capture("f", hash, 10 + hash, hash_of(hash), stamp(vv))); };
}
// Stamps as device "other", which shows whether the stored vector is replaced or merged: after
// capture(1, 1), applied(3, 2) must leave {"other":2} with no "me" entry.
Op applied(uint8_t hash, uint64_t vv) {
  return [=](StateDb& db) { ASSERT_TRUE(db.record_applied("f", hash, 10 + hash, hash_of(hash), stamp(vv, "other"))); };
}
// Passes no hash or size: an existing row keeps the ones it had, and a new row starts with zeros.
Op applied_deletion(uint64_t vv) {
  return [=](StateDb& db) { ASSERT_TRUE(db.record_applied_deletion("f", stamp(vv, "other"))); };
}
// `changes` is what the call must report: true when it turns a live row into a deleted one, false
// when there is no row or it is deleted already.
Op local_deletion(uint64_t vv, bool changes) {
  return [=](StateDb& db) { EXPECT_EQ(*db.record_local_deletion("f", stamp(vv)), changes); };
}
// No hash means that a deletion was uploaded. The mark takes effect only if both the hash and the
// vector match the row: after capture(2, 2), uploaded(1, 2) has the right vector but an older
// hash, so the row still needs its upload.
Op uploaded(std::optional<uint8_t> hash, uint64_t vv, const char* device = "me") {
  return [=](StateDb& db) {
    std::optional<Hash> h;
    if (hash) h = hash_of(*hash);
    ASSERT_TRUE(db.mark_uploaded("f", h, vv_of({{device, vv}})));
  };
}
Op uncaptured(uint64_t vv) {
  return [=](StateDb& db) { ASSERT_TRUE(db.insert_uncaptured("f", stamp(vv, "other"))); };
}
// Takes a whole vector rather than a counter, since the cases need both a counter the row already
// covers and one from a device it has not seen.
Op merge(VersionVector vv) {
  return [=](StateDb& db) { ASSERT_TRUE(db.merge_file_vv("f", vv)); };
}

// With exists false the other fields are not looked at, because the comparison stops once the row
// is found to be missing.
struct Expect {
  bool exists = true;
  bool deleted = false;
  bool uploaded = false;
  uint8_t hash = 0;  // every byte of the stored hash
  int64_t size = 0;
  std::string vv;
};

// The totals that keep_file_totals keeps equal those counted row by row.
void expect_kept_totals(StateDb& db) {
  auto status = *db.status_all();
  auto tracked = *db.tracked_totals(), unuploaded = *db.unuploaded_totals();
  // Status values are stored as decimal text, so the counted numbers are converted before they are
  // compared.
  EXPECT_EQ(status["tracked_files"], std::to_string(tracked.first));
  EXPECT_EQ(status["tracked_bytes"], std::to_string(tracked.second));
  EXPECT_EQ(status["unuploaded_files"], std::to_string(unuploaded.first));
  EXPECT_EQ(status["unuploaded_bytes"], std::to_string(unuploaded.second));
}

// Totals are compared after each step and not just at the end of a case, so a step that lets them
// drift fails where it happens.
TEST_F(FilesTest, RowTransitions) {
  ASSERT_TRUE(db().record_capture("other", 7, 1, hash_of(9), stamp(1)));  // counted when the totals start
  // One row of 7 bytes is stored by now, so the totals must start at 1 file and 7 bytes rather
  // than at zero.
  auto kept = db().keep_file_totals();
  ASSERT_TRUE(kept) << kept.error().message;
  expect_kept_totals(db());
  struct Case {
    const char* name;
    std::vector<Op> ops;
    Expect expect;
  };
  // The expected values are in the order exists, deleted, uploaded, hash, size, vector. For
  // example, capture(1, 1) and uploaded(1, 1) set the uploaded flag; capture(1, 2) then keeps it,
  // since the content is the same, and only moves the vector to 2, while capture(2, 2) clears it
  // because the hash differs.
  const Case cases[] = {
      {"new capture needs an upload", {capture(1, 1)}, {true, false, false, 1, 1, R"({"me":1})"}},
      {"upload of the captured state", {capture(1, 1), uploaded(1, 1)}, {true, false, true, 1, 1, R"({"me":1})"}},
      {"same content again keeps the upload state",
       {capture(1, 1), uploaded(1, 1), capture(1, 2)},
       {true, false, true, 1, 1, R"({"me":2})"}},
      {"new content needs an upload", {capture(1, 1), uploaded(1, 1), capture(2, 2)}, {true, false, false, 2, 2, R"({"me":2})"}},
      {"upload of an older hash is ignored", {capture(1, 1), capture(2, 2), uploaded(1, 2)}, {true, false, false, 2, 2, R"({"me":2})"}},
      {"upload of an older vector is ignored", {capture(1, 1), capture(1, 2), uploaded(1, 1)}, {true, false, false, 1, 1, R"({"me":2})"}},
      {"upload of a file does not mark a deletion",
       {capture(1, 1), local_deletion(2, true), uploaded(1, 2)},
       {true, true, false, 1, 1, R"({"me":2})"}},
      {"local deletion keeps the last hash", {capture(1, 1), uploaded(1, 1), local_deletion(2, true)}, {true, true, false, 1, 1, R"({"me":2})"}},
      {"local deletion of a deleted row changes nothing",
       {capture(1, 1), local_deletion(2, true), local_deletion(3, false)},
       {true, true, false, 1, 1, R"({"me":2})"}},
      {"local deletion of no row", {local_deletion(1, false)}, {false, false, false, 0, 0, ""}},
      {"deletion uploaded", {capture(1, 1), local_deletion(2, true), uploaded(std::nullopt, 2)}, {true, true, true, 1, 1, R"({"me":2})"}},
      {"deletion upload with another vector is ignored",
       {capture(1, 1), local_deletion(2, true), uploaded(std::nullopt, 1)},
       {true, true, false, 1, 1, R"({"me":2})"}},
      {"capture over an uploaded deletion needs an upload",
       {capture(1, 1), uploaded(1, 1), applied_deletion(2), capture(1, 3)},
       {true, false, false, 1, 1, R"({"me":3})"}},
      {"applied version is in the vault", {capture(1, 1), applied(3, 2)}, {true, false, true, 3, 3, R"({"other":2})"}},
      {"applied deletion of a new path", {applied_deletion(4)}, {true, true, true, 0, 0, R"({"other":4})"}},
      {"applied deletion keeps size and hash", {capture(2, 1), applied_deletion(4)}, {true, true, true, 2, 2, R"({"other":4})"}},
      {"placeholder for an uncaptured file", {uncaptured(5)}, {true, false, false, 0, 0, R"({"other":5})"}},
      {"placeholder never replaces a row", {capture(1, 1), uploaded(1, 1), uncaptured(5)}, {true, false, true, 1, 1, R"({"me":1})"}},
      {"placeholder never replaces a deleted row", {capture(1, 1), local_deletion(2, true), uncaptured(5)}, {true, true, false, 1, 1, R"({"me":2})"}},
      {"merge of a covered vector changes nothing",
       {capture(1, 3), uploaded(1, 3), merge(vv_of({{"me", 2}}))},
       {true, false, true, 1, 1, R"({"me":3})"}},
      {"merge of a new counter needs an upload",
       {capture(1, 3), uploaded(1, 3), merge(vv_of({{"x", 1}}))},
       {true, false, false, 1, 1, R"({"me":3,"x":1})"}},
      {"merge on no row", {merge(vv_of({{"x", 1}}))}, {false, false, false, 0, 0, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only "f" is removed, so "other" stays in the totals throughout. The check after the first
    // step also covers this deletion.
    ASSERT_TRUE(db().execute_batch("DELETE FROM files WHERE path = 'f'"));
    for (const Op& op : c.ops) {
      op(db());
      expect_kept_totals(db());
    }
    auto row = *db().file_row("f");
    ASSERT_EQ(row.has_value(), c.expect.exists);
    // A missing row is the expected result in some cases, and reading its columns would
    // dereference an empty optional.
    if (!row) continue;
    EXPECT_EQ(row->deleted, c.expect.deleted);
    EXPECT_EQ(row->uploaded, c.expect.uploaded);
    EXPECT_EQ(row->hash, hash_of(c.expect.hash));
    EXPECT_EQ(row->size, c.expect.size);
    EXPECT_EQ(vv_json(row->vv), c.expect.vv);
  }
  // This removes "other" as well, so the kept totals must come down to zero although no StateDb
  // method did the deleting.
  ASSERT_TRUE(db().execute_batch("DELETE FROM files"));
  expect_kept_totals(db());
  // Another connection reads them as they are; opening again starts afresh.
  auto reader = open_read_only(dir_ / "state.db");
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader->status_all())["tracked_files"], "0");
}

TEST_F(FilesTest, PlaceholderAndStampColumns) {
  // The last field is absent, so the round trip must also bring back a missing value as missing.
  GitTag tag{"", std::string("main"), "abc", std::nullopt};
  VersionStamp s = stamp(7);
  s.git = tag;
  ASSERT_TRUE(db().record_capture("f", 5, 6, hash_of(1), s));
  // The first star unwraps the result of the query, the second the optional row.
  auto row = **db().file_row("f");
  EXPECT_EQ(row.git, tag);
  EXPECT_EQ(row.author, "me");
  EXPECT_EQ(row.at_ms, 7);
  // A deletion forgets the tag.
  ASSERT_TRUE(db().record_local_deletion("f", s));
  EXPECT_EQ((*db().file_row("f"))->git, std::nullopt);

  ASSERT_TRUE(db().insert_uncaptured("g", stamp(1)));
  // A placeholder has no known modification time. The lowest 64-bit value stands for that, since
  // zero would itself be a valid time.
  EXPECT_EQ((*db().file_row("g"))->modified_ns, std::numeric_limits<int64_t>::min());

  // Reading is lenient where the columns allow it.
  ASSERT_TRUE(db().execute_batch("UPDATE files SET vv = 'junk', git = '{', hash = x'0102' WHERE path = 'g'"));
  row = **db().file_row("g");
  // A vector that does not parse reads as an empty one instead of failing the whole row, and a
  // broken tag reads as none.
  EXPECT_EQ(row.vv, VersionVector{});
  EXPECT_EQ(row.git, std::nullopt);
  // A short blob fills the front of the hash and the rest is zero: x'0102' gives bytes 1, 2, 0 and
  // so on.
  EXPECT_EQ(row.hash[1], 2);
  EXPECT_EQ(row.hash[2], 0);
  // A text where a number belongs is a conversion error.
  ASSERT_TRUE(db().execute_batch("UPDATE files SET size = 'x' WHERE path = 'g'"));
  EXPECT_EQ(db().file_row("g").error().kind, Error::Kind::Conversion);
}

// Three spellings of one path are used, and all must reach the same row.
TEST_F(FilesTest, PathsIgnoreLetterCaseAndKeepTheLastSpelling) {
  ASSERT_TRUE(db().record_capture("notes2/readme.md", 1, 1, hash_of(1), stamp(1)));
  ASSERT_TRUE(db().record_capture("Notes2/Readme.md", 2, 2, hash_of(2), stamp(2)));
  EXPECT_EQ(*db().stored_path("NOTES2/README.MD"), "Notes2/Readme.md");
  // Had the second capture added a row of its own, this count would be 2.
  EXPECT_EQ(db().tracked_totals()->first, 1);
  // An applied deletion keeps the stored spelling.
  ASSERT_TRUE(db().record_applied_deletion("notes2/README.md", stamp(3)));
  EXPECT_EQ(*db().stored_path("notes2/readme.md"), "Notes2/Readme.md");
  // An unknown path is a successful result holding no value, not an error.
  EXPECT_EQ(*db().stored_path("other"), std::nullopt);
}

TEST_F(FilesTest, LiveFilesBelowAPrefix) {
  // The names are chosen to lie close to the folder "a": '-' and '.' sort just before '/', and
  // "ab" begins with the same letter. A plain text prefix match would wrongly list "a-old/x",
  // "a.txt" and "ab/c.txt" under "a".
  for (const char* p : {"a", "a/b.txt", "A/c/d.txt", "ab/c.txt", "a.txt", "a-old/x", "b"})
    ASSERT_TRUE(db().record_capture(p, 1, 2, hash_of(1), stamp(1)));
  // Captured and then deleted, so its row exists below "a" but must not show up among the live
  // files.
  ASSERT_TRUE(db().record_capture("a/gone", 1, 2, hash_of(1), stamp(1)));
  ASSERT_TRUE(db().record_local_deletion("a/gone", stamp(2)));
  struct Case {
    const char* prefix;
    std::set<std::string> paths;
  };
  // A prefix matches the path itself and whatever lies below it, in any letter case, so "A/C"
  // finds "A/c/d.txt". The empty prefix stands for the whole tree.
  const Case cases[] = {
      {"a", {"a", "a/b.txt", "A/c/d.txt"}},
      {"A/C", {"A/c/d.txt"}},
      {"", {"a", "a/b.txt", "A/c/d.txt", "ab/c.txt", "a.txt", "a-old/x", "b"}},
      {"zz", {}},
  };
  for (const Case& c : cases) {
    auto live = *db().live_files(c.prefix);
    // A set, so the order in which live_files returns its rows is not part of the check.
    std::set<std::string> got;
    for (auto& [path, stat] : live) {
      got.insert(path);
      EXPECT_EQ(stat, (std::pair<int64_t, int64_t>{1, 2}));
    }
    EXPECT_EQ(got, c.paths) << "prefix " << c.prefix;
  }
}

TEST_F(FilesTest, TotalsHashLookupsAndConflictCopies) {
  // An empty table must give 0 and 0, although an SQL sum over no rows is NULL.
  EXPECT_EQ(*db().tracked_totals(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(*db().unuploaded_totals(), (std::pair<int64_t, int64_t>{0, 0}));
  // The sizes 10, 20 and 40 make each sum tell which rows were counted: 30 is x and y, 10 is x
  // alone, and the deleted z would show up as an extra 40.
  ASSERT_TRUE(db().record_capture("x.txt", 10, 1, hash_of(1), stamp(1)));
  // An applied version counts as uploaded, which keeps these 20 bytes out of the unuploaded
  // totals.
  ASSERT_TRUE(db().record_applied("y (conflict 2024-01-02 030405Z).txt", 20, 1, hash_of(1), stamp(1)));
  ASSERT_TRUE(db().record_capture("z (conflict x).txt", 40, 1, hash_of(2), stamp(1)));
  ASSERT_TRUE(db().record_local_deletion("z (conflict x).txt", stamp(2)));
  EXPECT_EQ(*db().tracked_totals(), (std::pair<int64_t, int64_t>{2, 30}));
  EXPECT_EQ(*db().unuploaded_totals(), (std::pair<int64_t, int64_t>{1, 10}));
  // The z file has a conflict name too, but its row is deleted and so it is not listed.
  EXPECT_EQ(*db().conflict_copies(), std::vector<std::string>{"y (conflict 2024-01-02 030405Z).txt"});
  auto same = *db().live_files_with_hash(hash_of(1));
  EXPECT_EQ(same.size(), 2u);
  EXPECT_TRUE(db().live_files_with_hash(hash_of(2))->empty());  // only a deleted row has it
  auto unuploaded = *db().unuploaded_paths();
  std::sort(unuploaded.begin(), unuploaded.end());
  // Deletions waiting for upload are listed here, flagged true, although unuploaded_totals above
  // leaves them out: two paths here against one file there.
  EXPECT_EQ(unuploaded, (std::vector<std::pair<std::string, bool>>{{"x.txt", false}, {"z (conflict x).txt", true}}));

  // The status query names its index and fails plainly without it.
  ASSERT_TRUE(db().execute_batch("DROP INDEX files_not_uploaded"));
  // SQLite refuses to prepare a statement whose INDEXED BY names a missing index; it does not fall
  // back to scanning the table, so the loss shows up as an error and not as a slow query.
  auto missing = db().unuploaded_totals();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no such index"), std::string::npos);
}

// A deletion keeps the default size, hash and chunk list. The hash is 64 characters of text here,
// unlike the Hash bytes used for the files table.
FileVersion version(const char* path, VersionVector vv, int64_t at_ms, const char* author, bool deleted = false) {
  FileVersion v;
  v.path = path;
  v.vv = std::move(vv);
  v.at_ms = at_ms;
  v.author = author;
  v.deleted = deleted;
  if (!deleted) {
    v.size = 3;
    v.hash = std::string(64, 'e');
    v.chunks = {*ChunkId::parse(std::string(64, '1')), *ChunkId::parse(std::string(64, '2'))};
  }
  return v;
}

// Both fields are empty as long as nothing has replaced the version. The comparison operator lets
// whole maps of these be compared at once.
struct Replacement {
  std::optional<int64_t> ms;
  std::optional<std::string> by;
  bool operator==(const Replacement&) const = default;
};

// Inherits the open database and fixed clock, and adds a view of the replacement columns.
class VersionsTest : public FilesTest {
 protected:
  // Keyed by the vector's JSON text, which tells the versions of one path apart whatever their
  // times are.
  std::map<std::string, Replacement> replaced(const char* path) {
    std::map<std::string, Replacement> out;
    // Held in a named variable because, before C++23, a range-for over the dereferenced temporary
    // could read a result that is already destroyed.
    auto rows = db().versions_of(path);
    for (auto& r : *rows) out[vv_json(r.vv)] = {r.replaced_ms, r.replaced_by};
    return out;
  }
};

TEST_F(VersionsTest, RecordingKeepsTheEarliestReplacement) {
  auto v1 = version("f", vv_of({{"a", 1}}), 100, "a");
  auto v2 = version("f", vv_of({{"a", 1}, {"b", 1}}), 50, "b");  // has seen v1, clock behind
  auto c = version("f", vv_of({{"c", 1}}), 70, "c");             // concurrent with both
  ASSERT_TRUE(db().record_version(v1));
  ASSERT_TRUE(db().record_version(v2));
  ASSERT_TRUE(db().record_version(c));
  ASSERT_TRUE(db().record_version(v2));  // again: nothing changes
  const std::string k1 = R"({"a":1})", k2 = R"({"a":1,"b":1})", kc = R"({"c":1})";
  // v2 replaces v1 but claims time 50, before v1's own time of 100. The stored replacement time is
  // 100, since a version is not replaced before it was made. The concurrent c has seen neither, so
  // it replaces nothing.
  EXPECT_EQ(replaced("f"), (std::map<std::string, Replacement>{
                               {k1, {100, "b"}}, {k2, {std::nullopt, std::nullopt}}, {kc, {std::nullopt, std::nullopt}}}));

  // An older version arriving later is replaced by a stored one's author:
  // of the three that have seen it, the earliest replacement time (v2's).
  auto v0 = version("F", vv_of({}), 10, "z");
  ASSERT_TRUE(db().record_version(v0));
  // The three candidates have times 100, 50 and 70, so v2's 50 by "b" wins. The path "F" shares
  // the history of "f".
  EXPECT_EQ(replaced("f")[R"({})"], (Replacement{50, "b"}));

  // A replacement record: a later time leaves the row, an earlier one wins.
  ASSERT_TRUE(db().record_version(v1, std::pair<int64_t, std::string>{150, "x"}));
  // 150 is later than the stored 100, so neither the time nor the author changes.
  EXPECT_EQ(replaced("f")[k1], (Replacement{100, "b"}));
  // 60 lies before v1's own time of 100 and is still stored as given: the time in a replacement
  // record is not raised as a derived one is.
  ASSERT_TRUE(db().record_version(v1, std::pair<int64_t, std::string>{60, "y"}));
  EXPECT_EQ(replaced("f")[k1], (Replacement{60, "y"}));
  ASSERT_TRUE(db().record_version(c, std::pair<int64_t, std::string>{90, "a"}));
  EXPECT_EQ(replaced("f")[kc], (Replacement{90, "a"}));

  // Rows read back as the versions that went in, newest first.
  auto rows = *db().versions_of("f");
  // By time the order is v1 at 100, c at 70, v2 at 50, v0 at 10. v1 comes first although v2 has
  // replaced it, because the times decide and not the vectors.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].to_file_version(), v1);
  EXPECT_EQ(rows[3].to_file_version(), v0);
}

// Neither side covers the other. A version is a common ancestor only if both cover it, which here
// means no more than {"a":1,"b":1}.
TEST_F(VersionsTest, MergeBase) {
  auto a = vv_of({{"a", 2}, {"b", 1}});
  auto b = vv_of({{"a", 1}, {"b", 2}});
  struct Case {
    const char* name;
    std::vector<FileVersion> stored;
    std::optional<std::string> base;  // vv text
  };
  // In the chain case {"a":1,"b":1} covers {"a":1} and is taken, while the stored side itself is
  // no candidate because its "a":2 exceeds the other's 1. With {"a":1} and {"b":1} neither covers
  // the other, so there is no single base. When the newest shared version is a deletion, the
  // search does not fall back to the edit before it.
  const Case cases[] = {
      {"none stored", {}, std::nullopt},
      {"the one common ancestor", {version("f", vv_of({{"a", 1}}), 1, "a")}, R"({"a":1})"},
      {"the newest of a chain",
       {version("f", vv_of({{"a", 1}}), 1, "a"), version("f", vv_of({{"a", 1}, {"b", 1}}), 2, "b"), version("f", a, 3, "a")},
       R"({"a":1,"b":1})"},
      {"two concurrent ancestors", {version("f", vv_of({{"a", 1}}), 1, "a"), version("f", vv_of({{"b", 1}}), 2, "b")}, std::nullopt},
      {"a deletion is never a base", {version("f", vv_of({{"a", 1}}), 1, "a", true)}, std::nullopt},
      {"a deletion after the last shared edit: no base",
       {version("f", vv_of({{"a", 1}}), 1, "a"), version("f", vv_of({{"a", 1}, {"b", 1}}), 2, "b", true)},
       std::nullopt},
      {"an edit after a shared deletion is the base",
       {version("f", vv_of({{"a", 1}}), 1, "a", true), version("f", vv_of({{"a", 1}, {"b", 1}}), 2, "b")},
       R"({"a":1,"b":1})"},
      {"an ancestor of only one side", {version("f", vv_of({{"a", 2}}), 1, "a")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Versions left from the case before would count as ancestors in this one.
    ASSERT_TRUE(db().execute_batch("DELETE FROM versions"));
    for (const auto& v : c.stored) ASSERT_TRUE(db().record_version(v));
    auto base = *db().merge_base("f", a, b);
    ASSERT_EQ(base.has_value(), c.base.has_value());
    if (base) {
      EXPECT_EQ(vv_json(base->vv), *c.base);
    }
  }
}

TEST_F(VersionsTest, HistoryAndPruning) {
  // "old": edited twice long ago; "new": edited twice recently; "once": never
  // replaced; "gone": deleted, an old deletion.
  ASSERT_TRUE(db().record_version(version("old", vv_of({{"a", 1}}), 100, "a")));
  // {"a":2} covers {"a":1}, so recording it marks the earlier row as replaced at 200; no separate
  // record is needed.
  ASSERT_TRUE(db().record_version(version("old", vv_of({{"a", 2}}), 200, "a")));
  ASSERT_TRUE(db().record_version(version("new", vv_of({{"a", 1}}), 5000, "a")));
  ASSERT_TRUE(db().record_version(version("NEW", vv_of({{"a", 2}}), 6000, "a")));
  ASSERT_TRUE(db().record_version(version("new", vv_of({{"a", 3}}), 7000, "a")));
  ASSERT_TRUE(db().record_version(version("once", vv_of({{"a", 1}}), 8000, "a")));
  ASSERT_TRUE(db().record_version(version("gone", vv_of({{"a", 1}}), 150, "a", true)));

  // Only paths with more than one version are listed here, which leaves out "once" and "gone". The
  // first argument is the earliest time for the newest version, the second the most rows to
  // return.
  auto list = *db().history(0, 10);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].latest.at_ms, 7000);
  EXPECT_EQ(list[0].versions, 3);  // every spelling counts
  EXPECT_EQ(list[1].latest.path, "old");
  // The newest version of "old" is from 200, before 1000, so only "new" remains.
  EXPECT_EQ(db().history(1000, 10)->size(), 1u);
  EXPECT_EQ(db().history(0, 1)->size(), 1u);

  // Replaced before the cut-off, and deletions made before it, go; current
  // versions stay however old.
  EXPECT_EQ(*db().prune_versions(1000), 2);
  // The two rows removed are the first version of "old", replaced at 200, and the deletion of
  // "gone" from 150. The replaced rows of "new" date from 6000 and 7000, after the cut-off of
  // 1000.
  EXPECT_EQ(db().versions_of("old")->size(), 1u);
  EXPECT_TRUE(db().versions_of("gone")->empty());
  EXPECT_EQ(db().versions_of("new")->size(), 3u);
  // A second run with the same cut-off finds nothing more to remove.
  EXPECT_EQ(*db().prune_versions(1000), 0);
}

// With the held clock a replaced row goes only once this device has seen it
// replaced for the whole window, however old its time looks; a replacement
// moved earlier is seen afresh.
TEST_F(VersionsTest, PruningOnTheHeldClockCountsTheWindowFromTheFirstSight) {
  ASSERT_TRUE(db().record_version(version("a", vv_of({{"a", 1}}), 100, "a")));
  ASSERT_TRUE(db().record_version(version("a", vv_of({{"a", 2}}), 200, "a")));
  ASSERT_TRUE(db().record_version(version("b", vv_of({{"a", 1}}), 100, "a")));
  ASSERT_TRUE(db().record_version(version("b", vv_of({{"a", 2}}), 300, "a")));
  using Held = StateDb::HeldWindow;
  // Held takes the held time now and the window length. Both replacements, at 200 and 300, are
  // already before the cut-off of 1000, so only the held window keeps the rows: first seen at
  // 5000, they are due at 6000.
  EXPECT_EQ(*db().prune_versions(1000, Held{5000, 1000}), 0);  // first seen replaced now
  EXPECT_EQ(*db().prune_versions(1000, Held{5999, 1000}), 0);
  // A record of another device moves b's first replacement earlier.
  ASSERT_TRUE(db().record_version(version("b", vv_of({{"a", 1}}), 100, "a"), std::pair<int64_t, std::string>{150, "x"}));
  // At 6000 the row of "a" has been seen for the full 1000. The record at 150 is earlier than b's
  // 300 and resets its first sight, so b's window starts at 6000 and ends at 7000.
  EXPECT_EQ(*db().prune_versions(1000, Held{6000, 1000}), 1);
  EXPECT_EQ(db().versions_of("a")->size(), 1u);
  EXPECT_EQ(db().versions_of("b")->size(), 2u);
  EXPECT_EQ(*db().prune_versions(1000, Held{7000, 1000}), 1);
  EXPECT_EQ(db().versions_of("b")->size(), 1u);
}

// The history list as kept per path answers what grouping every version row
// answers (the database as a program of schema 7 reads it), row for row and
// in the same order: many devices, concurrent and deleted versions,
// replacement records that move a replacement earlier, letter-case spellings
// of one path, and times shared by several versions of a path and by the
// newest versions of several paths; after each pruning, and after a database
// of schema 7 is brought up to date.
TEST_F(VersionsTest, HistoryListMatchesGroupingEveryVersion) {
  // A fixed start repeats the same drawn values in each run of a build, so a failure can be
  // reproduced. It must not be zero, because shifting and xoring zero gives zero for ever.
  uint64_t seed = 0x2545F4914F6CDD1Dull;
  auto next = [&](uint64_t n) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed % n;
  };
  const char* devices[] = {"a1", "b2", "c3"};
  for (int p = 0; p < 80; ++p) {
    std::map<std::string, VersionVector> known;  // what each device has seen of the path
    const std::string lower = "dir" + std::to_string(p % 7) + "/file" + std::to_string(p) + ".txt";
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // One to seven saves, so some paths have a single version.
    const int saves = 1 + int(next(7));
    for (int s = 0; s < saves; ++s) {
      const std::string device = devices[next(3)];
      VersionVector& vv = known[device];
      // Merging first makes the save cover what the other device knew; without it the versions may
      // be concurrent. The lookup can add an empty entry to the map, but vv stays valid because
      // std::map does not move its elements.
      if (next(2)) vv = VersionVector::merge(vv, known[devices[next(3)]]);  // synced first
      vv = VersionVector::bump(vv, device, 0);
      // Only six times are possible, 1000 to 1500 in steps of 100, so ties within a path and
      // between paths are common. About one save in four uses the upper-case spelling and one in
      // six is a deletion.
      FileVersion v = version(next(4) ? lower.c_str() : upper.c_str(), vv, 1000 + int64_t(next(6)) * 100,
                              device.c_str(), next(6) == 0);
      std::optional<std::pair<int64_t, std::string>> record;
      // The replacement time is 0, 100 or 200 ms before the version's own, so it can undercut one
      // already stored.
      if (next(5) == 0) record = std::pair<int64_t, std::string>{v.at_ms - int64_t(next(3)) * 100, "c3"};
      ASSERT_TRUE(db().record_version(v, record));
      if (next(8) == 0) {
        ASSERT_TRUE(db().record_version(v));  // heard of twice
      }
    }
  }

  auto same_lists = [&](const char* stage) {
    SCOPED_TRACE(stage);
    // 1000 and 1400 fall exactly on possible times, 1250 between two, and 2000 after all of them.
    // The limits 1 and 7 can cut through a group of equal times, while 2000 exceeds the 80 paths.
    for (int64_t since : {0, 1000, 1250, 1400, 2000})
      for (int64_t limit : {1, 7, 2000}) {
        auto kept = db().history(since, limit);
        ASSERT_TRUE(kept) << kept.error().message;
        ASSERT_TRUE(db().execute_batch("PRAGMA user_version = 7"));
        auto grouped = db().history(since, limit);
        // Restored before the ASSERT on `grouped`, because a failed ASSERT returns from this
        // lambda and would leave the database marked as schema 7 for the stages that follow.
        ASSERT_TRUE(db().execute_batch("PRAGMA user_version = " + std::to_string(kSchemaVersion)));
        ASSERT_TRUE(grouped) << grouped.error().message;
        ASSERT_EQ(kept->size(), grouped->size()) << "since " << since << ", limit " << limit;
        // Compared position by position, so a different order among equal times fails too.
        for (size_t i = 0; i < kept->size(); ++i) {
          EXPECT_EQ((*kept)[i].latest, (*grouped)[i].latest) << "since " << since << ", row " << i;
          EXPECT_EQ((*kept)[i].versions, (*grouped)[i].versions) << "since " << since << ", row " << i;
        }
      }
  };
  same_lists("as recorded");
  // A file's list of versions shows versions_of's rows in its order.
  const auto listed_paths = db().history(0, 2000);
  ASSERT_TRUE(listed_paths);
  for (const HistoryFile& f : *listed_paths) {
    auto rows = *db().versions_of(f.latest.path);
    auto listed = *db().version_listing(f.latest.path);
    ASSERT_EQ(listed.size(), rows.size()) << f.latest.path;
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(f.latest.path + " row " + std::to_string(i));
      EXPECT_EQ(listed[i].vv, rows[i].vv);
      EXPECT_EQ(listed[i].at_ms, rows[i].at_ms);
      EXPECT_EQ(listed[i].author, rows[i].author);
      EXPECT_EQ(listed[i].deleted, rows[i].deleted);
      EXPECT_EQ(listed[i].size, rows[i].size);
      EXPECT_EQ(listed[i].replaced_ms, rows[i].replaced_ms);
      EXPECT_EQ(listed[i].replaced_by, rows[i].replaced_by);
    }
  }
  // Without enough listed paths the comparisons above could pass on nearly empty lists.
  ASSERT_GT(db().history(0, 2000)->size(), 20u);  // the fixture lists enough paths to order

  ASSERT_GT(*db().prune_versions(1250), 0);
  same_lists("pruned once");
  // 1500 is the highest time drawn, so many paths lose their newest row and the list must fall
  // back to an older one. Raw SQL bypasses the StateDb methods, so the kept table has to follow
  // from its triggers.
  ASSERT_TRUE(db().execute_batch("DELETE FROM versions WHERE at_ms = 1500"));  // newest rows among others
  same_lists("newest rows gone");
  // Rows changed in place, as no statement of this program changes them.
  ASSERT_TRUE(db().execute_batch("UPDATE versions SET at_ms = at_ms + 50 WHERE rowid % 5 = 0;"
                                 "UPDATE versions SET deleted = 1 - deleted WHERE rowid % 7 = 0;"));
  same_lists("rows changed in place");

  // A file of schema 7 with these versions: the step fills the table.
  ASSERT_TRUE(db().execute_batch(
      "DROP TABLE history_paths; DROP TRIGGER history_paths_insert; DROP TRIGGER history_paths_delete;"
      "DROP TRIGGER history_paths_replaced; DROP TRIGGER history_paths_changed;"
      "DROP TRIGGER versions_replaced_unseen; ALTER TABLE versions DROP COLUMN replaced_held_ms;"
      "ALTER TABLE files DROP COLUMN inode; ALTER TABLE files DROP COLUMN changed_ns; DROP TABLE index_segments;"
      "PRAGMA user_version = 7;"));
  // The old connection is closed first, so that open() meets a file at version 7 with no other
  // user and brings it up to date.
  db_.reset();
  auto reopened = open(dir_ / "state.db");
  ASSERT_TRUE(reopened) << reopened.error().message;
  db_.emplace(std::move(*reopened));
  EXPECT_EQ(*db().user_version(), kSchemaVersion);
  same_lists("migrated");
}

}  // namespace
}  // namespace kr::state
