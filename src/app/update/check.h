// One look at the update feed: read the feed document, compare its version
// with the running one, and when it is newer download the installer into the
// private download folder, check its size and SHA-256 while it streams, check
// its publisher signature, and only then move it into place as ready.
//
// Nothing here installs anything; no update lock is held during a request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/update/publisher.h"
#include "app/update/service.h"

namespace kr::update {

inline constexpr uint64_t kInstallerMax = 314'572'800;  // 300 MiB
inline constexpr std::string_view kNotHttps = "the update isn't offered over https";
inline constexpr std::string_view kNotPublished =
    "the downloaded update isn't what was published (size or SHA-256 differs)";

// How many characters of the notes the window shows.
inline constexpr size_t kNotesMax = 600;

// The notes as the window shows them: plain text on one line, without
// control or bidirectional-control characters, at most kNotesMax characters
// (then "…").
std::string display_notes(std::string_view notes);

// Removes the installers and partial downloads in the download folder but
// `keep` (a file name; empty: all of them).
void clear_downloads(const std::string& dir, std::string_view keep);

// "Kestrune_{version}_x64-setup.exe" and its partial name "....part".
std::string installer_name(std::string_view version);
std::string partial_name(std::string_view version);

AppResult<void> check(UpdateService& service);

// The file is the running program's publisher's: the running program's own
// signature, then the file's, both against the configured key. Gives the
// file's check.
AppResult<FileCheck> verify_publisher(const Program& program, const std::string& path, const Signature& signature);

// The version that a verified file names in its own bytes is the offered one
// (as its text, compared after both are read) and newer than the running
// program's: a feed cannot pass an older signed build off as a newer one.
AppResult<void> check_release(const FileCheck& file, std::string_view offered, std::string_view running);

}  // namespace kr::update
