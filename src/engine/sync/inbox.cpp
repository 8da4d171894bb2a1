/*
 * Puts versions in the order they are fetched, and works out the retry wait and the texts that are
 * reported.
 */
#include "engine/sync/inbox.h"

#include <algorithm>

#include "store/restore/reader.h"

namespace kr::engine::sync {

std::vector<size_t> fetch_order(const std::vector<const store::FileVersion*>& versions,
                                const store::restore::ChunkLocator& locator) {
  // Each key travels with its position, since sorting moves the pairs while the result must still
  // point into versions.
  std::vector<std::pair<store::restore::FetchKey, size_t>> live;
  std::vector<size_t> deletions;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (versions[i]->deleted)
      deletions.push_back(i);
    else
      live.emplace_back(store::restore::fetch_key(locator, *versions[i], i), i);
  }
  std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<size_t> out;
  out.reserve(versions.size());
  for (const auto& [key, i] : live) out.push_back(i);
  out.insert(out.end(), deletions.begin(), deletions.end());
  return out;
}

// 0 attempts give 1000 ms, 5 give 32000, and 6 give 64000, cut to 60000. Holding the shift at 6
// keeps a large count from overflowing.
int64_t backoff_ms(uint32_t attempts) { return std::min<int64_t>(1000LL << std::min<uint32_t>(attempts, 6), 60000); }

// 12000001 bytes give 13 MB; rounding by the remainder avoids a sum that could overflow.
std::string megabytes(uint64_t bytes) { return std::to_string(bytes / 1000000 + (bytes % 1000000 != 0)) + " MB"; }

std::string checkout_label(const std::optional<std::string>& branch, const std::optional<std::string>& head) {
  if (branch) return *branch;
  return "a detached HEAD (" + (head ? head->substr(0, 10) : std::string()) + ")";
}

}  // namespace kr::engine::sync
