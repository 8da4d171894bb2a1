// The inbox pass: incoming versions of other devices written into the folder.
#include <filesystem>

#include "common/blake3.h"
#include "common/error.h"
#include "engine/git/git.h"
#include "engine/git/roots.h"
#include "engine/lib/engine_impl.h"
#include "scan/root_marker.h"
#include "engine/sync/disk_abilities.h"
#include "engine/sync/inbox.h"
#include "engine/sync/merge.h"
#include "engine/sync/paths.h"
#include "engine/sync/write_ahead.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/out_file.h"
#include "scan/entry.h"
#include "store/chunk/chunker.h"
#include "store/crypto/keys.h"
#include "store/restore/restore.h"

namespace kr::engine {

namespace {

using Kind = sync::DiskEntry::Kind;

state::Result<void> run_update(state::StateDb& db, std::string_view sql, int64_t id, int64_t not_before,
                               const std::optional<std::string>& held) {
  auto st = KR_TRY(db.cached(sql));
  if (held)
    KR_CHECK(st.bind(id, not_before, *held));
  else
    KR_CHECK(st.bind(id, not_before));
  KR_CHECK(st.run());
  return {};
}

sync::OrderKey order_key(const store::FileVersion& v) {
  return {v.git && v.git->blob, v.at_ms, v.author};
}
sync::OrderKey order_key(const state::FileRow& r) { return {r.git && r.git->blob, r.at_ms, r.author}; }

std::string_view as_text(const store::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string_view name_of(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// rel's folder joined with another name.
std::string sibling(std::string_view rel, std::string_view name) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return std::string(name);
  return std::string(rel.substr(0, slash + 1)) + std::string(name);
}

constexpr unsigned kCopyNameTries = 32;

// How far ahead of its decisions a pass reads and writes contents: in
// versions, in bytes held, and the largest version that goes ahead (a larger
// one is streamed by the pass itself, and reading ahead waits for it so that
// the contents are read in the order they were planned).
constexpr size_t kAheadVersions = 64;
constexpr size_t kAheadBytes = 32u << 20;
constexpr uint64_t kAheadMaxBytes = 4u << 20;

// Names of the lanes' temporary files remembered, about four full passes;
// as many files written lately.
constexpr size_t kOwnTempsKept = 16384;

std::string_view folder_of(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// Paths of the vault compare without regard to ASCII letter case.
std::string ascii_folded(std::string_view path) {
  std::string out(path);
  for (char& c : out) c = scan::ascii_lower(c);
  return out;
}

// Conflict copies are named "stem (conflict <label> <time>).ext".
bool is_conflict_copy(std::string_view path) { return name_of(path).find(" (conflict ") != std::string_view::npos; }

}  // namespace

void EngineImpl::inbox_pass() {
  if (!vault_ || stop_reason_ || state_waiting()) return;
  look_again_when_room_grows();
  int64_t now = wall_ms();
  if (!inbox_due_ms_ || *inbox_due_ms_ > now) return;
  auto items = db_.due_inbox(now, sync::kInboxBatch);
  if (!items) return error("", items.error().display());

  auto settle_counts = [&] {
    auto next = db_.next_inbox_due();
    inbox_due_ms_ = next ? *next : std::optional<int64_t>(0);
    auto st = db_.cached("SELECT COUNT(*) FROM inbox");
    auto rows = st ? state::query_count(*st) : state::Result<int64_t>(std::unexpected(st.error()));
    inbox_rows_ = rows ? static_cast<uint64_t>(*rows) : 0;
  };
  if (items->empty()) {
    settle_counts();
    reader_cache_.clear();
    return;
  }

  std::vector<const store::FileVersion*> given;
  given.reserve(items->size());
  pass_deletions_.clear();
  pass_deletion_vvs_.clear();
  pass_second_try_ = false;
  for (const state::InboxItem& item : *items) {
    given.push_back(&item.version);
    if (item.version.deleted) {
      pass_deletions_.push_back(ascii_folded(item.version.path));
      pass_deletion_vvs_[item.version.path] = item.version.vv;
    }
  }
  std::sort(pass_deletions_.begin(), pass_deletions_.end());
  std::vector<size_t> order = sync::fetch_order(given, chunk_index_);
  std::vector<const store::FileVersion*> planned;
  planned.reserve(order.size());
  for (size_t i : order) planned.push_back(given[i]);
  store::restore::Reader reader =
      store::restore::Reader::with_plan(*vault_, chunk_index_, planned, std::move(reader_cache_));
  reader_cache_ = {};

  Instant started = clock_->now();
  (void)db_.execute_batch("BEGIN IMMEDIATE");
  pass_wrote_ = false;
  head_cache_.clear();
  folder_names_.clear();
  sync::WriteAhead ahead(root_);
  write_ahead_ = &ahead;
  struct Release {
    sync::WriteAhead*& at;
    ~Release() { at = nullptr; }
  } release{write_ahead_};
  // Contents of the versions from `from` on, read in order and handed to the
  // lanes while the pass decides on the earlier ones. One run reads them all:
  // the versions planned past those read are its lead, so the reader's
  // workers open their chunks while the pass decides.
  struct Planned {
    size_t at;  // in `order`
    const store::FileVersion* version;
  };
  size_t plan_next = 0;
  std::vector<store::ChunkId> run_ids;
  std::deque<Planned> ahead_planned;
  uint64_t planned_bytes = 0;
  size_t run_end = 0;  // where in run_ids the next planned version's chunks start
  std::optional<store::restore::ChunkRun> run;
  // The lanes write no more than the folder's disk has room for.
  const auto room = platform::disk_room(root_);
  auto read_ahead = [&](size_t from) {
    plan_next = std::max(plan_next, from);
    uint64_t bytes = ahead.held_bytes() + planned_bytes;
    while (plan_next < order.size() && plan_next < from + kAheadVersions && bytes < kAheadBytes) {
      const store::FileVersion& v = (*items)[order[plan_next]].version;
      // The pass refuses the program's own folders: no temporary file there either.
      if (v.deleted || v.hash.empty() || sync::check_safe_path(v.path) ||
          (scanner_->holds_own_folders() &&
           scanner_->own_folder_of(
               sync::local_path(root_, sync::landing(root_, v.path, &folder_names_).rel(name_of(v.path)))))) {
        ++plan_next;
        continue;
      }
      // A larger version is streamed by the pass, and reading ahead goes on
      // past it once the pass is there.
      // One the drive cannot take is left to the pass, which says so.
      if (room && v.size > room->largest_file) {
        ++plan_next;
        continue;
      }
      if (v.size > kAheadMaxBytes || (room && bytes + v.size > room->free_bytes)) break;
      // Content that a file here holds already is copied from it, not read.
      if (auto here = db_.live_files_with_hash(sync::hash_from_hex(v.hash)); !here || !here->empty()) {
        ++plan_next;
        continue;
      }
      ahead_planned.push_back({plan_next++, &v});
      run_ids.insert(run_ids.end(), v.chunks.begin(), v.chunks.end());
      bytes += v.size;
      planned_bytes += v.size;
    }
    if (!run && !run_ids.empty()) run.emplace(reader, run_ids);
    // Read once half the lead away, so that the lanes keep ahead of the pass.
    while (!ahead_planned.empty() && ahead_planned.front().at < from + kAheadVersions / 2) {
      const store::FileVersion* v = ahead_planned.front().version;
      ahead_planned.pop_front();
      planned_bytes -= v->size;
      run_end += v->chunks.size();
      store::Bytes content;
      content.reserve(v->size);
      bool read = true;
      // No run yet: every version planned so far is empty.
      if (run) {
        while (read && run->position() < run_end) {
          auto plain = run->next();
          if (!plain) read = false;
          else content.insert(content.end(), plain->bytes().begin(), plain->bytes().end());
        }
        run->skip_to(run_end);
      }
      // What cannot be read, or proven on its lane, is left to the pass, which
      // says why.
      if (!read) continue;
      sync::Landing land = sync::landing(root_, v->path, &folder_names_);
      ahead.submit(v, land.folder, std::move(content), v->modified_ns, sync::hash_from_hex(v->hash));
    }
  };
  read_ahead(0);
  std::vector<size_t> after_pass;
  auto work = [&](size_t i) {
    const state::InboxItem& item = (*items)[i];
    const store::FileVersion& v = item.version;
    bool from_apply = false;
    ApplyOutcome out = [&]() -> ApplyOutcome {
      std::optional<std::string_view> unsafe = sync::check_safe_path(v.path);
      // Where the path lands here: its folders as this folder spells them.
      sync::Landing land = unsafe ? sync::Landing{} : sync::landing(root_, v.path, &folder_names_);
      if (!unsafe && sync::leads_through_link(root_, land.rel(land.name), &folder_names_) &&
          (v.deleted || !move_file_on_the_way(land.rel(land.name), v) ||
           sync::leads_through_link(root_, land.rel(land.name), &folder_names_)))
        unsafe = sync::kNotSafe;
      // Each computer's root marker is its own.
      if (!unsafe && scan::is_root_marker(land.name)) unsafe = sync::reason::kOwnData;
      // Whatever a vault holds there, the program's own folders are its own.
      if (!unsafe && scanner_->holds_own_folders() &&
          scanner_->own_folder_of(sync::local_path(root_, land.rel(land.name))))
        unsafe = sync::reason::kOwnData;
      if (unsafe) {
        emit(Event{events::Skipped{v.path, std::string(*unsafe)}});
        return ApplyOutcome::done();
      }
      // The rules are asked about the nearest folder of the path that exists.
      std::filesystem::path landed(sync::local_path(root_, land.rel(land.name)));
      for (std::filesystem::path up = landed.parent_path();; up = up.parent_path()) {
        auto verdict = scanner_->classify(up.string());
        if (!verdict || verdict->kind != scan::Verdict::Kind::Missing) {
          if (verdict && verdict->kind == scan::Verdict::Kind::Excluded) {
            // A drive mounted over a folder hides the folder's files for a
            // while: what arrives for them waits until it is unmounted.
            if (verdict->reason && verdict->reason->kind == scan::ExclusionReason::Kind::Link &&
                platform::is_mount_point(verdict->at))
              return ApplyOutcome::retry(sync::reason::kMountedOver);
            emit(Event{events::Skipped{v.path, std::string(sync::reason::kExcluded)}});
            return ApplyOutcome::done();
          }
          break;
        }
        if (up == up.parent_path() || up.string().size() < root_.size()) break;
      }
      if (settle_.is_hot(group_of(v.path))) return ApplyOutcome::retry(sync::reason::kProjectBusy);
      auto row = db_.file_row(v.path);
      if (!row) return ApplyOutcome::failed(row.error().display());
      store::VvOrder vv_order = store::VersionVector::compare(v.vv, *row ? (*row)->vv : store::VersionVector{});
      if (vv_order == store::VvOrder::Equal || vv_order == store::VvOrder::Older) return ApplyOutcome::done();
      if (v.deleted && *row && !(*row)->deleted) {
        auto stored = db_.stored_path(v.path);
        if (!stored) return ApplyOutcome::failed(stored.error().display());
        if (*stored && **stored != v.path) return ApplyOutcome::done();
      }
      if (auto held = git_hold_reason(v)) return *held;
      from_apply = true;
      pass_wrote_ = true;
      return apply_version(v, land, *row, vv_order, reader);
    }();
    if (from_apply && out.kind == Outcome::Done) {
      // Under the spelling the row now has here, which capture finds on disk.
      auto stored = db_.stored_path(v.path);
      mark_for_reupload(stored && *stored ? **stored : v.path, v.vv);
    }

    int64_t at = wall_ms();
    state::Result<void> ran;
    switch (out.kind) {
      case Outcome::AfterPass: after_pass.push_back(i); return;
      case Outcome::Done:
        ran = [&]() -> state::Result<void> {
          auto st = KR_TRY(db_.cached("DELETE FROM inbox WHERE id = ?1"));
          KR_CHECK(st.bind(item.id));
          KR_CHECK(st.run());
          return {};
        }();
        break;
      case Outcome::Retry:
      case Outcome::Failed:
        if (out.kind == Outcome::Retry)
          emit(Event{events::Deferred{v.path, out.text}});
        else
          emit(Event{events::ErrorEvent{v.path, out.text}});
        ran = run_update(db_, "UPDATE inbox SET not_before_ms = ?2, attempts = attempts + 1 WHERE id = ?1", item.id,
                         at + sync::backoff_ms(item.attempts), std::nullopt);
        break;
      case Outcome::Held:
        if (auto it = held_reported_.find(out.repo); it == held_reported_.end() || it->second != out.text) {
          held_reported_[out.repo] = out.text;
          emit(Event{events::Held{out.repo, out.text}});
        }
        ran = run_update(db_, "UPDATE inbox SET not_before_ms = ?2, held = ?3 WHERE id = ?1", item.id,
                         at + static_cast<int64_t>(out.hold_ms), out.text);
        break;
      case Outcome::LocalEditPending:
        ran = run_update(db_, "UPDATE inbox SET not_before_ms = ?2, held = ?3 WHERE id = ?1", item.id,
                         at + sync::kLocalEditWaitMs, std::string(sync::reason::kLocalFirst));
        break;
    }
    if (!ran) emit(Event{events::ErrorEvent{v.path, ran.error().display()}});
  };
  for (size_t at_order = 0; at_order < order.size(); ++at_order) {
    work(order[at_order]);
    // A database that gave the pass's transaction up would record each row
    // on its own from here, ahead of the sync: the pass ends.
    if (!db_.in_transaction()) break;
    if (clock_->now().since(started) > Duration::millis(sync::kInboxBudgetMs) || stopping()) break;
    read_ahead(at_order + 1);
  }
  // Their places are free now, or hold what stays: tried once more.
  pass_second_try_ = true;
  for (size_t i : after_pass)
    if (db_.in_transaction()) work(i);
  pass_deletions_.clear();
  pass_deletion_vvs_.clear();
  run.reset();
  // What the pass wrote is on the disk before its rows say so: a drive
  // pulled (or a power cut) right after must not leave a row for a file the
  // disk never got, whose absence would go out as a deletion. One sync of
  // the folder's file system serves the whole pass.
  std::optional<std::string> unkept;
  if (pass_wrote_)
    if (std::error_code ec = platform::sync_file_system(root_))
      unkept = "the folder's drive did not keep what was written: " + ec.message();
  const bool recorded = commit_pass(std::move(unkept));
  ahead.finish();
  for (std::string& name : ahead.take_made()) {
    if (!own_temps_.insert(name).second) continue;
    own_temps_order_.push_back(std::move(name));
    if (own_temps_order_.size() > kOwnTempsKept) {
      own_temps_.erase(own_temps_order_.front());
      own_temps_order_.pop_front();
    }
  }
  folder_names_.clear();
  reader_cache_ = std::move(reader).into_parts();
  settle_counts();
  // Its items are due again once the state database takes their records.
  if (!recorded) inbox_due_ms_ = 0;
}

ApplyOutcome EngineImpl::apply_version(const store::FileVersion& v, const sync::Landing& given,
                                       const std::optional<state::FileRow>& row, store::VvOrder order,
                                       store::restore::Reader& reader) {
  state::VersionStamp stamp{store::VersionVector::merge(row ? row->vv : store::VersionVector{}, v.vv), v.author,
                            v.at_ms, v.git};
  // A newer version of a file whose folder here differs from the version's
  // only in letter case, whose row lives in that folder, and whose old
  // spelling this pass deletes: the folder's letter case changed elsewhere
  // (a folder that two computers merely spell apart sends no deletion), and
  // it follows, in one rename so that it has one spelling here at every
  // moment. The other files in it follow their own versions there, and
  // capture reads none of them as deleted.
  std::optional<sync::Landing> respelled;
  if (order == store::VvOrder::Newer && !v.deleted && row && !row->deleted &&
      given.folder != folder_of(v.path) && ascii_folded(given.folder) == ascii_folded(folder_of(v.path))) {
    auto stored = db_.stored_path(v.path);
    if (!stored) return ApplyOutcome::failed(stored.error().display());
    if (*stored && folder_of(**stored) == given.folder && pass_deletion_vvs_.contains(**stored)) {
      bool moved = sync::adopt_folder_spelling(root_, given.folder, folder_of(v.path));
      folder_names_.clear();
      if (moved) respelled = sync::landing(root_, v.path, &folder_names_);
    }
  }
  const sync::Landing& land = respelled ? *respelled : given;
  // This folder tells letter cases apart and the vault does not. The path's
  // file here is the spelling its live row was recorded under, else the exact
  // one; other spellings beside it are files of their own and are never
  // written to.
  std::optional<std::string> mine;
  if (row && !row->deleted) {
    auto stored = db_.stored_path(v.path);
    if (!stored) return ApplyOutcome::failed(stored.error().display());
    if (*stored && land.has(name_of(**stored))) mine = std::string(name_of(**stored));
  }
  if (!mine && land.has(land.name)) mine = land.name;
  if (!mine && !v.deleted) {
    ApplyOutcome moved = move_twins_aside(land, v);
    if (moved.kind != Outcome::Done) return moved;
  }
  const std::string rel = land.rel(mine ? *mine : land.name);
  const std::string local = sync::local_path(root_, rel);

  auto entry = sync::disk_entry(local);
  if (!entry) return ApplyOutcome::failed(entry.error().message());
  const sync::DiskEntry& e = *entry;
  if (e.kind == Kind::Folder) {
    // A deletion finds nothing of the file's to remove.
    if (v.deleted) {
      if (auto r = db_.record_applied_deletion(v.path, stamp); !r) return ApplyOutcome::failed(r.error().display());
      return ApplyOutcome::done();
    }
    // A folder that this pass's deletions empty is gone once they ran.
    if (!pass_second_try_) {
      std::string below = ascii_folded(v.path) + "/";
      auto it = std::lower_bound(pass_deletions_.begin(), pass_deletions_.end(), below);
      if (it != pass_deletions_.end() && it->starts_with(below)) return {Outcome::AfterPass, {}, {}, 0};
    }
    // A folder whose deletions wait in the inbox beyond this pass (a larger
    // folder than one pass takes, an item put off) is gone once they ran.
    auto waiting = [&]() -> state::Result<bool> {
      // '0' follows '/': the range is every path below the folder.
      auto st = KR_TRY(db_.cached("SELECT EXISTS (SELECT 1 FROM inbox WHERE path >= ?1 AND path < ?2)"));
      KR_CHECK(st.bind(v.path + "/", v.path + "0"));
      bool row = KR_TRY(st.step());
      return row && st.flag(0);
    }();
    if (!waiting) return ApplyOutcome::failed(waiting.error().display());
    if (*waiting) return ApplyOutcome::retry(sync::reason::kFolderEmptying);
    emit(Event{events::Skipped{v.path, std::string(sync::reason::kFolderThere)}});
    return ApplyOutcome::done();
  }
  if (e.kind == Kind::Other) {
    // A link (or a device, a pipe) put at the name here is a local change
    // of it, never followed nor replaced: a deletion finds nothing of the
    // file's to remove, a version stays beside it as a conflict copy.
    if (v.deleted) {
      if (row && !row->deleted)
        if (auto r = db_.record_applied_deletion(v.path, stamp); !r) return ApplyOutcome::failed(r.error().display());
      return ApplyOutcome::done();
    }
    return write_beside(v, rel, reader);
  }
  sync::Expect seen = sync::Expect::of(e);

  // The path leads to a file that another live row names: this disk takes
  // the two vault paths as one name. A version newer than that row's is a
  // rename made elsewhere (between letter cases or Unicode forms), which the
  // file follows; any other is a file of its own, kept once beside it.
  std::optional<SameFile> same_file;
  if (!mine || v.deleted) same_file = row_on_same_file(land, v, e);
  // A deletion of a path that has no file of its own here: the file it
  // leads to is the other row's, and stays.
  if (same_file && v.deleted && (!row || row->deleted)) {
    if (auto r = db_.record_applied_deletion(v.path, stamp); !r) return ApplyOutcome::failed(r.error().display());
    return ApplyOutcome::done();
  }
  if (same_file && !v.deleted) {
    if (store::VersionVector::compare(v.vv, same_file->row.vv) != store::VvOrder::Newer)
      return write_beside(v, rel, reader);
    if (!sync::respell(sync::local_path(root_, same_file->path), local)) folder_names_.clear();
  }

  // A newer version under another letter case is a rename made elsewhere:
  // the file follows it when no other file here has the name. A concurrent
  // one is another file, and nothing is renamed for it.
  auto follow = [&]() -> std::string {
    if (order != store::VvOrder::Newer || !mine || *mine == land.name || land.spellings.size() != 1) return rel;
    return sync::adopt_spelling(root_, land.rel(land.name), &folder_names_);
  };
  auto deletion_applied = [&]() -> ApplyOutcome {
    if (auto r = db_.record_applied_deletion(v.path, stamp); !r) return ApplyOutcome::failed(r.error().display());
    return ApplyOutcome::done();
  };
  auto merge_vv = [&]() -> ApplyOutcome {
    if (auto r = db_.merge_file_vv(v.path, v.vv); !r) return ApplyOutcome::failed(r.error().display());
    return ApplyOutcome::done();
  };
  // The newer case: the incoming version replaces what is here.
  auto newer = [&]() -> ApplyOutcome {
    if (!v.deleted) {
      std::string target = follow();
      sync::Expect expect = seen;
      // The rename to the new spelling moved the file's change time.
      if (target != rel) {
        auto moved = sync::disk_entry(sync::local_path(root_, target));
        if (moved && moved->inode == e.inode) expect.changed_ns = moved->changed_ns;
      }
      ApplyOutcome w = write_applied(v, stamp, expect, reader, target);
      // The old spelling comes back when the content could not follow it.
      if (w.kind != Outcome::Done && target != rel) {
        (void)platform::rename_no_replace(sync::local_path(root_, target), local);
        folder_names_.clear();
      }
      return w;
    }
    // Never the file that another live row names: the pair is a rename
    // made elsewhere, and the file takes the other row's name.
    if (same_file) {
      if (auto r = db_.record_applied_deletion(v.path, stamp); !r) return ApplyOutcome::failed(r.error().display());
      if (!sync::respell(local, sync::local_path(root_, same_file->path))) folder_names_.clear();
      return ApplyOutcome::done();
    }
    sync::WriteOutcome w = sync::delete_file(root_, rel, seen);
    folder_names_.clear();
    if (w.kind != sync::WriteOutcome::Kind::Done) return ApplyOutcome::retry(w.text);
    if (auto r = db_.record_applied_deletion(v.path, stamp); !r) return ApplyOutcome::failed(r.error().display());
    emit(Event{events::Applied{v.path, device_name(v.author), true}});
    return ApplyOutcome::done();
  };
  // Every computer that sees a conflict makes the copy itself and captures it
  // as a new file of its own, so the two copies are concurrent, and so is one
  // computer's deletion of its copy with the other's copy. A deletion made on
  // a computer that had had the very same content wins over that content: the
  // user dropped it there. Other content, such as a later edit of the copy,
  // stays as any concurrent edit does.
  auto deleter_had = [&](const store::VersionVector& deletion, const state::Hash& content) -> bool {
    if (!is_conflict_copy(v.path)) return false;
    // A deleted row keeps the content it last held.
    if (row->deleted && row->hash == content) return true;
    auto versions = db_.versions_of(v.path);
    if (!versions) return false;
    for (const state::VersionRow& x : *versions) {
      if (x.deleted || x.hash.empty() || sync::hash_from_hex(x.hash) != content) continue;
      store::VvOrder o = store::VersionVector::compare(x.vv, deletion);
      if (o == store::VvOrder::Older || o == store::VvOrder::Equal) return true;
    }
    return false;
  };
  // A file that this folder has no record of (added back, or set up over a
  // copy of an earlier day) whose content is exactly a version that this one
  // replaced is that version, not a new file: it takes this one, with no
  // conflict copy and without coming back where it was deleted.
  auto replaced_by_this = [&](const blake3::Digest& content) -> bool {
    auto versions = db_.versions_of(v.path);
    if (!versions) return false;
    for (const state::VersionRow& x : *versions) {
      if (x.deleted || x.hash.empty() || sync::hash_from_hex(x.hash) != content) continue;
      if (store::VersionVector::compare(x.vv, v.vv) == store::VvOrder::Older) return true;
    }
    return false;
  };
  // The file is absent with a deleted row, or holds the row's version.
  auto with_row = [&]() -> ApplyOutcome {
    if (order != store::VvOrder::Concurrent) return newer();
    if (row->deleted) {
      if (v.deleted) return deletion_applied();
      if (!v.hash.empty() && deleter_had(row->vv, sync::hash_from_hex(v.hash))) {
        // The deletion here stays, under both vectors, and goes out again.
        state::VersionStamp kept{stamp.vv, row->author, row->at_ms, std::nullopt};
        if (auto r = db_.record_applied_deletion(v.path, kept); !r) return ApplyOutcome::failed(r.error().display());
        return ApplyOutcome::done();
      }
      return write_applied(v, stamp, seen, reader, rel);
    }
    if (v.deleted) return deleter_had(v.vv, row->hash) ? newer() : merge_vv();
    return apply_concurrent(v, rel, *row, stamp, e, reader);
  };
  // The content is on disk already.
  auto on_disk = [&]() -> ApplyOutcome {
    std::string recorded = follow();
    if (auto r = db_.record_applied(recorded, e.size, e.modified_ns, sync::hash_from_hex(v.hash), stamp, e.inode,
                                    e.changed_ns);
        !r)
      return ApplyOutcome::failed(r.error().display());
    return ApplyOutcome::done();
  };

  if (e.kind == Kind::Missing) {
    if (!row) return newer();
    if (row->deleted) return with_row();
    if (v.deleted) return deletion_applied();
    return write_applied(v, stamp, seen, reader, rel);
  }

  // Size and time alone tell the row's content only where the time is fine
  // grained and the file is the one the row saw, unchanged since: an edit
  // that keeps both moves the change time, a save by rename the inode.
  bool holds_row = row && !row->deleted && row->size == e.size && row->modified_ns == e.modified_ns &&
                   !sync::coarse_time(e.modified_ns) && (row->inode == 0 || row->inode == e.inode) &&
                   (row->changed_ns == 0 || row->changed_ns == e.changed_ns);
  if (!holds_row) {
    std::optional<blake3::Digest> h = read_gently_hashed(local);
    if (!h) return ApplyOutcome::retry(sync::reason::kInUse);
    // Replaced or deleted below only while it still holds this content.
    seen.hash = *h;
    // An edit that kept size and time: the watcher's report of it passed as
    // unchanged, so capture is told to read it.
    if (row && !row->deleted && row->hash != *h && row->size == e.size && row->modified_ns == e.modified_ns &&
        edited_in_place_.insert(rel).second)
      note_local_change(rel, clock_->now());
    if (!v.deleted) {
      if (!v.hash.empty() && sync::hash_from_hex(v.hash) == *h) return on_disk();
      if (!row && replaced_by_this(*h)) return newer();
      // The file followed a rename made elsewhere and still holds what it held.
      if (!row && same_file && same_file->row.hash == *h) return newer();
      if (!row || row->deleted || row->hash != *h) return {Outcome::LocalEditPending, {}, {}, 0};
    } else {
      if (!row) {
        if (replaced_by_this(*h)) return newer();
        if (auto r = db_.insert_uncaptured(rel, stamp); !r) return ApplyOutcome::failed(r.error().display());
        return ApplyOutcome::done();
      }
      if (row->deleted || row->hash != *h) return merge_vv();
    }
  }
  if (!v.deleted && !v.hash.empty() && sync::hash_from_hex(v.hash) == row->hash) return on_disk();
  return with_row();
}

std::optional<EngineImpl::SameFile> EngineImpl::row_on_same_file(const sync::Landing& land,
                                                                 const store::FileVersion& v,
                                                                 const sync::DiskEntry& e) {
  if (e.kind != Kind::File || e.inode == 0) return std::nullopt;
  auto own = db_.stored_path(v.path);
  if (!own) return std::nullopt;
  std::vector<std::string> names = land.spellings;
  names.push_back(sync::composed(land.name));
  names.push_back(sync::decomposed(land.name));
  for (const std::string& n : names) {
    if (n == land.name) continue;
    std::string rel = land.rel(n);
    auto stored = db_.stored_path(rel);
    if (!stored || !*stored || **stored != rel || (*own && **own == rel)) continue;
    auto row = db_.file_row(rel);
    if (!row || !*row || (*row)->deleted) continue;
    auto there = sync::disk_entry(sync::local_path(root_, rel));
    if (there && there->kind == Kind::File && there->inode == e.inode) return SameFile{rel, **row};
  }
  return std::nullopt;
}

ApplyOutcome EngineImpl::move_twins_aside(const sync::Landing& land, const store::FileVersion& v) {
  for (const std::string& name : land.spellings) {
    std::string rel = land.rel(name);
    std::string abs = sync::local_path(root_, rel);
    auto e = sync::disk_entry(abs);
    if (!e) return ApplyOutcome::failed(e.error().message());
    if (e->kind != Kind::File) continue;
    // A file that this device does not sync is not ours to move.
    auto verdict = scanner_->classify(abs);
    if (!verdict || verdict->kind != scan::Verdict::Kind::SyncedFile) continue;
    // Nor is one with a row of its own: the state tells its name apart from
    // the incoming one (they differ beyond ASCII letters), so it syncs as a
    // file of its own and moving it would send its deletion.
    auto own = db_.stored_path(rel);
    if (!own) return ApplyOutcome::failed(own.error().display());
    if (*own && **own == rel) {
      auto r = db_.file_row(rel);
      if (!r) return ApplyOutcome::failed(r.error().display());
      if (*r && !(*r)->deleted) continue;
    }
    auto copy = copy_name(rel, device_name(device_id_), e->modified_ns / 1'000'000, std::nullopt);
    if (!copy) return ApplyOutcome::retry(sync::reason::kInUse);
    sync::WriteOutcome moved = sync::move_aside(root_, rel, copy->rel);
    folder_names_.clear();
    if (moved.kind != sync::WriteOutcome::Kind::Done) return ApplyOutcome::retry(moved.text);
    moved_aside_.insert(rel);
    own_conflict_copies_.insert(copy->rel);
    note_local_change(copy->rel, clock_->now());
    emit(Event{events::Conflict{v.path, copy->rel}});
  }
  return ApplyOutcome::done();
}

bool EngineImpl::move_file_on_the_way(const std::string& rel, const store::FileVersion& v) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    std::string up = rel.substr(0, slash);
    std::string abs = sync::local_path(root_, up);
    auto e = sync::disk_entry(abs);
    if (!e || e->kind == Kind::Missing) return false;
    if (e->kind == Kind::Folder) continue;
    if (e->kind != Kind::File) return false;
    // Only a file this folder syncs, with a live row of its own, is ours to move.
    auto verdict = scanner_->classify(abs);
    if (!verdict || verdict->kind != scan::Verdict::Kind::SyncedFile) return false;
    auto row = db_.file_row(up);
    if (!row || !*row || (*row)->deleted) return false;
    // This pass's deletions remove it anyway (a folder turned into a file
    // and back elsewhere): while it holds what was synced, and the deletion
    // was made after it (not beside an edit made here), it is deleted as
    // that deletion would, rather than kept as a copy nobody asked for.
    auto deletion = pass_deletion_vvs_.find(up);
    if (deletion != pass_deletion_vvs_.end() &&
        store::VersionVector::compare(deletion->second, (*row)->vv) == store::VvOrder::Newer) {
      auto h = read_gently_hashed(abs);
      if (h && *h == (*row)->hash) {
        sync::Expect seen = sync::Expect::of(*e);
        seen.hash = *h;
        sync::WriteOutcome gone = sync::delete_file(root_, up, seen);
        folder_names_.clear();
        if (gone.kind == sync::WriteOutcome::Kind::Done) return true;
      }
    }
    auto copy = copy_name(up, device_name(device_id_), e->modified_ns / 1'000'000, std::nullopt);
    if (!copy) return false;
    sync::WriteOutcome moved = sync::move_aside(root_, up, copy->rel);
    folder_names_.clear();
    if (moved.kind != sync::WriteOutcome::Kind::Done) return false;
    // Its deletion goes out with the copy, so every computer ends with the
    // folder and the copy.
    own_conflict_copies_.insert(copy->rel);
    note_local_change(copy->rel, clock_->now());
    note_local_change(up, clock_->now());
    emit(Event{events::Conflict{v.path, copy->rel}});
    return true;
  }
  return false;
}

std::optional<EngineImpl::CopyName> EngineImpl::copy_name(std::string_view path, std::string_view device,
                                                          int64_t at_ms, const std::optional<std::string>& hash) {
  for (unsigned n = 1; n <= kCopyNameTries; ++n) {
    sync::Landing land = sync::landing(
        root_, sync::conflict_copy_name(path, device, at_ms, n, sync::DiskAbilities::of(root_).name_max()),
        &folder_names_);
    if (land.spellings.empty()) return CopyName{land.rel(land.name), false};
    if (hash && !hash->empty() && land.spellings.size() == 1 && land.has(land.name)) {
      auto h = read_gently_hashed(sync::local_path(root_, land.rel(land.name)));
      if (h && *h == sync::hash_from_hex(*hash)) return CopyName{land.rel(land.name), true};
    }
  }
  return std::nullopt;
}

ApplyOutcome EngineImpl::apply_concurrent(const store::FileVersion& v, const std::string& rel,
                                          const state::FileRow& row, const state::VersionStamp& stamp,
                                          const sync::DiskEntry& seen, store::restore::Reader& reader) {
  if (static_cast<uint64_t>(row.size) <= sync::kMergeMaxBytes && v.size <= sync::kMergeMaxBytes) {
    auto base = db_.merge_base(v.path, row.vv, v.vv);
    if (!base) return ApplyOutcome::failed(base.error().display());
    if (*base && static_cast<uint64_t>((*base)->size) <= sync::kMergeMaxBytes) {
      auto base_content = store::restore::read_version(reader, (*base)->to_file_version());
      if (base_content) {
        auto incoming = store::restore::read_version(reader, v);
        if (!incoming) return ApplyOutcome::failed(incoming.error().display());
        auto mine = read_gently(sync::local_path(root_, rel));
        if (!mine || blake3::hash(*mine) != row.hash) return ApplyOutcome::retry(sync::reason::kChanging);
        std::string_view here(reinterpret_cast<const char*>(mine->data()), mine->size());
        bool incoming_primary = sync::inbox_order(order_key(v), order_key(row));
        std::optional<std::string> merged =
            incoming_primary ? sync::try_merge(as_text(*base_content), as_text(*incoming), here)
                             : sync::try_merge(as_text(*base_content), here, as_text(*incoming));
        if (merged) {
          if (*merged != here) {
            sync::WriteOutcome w = sync::write_bytes(
                root_, rel, {reinterpret_cast<const uint8_t*>(merged->data()), merged->size()},
                sync::Expect::of(seen));
            if (w.kind == sync::WriteOutcome::Kind::Failed) return ApplyOutcome::failed(w.text);
            if (w.kind == sync::WriteOutcome::Kind::Retry) return ApplyOutcome::retry(w.text);
          }
          if (auto r = db_.merge_file_vv(v.path, v.vv); !r) return ApplyOutcome::failed(r.error().display());
          emit(Event{events::Merged{v.path, device_name(v.author)}});
          return ApplyOutcome::done();
        }
      }
    }
  }
  return conflict_copy(v, rel, row, stamp, seen, reader);
}

ApplyOutcome EngineImpl::conflict_copy(const store::FileVersion& v, const std::string& rel,
                                       const state::FileRow& row, const state::VersionStamp& stamp,
                                       const sync::DiskEntry& seen, store::restore::Reader& reader) {
  // Two spellings of one name are two files made apart: the first to reach
  // the vault keeps the path. Two versions of one file: the primary one.
  bool twins = name_of(rel) != name_of(v.path);
  bool incoming_primary =
      twins ? sync::twin_order(order_key(v), order_key(row)) : sync::inbox_order(order_key(v), order_key(row));
  if (incoming_primary) {
    if (git_tag_present(v.path, row.git)) return write_applied(v, stamp, sync::Expect::of(seen), reader, rel);
    auto copy = copy_name(rel, device_name(row.author), row.at_ms, std::nullopt);
    if (!copy) return ApplyOutcome::retry(sync::reason::kInUse);
    // The local file moves aside only while it is what was decided on.
    auto now = sync::disk_entry(sync::local_path(root_, rel));
    if (!now || !sync::Expect::of(seen).holds(*now)) return ApplyOutcome::retry(sync::reason::kChanging);
    sync::WriteOutcome moved = sync::move_aside(root_, rel, copy->rel);
    folder_names_.clear();
    if (moved.kind != sync::WriteOutcome::Kind::Done) return ApplyOutcome::retry(moved.text);
    own_conflict_copies_.insert(copy->rel);
    // Queued at once rather than left to the watcher, so a copy is never
    // only on this computer.
    note_local_change(copy->rel, clock_->now());
    emit(Event{events::Conflict{v.path, copy->rel}});
    // The incoming spelling, unless another file here holds it exactly.
    std::string target = sibling(rel, name_of(v.path));
    if (target != rel && sync::landing(root_, target, &folder_names_).has(name_of(v.path))) target = rel;
    return write_applied(v, stamp, sync::Expect::missing(), reader, target);
  }
  if (git_tag_present(v.path, stamp.git)) {
    if (auto r = db_.merge_file_vv(v.path, v.vv); !r) return ApplyOutcome::failed(r.error().display());
    return ApplyOutcome::done();
  }
  if (ApplyOutcome w = write_beside(v, rel, reader); w.kind != Outcome::Done) return w;
  if (auto r = db_.merge_file_vv(v.path, v.vv); !r) return ApplyOutcome::failed(r.error().display());
  return ApplyOutcome::done();
}

ApplyOutcome EngineImpl::write_beside(const store::FileVersion& v, const std::string& rel,
                                      store::restore::Reader& reader) {
  auto copy = copy_name(sibling(rel, name_of(v.path)), device_name(v.author), v.at_ms, v.hash);
  if (!copy) return ApplyOutcome::retry(sync::reason::kChanging);
  if (!copy->there) {
    ApplyOutcome w = write_version(v, copy->rel, sync::Expect::missing(), reader);
    if (w.kind != Outcome::Done) return w;
  }
  own_conflict_copies_.insert(copy->rel);
  note_local_change(copy->rel, clock_->now());
  emit(Event{events::Conflict{v.path, copy->rel}});
  return ApplyOutcome::done();
}

ApplyOutcome EngineImpl::write_version(const store::FileVersion& v, const std::string& rel,
                                       const sync::Expect& expect, store::restore::Reader& reader,
                                       sync::DiskEntry* written) {
  std::optional<sync::WriteOutcome> ready;
  if (auto made = write_ahead_ ? write_ahead_->take(&v, folder_of(rel)) : std::nullopt) {
    if (!made->tmp.empty()) {
      ready = sync::place_written(root_, rel, made->tmp, expect, &folder_names_);
      // Not in the folder the pass opened (that folder is gone, or the lane's
      // was moved meanwhile): removed where it was made, and written below.
      if (!ready) (void)platform::remove_at(made->dir->dir(), made->tmp);
    } else {
      ready = sync::write_content(root_, rel, made->content, made->modified_ns, expect);
      // Its folder may be new: the versions waiting for it go ahead now.
      if (ready->kind == sync::WriteOutcome::Kind::Done) write_ahead_->folders_made();
    }
  }
  if (!ready) {
    if (std::optional<std::string> no_room = room_for(v)) return ApplyOutcome::retry(*no_room);
    auto candidates = db_.live_files_with_hash(sync::hash_from_hex(v.hash));
    if (!candidates) return ApplyOutcome::failed(candidates.error().display());
    ready = sync::write_version(root_, rel, v, expect, *candidates, *files_, reader, stop_);
  }
  sync::WriteOutcome& w = *ready;
  // A failed write may have made folders on the way.
  if (w.kind == sync::WriteOutcome::Kind::Done) folder_names_.added(root_, rel);
  else folder_names_.clear();
  switch (w.kind) {
    case sync::WriteOutcome::Kind::Done:
      if (written) *written = w.written;
      return ApplyOutcome::done();
    case sync::WriteOutcome::Kind::Retry: return ApplyOutcome::retry(w.text);
    case sync::WriteOutcome::Kind::Failed: break;
  }
  return ApplyOutcome::failed(w.text);
}

std::optional<std::string> EngineImpl::room_for(const store::FileVersion& v) {
  auto room = platform::disk_room(root_);
  if (!room) return std::nullopt;  // the write itself says what is wrong
  if (v.size > room->largest_file) return std::string(sync::reason::kTooLargeForDrive);
  // Runs of zeros are written as holes: a run the chunker cut into whole
  // chunks of zeros takes nothing but the blocks at its ends.
  uint64_t need = v.size;
  uint64_t zeros = 0;
  if (room->holes) {
    if (!zero_chunk_) zero_chunk_ = store::crypto::chunk_id(vault_->keys, std::vector<uint8_t>(store::chunk::max_size, 0));
    zeros = static_cast<uint64_t>(std::count(v.chunks.begin(), v.chunks.end(), *zero_chunk_));
    const uint64_t saved = zeros * (store::chunk::max_size - 2 * store::chunk::min_size);
    need = need > saved ? need - saved : 0;
  }
  // The chunks around the runs of zeros hold zeros too, which only the write
  // finds: a sparse file is tried once for each amount of free space.
  if (need <= room->free_bytes || (zeros > 0 && room_tried_.insert(v.path).second)) {
    room_waiters_.erase(v.path);
    return std::nullopt;
  }
  // A sparse one is looked at again whenever the free space grows.
  room_waiters_[v.path] = zeros > 0 ? 0 : need;
  room_free_seen_ = room->free_bytes;
  return "needs " + sync::megabytes(need) + ", " + std::to_string(room->free_bytes / 1000000) + " MB free";
}

void EngineImpl::look_again_when_room_grows() {
  if (room_waiters_.empty()) return;
  auto room = platform::disk_room(root_);
  if (!room || room->free_bytes <= room_free_seen_) {
    if (room) room_free_seen_ = room->free_bytes;
    return;
  }
  room_free_seen_ = room->free_bytes;
  room_tried_.clear();
  for (auto it = room_waiters_.begin(); it != room_waiters_.end();) {
    if (it->second > room->free_bytes) {
      ++it;
      continue;
    }
    // Due now, whatever its back-off; where that is not recorded, the
    // back-off brings it round anyway.
    if (auto st = db_.cached("UPDATE inbox SET not_before_ms = 0 WHERE path = ?1 AND held IS NULL");
        st && st->bind(it->first))
      (void)st->run();
    inbox_due_ms_ = 0;
    it = room_waiters_.erase(it);
  }
}

ApplyOutcome EngineImpl::write_applied(const store::FileVersion& v, const state::VersionStamp& stamp,
                                       const sync::Expect& expect, store::restore::Reader& reader,
                                       const std::string& rel) {
  // What was written is recorded, not what the path holds now: an edit made
  // there since must still look like one.
  sync::DiskEntry written;
  ApplyOutcome w = write_version(v, rel, expect, reader, &written);
  if (w.kind != Outcome::Done) return w;
  if (auto r = db_.record_applied(rel, written.size, written.modified_ns, sync::hash_from_hex(v.hash), stamp,
                                  written.inode, written.changed_ns);
      !r)
    return ApplyOutcome::failed(r.error().display());
  note_own_placement(rel, written);
  emit(Event{events::Applied{v.path, device_name(v.author), false}});
  return ApplyOutcome::done();
}

void EngineImpl::note_own_placement(const std::string& rel, const sync::DiskEntry& written) {
  own_placed_[rel] = {written.size, written.modified_ns};
  own_placed_order_.push_back(rel);
  if (own_placed_order_.size() > kOwnTempsKept) {
    own_placed_.erase(own_placed_order_.front());
    own_placed_order_.pop_front();
  }
}

std::optional<ApplyOutcome> EngineImpl::git_hold_reason(const store::FileVersion& v) {
  if (!v.git) return std::nullopt;
  auto repo = git::repo_of(repo_roots_, v.path);
  if (!repo) return std::nullopt;
  auto held = [&](std::string reason, uint64_t ms) {
    return ApplyOutcome{Outcome::Held, std::move(reason), *repo, ms};
  };
  if (*repo != v.git->repo) return held("it is in another repository here than on " + device_name(v.author), sync::kHoldLongMs);
  auto state = head_cache_.state(root_, *repo);
  if (!state) return held(std::string(sync::reason::kGitUnreadable), sync::kHoldLongMs);
  if (state->busy) return held(*state->busy, sync::kHoldBusyMs);
  if (state->branch ? v.git->branch == state->branch : (!v.git->branch && v.git->head == state->head))
    return std::nullopt;
  return held(sync::checkout_label(state->branch, state->head) + " is checked out here, " +
                  sync::checkout_label(v.git->branch, v.git->head) + " on " + device_name(v.author),
              sync::kHoldLongMs);
}

bool EngineImpl::git_tag_present(std::string_view path, const std::optional<store::GitTag>& tag) {
  if (!tag || !tag->blob) return false;
  auto repo = git::repo_of(repo_roots_, path);
  if (!repo) return false;
  return git::object_exists(git::repo_dir(root_, *repo), *tag->blob);
}

}  // namespace kr::engine
