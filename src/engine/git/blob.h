// Git blob ids computed in-process: SHA-1 over "blob <size>\0" and the bytes.
#pragma once

#include <string>
#include <string_view>

namespace kr::engine::git {

// 40 lower-case hexadecimal characters, as git gives the same bytes.
std::string blob_id(std::string_view content);

// True when the content, or the content with its CR LF line ends turned into
// LF (as git stores a file checked out with CR LF), has this id.
bool blob_matches(std::string_view content, std::string_view id);

}  // namespace kr::engine::git
