// The inbox pass's fixed rules: the order in which due items are worked, how
// long a failed item waits, and the texts it reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/model/records.h"
#include "store/restore/chunk_index.h"

namespace kr::engine::sync {

inline constexpr int64_t kInboxBatch = 4096;
inline constexpr int64_t kInboxBudgetMs = 500;
inline constexpr int64_t kLocalEditWaitMs = 5000;
inline constexpr uint64_t kHoldLongMs = 60000;
inline constexpr uint64_t kHoldBusyMs = 3000;

namespace reason {
inline constexpr std::string_view kProjectBusy = "its project is busy";
inline constexpr std::string_view kInUse = "the file is in use";
inline constexpr std::string_view kChanging = "the file is changing";
inline constexpr std::string_view kExcluded = "excluded by the rules on this device";
inline constexpr std::string_view kFolderThere = "a folder has that name on this device";
inline constexpr std::string_view kLocalFirst = "an edit made here syncs first";
inline constexpr std::string_view kGitUnreadable = "git's state here can't be read";
inline constexpr std::string_view kOwnData = "Kestrune's own data";
inline constexpr std::string_view kMountedOver = "a drive is mounted over its folder on this device";
inline constexpr std::string_view kTooLargeForDrive = "larger than this drive takes";
inline constexpr std::string_view kFolderEmptying = "a folder has that name on this device until its files are removed";
inline constexpr std::string_view kStopping = "syncing stopped before it arrived whole; what arrived is kept";
}  // namespace reason

// Positions into versions: the ones with content first, by where their first
// chunk lies (unlocated ones first, then pack by pack and by offset, ties in
// the given order), then the deletions in the given order.
std::vector<size_t> fetch_order(const std::vector<const store::FileVersion*>& versions,
                                const store::restore::ChunkLocator& locator);

// How long an item waits after a failed attempt: 1 s doubling up to 60 s.
int64_t backoff_ms(uint32_t attempts);

// A size as people read it on a disk's label: "12 MB", rounded up, so that
// what is needed is never said smaller than it is.
std::string megabytes(uint64_t bytes);

// "main", or "a detached HEAD (0123456789)".
std::string checkout_label(const std::optional<std::string>& branch, const std::optional<std::string>& head);

}  // namespace kr::engine::sync
