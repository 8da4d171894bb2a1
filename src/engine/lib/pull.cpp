// The engine's vault side: the chunk index, the pull of other devices'
// journals, and the periodic refresh.
#include <algorithm>

#include "common/error.h"
#include "engine/lib/engine_impl.h"
#include "engine/state/keys.h"
#include "engine/sync/pull.h"
#include "store/repo/fetch.h"
#include "store/repo/journal.h"
#include "store/repo/scan.h"
#include "store/repo/vault.h"

namespace kr::engine {

namespace {

// An object that does not open may be a network's page or a half-seen
// write as well as damage: only one that stays so this long, on the clock
// that counts suspend, is taken for damage.
constexpr Duration kDamagedAfter = Duration::seconds(6 * 3600);

constexpr std::string_view kReposThereUpsert =
    "INSERT INTO repos_there (device, repo, branch, head, at_ms) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT (device, repo) DO UPDATE SET branch = excluded.branch, head = excluded.head, "
    "at_ms = excluded.at_ms WHERE excluded.at_ms >= repos_there.at_ms";

}  // namespace

std::string EngineImpl::device_name(std::string_view id) {
  if (id == device_id_)
    if (auto stored = db_.meta_get(state::meta::device_name); stored && *stored && !(*stored)->empty()) return **stored;
  return sync::device_name(device_names_, id);
}

void EngineImpl::report_damaged(std::string_view doing, const std::vector<store::DamagedObject>& damaged) {
  for (const store::DamagedObject& d : damaged)
    if (damaged_reported_.insert(d.key).second) error("", std::string(doing) + ": " + d.error.display());
}

uint64_t EngineImpl::hold_at_unreadable(std::string_view prefix, const std::vector<store::DamagedObject>& damaged) {
  const Instant now = clock_->boot_now();
  auto damage = [](const store::DamagedObject& d) { return d.error.kind() == store::Error::Kind::Corrupt; };
  // Only the same damage counts on: one that opened since, or failed
  // otherwise (a storage error, a sign-in page), starts anew.
  std::erase_if(unreadable_since_, [&](const auto& entry) {
    if (!entry.first.starts_with(prefix)) return false;
    return std::none_of(damaged.begin(), damaged.end(),
                        [&](const auto& d) { return d.key == entry.first && damage(d); });
  });
  uint64_t hold = UINT64_MAX;
  std::vector<store::DamagedObject> settled, newer;
  for (const store::DamagedObject& d : damaged) {
    const uint64_t seq = store::model::parse_seq(d.key).value_or(0);
    // A segment of a newer form is never passed: its versions arrive once
    // this computer is updated and can open it.
    if (d.error.kind() == store::Error::Kind::Newer) newer.push_back(d);
    if (!damage(d)) {
      hold = std::min(hold, seq);
      continue;
    }
    const Instant since = unreadable_since_.try_emplace(d.key, now).first->second;
    if (now.since(since) >= kDamagedAfter)
      settled.push_back(d);
    else
      hold = std::min(hold, seq);
  }
  report_damaged("sync", newer);
  std::erase_if(settled, [&](const store::DamagedObject& d) {
    return store::model::parse_seq(d.key).value_or(0) > hold;
  });
  report_damaged("sync", settled);
  return hold;
}

void EngineImpl::take_index_segment(const store::pack::IndexSegment& segment) {
  std::vector<store::ChunkId> placed = chunk_index_.add_segment(segment);
  if (writer_) writer_->note_pack_chunks(segment.pack, placed);
}

bool EngineImpl::index_rows_usable() {
  if (index_rows_usable_) return *index_rows_usable_;
  auto check = [&]() -> state::Result<bool> {
    auto stored = KR_TRY(db_.meta_get(state::meta::index_repo_id));
    if (stored && *stored == vault_->repo_id) return true;
    KR_CHECK(db_.execute_batch("BEGIN IMMEDIATE"));
    KR_CHECK(db_.index_rows_clear());
    KR_CHECK(db_.meta_set(state::meta::index_repo_id, vault_->repo_id));
    KR_CHECK(db_.execute_batch("COMMIT"));
    return true;
  }();
  if (!check) {
    if (db_.in_transaction()) (void)db_.execute_batch("ROLLBACK");
    error("", "sync: " + check.error().display());
  }
  index_rows_usable_ = check && *check;
  return *index_rows_usable_;
}

void EngineImpl::keep_index_rows(
    const std::vector<std::pair<std::string, std::pair<uint64_t, const store::pack::IndexSegment*>>>& added,
    const std::vector<std::pair<std::string, uint64_t>>& gone, const std::string* cursor_of) {
  if (!index_rows_usable()) return;
  auto kept = [&]() -> state::Result<void> {
    KR_CHECK(db_.execute_batch("BEGIN IMMEDIATE"));
    for (const auto& [device, seq] : gone) KR_CHECK(db_.index_row_delete(device, seq));
    for (const auto& [device, at] : added) {
      const store::pack::IndexSegment& s = *at.second;
      KR_CHECK(db_.index_row_put(
          state::StateDb::IndexRow{device, at.first, s.pack, s.pack_len, s.at_ms, sync::encode_entries(s.entries)}));
    }
    if (auto it = cursor_of ? index_cursors_.find(*cursor_of) : index_cursors_.end(); it != index_cursors_.end())
      KR_CHECK(db_.cursor_set(state::kIndexCursor, it->first, static_cast<int64_t>(it->second)));
    KR_CHECK(db_.execute_batch("COMMIT"));
    return {};
  }();
  if (kept) return;
  if (db_.in_transaction()) (void)db_.execute_batch("ROLLBACK");
  error("", "sync: " + kept.error().display());
}

namespace {

// Only a key in the writer's own form is kept by its number; another is
// read again at every load.
bool canonical_index_key(std::string_view device, std::string_view key, uint64_t seq) {
  return key == store::model::index_key(device, seq);
}

}  // namespace

// An index segment that does not open holds the device's index cursor
// before it until it has stayed so for long; then it is passed, and only
// the chunks it places stay unknown.
store::Result<void> EngineImpl::read_index_segments(const store::Vault& vault, const std::string& device) {
  return read_index_keys(vault, device, std::nullopt);
}

store::Result<void> EngineImpl::read_index_keys(const store::Vault& vault, const std::string& device,
                                                std::optional<std::vector<std::string>> keys) {
  auto it = index_cursors_.find(device);
  const uint64_t cursor = it == index_cursors_.end() ? 0 : it->second;
  if (!keys)
    keys = KR_TRY(vault.storage->list_after(store::model::index_prefix(device), store::model::index_key(device, cursor)));
  auto fetched = KR_TRY(store::fetch_each(*keys, [&vault](std::string_view k) { return vault.get_index_segment(k); }));
  std::vector<store::DamagedObject> damaged, passed_before;
  struct Read {
    uint64_t seq;
    bool kept;  // in the writer's own key form: kept in the state by its number
    store::pack::IndexSegment segment;
  };
  std::vector<Read> segments;
  for (size_t i = 0; i < keys->size(); ++i) {
    const uint64_t seq = store::model::parse_seq((*keys)[i]).value_or(0);
    if (fetched[i])
      segments.push_back(Read{seq, canonical_index_key(device, (*keys)[i], seq), std::move(*fetched[i])});
    else
      (seq > cursor ? damaged : passed_before).push_back(store::DamagedObject{(*keys)[i], std::move(fetched[i].error())});
  }
  // Below the cursor a segment that does not open was passed before.
  report_damaged("sync", passed_before);
  const uint64_t hold = hold_at_unreadable(store::model::index_prefix(device), damaged);
  if (hold == UINT64_MAX)
    index_held_.erase(device);
  else
    index_held_.insert(device);
  uint64_t last = cursor;
  std::vector<std::pair<std::string, std::pair<uint64_t, const store::pack::IndexSegment*>>> added;
  for (const Read& r : segments) {
    if (r.seq > cursor && r.seq >= hold) continue;
    take_index_segment(r.segment);
    last = std::max(last, r.seq);
    if (r.kept) added.push_back({device, {r.seq, &r.segment}});
  }
  for (const store::DamagedObject& d : damaged)
    if (uint64_t seq = store::model::parse_seq(d.key).value_or(0); seq < hold) last = std::max(last, seq);
  if (last > cursor || it == index_cursors_.end()) index_cursors_[device] = last;
  if (!added.empty() || last > cursor) keep_index_rows(added, {}, &device);
  return {};
}

// The chunk index from the segments the state keeps, checked against the
// vault's listing of each device's index, and the segments it lacks. The
// condemned packs are listed first: a pack whose deletion had begun is among
// them, and one deleted before that has no index segment left in the listing
// (the collector deletes a pack's index segments before the pack and its
// markers), so no row of a deleted pack is taken in. The result is the table
// a read of every listed segment would build.
void EngineImpl::load_chunk_index() {
  if (!vault_) return;
  condemned_checked_at_ = clock_->boot_now();
  auto taken = upload_clock_->boot_now();
  auto condemned = vault_->condemned_packs();
  if (!condemned) return error("", "checking cleanup: " + condemned.error().display());
  auto ids = vault_->device_ids();
  if (!ids) return error("", "sync: " + ids.error().display());
  std::unordered_map<std::string, std::vector<std::string>> listed;
  for (const std::string& id : *ids) {
    auto keys = vault_->storage->list(store::model::index_prefix(id));
    if (!keys) return error("", "sync: " + keys.error().display());
    std::sort(keys->begin(), keys->end());
    listed[id] = std::move(*keys);
  }

  chunk_index_.clear();
  index_cursors_.clear();
  std::unordered_map<std::string, std::unordered_set<uint64_t>> have;
  std::vector<std::pair<std::string, uint64_t>> gone;
  if (index_rows_usable()) {
    auto read = db_.index_rows([&](state::StateDb::IndexRow&& row) {
      auto it = listed.find(row.device);
      const bool present =
          it != listed.end() && std::binary_search(it->second.begin(), it->second.end(),
                                                   store::model::index_key(row.device, row.seq));
      auto entries = present ? sync::decode_entries(row.entries) : std::nullopt;
      if (!entries) return gone.emplace_back(std::move(row.device), row.seq), void();
      take_index_segment(store::pack::IndexSegment{std::move(row.pack), row.pack_len, std::move(*entries), row.at_ms});
      have[row.device].insert(row.seq);
    });
    for (const std::string& id : *ids) {
      auto cursor = read ? db_.cursor_get(state::kIndexCursor, id) : state::Result<int64_t>(0);
      if (!cursor) read = std::unexpected(cursor.error());
      else index_cursors_[id] = static_cast<uint64_t>(std::max<int64_t>(*cursor, 0));
    }
    if (!read) {
      // Read everything from the vault, as if the state kept nothing.
      error("", "sync: " + read.error().display());
      chunk_index_.clear();
      index_cursors_.clear();
      have.clear();
      gone.clear();
    }
  }
  if (!gone.empty()) keep_index_rows({}, gone);
  for (const std::string& id : *ids) {
    std::vector<std::string> wanted;
    const auto& seqs = have[id];
    for (std::string& key : listed[id]) {
      const uint64_t seq = store::model::parse_seq(key).value_or(0);
      if (!canonical_index_key(id, key, seq) || !seqs.contains(seq)) wanted.push_back(std::move(key));
    }
    if (auto r = read_index_keys(*vault_, id, std::move(wanted)); !r) return error("", "sync: " + r.error().display());
  }
  if (writer_) writer_->reseed_from_index(chunk_index_.known_chunks(), *condemned, taken);
}

void EngineImpl::pull_if_due() {
  if (!vault_) return;
  if (!last_pull_) return pull();
  Instant now = clock_->now();
  if (now.since(*last_pull_) >= sync::pull_wait(pull_interval_, now.since(last_activity_))) pull();
}

bool EngineImpl::own_journal_pending() {
  auto st = db_.cached("SELECT 1 FROM cursors WHERE kind = ?1 AND device = ?2");
  if (!st || !st->bind(state::kOwnJournalCursor, device_id_)) return false;
  auto row = st->step();
  return row && *row;
}

void EngineImpl::pull() {
  last_pull_ = clock_->now();
  if (!vault_) return;
  auto ids = vault_->device_ids();
  if (!ids) return error("", "sync: " + ids.error().display());
  for (const std::string& id : *ids) {
    if (id != device_id_) {
      pull_device(*vault_, id);
      continue;
    }
    // Read to its end once; a failure leaves its cursor for the next pull.
    if (own_journal_pending() && pull_device(*vault_, id, state::kOwnJournalCursor)) {
      auto done = [&]() -> state::Result<void> {
        auto st = KR_TRY(db_.cached("DELETE FROM cursors WHERE kind = ?1 AND device = ?2"));
        KR_CHECK(st.bind(state::kOwnJournalCursor, id));
        KR_CHECK(st.run());
        return {};
      }();
      if (!done) error("", "sync: " + done.error().display());
    }
    if (!commits_since_pull_) continue;
    commits_since_pull_ = false;
    if (auto r = read_index_segments(*vault_, id); !r) error("", "sync: " + r.error().display());
  }
}

// One device's new journal segments, each in a transaction of its own. A
// failure is reported and ends this device's turn only: a damaged journal of
// one computer must not keep every other computer's changes away. A segment
// that does not open holds the cursor before it and is read again at every
// pull (it may be a network's sign-in page or a write not yet whole); once
// it has stayed unreadable for long it is reported as damaged and passed,
// so that the segments after it arrive.
bool EngineImpl::pull_device(const store::Vault& vault, const std::string& device, std::string_view cursor_kind) {
  if (!device_names_.contains(device)) {
    if (auto devices = vault.devices()) {
      device_names_.clear();
      for (const auto& [id, info] : *devices) device_names_[id] = info.name;
      (void)db_.meta_set(state::meta::device_names, sync::device_names_json(device_names_));
    }
  }
  auto cursor = db_.cursor_get(cursor_kind, device);
  if (!cursor) {
    error("", "sync: " + cursor.error().display());
    return false;
  }
  const uint64_t from = static_cast<uint64_t>(std::max<int64_t>(*cursor, 0));
  std::vector<store::DamagedObject> damaged;
  auto segments = vault.read_journal_after(device, from, &damaged);
  if (!segments) {
    error("", "sync: " + segments.error().display());
    return false;
  }
  const uint64_t hold = hold_at_unreadable(store::model::journal_prefix(device), damaged);
  uint64_t passed = 0;
  for (const store::DamagedObject& d : damaged)
    if (uint64_t seq = store::model::parse_seq(d.key).value_or(0); seq < hold) passed = std::max(passed, seq);
  std::erase_if(*segments, [&](const store::JournalSegment& seg) { return seg.seq >= hold; });
  if (segments->empty() && passed <= from) {
    // An index segment held before is read again: the versions already
    // received wait for the chunks it places.
    if (!index_held_.contains(device)) return true;
    const auto before = index_cursors_.find(device);
    const uint64_t was = before == index_cursors_.end() ? 0 : before->second;
    if (auto r = read_index_segments(vault, device); !r) {
      error("", "sync: " + r.error().display());
      return false;
    }
    if (index_cursors_[device] == was) return true;
    // The versions that failed for want of those chunks are tried again now.
    auto retried = [&]() -> state::Result<void> {
      auto st = KR_TRY(db_.cached("UPDATE inbox SET not_before_ms = 0 WHERE attempts > 0"));
      KR_CHECK(st.bind());
      KR_CHECK(st.run());
      return {};
    }();
    if (!retried) error("", "sync: " + retried.error().display());
    inbox_due_ms_ = 0;
    return true;
  }
  if (auto r = read_index_segments(vault, device); !r) {
    error("", "sync: " + r.error().display());
    return false;
  }
  inbox_due_ms_ = 0;

  uint64_t count = 0, recorded = from;
  std::optional<std::string> failure;
  for (const store::JournalSegment& seg : *segments) {
    auto record = [&]() -> state::Result<void> {
      KR_CHECK(db_.execute_batch("BEGIN IMMEDIATE"));
      for (const store::FileVersion& v : seg.files) {
        KR_CHECK(db_.record_version(v));
        KR_CHECK(db_.queue_incoming(device, v));
      }
      for (const store::Replaced& r : seg.replaced)
        KR_CHECK(db_.record_version(r.version, std::pair<int64_t, std::string>{r.replaced_ms, r.by}));
      // What this device announced of its own repositories is no other's.
      for (const store::RepoHead& h : seg.repos) {
        if (device == device_id_) break;
        auto st = KR_TRY(db_.cached(kReposThereUpsert));
        KR_CHECK(st.bind(device, h.repo, h.branch, h.head, h.at_ms));
        KR_CHECK(st.run());
      }
      KR_CHECK(db_.cursor_set(cursor_kind, device, static_cast<int64_t>(seg.seq)));
      KR_CHECK(db_.execute_batch("COMMIT"));
      return {};
    }();
    if (!record) {
      if (db_.in_transaction()) (void)db_.execute_batch("ROLLBACK");
      failure = record.error().display();
      break;
    }
    count += seg.files.size();
    recorded = std::max(recorded, seg.seq);
  }
  if (!failure && passed > recorded)
    if (auto r = db_.cursor_set(cursor_kind, device, static_cast<int64_t>(passed)); !r)
      failure = r.error().display();
  if (count > 0) {
    last_activity_ = clock_->now();
    emit(Event{events::Received{device_name(device), count}});
  }
  if (failure) error("", "sync: " + *failure);
  return !failure;
}

void EngineImpl::mark_for_reupload(const std::string& path, const store::VersionVector& vv) {
  auto row = db_.file_row(path);
  if (!row || !*row) return;
  if ((*row)->vv == vv || !writer_) return;
  auto ran = [&]() -> state::Result<void> {
    auto st = KR_TRY(db_.cached("UPDATE files SET uploaded = 0 WHERE path = ?1"));
    KR_CHECK(st.bind(path));
    KR_CHECK(st.run());
    return {};
  }();
  if (!ran) return error(path, ran.error().display());
  if (!(*row)->deleted) {
    settle_.reinsert(path, group_of(path), clock_->now());
  } else {
    writer_->record_deletion(path, (*row)->vv, (*row)->at_ms);
    handed_to_writer();
  }
}

void EngineImpl::on_maintenance_message(MaintenanceMessage message) {
  if (const MaintenanceEvent* e = message.event()) {
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, maintain::Compacted>)
            emit(Event{events::Compacted{m.entries, m.objects_replaced}});
          else if constexpr (std::is_same_v<T, maintain::Followed>)
            emit(Event{events::Followed{m.repo, m.branch, m.head, m.device_name}});
          else if constexpr (std::is_same_v<T, maintain::Cleanup>)
            emit(Event{events::Cleanup{m.packs_deleted, m.bytes_deleted, m.packs_condemned, m.packs_needed_again,
                                       m.bytes_repacked, m.bytes_stored, m.bytes_in_use}});
          else
            emit(Event{events::ErrorEvent{m.path, m.message}});
        },
        *e);
    return;
  }
  if (!writer_) return;
  for (const RepackJob& job : *message.repack())
    if (auto r = writer_->add_sealed_chunk(job.id, job.sealed); !r)
      return error("", "repacking: " + r.error().display());
  if (auto r = writer_->commit(); !r) error("", "repacking: " + r.error().display());
}

void EngineImpl::refresh() {
  Instant now = clock_->now();
  // On the boot clock: after a sleep the list is taken again at once, and a
  // writer away longer than its refresh limit reseeds.
  const Instant boot = clock_->boot_now();
  if (vault_ && writer_ && (!condemned_checked_at_ || boot.since(*condemned_checked_at_) >= condemned_interval_)) {
    condemned_checked_at_ = boot;
    auto taken = upload_clock_->boot_now();
    auto condemned = vault_->condemned_packs();
    if (condemned)
      writer_->update_condemned(*condemned, taken);
    else
      error("", "checking cleanup: " + condemned.error().display());
    if (writer_->needs_reseed()) load_chunk_index();
  }

  if (!git_checked_at_ || now.since(*git_checked_at_) >= kGitCheckEvery) {
    git_checked_at_ = now;
    std::vector<std::string> keys;
    bool full = !repos_rescanned_at_ || now.since(*repos_rescanned_at_) >= Duration::seconds(60);
    if (full) {
      repos_rescanned_at_ = now;
      repos_touched_.clear();
      keys.assign(repo_roots_.begin(), repo_roots_.end());
    } else {
      for (const std::string& k : repos_touched_)
        if (repo_roots_.contains(k)) keys.push_back(k);
      repos_touched_.clear();
    }
    if (!keys.empty()) {
      if (auto here = db_.repos_here()) {
        head_cache_.clear();
        for (const std::string& key : keys) {
          auto state = head_cache_.state(root_, key);
          if (!state || !state->head) continue;
          auto it = here->find(key);
          if (it != here->end() && it->second.first == state->branch && it->second.second == *state->head) continue;
          if (!writer_) continue;
          writer_->record_repo_head(store::RepoHead{key, state->branch, *state->head, wall_ms()});
          if (auto st = db_.cached(
                  "INSERT INTO repos_here (repo, branch, head) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT (repo) DO UPDATE SET branch = excluded.branch, head = excluded.head");
              st && st->bind(key, state->branch, *state->head))
            (void)st->run();
          (void)db_.release_held(key);
          inbox_due_ms_ = 0;
          held_reported_.erase(key);
        }
        if (full)
          for (const auto& [repo, head] : *here)
            if (!repo_roots_.contains(repo))
              if (auto st = db_.cached("DELETE FROM repos_here WHERE repo = ?1"); st && st->bind(repo)) (void)st->run();
      }
    }
  }

  if (maintenance_) {
    while (auto message = maintenance_->receiver().try_receive()) on_maintenance_message(std::move(*message));
    if (int64_t changes = db_.changes_made(); changes != changes_told_) {
      changes_told_ = changes;
      maintenance_->wake();
    }
  }
}

}  // namespace kr::engine
