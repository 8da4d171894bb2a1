// The inbox, cursors, meta and status values, the activity log, repository
// heads and the clean-up's record of unreferenced packs.
#include <limits>

#include "common/error.h"
#include "engine/state/state_db.h"

namespace kr::state {

namespace {

// For queries that yield one row by their nature, such as a MIN or a SELECT EXISTS: getting no row
// there is an error, not an empty answer.
Error no_rows() { return Error{Error::Kind::NoRows, 0, "query returned no rows"}; }

// The path an undecodable inbox text names, when it is an object that still
// has a "path" string; empty otherwise.
std::string named_path(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return {};
  // {"path":"docs/broken.txt","size":-1} still gives docs/broken.txt, while plain junk or an array
  // gives an empty path. The result serves only the log entry, so no failure is reported from
  // here.
  const json::Value* p = v->find("path");
  return p && p->is_string() ? p->text : std::string();
}

constexpr int64_t kLogKeep = 2000;
constexpr int64_t kLogTrimEvery = 100;

}  // namespace

// --- inbox ---

Result<std::vector<InboxItem>> StateDb::due_inbox(int64_t now, int64_t limit) {
  struct Bad {
    int64_t id;
    std::string text;
    std::string error;
  };
  std::vector<InboxItem> out;
  std::vector<Bad> bad;
  {
    auto st = KR_TRY(cached("SELECT id, version, attempts FROM inbox WHERE not_before_ms <= ?1 ORDER BY id LIMIT ?2"));
    KR_CHECK(st.bind(now, limit));
    while (KR_TRY(st.step())) {
      std::string text = KR_TRY(st.text(1));
      int64_t id = KR_TRY(st.int64(0));
      int64_t attempts = KR_TRY(st.int64(2));
      // Checked before the cast, which would turn 4294967296 into 0 attempts. It fails the whole
      // call, and as deletions come later, no row has been dropped by then.
      if (attempts < 0 || attempts > std::numeric_limits<uint32_t>::max())
        return std::unexpected(Error{Error::Kind::Conversion, 0,
                                     "column 2 (attempts) holds " + std::to_string(attempts) + ", expected a u32"});
      auto version = decode_file_version(text);
      if (!version) {
        bad.push_back(Bad{id, std::move(text), std::move(version.error())});
        continue;
      }
      out.push_back(InboxItem{id, std::move(*version), static_cast<uint32_t>(attempts)});
    }
  }
  // An incoming version that cannot be read is dropped, but never silently:
  // the activity log names the path it was for.
  for (const Bad& b : bad) {
    // The log row goes in before the delete: if the append fails, the inbox row is still there for
    // the next call to find.
    KR_CHECK(log_append("error", named_path(b.text), "dropped an incoming version that could not be read: " + b.error));
    auto del = KR_TRY(cached("DELETE FROM inbox WHERE id = ?1"));
    KR_CHECK(del.bind(b.id));
    KR_CHECK(del.run());
  }
  return out;
}

// MIN over an empty inbox still yields one row, holding NULL, which becomes the empty optional.
// Held rows count as well, and the time may already have passed.
Result<std::optional<int64_t>> StateDb::next_inbox_due() {
  auto st = KR_TRY(cached("SELECT MIN(not_before_ms) FROM inbox"));
  KR_CHECK(st.bind());
  if (!KR_TRY(st.step())) return std::unexpected(no_rows());
  return st.opt_int64(0);
}

// Makes held rows due by setting their time to 0. The held text stays, so held_items still lists
// them afterwards.
Result<void> StateDb::release_held(std::string_view prefix) {
  std::string sql = "UPDATE inbox SET not_before_ms = 0 WHERE held IS NOT NULL";
  if (prefix.empty()) {
    auto st = KR_TRY(prepare(sql));
    KR_CHECK(st.bind());
    KR_CHECK(st.run());
  } else {
    // '0' is the character right after '/', so the range from prefix/ up to prefix0 holds exactly
    // the paths below the prefix. For "src", src/a.txt is inside, src-old/x and src.txt sort
    // before it, and src0/x lies past its end. Unlike a LIKE pattern, this gives % and _ in a path
    // no special meaning.
    sql += " AND (path = ?1 OR (path >= ?1 || '/' AND path < ?1 || '0'))";
    auto st = KR_TRY(prepare(sql));
    KR_CHECK(st.bind(prefix));
    KR_CHECK(st.run());
  }
  return {};
}

// One pair for each held row, in no set order; a path with two held versions appears twice.
Result<std::vector<std::pair<std::string, std::string>>> StateDb::held_items() {
  auto st = KR_TRY(prepare("SELECT path, held FROM inbox WHERE held IS NOT NULL"));
  KR_CHECK(st.bind());
  std::vector<std::pair<std::string, std::string>> out;
  while (KR_TRY(st.step())) {
    std::string path = KR_TRY(st.text(0));
    out.emplace_back(std::move(path), KR_TRY(st.text(1)));
  }
  return out;
}

Result<void> StateDb::queue_incoming(std::string_view device, const FileVersion& version) {
  // The rows are copied out before any is compared, so the deletes below do not run while the
  // SELECT is still stepping.
  std::vector<std::pair<int64_t, std::string>> queued;
  {
    auto st = KR_TRY(cached("SELECT id, version FROM inbox WHERE path = ?1"));
    KR_CHECK(st.bind(version.path));
    while (KR_TRY(st.step())) {
      int64_t id = KR_TRY(st.int64(0));
      queued.emplace_back(id, KR_TRY(st.text(1)));
    }
  }
  // Among the queued versions of one path (byte for byte) every two stay
  // concurrent: the new one replaces those it has seen, and is not added when
  // one queued has seen it.
  for (const auto& [id, text] : queued) {
    auto old = decode_file_version(text);
    // The SQL match on path ignores letter case, so a row for "F" turns up when "f" comes in; the
    // byte comparison leaves it alone. Undecodable rows also stay, for due_inbox to log and drop.
    if (!old || old->path != version.path) continue;
    switch (VersionVector::compare(version.vv, old->vv)) {
      case VvOrder::Newer: {
        auto del = KR_TRY(cached("DELETE FROM inbox WHERE id = ?1"));
        KR_CHECK(del.bind(id));
        KR_CHECK(del.run());
        break;
      }
      case VvOrder::Concurrent:
        break;
      case VvOrder::Equal:
      case VvOrder::Older:
        // No row has been deleted when this is reached. Had the new version been newer than one
        // queued version and older than another, those two would be ordered between themselves, as
        // {a:1} and {a:3} are around {a:2}, and the queue keeps only concurrent ones.
        return {};
    }
  }
  auto ins = KR_TRY(cached("INSERT INTO inbox (device, path, version) VALUES (?1, ?2, ?3)"));
  KR_CHECK(ins.bind(device, version.path, encode_file_version(version)));
  KR_CHECK(ins.run());
  return {};
}

Result<bool> StateDb::inbox_has(std::string_view path) {
  auto st = KR_TRY(prepare("SELECT EXISTS (SELECT 1 FROM inbox WHERE path = ?1)"));
  return query_exists(st, path);
}

// --- cursors, meta, status ---

Result<void> StateDb::cursor_set(std::string_view kind, std::string_view device, int64_t seq) {
  auto st = KR_TRY(prepare(
      "INSERT INTO cursors (kind, device, seq) VALUES (?1, ?2, ?3)"
      " ON CONFLICT (kind, device) DO UPDATE SET seq = excluded.seq"));
  KR_CHECK(st.bind(kind, device, seq));
  KR_CHECK(st.run());
  return {};
}

// A cursor that was never set reads as 0, the same as one stored as 0.
Result<int64_t> StateDb::cursor_get(std::string_view kind, std::string_view device) {
  auto st = KR_TRY(prepare("SELECT seq FROM cursors WHERE kind = ?1 AND device = ?2"));
  KR_CHECK(st.bind(kind, device));
  if (!KR_TRY(st.step())) return 0;
  return st.int64(0);
}

// A journal cursor stored as 0 does not count, so this stays false until some device's cursor is
// above 0.
Result<bool> StateDb::has_journal_cursor() {
  auto st = KR_TRY(prepare("SELECT EXISTS (SELECT 1 FROM cursors WHERE kind = 'journal' AND seq > 0)"));
  KR_CHECK(st.bind());
  if (!KR_TRY(st.step())) return std::unexpected(no_rows());
  return st.flag(0);
}

// An absent key gives an empty optional, which a caller can tell from a key stored with an empty
// text.
Result<std::optional<std::string>> StateDb::meta_get(std::string_view key) {
  auto st = KR_TRY(prepare("SELECT value FROM meta WHERE key = ?1"));
  KR_CHECK(st.bind(key));
  if (!KR_TRY(st.step())) return std::optional<std::string>{};
  return std::optional<std::string>(KR_TRY(st.text(0)));
}

Result<void> StateDb::meta_set(std::string_view key, std::string_view value) {
  auto st = KR_TRY(prepare(
      "INSERT INTO meta (key, value) VALUES (?1, ?2)"
      " ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
  KR_CHECK(st.bind(key, value));
  KR_CHECK(st.run());
  return {};
}

Result<void> StateDb::meta_delete(std::string_view key) {
  auto st = KR_TRY(prepare("DELETE FROM meta WHERE key = ?1"));
  KR_CHECK(st.bind(key));
  KR_CHECK(st.run());
  return {};
}

Result<void> StateDb::status_set(std::string_view key, std::string_view value) {
  auto st = KR_TRY(prepare(
      "INSERT INTO status (key, value) VALUES (?1, ?2)"
      " ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
  KR_CHECK(st.bind(key, value));
  KR_CHECK(st.run());
  return {};
}

Result<std::unordered_map<std::string, std::string>> StateDb::status_all() {
  auto st = KR_TRY(prepare("SELECT key, value FROM status"));
  KR_CHECK(st.bind());
  std::unordered_map<std::string, std::string> out;
  while (KR_TRY(st.step())) {
    std::string key = KR_TRY(st.text(0));
    out.insert_or_assign(std::move(key), KR_TRY(st.text(1)));
  }
  return out;
}

// --- activity log ---

Result<void> StateDb::log_append(std::string_view kind, std::string_view path, std::string_view detail) {
  {
    auto st = KR_TRY(cached("INSERT INTO log (at_ms, kind, path, detail) VALUES (?1, ?2, ?3, ?4)"));
    KR_CHECK(st.bind(clock_ms(), kind, path, detail));
    KR_CHECK(st.run());
  }
  // Trimming on every hundredth row keeps an append to one insert as a rule;
  // the log holds the newest 2000 rows after a trim, at most 2099 before.
  int64_t id = last_insert_rowid();
  if (id % kLogTrimEvery != 0) return {};
  auto del = KR_TRY(prepare("DELETE FROM log WHERE id <= ?1"));
  // At id 2300 this removes ids up to 300 and leaves 301 to 2300. At id 100 the bound is -1900 and
  // nothing goes. Counting by id works as long as ids rise without gaps.
  KR_CHECK(del.bind(id - kLogKeep));
  KR_CHECK(del.run());
  return {};
}

// Newest first by id, not by time, so a clock that was set back does not reorder the entries.
Result<std::vector<LogEntry>> StateDb::recent_log(int64_t limit) {
  auto st = KR_TRY(prepare("SELECT at_ms, kind, path, detail FROM log ORDER BY id DESC LIMIT ?1"));
  KR_CHECK(st.bind(limit));
  std::vector<LogEntry> out;
  while (KR_TRY(st.step())) {
    LogEntry e;
    e.at_ms = KR_TRY(st.int64(0));
    e.kind = KR_TRY(st.text(1));
    e.path = KR_TRY(st.text(2));
    e.detail = KR_TRY(st.text(3));
    out.push_back(std::move(e));
  }
  return out;
}

// --- repositories and clean-up ---

Result<std::unordered_map<std::string, std::pair<std::optional<std::string>, std::string>>> StateDb::repos_here() {
  auto st = KR_TRY(prepare("SELECT repo, branch, head FROM repos_here"));
  KR_CHECK(st.bind());
  std::unordered_map<std::string, std::pair<std::optional<std::string>, std::string>> out;
  while (KR_TRY(st.step())) {
    std::string repo = KR_TRY(st.text(0));
    auto branch = KR_TRY(st.opt_text(1));
    out.insert_or_assign(std::move(repo), std::pair{std::move(branch), KR_TRY(st.text(2))});
  }
  return out;
}

Result<std::vector<RepoThere>> StateDb::repos_there() {
  auto st = KR_TRY(prepare("SELECT device, repo, branch, head, at_ms FROM repos_there"));
  KR_CHECK(st.bind());
  std::vector<RepoThere> out;
  while (KR_TRY(st.step())) {
    RepoThere r;
    r.device = KR_TRY(st.text(0));
    r.repo = KR_TRY(st.text(1));
    r.branch = KR_TRY(st.opt_text(2));
    r.head = KR_TRY(st.text(3));
    r.at_ms = KR_TRY(st.int64(4));
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::unordered_map<std::string, int64_t>> StateDb::gc_seen() {
  auto st = KR_TRY(prepare("SELECT pack, first_ms FROM gc_seen"));
  KR_CHECK(st.bind());
  std::unordered_map<std::string, int64_t> out;
  while (KR_TRY(st.step())) {
    std::string pack = KR_TRY(st.text(0));
    out.insert_or_assign(std::move(pack), KR_TRY(st.int64(1)));
  }
  return out;
}

Result<void> StateDb::replace_gc_seen(const std::unordered_map<std::string, int64_t>& seen) {
  // Only a transaction this batch opened is rolled back, never a caller's.
  const bool was_open = in_transaction();
  // BEGIN fails inside a caller's transaction, and the DELETE after it is then not run. If BEGIN
  // succeeds and the DELETE fails, the transaction is still open and has to be rolled back here.
  if (auto r = execute_batch("BEGIN IMMEDIATE; DELETE FROM gc_seen;"); !r) {
    if (!was_open && in_transaction()) (void)execute_batch("ROLLBACK");
    return r;
  }
  // Starts out as success. The loop records an error and breaks instead of returning, because a
  // return from inside it would leave the transaction open.
  Result<void> inserted;
  for (const auto& [pack, first_ms] : seen) {
    auto st = cached("INSERT INTO gc_seen (pack, first_ms) VALUES (?1, ?2)");
    if (!st) {
      inserted = std::unexpected(std::move(st.error()));
      break;
    }
    if (auto b = st->bind(pack, first_ms); !b) {
      inserted = b;
      break;
    }
    if (auto r = st->run(); !r) {
      inserted = std::unexpected(std::move(r.error()));
      break;
    }
  }
  // An error of COMMIT or ROLLBACK outranks the insert's.
  if (auto end = execute_batch(inserted ? "COMMIT" : "ROLLBACK"); !end) {
    // A COMMIT that fails, on a busy database for one, can leave the transaction open; without
    // this the next BEGIN would fail.
    if (in_transaction()) (void)execute_batch("ROLLBACK");
    return end;
  }
  return inserted;
}

}  // namespace kr::state
