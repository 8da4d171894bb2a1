// Journal compaction: fold, store the new checkpoint, then delete.
#include "store/repo/compact.h"

#include <algorithm>
#include <map>
#include <string>

#include "common/error.h"
#include "store/repo/fetch.h"
#include "store/repo/journal.h"
#include "store/repo/vault.h"

namespace kr::store {

namespace {

// A folded object must be where its content says it is: a number taken from
// inside a damaged object would move the new checkpoint past segments that
// were never folded, and the deletion below would then lose them.
Result<void> check_owned(std::string_view key, std::string_view recorded_device, uint64_t recorded_seq,
                         std::string_view device) {
  auto named = model::parse_seq(key);
  if (recorded_device == device && named && *named == recorded_seq) return {};
  return std::unexpected(Error::corrupt(std::string(key) + ": records device \"" + std::string(recorded_device) +
                                        "\" and sequence " + std::to_string(recorded_seq)));
}

// Segments read and folded at a time.
constexpr size_t kFoldBatch = 16;

}  // namespace

Result<CompactOutcome> Vault::compact_journal(std::string_view device, uint64_t min_segments,
                                              std::optional<std::chrono::seconds> keep, int64_t now_ms,
                                              const AgeJudgement& age) const {
  const std::vector<std::string> keys = KR_TRY(storage->list(model::journal_prefix(device)));
  const std::optional<std::string> newest = model::newest_checkpoint(keys);
  const uint64_t c = newest ? model::parse_seq(*newest).value_or(0) : 0;
  const std::vector<std::string> later = model::segments_after(keys, c);
  if (later.size() < std::max<uint64_t>(min_segments, 1)) return CompactOutcome{};
  // Read again at every fold: a newer build may have raised the vault's
  // format since this one opened it.
  KR_CHECK(read_config(*storage));

  const std::chrono::seconds period = age.window(KR_TRY(keep_period(keep)));
  const int64_t cutoff = history_cutoff_ms(now_ms, period);

  std::map<std::string, Recorded> entries;
  std::map<std::string, RepoHead> repos;
  std::vector<Replaced> replaced;
  if (newest) {
    Checkpoint old = KR_TRY(get_checkpoint(*newest));
    KR_CHECK(check_owned(*newest, old.device, old.seq, device));
    if (!model::wholly_read(old)) return std::unexpected(Error::newer_records());
    for (Recorded& r : old.entries) {
      std::string path = r.version.path;
      entries.insert_or_assign(std::move(path), std::move(r));
    }
    for (RepoHead& h : old.repos) {
      std::string repo = h.repo;
      repos.insert_or_assign(std::move(repo), std::move(h));
    }
    replaced = std::move(old.replaced);
  }
  uint64_t last = c;

  // The segments are read a few at a time and folded in as they come: the
  // fold holds one entry per path, never the whole journal at once.
  for (size_t from = 0; from < later.size(); from += kFoldBatch) {
    const std::vector<std::string> batch(later.begin() + from,
                                         later.begin() + std::min(from + kFoldBatch, later.size()));
    std::vector<JournalSegment> segments = KR_TRY(fetch_journal_segments(batch));
    // A member or list this build does not know may change what folding may
    // drop: such a journal is left as it is, whole.
    for (const JournalSegment& s : segments)
      if (!model::wholly_read(s)) return std::unexpected(Error::newer_records());
    for (size_t i = 0; i < segments.size(); ++i) {
      KR_CHECK(check_owned(batch[i], segments[i].device, segments[i].seq, device));
      JournalSegment s = model::complete_segment(std::move(segments[i]));
      last = std::max(last, s.seq);
      for (FileVersion& v : s.files) {
        auto it = entries.find(v.path);
        if (it == entries.end()) {
          std::string path = v.path;
          entries.emplace(std::move(path), Recorded{s.seq, std::move(v)});
          continue;
        }
        FileVersion& old = it->second.version;
        if (!old.deleted && old.hash != v.hash) {
          const int64_t replaced_ms = std::max(v.at_ms, old.at_ms);
          replaced.push_back(Replaced{std::move(old), replaced_ms, v.author, v.deleted});
        }
        it->second = Recorded{s.seq, std::move(v)};
      }
      for (RepoHead& h : s.repos) {
        std::string repo = h.repo;
        repos.insert_or_assign(std::move(repo), std::move(h));
      }
    }
  }

  // A record leaves once it is outside the history window, or once its path
  // has come back to the same content. With a held clock, outside means also
  // a whole window since this device first folded it: the first fold that
  // holds a record stamps it (so do folds after a reset of the count, whose
  // stamps lie ahead of it).
  if (age.held_ms)
    for (Replaced& r : replaced)
      if (!r.held_ms || *r.held_ms > *age.held_ms) r.held_ms = age.held_ms;
  const int64_t keep_ms = window_ms(period);
  std::erase_if(replaced, [&](const Replaced& r) {
    const bool old_enough =
        r.replaced_ms <= cutoff && (!age.held_ms || held_since(*age.held_ms, *r.held_ms) >= keep_ms);
    if (old_enough) return true;
    auto it = entries.find(r.version.path);
    return it != entries.end() && it->second.version.hash == r.version.hash;
  });

  Checkpoint folded;
  folded.device = std::string(device);
  folded.seq = last;
  folded.repos.reserve(repos.size());
  for (auto& [repo, h] : repos) folded.repos.push_back(std::move(h));
  folded.replaced = std::move(replaced);
  const uint64_t entry_count = entries.size(), replaced_count = folded.replaced.size();
  const std::string folded_key = model::checkpoint_key(device, last);
  {
    // Each entry leaves the map as its text is written, in path order; only
    // the text is stored, and the records go before it is sealed.
    std::string text = model::checkpoint_text(folded, [&](json::Writer& w) {
      while (!entries.empty()) w.value(entries.extract(entries.begin()).mapped());
    });
    folded = Checkpoint{};
    KR_CHECK(storage->put(folded_key, crypto::seal_meta(this->keys, folded_key, as_bytes(text))));
  }

  uint64_t deleted = 0;
  for (const std::string& k : keys) {
    if (k == folded_key) continue;
    auto seq = model::parse_seq(k);
    if (!seq || *seq > last) continue;
    KR_CHECK(storage->remove(k));
    ++deleted;
  }
  return CompactOutcome{CompactOutcome::Compacted{last, entry_count, replaced_count, deleted}};
}

}  // namespace kr::store
