/*
 * Each call goes to the one shared store vault and returns its error unchanged, so a caller sees
 * the store's own cause. Successful results are rebuilt as the thread's types, moving the larger
 * data out of the local store result.
 */
#include "engine/maintain/store_vault.h"

#include <variant>

namespace kr::engine::maintain {

store::Result<std::chrono::seconds> StoreVault::keep_period(std::optional<std::chrono::seconds> keep_override) {
  return vault_->keep_period(keep_override);
}

store::Result<void> StoreVault::register_device(std::string_view device_id, std::string_view name) {
  return vault_->register_device(device_id, name);
}

store::Result<std::vector<DeviceRecord>> StoreVault::devices() {
  auto listed = vault_->devices();
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<DeviceRecord> out;
  out.reserve(listed->size());
  // Appending in iteration order keeps the store's listing order, which the interface promises.
  for (auto& [id, info] : *listed) out.push_back({std::move(id), std::move(info.name), info.registered_ms, info.seen_ms});
  return out;
}

store::Result<std::optional<CompactStats>> CleanupVault::compact_journal(
    std::string_view device_id, uint64_t min_segments, std::optional<std::chrono::seconds> keep_override,
    int64_t now_ms, const store::AgeJudgement& age) {
  auto r = vault_->compact_journal(device_id, min_segments, keep_override, now_ms, age);
  if (!r) return std::unexpected(std::move(r.error()));
  const auto* done = std::get_if<store::CompactOutcome::Compacted>(&r->value);
  // Any other outcome is a success with an empty optional, so callers test the result first, then
  // the optional.
  if (!done) return std::optional<CompactStats>{};
  // The objects replaced are those the fold removed: the old checkpoint and
  // the segments it took in.
  return std::optional<CompactStats>{CompactStats{done->entry_count, done->deleted_count}};
}

store::Result<GcStats> CleanupVault::gc(std::string_view device_id, const GcOptions& options,
                                        std::unordered_map<std::string, int64_t>& seen, int64_t now_ms) {
  // seen is passed by reference, so updates made before a failure stay with the caller.
  auto r = vault_->gc(options, seen, device_id, now_ms);
  if (!r) return std::unexpected(std::move(r.error()));
  GcStats out;
  out.repack.reserve(r->repack.size());
  // The sealed bytes are moved out, so r->repack must not be read after this loop.
  for (auto& [id, sealed] : r->repack) out.repack.push_back(RepackJob{id, std::move(sealed)});
  out.bytes_in_use = r->live_bytes;
  out.bytes_stored = r->stored_bytes;
  out.packs_condemned = r->condemned;
  out.packs_needed_again = r->needed_again;
  out.packs_deleted = r->deleted;
  out.bytes_deleted = r->freed_bytes;
  // This is set on a successful result too; check it before taking zero counts for an empty vault.
  out.held_elsewhere = r->held_elsewhere;
  return out;
}

}  // namespace kr::engine::maintain
