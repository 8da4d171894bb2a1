/*
 * Stores and reads the rows of the index_segments table. index_rows hands them to a callback by
 * device and sequence number, the single-row calls use cached statements, and clearing removes the
 * index cursors along with the rows.
 */
#include "engine/state/keys.h"
#include "engine/state/state_db.h"

namespace kr::state {

Result<void> StateDb::index_rows(const std::function<void(IndexRow&&)>& each) {
  auto st = KR_TRY(prepare("SELECT device, seq, pack, pack_len, at_ms, entries FROM index_segments ORDER BY device, seq"));
  KR_CHECK(st.bind());
  while (KR_TRY(st.step())) {
    IndexRow row;
    row.device = KR_TRY(st.text(0));
    row.seq = static_cast<uint64_t>(KR_TRY(st.int64(1)));
    row.pack = KR_TRY(st.text(2));
    row.pack_len = static_cast<uint64_t>(KR_TRY(st.int64(3)));
    row.at_ms = KR_TRY(st.int64(4));
    std::span<const uint8_t> entries = KR_TRY(st.blob(5));
    // Copied because SQLite's blob memory is valid only until the next step.
    row.entries.assign(entries.begin(), entries.end());
    each(std::move(row));
  }
  return {};
}

Result<void> StateDb::index_row_put(const IndexRow& row) {
  // Storing the same device and number again replaces the row.
  auto st = KR_TRY(cached(
      "INSERT OR REPLACE INTO index_segments (device, seq, pack, pack_len, at_ms, entries)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  KR_CHECK(st.bind(row.device, static_cast<int64_t>(row.seq), row.pack, static_cast<int64_t>(row.pack_len), row.at_ms,
                   Blob{row.entries}));
  KR_CHECK(st.run());
  return {};
}

Result<void> StateDb::index_row_delete(std::string_view device, uint64_t seq) {
  auto st = KR_TRY(cached("DELETE FROM index_segments WHERE device = ?1 AND seq = ?2"));
  KR_CHECK(st.bind(device, static_cast<int64_t>(seq)));
  KR_CHECK(st.run());
  return {};
}

Result<void> StateDb::index_rows_clear() {
  // The cursors go first: a failure in between leaves rows without cursors, not cursors that pass
  // over missing rows.
  auto st = KR_TRY(prepare("DELETE FROM cursors WHERE kind = ?1"));
  KR_CHECK(st.bind(kIndexCursor));
  KR_CHECK(st.run());
  return execute_batch("DELETE FROM index_segments;");
}

}  // namespace kr::state
