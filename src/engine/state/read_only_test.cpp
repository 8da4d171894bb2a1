/*
 * Checks that opening a state database read-only never creates, changes or migrates it. Files are
 * prepared by a normal open or by raw SQLite and closed, then compared by content and modification
 * time before and after reading. Other cases cover missing files, a writer working alongside, and
 * a file that is no database.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/state/state_db.h"
#include "support/temp_dir.h"

namespace kr::state {
namespace {

namespace fs = std::filesystem;

struct FileSnapshot {
  std::string bytes;
  int64_t mtime_ns = 0;
  bool operator==(const FileSnapshot&) const = default;
};

// The time is kept in nanoseconds next to the bytes, so that a rewrite with identical content
// shows up as well.
FileSnapshot snapshot(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {test::read_text(p), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

TEST(ReadOnly, AMissingDatabaseIsReportedAndNothingIsCreated) {
  test::TempDir t;
  // Three ways to be missing: no directory, a directory without the file, and an empty path.
  for (fs::path p : {t / "state" / "state.db", t / "state.db", fs::path()}) {
    auto db = open_read_only(p);
    ASSERT_FALSE(db) << p;
    EXPECT_TRUE(db.error().is_missing()) << db.error().message;
  }
  EXPECT_TRUE(fs::is_empty(t.path()));
}

TEST(ReadOnly, ReadingLeavesTheFileAsItWasAndWritesFail) {
  test::TempDir t;
  fs::path path = t / "state.db";
  {
    auto w = open(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->status_set("heartbeat_ms", "5"));
  }
  // Taken after the writer's block has closed its connection, so that anything written on closing
  // is not blamed on the reader.
  FileSnapshot before = snapshot(path);
  {
    auto r = open_read_only(path);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r->status_all())["heartbeat_ms"], "5");
    auto write = r->status_set("heartbeat_ms", "6");
    ASSERT_FALSE(write);
    // The low byte of an extended SQLite result code is the primary code, so every kind of
    // read-only error matches.
    EXPECT_EQ(write.error().code & 0xff, SQLITE_READONLY);
  }
  EXPECT_EQ(snapshot(path), before);

  // Beside a writer: the reader sees what the writer committed.
  auto w = open(path);
  ASSERT_TRUE(w);
  auto r = open_read_only(path);
  ASSERT_TRUE(r);
  ASSERT_TRUE(w->status_set("heartbeat_ms", "7"));
  EXPECT_EQ((*r->status_all())["heartbeat_ms"], "7");
  ASSERT_TRUE(w->status_set("heartbeat_ms", "8")) << "the reader does not block the writer";
}

TEST(ReadOnly, AnOlderSchemaIsReadAsItIsAndNeverMigrated) {
  test::TempDir t;
  fs::path path = t / "state.db";
  {
    // Raw SQLite gives full control over the file: it has just the status table and says it is at
    // version 4.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE status (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                           "INSERT INTO status VALUES ('root', '/r');"
                           "PRAGMA user_version = 4;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  FileSnapshot before = snapshot(path);
  {
    auto r = open_read_only(path);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r->user_version(), 4);
    EXPECT_EQ((*r->status_all())["root"], "/r");
    auto later = r->versions_of("a.txt");  // the versions table comes with step 6
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().message.find("no such table"), std::string::npos) << later.error().message;
  }
  EXPECT_EQ(snapshot(path), before);

  test::write_text(t / "junk.db", "this is not a database, only text that is long enough to be read as a header");
  auto junk = open_read_only(t / "junk.db");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind, Error::Kind::Sqlite);
}

}  // namespace
}  // namespace kr::state
