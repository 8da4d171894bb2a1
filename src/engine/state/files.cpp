// Tables files and versions.
#include <limits>

#include "common/error.h"
#include "engine/state/state_db.h"

namespace kr::state {

namespace {

// The order is a contract with decode_version_row, which reads these columns by position. The
// query in history spells out the same twelve with a table prefix, so a new column has to be added
// in all three places.
constexpr std::string_view kVersionColumns =
    "path, vv, hash, chunks, size, modified_ns, at_ms, author, deleted, git, replaced_ms, replaced_by";

// The subtree condition: the prefix itself, or a path that continues it with
// '/' ('0' is the character after '/'); compared under the column's
// case-insensitive collation.
constexpr std::string_view kSubtree = " AND (path = ?1 OR (path >= ?1 || '/' AND path < ?1 || '0'))";

Blob blob_of(const Hash& h) { return Blob{std::span<const uint8_t>(h.data(), h.size())}; }

Error no_rows() { return Error{Error::Kind::NoRows, 0, "query returned no rows"}; }

}  // namespace

// The statement must already stand on a row. Columns past the twelfth are ignored, which lets
// history append its version count at index 12.
Result<VersionRow> decode_version_row(const Statement& st) {
  VersionRow r;
  r.path = KR_TRY(st.text(0));
  r.vv = parse_vv(KR_TRY(st.text(1)));
  r.hash = KR_TRY(st.text(2));
  r.chunks = chunks_from_blob(KR_TRY(st.blob(3)));
  r.size = KR_TRY(st.int64(4));
  r.modified_ns = KR_TRY(st.int64(5));
  r.at_ms = KR_TRY(st.int64(6));
  r.author = KR_TRY(st.text(7));
  r.deleted = KR_TRY(st.flag(8));
  r.git = parse_git(KR_TRY(st.opt_text(9)));
  r.replaced_ms = KR_TRY(st.opt_int64(10));
  r.replaced_by = KR_TRY(st.opt_text(11));
  return r;
}

// --- reading files ---

Result<std::unordered_map<std::string, std::pair<int64_t, int64_t>>> StateDb::live_files(std::string_view prefix) {
  // Below a prefix, "+deleted" keeps SQLite off the index on deleted (a walk
  // of every live row) and on the primary key's range of paths.
  static const std::string kBelow = "SELECT path, size, modified_ns FROM files WHERE +deleted = 0" + std::string(kSubtree);
  // In SQL, || binds tighter than the comparisons, so the range runs from prefix/ up to but
  // excluding prefix0. For the prefix "a/b" it takes "a/b" and "a/b/c", but neither "a/bc" nor
  // "a/b-x", as 'c' sorts after '0' and '-' before '/'. An empty prefix can't use that condition
  // and selects the live rows directly.
  auto st = KR_TRY(prefix.empty() ? prepare("SELECT path, size, modified_ns FROM files WHERE deleted = 0") : cached(kBelow));
  if (prefix.empty()) KR_CHECK(st.bind());
  else KR_CHECK(st.bind(prefix));
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> out;
  while (KR_TRY(st.step())) {
    std::string path = KR_TRY(st.text(0));
    int64_t size = KR_TRY(st.int64(1));
    int64_t modified = KR_TRY(st.int64(2));
    out.insert_or_assign(std::move(path), std::pair{size, modified});
  }
  return out;
}

// The lookup ignores case, so the spelling returned may differ from the one asked for: "readme.md"
// can find "README.md". Deleted rows are found too, since nothing filters on deleted.
Result<std::optional<std::string>> StateDb::stored_path(std::string_view path) {
  auto st = KR_TRY(cached("SELECT path FROM files WHERE path = ?1"));
  KR_CHECK(st.bind(path));
  if (!KR_TRY(st.step())) return std::optional<std::string>{};
  return std::optional<std::string>(KR_TRY(st.text(0)));
}

// An unknown path gives an empty optional, not an error. A deleted file still has its row, so
// callers have to look at the deleted flag before treating the result as a file on disk.
Result<std::optional<FileRow>> StateDb::file_row(std::string_view path) {
  auto st = KR_TRY(
      cached("SELECT size, modified_ns, hash, deleted, uploaded, vv, author, at_ms, git, inode, changed_ns"
             " FROM files WHERE path = ?1"));
  KR_CHECK(st.bind(path));
  if (!KR_TRY(st.step())) return std::optional<FileRow>{};
  FileRow r;
  r.size = KR_TRY(st.int64(0));
  r.modified_ns = KR_TRY(st.int64(1));
  r.hash = hash_from_blob(KR_TRY(st.blob(2)));
  r.deleted = KR_TRY(st.flag(3));
  r.uploaded = KR_TRY(st.flag(4));
  r.vv = parse_vv(KR_TRY(st.text(5)));
  r.author = KR_TRY(st.text(6));
  r.at_ms = KR_TRY(st.int64(7));
  r.git = parse_git(KR_TRY(st.opt_text(8)));
  // SQLite integers are signed 64-bit. record_file casts the inode to signed on the way in, and
  // this cast restores the same value, also for inodes above the signed maximum.
  r.inode = static_cast<uint64_t>(KR_TRY(st.int64(9)));
  r.changed_ns = KR_TRY(st.int64(10));
  return std::optional<FileRow>(std::move(r));
}

// The flag is true for a deletion that still has to be uploaded. Placeholders from
// insert_uncaptured are listed as well, as live paths.
Result<std::vector<std::pair<std::string, bool>>> StateDb::unuploaded_paths() {
  auto st = KR_TRY(prepare("SELECT path, deleted FROM files WHERE uploaded = 0"));
  KR_CHECK(st.bind());
  std::vector<std::pair<std::string, bool>> out;
  while (KR_TRY(st.step())) {
    std::string path = KR_TRY(st.text(0));
    out.emplace_back(std::move(path), KR_TRY(st.flag(1)));
  }
  return out;
}

Result<std::vector<LiveFile>> StateDb::live_files_with_hash(const Hash& hash) {
  // "+deleted": the index on hash, not a walk of every live row.
  auto st = KR_TRY(cached("SELECT path, size, modified_ns FROM files WHERE hash = ?1 AND +deleted = 0"));
  KR_CHECK(st.bind(blob_of(hash)));
  std::vector<LiveFile> out;
  while (KR_TRY(st.step())) {
    LiveFile f;
    f.path = KR_TRY(st.text(0));
    f.size = KR_TRY(st.int64(1));
    f.modified_ns = KR_TRY(st.int64(2));
    out.push_back(std::move(f));
  }
  return out;
}

// The match is on the name alone: "notes (conflict x).txt" is taken wherever it lies in the tree,
// and the space before the parenthesis is part of the pattern.
Result<std::vector<std::string>> StateDb::conflict_copies() {
  // "+deleted" keeps SQLite off the index on deleted, so that it takes the
  // partial index of conflict copies.
  auto st = KR_TRY(prepare("SELECT path FROM files WHERE +deleted = 0 AND path LIKE '% (conflict %'"));
  KR_CHECK(st.bind());
  std::vector<std::string> out;
  while (KR_TRY(st.step())) out.push_back(KR_TRY(st.text(0)));
  return out;
}

// The query must yield one row of two integers, a count and a sum. An aggregate without GROUP BY
// gives a row even over an empty table, where COALESCE turns the NULL sum into 0, so the
// missing-row error is for queries of another shape.
Result<std::pair<int64_t, int64_t>> StateDb::totals(std::string_view sql) {
  auto st = KR_TRY(prepare(sql));
  KR_CHECK(st.bind());
  if (!KR_TRY(st.step())) return std::unexpected(no_rows());
  int64_t count = KR_TRY(st.int64(0));
  return std::pair{count, KR_TRY(st.int64(1))};
}

Result<std::pair<int64_t, int64_t>> StateDb::tracked_totals() {
  return totals("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM files WHERE deleted = 0");
}

// INDEXED BY makes SQLite refuse the statement when files_not_uploaded is absent or cannot serve
// it, instead of quietly falling back to a scan of the table. The WHERE terms therefore have to
// keep fitting that index.
Result<std::pair<int64_t, int64_t>> StateDb::unuploaded_totals() {
  return totals(
      "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM files INDEXED BY files_not_uploaded"
      " WHERE deleted = 0 AND uploaded = 0");
}

// Counts the four totals afresh into status, then installs triggers that adjust them at each later
// write to files. The triggers are TEMP: they belong to this connection and end with it, which is
// why the totals are counted again here and not taken over from status. Call it with no
// transaction open, because SQLite does not nest BEGIN.
Result<void> StateDb::keep_file_totals() {
  // What one row adds to each total; a change adds the new row's share and
  // takes away the old one's. Each total is its own single-key update: a list
  // of keys would build a temporary table at every row written.
  struct Total {
    // The share is an SQL expression in which {r} stands for the row. A comparison yields 1 or 0
    // in SQLite, so the file counts need no CASE.
    std::string_view key, share;
  };
  constexpr Total kTotals[] = {
      {"tracked_files", "({r}.deleted = 0)"},
      {"tracked_bytes", "(CASE WHEN {r}.deleted = 0 THEN {r}.size ELSE 0 END)"},
      {"unuploaded_files", "({r}.deleted = 0 AND {r}.uploaded = 0)"},
      {"unuploaded_bytes", "(CASE WHEN {r}.deleted = 0 AND {r}.uploaded = 0 THEN {r}.size ELSE 0 END)"},
  };
  // Replaces each {r}, so "({r}.deleted = 0)" becomes "(NEW.deleted = 0)". The search starts over
  // from the front every time and ends because neither NEW nor OLD contains the placeholder.
  auto share = [&](std::string_view of, std::string_view row) {
    std::string out(of);
    for (size_t at; (at = out.find("{r}")) != std::string::npos;) out.replace(at, 3, row);
    return out;
  };
  // delta(share of NEW, share of OLD) for each total.
  auto trigger = [&](std::string_view name, std::string_view when, auto delta) {
    std::string sql = "CREATE TEMP TRIGGER IF NOT EXISTS " + std::string(name) + " AFTER " + std::string(when) +
                      " ON main.files BEGIN";
    for (const Total& t : kTotals)
      sql += " UPDATE status SET value = CAST(value AS INTEGER) + " + delta(share(t.share, "NEW"), share(t.share, "OLD")) +
             " WHERE key = '" + std::string(t.key) + "';";
    return sql + " END;";
  };
  // IMMEDIATE takes the write lock before counting, so no other connection can change files
  // between the count and the creation of the triggers. The WHERE on the last SELECT also keeps
  // SQLite from reading ON CONFLICT as the ON of a join.
  std::string sql =
      "BEGIN IMMEDIATE;"
      "INSERT INTO status (key, value)"
      " SELECT 'tracked_files', COUNT(*) FROM files WHERE deleted = 0"
      " UNION ALL SELECT 'tracked_bytes', COALESCE(SUM(size), 0) FROM files WHERE deleted = 0"
      " UNION ALL SELECT 'unuploaded_files', COUNT(*) FROM files INDEXED BY files_not_uploaded"
      "   WHERE deleted = 0 AND uploaded = 0"
      " UNION ALL SELECT 'unuploaded_bytes', COALESCE(SUM(size), 0) FROM files INDEXED BY files_not_uploaded"
      "   WHERE deleted = 0 AND uploaded = 0"
      " ON CONFLICT (key) DO UPDATE SET value = excluded.value;";
  sql += trigger("kr_files_totals_insert", "INSERT", [](const std::string& n, const std::string&) { return n; });
  sql += trigger("kr_files_totals_delete", "DELETE", [](const std::string&, const std::string& o) { return "-" + o; });
  // A live file growing from 100 to 150 bytes adds 150 - 100 = 50 to tracked_bytes and 1 - 1 = 0
  // to tracked_files. Marking a live file of 100 bytes uploaded adds 0 - 100 to unuploaded_bytes.
  // An upsert that meets an existing row fires this trigger, not the insert one. A new column used
  // in a share must join this UPDATE OF list, or its changes go uncounted.
  sql += trigger("kr_files_totals_update", "UPDATE OF size, deleted, uploaded",
                 [](const std::string& n, const std::string& o) { return n + " - " + o; });
  sql += "COMMIT;";
  // The result of the ROLLBACK is dropped because the first error is the one worth returning, and
  // when BEGIN itself failed there is nothing to roll back.
  if (auto r = execute_batch(sql); !r) {
    (void)execute_batch("ROLLBACK");
    return r;
  }
  return {};
}

// --- writing files ---

Result<void> StateDb::record_file(std::string_view sql, std::string_view path, int64_t size, int64_t modified_ns,
                                  const Hash& hash, const VersionStamp& stamp, uint64_t inode, int64_t changed_ns) {
  // Both callers number their parameters ?1 to ?11 in the order bound here. The fifth,
  // captured_ms, is not an argument but the time of this call, so a change of order has to be made
  // in both statements and in this bind.
  auto st = KR_TRY(cached(sql));
  KR_CHECK(st.bind(path, size, modified_ns, blob_of(hash), clock_ms(), vv_json(stamp.vv), stamp.author, stamp.at_ms,
                   git_json(stamp.git), static_cast<int64_t>(inode), changed_ns));
  KR_CHECK(st.run());
  return {};
}

// Content captured again unchanged on an uploaded row stays uploaded, while the same hash on a
// deleted row needs an upload, since the file came back. The path is written too: the conflict is
// matched without regard to case, so capturing "Readme.md" over "README.md" updates the spelling.
Result<void> StateDb::record_capture(std::string_view path, int64_t size, int64_t modified_ns, const Hash& hash,
                                     const VersionStamp& stamp, uint64_t inode, int64_t changed_ns) {
  // Every SET expression reads the old row, so uploaded is decided before the
  // other columns change: the same content on a live row keeps its upload
  // state, anything else needs an upload.
  return record_file(
      "INSERT INTO files (path, size, modified_ns, hash, captured_ms, deleted, uploaded, vv, author, at_ms, git,"
      " inode, changed_ns)"
      " VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, ?6, ?7, ?8, ?9, ?10, ?11)"
      " ON CONFLICT (path) DO UPDATE SET"
      " uploaded = CASE WHEN files.hash = excluded.hash AND files.deleted = 0 THEN files.uploaded ELSE 0 END,"
      " path = excluded.path, size = excluded.size, modified_ns = excluded.modified_ns, hash = excluded.hash,"
      " captured_ms = excluded.captured_ms, deleted = 0, vv = excluded.vv, author = excluded.author,"
      " at_ms = excluded.at_ms, git = excluded.git, inode = excluded.inode, changed_ns = excluded.changed_ns",
      path, size, modified_ns, hash, stamp, inode, changed_ns);
}

// Differs from record_capture in setting uploaded to 1 without looking at the old row, so a change
// of this path that was still waiting for upload no longer counts as pending.
Result<void> StateDb::record_applied(std::string_view path, int64_t size, int64_t modified_ns, const Hash& hash,
                                     const VersionStamp& stamp, uint64_t inode, int64_t changed_ns) {
  return record_file(
      "INSERT INTO files (path, size, modified_ns, hash, captured_ms, deleted, uploaded, vv, author, at_ms, git,"
      " inode, changed_ns)"
      " VALUES (?1, ?2, ?3, ?4, ?5, 0, 1, ?6, ?7, ?8, ?9, ?10, ?11)"
      " ON CONFLICT (path) DO UPDATE SET"
      " path = excluded.path, size = excluded.size, modified_ns = excluded.modified_ns, hash = excluded.hash,"
      " captured_ms = excluded.captured_ms, deleted = 0, uploaded = 1, vv = excluded.vv, author = excluded.author,"
      " at_ms = excluded.at_ms, git = excluded.git, inode = excluded.inode, changed_ns = excluded.changed_ns",
      path, size, modified_ns, hash, stamp, inode, changed_ns);
}

// On an existing row only the listed columns change: size, modification time and hash keep the
// values of the last live file. The zeros in VALUES serve a path that had no row yet.
Result<void> StateDb::record_applied_deletion(std::string_view path, const VersionStamp& stamp) {
  auto st = KR_TRY(prepare(
      "INSERT INTO files (path, size, modified_ns, hash, captured_ms, deleted, uploaded, vv, author, at_ms, git)"
      " VALUES (?1, 0, 0, zeroblob(32), ?2, 1, 1, ?3, ?4, ?5, NULL)"
      " ON CONFLICT (path) DO UPDATE SET"
      " captured_ms = excluded.captured_ms, deleted = 1, uploaded = 1, vv = excluded.vv,"
      " author = excluded.author, at_ms = excluded.at_ms, git = NULL"));
  KR_CHECK(st.bind(path, clock_ms(), vv_json(stamp.vv), stamp.author, stamp.at_ms));
  KR_CHECK(st.run());
  return {};
}

// Returns true only when a live row became a deletion. For an unknown or already deleted path
// nothing matches, so a repeated report neither replaces the first deletion's stamp nor queues
// another upload.
Result<bool> StateDb::record_local_deletion(std::string_view path, const VersionStamp& stamp) {
  auto st = KR_TRY(prepare(
      "UPDATE files SET deleted = 1, uploaded = 0, captured_ms = ?2, vv = ?3, author = ?4, at_ms = ?5, git = NULL"
      " WHERE path = ?1 AND deleted = 0"));
  KR_CHECK(st.bind(path, clock_ms(), vv_json(stamp.vv), stamp.author, stamp.at_ms));
  return KR_TRY(st.run()) > 0;
}

// An existing row is left as it is, even a deleted one. A new placeholder is live and not
// uploaded, so it adds one file and zero bytes to the unuploaded totals.
Result<void> StateDb::insert_uncaptured(std::string_view path, const VersionStamp& stamp) {
  // No file on disk has the smallest modification time, so the next capture
  // never takes the placeholder for unchanged.
  auto st = KR_TRY(prepare(
      "INSERT INTO files (path, size, modified_ns, hash, captured_ms, deleted, uploaded, vv, author, at_ms, git)"
      " VALUES (?1, 0, ?6, zeroblob(32), ?2, 0, 0, ?3, ?4, ?5, NULL)"
      " ON CONFLICT (path) DO NOTHING"));
  KR_CHECK(st.bind(path, clock_ms(), vv_json(stamp.vv), stamp.author, stamp.at_ms,
                   std::numeric_limits<int64_t>::min()));
  KR_CHECK(st.run());
  return {};
}

// No hash means that a deletion was uploaded. The hash and version vector must still match the
// row: if the file was captured again while its upload ran, the update matches nothing and the
// newer state stays pending, which is not an error. Vectors are compared as stored text, so equal
// vectors have to serialize identically.
Result<void> StateDb::mark_uploaded(std::string_view path, const std::optional<Hash>& hash, const VersionVector& vv) {
  if (hash) {
    auto st = KR_TRY(
        cached("UPDATE files SET uploaded = 1 WHERE path = ?1 AND hash = ?2 AND deleted = 0 AND vv = ?3"));
    KR_CHECK(st.bind(path, blob_of(*hash), vv_json(vv)));
    KR_CHECK(st.run());
  } else {
    auto st = KR_TRY(cached("UPDATE files SET uploaded = 1 WHERE path = ?1 AND deleted = 1 AND vv = ?2"));
    KR_CHECK(st.bind(path, vv_json(vv)));
    KR_CHECK(st.run());
  }
  return {};
}

// Deleted rows take part as well. When the given vector adds nothing, the row is not written and
// keeps its upload state; otherwise the stored vector is new and has to be uploaded, even though
// the content is the same.
Result<void> StateDb::merge_file_vv(std::string_view path, const VersionVector& vv) {
  auto row = KR_TRY(file_row(path));
  if (!row) return {};
  VersionVector merged = VersionVector::merge(row->vv, vv);
  if (merged == row->vv) return {};
  auto st = KR_TRY(cached("UPDATE files SET vv = ?2, uploaded = 0 WHERE path = ?1"));
  KR_CHECK(st.bind(path, vv_json(merged)));
  KR_CHECK(st.run());
  return {};
}

// --- versions ---

Result<void> StateDb::mark_replaced(std::string_view path, std::string_view vv_text, int64_t replaced_ms,
                                    std::string_view by) {
  // The earliest replacement wins: a row replaced at or before this time
  // stays as it is. Cached, as the insert of record_version: preparing a
  // write to versions also compiles the triggers that keep history_paths.
  auto st = KR_TRY(cached(
      "UPDATE versions SET replaced_ms = ?3, replaced_by = ?4"
      " WHERE path = ?1 AND vv = ?2 AND (replaced_ms IS NULL OR replaced_ms > ?3)"));
  // With a stored replaced_ms of 500, a call with 700 changes nothing and a call with 300 moves it
  // to 300, along with the author. The separate NULL test is needed because a comparison with NULL
  // is never true.
  KR_CHECK(st.bind(path, vv_text, replaced_ms, by));
  KR_CHECK(st.run());
  return {};
}

// Stores a version and marks replacements in both directions between it and the versions already
// stored for the path. It runs several statements and opens no transaction, so a caller that needs
// all or nothing has to provide one.
Result<void> StateDb::record_version(const FileVersion& version,
                                     const std::optional<std::pair<int64_t, std::string>>& replacement) {
  std::string vv_text = vv_json(version.vv);
  int64_t inserted = 0;
  {
    auto st = KR_TRY(cached(
        "INSERT OR IGNORE INTO versions (path, vv, hash, chunks, size, modified_ns, at_ms, author, deleted, git)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    std::vector<uint8_t> chunks = chunks_to_blob(version.chunks);
    KR_CHECK(st.bind(version.path, vv_text, version.hash, Blob{chunks}, static_cast<int64_t>(version.size),
                     version.modified_ns, version.at_ms, version.author, int64_t{version.deleted ? 1 : 0},
                     git_json(version.git)));
    inserted = KR_TRY(st.run());
  }
  // Comes before the early return so that a version already stored can still receive an earlier
  // replacement.
  if (replacement) KR_CHECK(mark_replaced(version.path, vv_text, replacement->first, replacement->second));
  // A row with this path and vector was there already, and it was compared with the others when
  // it, or they, were inserted.
  if (inserted == 0) return {};

  struct Other {
    std::string vv_text;
    int64_t at_ms;
    std::string author;
  };
  // The rows are gathered before any is marked, because mark_replaced updates the table this query
  // reads, and SQLite does not define whether a running SELECT sees such changes.
  std::vector<Other> others;
  {
    auto st = KR_TRY(cached("SELECT vv, at_ms, author FROM versions WHERE path = ?1 AND vv != ?2"));
    KR_CHECK(st.bind(version.path, vv_text));
    while (KR_TRY(st.step())) {
      Other o;
      o.vv_text = KR_TRY(st.text(0));
      o.at_ms = KR_TRY(st.int64(1));
      o.author = KR_TRY(st.text(2));
      others.push_back(std::move(o));
    }
  }
  for (const Other& o : others) {
    // A replacement takes effect once both versions exist. If the newer vector carries time 700
    // and the older one 900, as clocks of different authors may disagree, the older is marked
    // replaced at 900. Since mark_replaced keeps the earliest time, a version at 100 with
    // successors at 200 and 300 ends with 200, whichever arrives first.
    int64_t when = std::max(o.at_ms, version.at_ms);
    switch (VersionVector::compare(version.vv, parse_vv(o.vv_text))) {
      case VvOrder::Older:  // the stored version has seen the new one
        KR_CHECK(mark_replaced(version.path, vv_text, when, o.author));
        break;
      case VvOrder::Newer:
        KR_CHECK(mark_replaced(version.path, o.vv_text, when, version.author));
        break;
      // Concurrent versions have not seen each other, so neither replaces the other and both stay
      // current.
      case VvOrder::Equal:
      case VvOrder::Concurrent:
        break;
    }
  }
  return {};
}

// Newest first by at_ms, which grouped_history relies on when it takes the front row as the
// latest. Deletions are included.
Result<std::vector<VersionRow>> StateDb::versions_of(std::string_view path) {
  std::string sql = "SELECT " + std::string(kVersionColumns) + " FROM versions WHERE path = ?1 ORDER BY at_ms DESC";
  auto st = KR_TRY(cached(sql));
  KR_CHECK(st.bind(path));
  std::vector<VersionRow> out;
  while (KR_TRY(st.step())) out.push_back(KR_TRY(decode_version_row(st)));
  return out;
}

Result<std::vector<VersionListing>> StateDb::version_listing(std::string_view path) {
  // The same condition and order as versions_of, so that rows of one time
  // come in the same order.
  auto st = KR_TRY(prepare(
      "SELECT vv, size, at_ms, author, deleted, replaced_ms, replaced_by FROM versions WHERE path = ?1"
      " ORDER BY at_ms DESC"));
  KR_CHECK(st.bind(path));
  std::vector<VersionListing> out;
  while (KR_TRY(st.step())) {
    VersionListing r;
    r.vv = parse_vv(KR_TRY(st.text(0)));
    r.size = KR_TRY(st.int64(1));
    r.at_ms = KR_TRY(st.int64(2));
    r.author = KR_TRY(st.text(3));
    r.deleted = KR_TRY(st.flag(4));
    r.replaced_ms = KR_TRY(st.opt_int64(5));
    r.replaced_by = KR_TRY(st.opt_text(6));
    out.push_back(std::move(r));
  }
  return out;
}

// Finds the newest stored version that both sides have seen. For a = {x:2, y:1} and b = {x:1,
// y:2}, stored versions {x:1} and {x:1, y:1} are both candidates; the first is older than the
// second, so {x:1, y:1} is the base. An empty result means that there is no usable common
// ancestor.
Result<std::optional<VersionRow>> StateDb::merge_base(std::string_view path, const VersionVector& a,
                                                      const VersionVector& b) {
  auto rows = KR_TRY(versions_of(path));
  auto at_or_before = [](const VersionVector& x, const VersionVector& y) {
    VvOrder o = VersionVector::compare(x, y);
    return o == VvOrder::Equal || o == VvOrder::Older;
  };
  // Deletions take part: when the newest version both sides have seen is a
  // deletion, the two files were made apart and nothing older relates them.
  std::vector<const VersionRow*> candidates;
  for (const VersionRow& r : rows)
    if (at_or_before(r.vv, a) && at_or_before(r.vv, b)) candidates.push_back(&r);
  // Points into rows, as the candidates do, so rows must not change from here on. The result is
  // copied out before rows goes away.
  const VersionRow* found = nullptr;
  for (const VersionRow* c : candidates) {
    // A candidate counts only if no other candidate is newer. Concurrent ones do not rule each
    // other out, which is how two bases can remain.
    bool maximal = true;
    for (const VersionRow* d : candidates)
      if (d != c && VersionVector::compare(c->vv, d->vv) == VvOrder::Older) {
        maximal = false;
        break;
      }
    if (!maximal) continue;
    if (found) return std::optional<VersionRow>{};  // two bases: no single ancestor
    found = c;
  }
  if (!found || found->deleted) return std::optional<VersionRow>{};
  return std::optional<VersionRow>(*found);
}

Result<std::vector<HistoryFile>> StateDb::history(int64_t since_ms, int64_t limit) {
  // Databases with a lower schema version are read from versions alone. For the others, CROSS JOIN
  // makes SQLite keep history_paths as the outer loop, so rows come in its order and LIMIT can
  // stop early.
  if (KR_TRY(user_version()) < 8) return grouped_history(since_ms, limit);
  // history_paths in its index's order, each path's newest row by its key.
  auto st = KR_TRY(prepare(
      "SELECT v.path, v.vv, v.hash, v.chunks, v.size, v.modified_ns, v.at_ms, v.author, v.deleted, v.git,"
      " v.replaced_ms, v.replaced_by, h.versions"
      " FROM history_paths h CROSS JOIN versions v ON v.path = h.path AND v.vv = h.latest_vv"
      " WHERE h.replaced_ms >= ?1 ORDER BY h.latest_ms DESC, h.path LIMIT ?2"));
  KR_CHECK(st.bind(since_ms, limit));
  std::vector<HistoryFile> out;
  while (KR_TRY(st.step())) {
    VersionRow latest = KR_TRY(decode_version_row(st));
    out.push_back(HistoryFile{std::move(latest), KR_TRY(st.int64(12))});
  }
  return out;
}

// Picks paths that have a replaced live version from since_ms on, ordered by their newest version,
// then loads each path's rows to get that version in full. Rows never replaced have a NULL time
// and fail the test, but the count covers all versions of the path, deletions included.
Result<std::vector<HistoryFile>> StateDb::grouped_history(int64_t since_ms, int64_t limit) {
  std::vector<std::pair<std::string, int64_t>> paths;
  {
    auto st = KR_TRY(prepare(
        "SELECT path, COUNT(*) FROM versions"
        " WHERE path IN (SELECT path FROM versions WHERE deleted = 0 AND replaced_ms >= ?1)"
        " GROUP BY path ORDER BY MAX(at_ms) DESC LIMIT ?2"));
    KR_CHECK(st.bind(since_ms, limit));
    while (KR_TRY(st.step())) {
      std::string path = KR_TRY(st.text(0));
      paths.emplace_back(std::move(path), KR_TRY(st.int64(1)));
    }
  }
  std::vector<HistoryFile> out;
  for (auto& [path, count] : paths) {
    auto rows = KR_TRY(versions_of(path));
    if (rows.empty()) continue;
    out.push_back(HistoryFile{std::move(rows.front()), count});
  }
  return out;
}

// Removes versions replaced before the cutoff and deletions made before it, and returns how many
// rows went. A live version that was never replaced stays at any age, because its NULL replaced_ms
// passes no comparison.
Result<int64_t> StateDb::prune_versions(int64_t cutoff_ms, std::optional<HeldWindow> held) {
  int64_t removed = 0;
  if (held) {
    // A stamp ahead of the count (a count that went back) reads as now.
    auto stamp = KR_TRY(prepare(
        "UPDATE versions SET replaced_held_ms = ?1"
        " WHERE replaced_ms IS NOT NULL AND (replaced_held_ms IS NULL OR replaced_held_ms > ?1)"));
    // Stamping comes before deleting, as a NULL stamp would never pass the second test. With a
    // window of 100, a version first stamped at 1000 is kept at 1050, where the bound is 950, and
    // may go at 1100, where it is 1000, provided the cutoff is met too.
    KR_CHECK(stamp.bind(held->held_ms));
    KR_CHECK(stamp.run());
    // Stops at the smallest value instead of letting the subtraction overflow. The test itself is
    // free of overflow only for a window that is not negative.
    int64_t seen_before = held->held_ms < std::numeric_limits<int64_t>::min() + held->window_ms
                              ? std::numeric_limits<int64_t>::min()
                              : held->held_ms - held->window_ms;
    auto replaced = KR_TRY(prepare("DELETE FROM versions WHERE replaced_ms < ?1 AND replaced_held_ms <= ?2"));
    KR_CHECK(replaced.bind(cutoff_ms, seen_before));
    removed = KR_TRY(replaced.run());
  } else {
    auto replaced = KR_TRY(prepare("DELETE FROM versions WHERE replaced_ms < ?1"));
    KR_CHECK(replaced.bind(cutoff_ms));
    removed = KR_TRY(replaced.run());
  }
  // Deletions go by their own time, whether replaced or not, and the held window does not apply to
  // them here. Those already removed above are gone by now, so no row is counted twice.
  auto deletions = KR_TRY(prepare("DELETE FROM versions WHERE deleted = 1 AND at_ms < ?1"));
  KR_CHECK(deletions.bind(cutoff_ms));
  return removed + KR_TRY(deletions.run());
}

}  // namespace kr::state
