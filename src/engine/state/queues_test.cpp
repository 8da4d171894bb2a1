/*
 * Exercises the inbox, cursors, meta and status values, log, repository heads and pack records
 * against a real database file that is opened anew for each test. Where a case needs an exact or
 * broken state, rows are written with raw SQL; then the method under test runs, and its result or
 * the table itself is compared. Cases in one test share the database, so the table-driven ones
 * empty the inbox before each round. The last test needs no database and covers the time
 * conversions.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "engine/state/keys.h"
#include "engine/state/state_db.h"
#include "support/temp_dir.h"

namespace kr::state {
namespace {

class QueuesTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so db() is not reached with an empty
  // db_.
  void SetUp() override {
    auto r = open(dir_ / "state.db");
    ASSERT_TRUE(r) << r.error().message;
    db_.emplace(std::move(*r));
  }
  StateDb& db() { return *db_; }

  // (path, vv text) of every inbox row, in id order.
  std::vector<std::pair<std::string, std::string>> inbox() {
    std::vector<std::pair<std::string, std::string>> out;
    auto st = db().prepare("SELECT version FROM inbox ORDER BY id");
    while (*st->step()) {
      auto v = *decode_file_version(*st->text(0));
      out.emplace_back(v.path, vv_json(v.vv));
    }
    return out;
  }

  test::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the database is closed while its directory
  // object still exists.
  std::optional<StateDb> db_;
};

VersionVector vv_of(std::initializer_list<std::pair<const char*, uint64_t>> entries) {
  VersionVector vv;
  for (auto [d, n] : entries) vv.set(d, n);
  return vv;
}

// Everything but path and vector is the same in each version made here, so a case's outcome can
// depend on those two alone.
FileVersion version(std::string path, VersionVector vv) {
  FileVersion v;
  v.path = std::move(path);
  v.vv = std::move(vv);
  v.author = "other";
  v.hash = std::string(64, '0');
  return v;
}

TEST_F(QueuesTest, QueueingKeepsOnlyConcurrentVersionsOfAPath) {
  const auto a1 = vv_of({{"a", 1}});
  const auto a2 = vv_of({{"a", 2}});
  const auto b1 = vv_of({{"b", 1}});
  const auto a2b1 = vv_of({{"a", 2}, {"b", 1}});
  struct Case {
    const char* name;
    std::vector<FileVersion> queued;
    FileVersion incoming;
    std::vector<std::pair<std::string, std::string>> after;
  };
  // The expected rows are in id order, and an accepted version gets the highest id. With a1 and b1
  // queued, incoming a2 removes a1 and lands after b1, giving b1, a2.
  const Case cases[] = {
      {"empty inbox", {}, version("f", a1), {{"f", vv_json(a1)}}},
      {"equal is not inserted", {version("f", a1)}, version("f", a1), {{"f", vv_json(a1)}}},
      {"older is not inserted", {version("f", a2)}, version("f", a1), {{"f", vv_json(a2)}}},
      {"newer replaces the older one", {version("f", a1)}, version("f", a2), {{"f", vv_json(a2)}}},
      {"concurrent are kept side by side", {version("f", a1)}, version("f", b1), {{"f", vv_json(a1)}, {"f", vv_json(b1)}}},
      {"older dropped, concurrent kept",
       {version("f", a1), version("f", b1)},
       version("f", a2),
       {{"f", vv_json(b1)}, {"f", vv_json(a2)}}},
      {"newer than all of them", {version("f", a1), version("f", b1)}, version("f", a2b1), {{"f", vv_json(a2b1)}}},
      {"another spelling is neither compared nor dropped",
       {version("F", a1)},
       version("f", a1),
       {{"F", vv_json(a1)}, {"f", vv_json(a1)}}},
      {"another path is not looked at", {version("g", a2)}, version("f", a1), {{"g", vv_json(a2)}, {"f", vv_json(a1)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().execute_batch("DELETE FROM inbox"));
    // Queued rows go in directly, so that the case sets them up exactly.
    for (const auto& q : c.queued) {
      auto st = db().prepare("INSERT INTO inbox (device, path, version) VALUES ('d', ?1, ?2)");
      ASSERT_TRUE(st->bind(q.path, encode_file_version(q)));
      ASSERT_TRUE(st->run());
    }
    ASSERT_TRUE(db().queue_incoming("dev", c.incoming));
    EXPECT_EQ(inbox(), c.after);
  }
  // A row that does not decode stays where it is.
  ASSERT_TRUE(db().execute_batch("DELETE FROM inbox; INSERT INTO inbox (device, path, version) VALUES ('d', 'f', 'junk')"));
  // The lookup by path finds the junk row, but it cannot be compared, so it neither blocks the new
  // version nor is replaced: two rows remain.
  ASSERT_TRUE(db().queue_incoming("dev", version("f", a1)));
  auto st = db().prepare("SELECT COUNT(*) FROM inbox");
  EXPECT_EQ(*query_count(*st), 2);
}

TEST_F(QueuesTest, DueItemsAndUndecodableRows) {
  // The path column is 'p' in every row and differs from the path inside the version text. The
  // checks below thus show that items and log entries take their path from the text.
  auto put = [&](int64_t id, const std::string& text, int64_t not_before, const char* held) {
    auto st = db().prepare("INSERT INTO inbox (id, device, path, version, not_before_ms, held) VALUES (?1, 'd', 'p', ?2, ?3, ?4)");
    ASSERT_TRUE(st->bind(id, text, not_before, held ? std::optional<std::string>(held) : std::nullopt));
    ASSERT_TRUE(st->run());
  };
  put(5, encode_file_version(version("a", vv_of({{"a", 1}}))), 100, nullptr);
  put(6, R"({"path":"docs/broken.txt","size":-1})", 0, nullptr);
  put(7, encode_file_version(version("b", vv_of({{"a", 1}}))), 0, "held in a repository");
  put(8, encode_file_version(version("c", vv_of({{"a", 1}}))), 101, nullptr);
  ASSERT_TRUE(db().execute_batch("UPDATE inbox SET attempts = 3 WHERE id = 7"));

  // At time 100, row 5 is just due and row 8, at 101, is not. Row 6 is due but does not decode, so
  // two of the four rows come back.
  auto due = *db().due_inbox(100, 10);
  std::vector<int64_t> ids;
  for (auto& item : due) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 7}));  // due at exactly 100, and a held row that is due
  EXPECT_EQ(due[0].version.path, "a");
  EXPECT_EQ(due[1].attempts, 3u);
  // The undecodable row is gone, and the log says which path it was for.
  auto st = db().prepare("SELECT COUNT(*) FROM inbox WHERE id = 6");
  EXPECT_EQ(*query_count(*st), 0);
  auto log = *db().recent_log(10);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, "error");
  EXPECT_EQ(log[0].path, "docs/broken.txt");
  EXPECT_NE(log[0].detail.find("could not be read"), std::string::npos);

  // The limit counts rows read.
  EXPECT_EQ(db().due_inbox(1000, 1)->size(), 1u);
  // Row 7 still has time 0. The first star unwraps the result, the second the optional.
  EXPECT_EQ(**db().next_inbox_due(), 0);
  // Attempts beyond 32 bits are a conversion error of the whole call.
  ASSERT_TRUE(db().execute_batch("UPDATE inbox SET attempts = 4294967296 WHERE id = 8"));
  EXPECT_EQ(db().due_inbox(1000, 10).error().kind, Error::Kind::Conversion);
  ASSERT_TRUE(db().execute_batch("DELETE FROM inbox"));
  EXPECT_EQ(*db().next_inbox_due(), std::nullopt);
}

TEST_F(QueuesTest, ReleasingHeldRowsBelowAPrefix) {
  // src.txt, src-old/x and src0/x share the prefix's letters without being below it, and sort on
  // either side of the range that release_held uses. SRC/b checks that letter case is ignored.
  // "other" is not held, so even the empty prefix must leave its time at 500.
  const char* paths[] = {"src", "src/a.txt", "SRC/b", "src.txt", "src-old/x", "src0/x", "other"};
  struct Case {
    const char* prefix;
    std::set<std::string> released;
  };
  const Case cases[] = {
      {"src", {"src", "src/a.txt", "SRC/b"}},
      {"Src/A.txt", {"src/a.txt"}},
      {"", {"src", "src/a.txt", "SRC/b", "src.txt", "src-old/x", "src0/x"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db().execute_batch("DELETE FROM inbox"));
    for (const char* p : paths) {
      auto st = db().prepare("INSERT INTO inbox (device, path, version, not_before_ms, held) VALUES ('d', ?1, '{}', 500, ?2)");
      ASSERT_TRUE(st->bind(p, std::string(p) == "other" ? std::optional<std::string>() : std::optional<std::string>("r")));
      ASSERT_TRUE(st->run());
    }
    ASSERT_TRUE(db().release_held(c.prefix));
    std::set<std::string> released;
    auto st = db().prepare("SELECT path FROM inbox WHERE not_before_ms = 0");
    while (*st->step()) released.insert(*st->text(0));
    EXPECT_EQ(released, c.released) << "prefix " << c.prefix;
    EXPECT_EQ(db().held_items()->size(), 6u);  // the reason stays
  }
  // Uses the rows left by the last round of the loop, where the path is stored in lower case.
  EXPECT_TRUE(*db().inbox_has("SRC/A.TXT"));
  EXPECT_FALSE(*db().inbox_has("src/none"));
}

TEST_F(QueuesTest, LogKeepsTheNewestRows) {
  db().set_clock([] { return ms_since_epoch(std::chrono::system_clock::time_point(std::chrono::seconds(-5))); });
  // One transaction around all appends spares a commit for each of the 2099 rows. It works because
  // log_append opens none of its own.
  ASSERT_TRUE(db().execute_batch("BEGIN IMMEDIATE"));
  for (int i = 1; i <= 2099; ++i) ASSERT_TRUE(db().log_append("captured", "f" + std::to_string(i), ""));
  ASSERT_TRUE(db().execute_batch("COMMIT"));
  auto count = [&] {
    auto st = db().prepare("SELECT COUNT(*) || ':' || MIN(id) FROM log");
    (void)st->step();
    return *st->text(0);
  };
  EXPECT_EQ(count(), "2099:1");  // the trims at ids 100 to 2000 had nothing old enough
  ASSERT_TRUE(db().log_append("captured", "f2100", ""));
  // Id 2100 is a multiple of 100, so ids up to 2100 - 2000 = 100 are removed and 101 to 2100
  // remain. The next append, 2101, trims nothing and makes it 2001.
  EXPECT_EQ(count(), "2000:101");
  ASSERT_TRUE(db().log_append("captured", "f2101", ""));
  EXPECT_EQ(count(), "2001:101");

  auto recent = *db().recent_log(2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0], (LogEntry{0, "captured", "f2101", ""}));  // a clock before 1970 stores 0
  EXPECT_EQ(recent[1].path, "f2100");
}

TEST_F(QueuesTest, CursorsMetaAndStatus) {
  EXPECT_EQ(*db().cursor_get(kJournalCursor, "d"), 0);
  EXPECT_FALSE(*db().has_journal_cursor());
  ASSERT_TRUE(db().cursor_set(kJournalCursor, "d", 0));
  ASSERT_TRUE(db().cursor_set("index", "d", 9));
  // Neither a journal cursor at 0 nor an index cursor at 9 counts: both the kind and a value above
  // 0 are needed.
  EXPECT_FALSE(*db().has_journal_cursor());
  ASSERT_TRUE(db().cursor_set(kJournalCursor, "d", 7));
  ASSERT_TRUE(db().cursor_set(kJournalCursor, "d", 3));  // a smaller value replaces it
  EXPECT_EQ(*db().cursor_get(kJournalCursor, "d"), 3);
  EXPECT_TRUE(*db().has_journal_cursor());

  EXPECT_EQ(*db().meta_get(meta::device_id), std::nullopt);
  ASSERT_TRUE(db().meta_set(meta::device_id, "0011223344556677"));
  ASSERT_TRUE(db().meta_set(meta::device_id, "8899aabbccddeeff"));
  EXPECT_EQ(*db().meta_get(meta::device_id), "8899aabbccddeeff");
  ASSERT_TRUE(db().meta_delete(meta::device_id));
  // Deleting a key that is already gone succeeds too.
  ASSERT_TRUE(db().meta_delete(meta::device_id));
  EXPECT_EQ(*db().meta_get(meta::device_id), std::nullopt);

  ASSERT_TRUE(db().status_set(status::pending, "1"));
  ASSERT_TRUE(db().status_set(status::pending, "2"));
  ASSERT_TRUE(db().status_set(status::hot, "a\nb"));
  EXPECT_EQ(*db().status_all(), (std::unordered_map<std::string, std::string>{{"pending", "2"}, {"hot", "a\nb"}}));
  // A value that is not text is an error of the whole call.
  ASSERT_TRUE(db().execute_batch("INSERT INTO status VALUES ('n', x'00')"));
  EXPECT_EQ(db().status_all().error().kind, Error::Kind::Conversion);
}

TEST_F(QueuesTest, RepositoryHeads) {
  // The values are given by position, so these inserts depend on the column order of both tables.
  ASSERT_TRUE(db().execute_batch(
      "INSERT INTO repos_here VALUES ('', 'main', 'c1'), ('sub/Repo', NULL, 'c2');"
      "INSERT INTO repos_there VALUES ('d', 'sub/repo', NULL, 'c3', 44)"));
  auto here = *db().repos_here();
  EXPECT_EQ(here.size(), 2u);
  EXPECT_EQ(here[""], (std::pair<std::optional<std::string>, std::string>{"main", "c1"}));
  EXPECT_EQ(here["sub/Repo"].first, std::nullopt);
  EXPECT_EQ(*db().repos_there(), std::vector<RepoThere>{(RepoThere{"d", "sub/repo", std::nullopt, "c3", 44})});
  // The repository key ignores letter case.
  EXPECT_FALSE(db().execute_batch("INSERT INTO repos_here VALUES ('SUB/REPO', NULL, 'c9')"));
}

TEST_F(QueuesTest, ReplacingTheUnreferencedPacks) {
  ASSERT_TRUE(db().replace_gc_seen({{"p1", 1}, {"p2", 2}}));
  EXPECT_EQ(*db().gc_seen(), (std::unordered_map<std::string, int64_t>{{"p1", 1}, {"p2", 2}}));
  // A failing insert rolls everything back and leaves no transaction open.
  ASSERT_TRUE(db().execute_batch(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON gc_seen WHEN NEW.pack = 'bad'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = db().replace_gc_seen({{"p3", 3}, {"bad", 4}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(db().gc_seen()->size(), 2u);
  // With an empty map only the delete and the commit run, which clears the record.
  ASSERT_TRUE(db().replace_gc_seen({}));
  EXPECT_TRUE(db().gc_seen()->empty());
  // Inside another transaction it fails without touching that one.
  ASSERT_TRUE(db().execute_batch("BEGIN IMMEDIATE"));
  // SQLite does not nest BEGIN, so the call stops at its first statement and the outer transaction
  // stays open.
  EXPECT_FALSE(db().replace_gc_seen({{"p", 1}}));
  EXPECT_TRUE(db().in_transaction());
  ASSERT_TRUE(db().execute_batch("ROLLBACK"));
}

TEST(Clock, MillisecondsAndNanoseconds) {
  using namespace std::chrono;
  using tp = system_clock::time_point;
  // Part milliseconds are cut off, not rounded: 1999.999999 ms gives 1999. Times before 1970
  // become 0 in milliseconds but stay negative in nanoseconds, as the next two checks show.
  EXPECT_EQ(ms_since_epoch(tp(nanoseconds(1'999'999'999))), 1999);
  EXPECT_EQ(ms_since_epoch(tp(nanoseconds(-1))), 0);
  EXPECT_EQ(system_time_ns(tp(nanoseconds(-1'500'000'000))), -1'500'000'000);
  EXPECT_EQ(system_time_ns(tp(seconds(3) + nanoseconds(4))), 3'000'000'004);
  EXPECT_GT(now_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace kr::state
