// A synced folder's root is known by itself, not by its path: by the folder
// on disk (its file system and its number there) and by a marker file of
// this computer's own inside it. The engine claims the root when it opens and
// looks again before anything that a missing root would turn into deletions,
// so that an unmounted drive, a folder renamed away or a link that now leads
// elsewhere is never read as every file deleted.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/state/state_db.h"
#include "platform/dir.h"

namespace kr::engine {

// Why a root is refused, as the folder's error shows it.
namespace root_refusal {
inline constexpr std::string_view kGone = "the folder is not there: if it is on a drive, connect the drive";
inline constexpr std::string_view kDriveMissing = "the folder's drive is not there: connect it and the folder syncs again";
inline constexpr std::string_view kOtherDrive =
    "the folder is on another drive than before: connect the drive it synced from, or stop syncing it and add it "
    "again";
inline constexpr std::string_view kReplaced =
    "another folder has taken the folder's place: put the synced folder back, or stop syncing it and add this one";
inline constexpr std::string_view kLinkMoved = "the folder's link now leads to another folder";
inline constexpr std::string_view kOlderCopy =
    "this is an older copy of the folder (a backup, a clone or a copy of an earlier day), not the folder that syncs: "
    "put the synced folder back, or stop syncing this one and add it again";
inline constexpr std::string_view kNotUnlocked =
    "the folder is empty or not unlocked yet: unlock or connect it and the folder syncs again";
inline constexpr std::string_view kNoSyncedFile =
    "none of the files synced from the folder are there: connect its drive, or stop syncing it and add it again";
}  // namespace root_refusal

// The marker holds a token, on its last line, and the generation it was
// written at; the state records the generations it takes as current
// (meta root_generation). Every start and every clean stop writes the
// marker at a new generation, so that a copy of the folder made earlier
// carries an older one.
//
// What the state records of its root: meta root_identity, "{device} {inode}
// {marker token}" in decimal and 32 lower-case hex digits (the token may be
// missing where the marker could not be written).
struct RecordedRoot {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string token;
};
std::optional<RecordedRoot> parse_recorded_root(std::string_view text);
std::string recorded_root_text(const RecordedRoot& r);

// The root as the engine opened it.
struct ClaimedRoot {
  platform::FolderIdentity folder;
  std::string real_path;
};

// At open, on the engine's connection: the root is the folder the state
// knows when its marker holds the recorded token at a current generation
// (an older one is refused as an older copy), or it is the recorded folder
// itself with its synced files in it (a missing marker is written again). A
// state that records no root yet (a new folder, or one synced by an earlier
// build) takes it when it tracks no live file or some of them are there.
// The marker is then written at a new generation. Otherwise the refusal's
// text.
std::expected<ClaimedRoot, std::string> claim_root(const std::string& root, state::StateDb& db);

// At a clean stop: the marker of the root still in place is written at a
// new generation, so that a copy made while the engine ran reads as older.
void mark_generation(const std::string& root, const ClaimedRoot& claimed, state::StateDb& db);

// Whether root still names the folder claimed: none when it does, else why
// not. One stat of the root (and of its parent where it differs).
std::optional<std::string> root_moved(const std::string& root, const ClaimedRoot& claimed);

}  // namespace kr::engine
