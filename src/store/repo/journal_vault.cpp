// Reading and writing a device's journal through a Vault.
#include <string>

#include "common/error.h"
#include "store/repo/fetch.h"
#include "store/repo/journal.h"
#include "store/repo/scan.h"
#include "store/repo/vault.h"

namespace kr::store {

namespace {

// An object whose own device or number differs from its key would move a
// reader's cursor to somewhere it did not read: it is damaged.
Result<void> check_placed(std::string_view key, std::string_view device, std::string_view owner, uint64_t seq) {
  auto named = model::parse_seq(key);
  if (device == owner && named && *named == seq) return {};
  return std::unexpected(Error::corrupt(std::string(key) + ": records device \"" + std::string(device) +
                                        "\" and sequence " + std::to_string(seq)));
}

constexpr int kMaxRestarts = 5;

}  // namespace

Result<JournalSegment> Vault::get_journal_segment(std::string_view key) const {
  return get_named_record<JournalSegment>(key);
}

Result<Checkpoint> Vault::get_checkpoint(std::string_view key) const { return get_named_record<Checkpoint>(key); }

Result<void> Vault::put_journal_segment(std::string_view key, const JournalSegment& segment) const {
  return put_record(key, segment);
}

Result<std::vector<JournalSegment>> Vault::fetch_journal_segments(const std::vector<std::string>& keys) const {
  return fetch_parallel(keys, fetch_chunk(keys.size()), &Vault::get_journal_segment);
}

Result<std::vector<Checkpoint>> Vault::fetch_checkpoints(const std::vector<std::string>& keys) const {
  return fetch_parallel(keys, fetch_chunk(keys.size()), &Vault::get_checkpoint);
}

Result<std::vector<JournalSegment>> Vault::read_journal_after(std::string_view device, uint64_t cursor,
                                                             std::vector<DamagedObject>* damaged) const {
  const std::string prefix = model::journal_prefix(device);
  const std::string start = model::segment_key(device, cursor);
  for (int restarts = 0;; ++restarts) {
    std::vector<DamagedObject> passed;
    // A damaged object, or one of a newer form, is listed only when the
    // caller takes the list; the caller decides whether to pass it.
    auto pass = [&](const std::string& key, Error e) -> Result<void> {
      if (!damaged || (e.kind() != Error::Kind::Corrupt && e.kind() != Error::Kind::Newer))
        return std::unexpected(std::move(e));
      passed.push_back(DamagedObject{key, std::move(e)});
      return {};
    };
    auto attempt = [&]() -> Result<std::vector<JournalSegment>> {
      std::vector<std::string> keys = KR_TRY(storage->list_after(prefix, start));
      std::optional<std::string> newest = model::newest_checkpoint(keys);
      std::optional<uint64_t> newest_seq = newest ? model::parse_seq(*newest) : std::nullopt;

      std::vector<JournalSegment> out;
      bool folded_in = false;
      if (newest_seq && *newest_seq > cursor) {
        auto cp = get_checkpoint(*newest);
        if (cp) {
          if (auto placed = check_placed(*newest, cp->device, device, cp->seq); !placed)
            cp = std::unexpected(std::move(placed.error()));
        }
        if (cp) {
          JournalSegment folded;
          folded.device = std::string(device);
          folded.seq = cp->seq;
          for (Recorded& r : cp->entries)
            if (r.seq > cursor) folded.files.push_back(std::move(r.version));
          folded.repos = std::move(cp->repos);
          folded.replaced = std::move(cp->replaced);
          out.push_back(model::complete_segment(std::move(folded)));
          folded_in = true;
        } else {
          KR_CHECK(pass(*newest, std::move(cp.error())));
        }
      }
      // Past a damaged checkpoint, whatever segments it folded that are
      // still there are read instead.
      std::vector<std::string> segment_keys =
          model::segments_after(keys, folded_in || !newest_seq || *newest_seq <= cursor ? newest_seq.value_or(0) : 0);
      if (!damaged) {
        std::vector<JournalSegment> segments = KR_TRY(fetch_journal_segments(segment_keys));
        for (size_t i = 0; i < segments.size(); ++i) {
          KR_CHECK(check_placed(segment_keys[i], segments[i].device, device, segments[i].seq));
          out.push_back(model::complete_segment(std::move(segments[i])));
        }
        return out;
      }
      // As fetch_each, but a segment of a newer form is listed too.
      auto segments = KR_TRY(::kr::store::fetch_parallel(
          segment_keys, fetch_chunk(segment_keys.size()),
          [this](std::string_view k) -> Result<Result<JournalSegment>> {
            Result<JournalSegment> r = get_journal_segment(k);
            if (!r && r.error().kind() != Error::Kind::Corrupt && r.error().kind() != Error::Kind::Newer)
              return std::unexpected(std::move(r.error()));
            return r;
          }));
      for (size_t i = 0; i < segments.size(); ++i) {
        if (segments[i]) {
          if (auto placed = check_placed(segment_keys[i], segments[i]->device, device, segments[i]->seq); !placed)
            segments[i] = std::unexpected(std::move(placed.error()));
        }
        if (!segments[i]) {
          KR_CHECK(pass(segment_keys[i], std::move(segments[i].error())));
          continue;
        }
        out.push_back(model::complete_segment(std::move(*segments[i])));
      }
      return out;
    };
    auto r = attempt();
    // NotFound: compaction removed objects after the listing; the next
    // listing shows its checkpoint.
    if (r || r.error().kind() != Error::Kind::NotFound || restarts >= kMaxRestarts) {
      if (r && damaged) *damaged = std::move(passed);
      return r;
    }
  }
}

}  // namespace kr::store
