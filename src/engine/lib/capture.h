// Capture's parts that stand apart from the engine record: the reasons it
// gives for putting a path back or leaving it, and how a read file's content
// is staged and handed to the store writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/lib/staging.h"
#include "engine/state/records.h"
#include "store/writer/writer.h"

namespace kr::engine {

namespace reasons {
inline constexpr std::string_view kNotLookedAt = "it could not be looked at";
inline constexpr std::string_view kGitWorking = "git is working in this repository";
inline constexpr std::string_view kIncoming = "a change from another device is being applied";
inline constexpr std::string_view kNeeded = "another program needed it";
inline constexpr std::string_view kHeld = "another program holds it exclusively";
inline constexpr std::string_view kWriting = "another program has it open for writing";
inline constexpr std::string_view kChanged = "it changed while being read";
inline constexpr std::string_view kOnlineOnly = "online-only in another sync app; reading it would download it";
// A folder of this system can hold two names that differ only in letter case;
// the vault cannot (it is shared with computers that fold case).
inline constexpr std::string_view kCaseTwin = "differs only in letter case from ";
inline constexpr std::string_view kNotText = "its name is not valid UTF-8";
// What the folder held below a mount point is still on the disk, hidden:
// it is neither deleted elsewhere nor replaced by the drive's files.
inline constexpr std::string_view kMountedOver = "a drive is mounted here; the synced files below it are kept as they were";
}  // namespace reasons

// Why a file's content could not be staged, when it is for want of room on
// the state folder's disk: "no space left for reading it (40 MB needed)".
// Such a read is waited out, never given up on.
std::optional<std::string> no_room_for_staging(std::error_code ec, uint64_t size);

// Nothing but the hash without a writer, memory up to memory_limit bytes,
// else a staging file in staging_dir.
std::expected<StagingTarget, std::error_code> staging_file(bool writer_present, uint64_t size,
                                                           const std::string& staging_dir, uint64_t memory_limit);

struct VersionFields {
  std::string path;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  state::Hash hash{};
  state::VersionStamp stamp;
};

// Hands the staged content to the writer as one version; a staging file is
// deleted afterwards. A stop (looked at between reads of a staging file) ends
// it with an error before the version is recorded.
store::Result<void> stage_and_chunk(StagingTarget& target, store::Writer& writer, const VersionFields& version,
                                    const std::atomic<bool>* stop = nullptr);

}  // namespace kr::engine
