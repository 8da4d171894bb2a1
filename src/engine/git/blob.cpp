/*
 * Computes blob ids with libgit2 and compares them with a given id, first for the bytes as they
 * are, then with CR LF turned into LF.
 */
#include "engine/git/blob.h"

#include <git2.h>

#include <mutex>

#include "common/error.h"
#include "common/hex.h"

namespace kr::engine::git {

std::string blob_id(std::string_view content) {
  static std::once_flag once;
  // libgit2 must be initialised before its other functions are used; threads that arrive together
  // wait here until that is done.
  std::call_once(once, [] { git_libgit2_init(); });
  git_oid oid;
  if (git_odb_hash(&oid, content.data(), content.size(), GIT_OBJECT_BLOB) != 0) fatal("hashing a git blob failed");
  return kr::to_hex(std::span<const uint8_t>(oid.id, GIT_OID_RAWSZ));
}

bool blob_matches(std::string_view content, std::string_view id) {
  if (blob_id(content) == id) return true;
  if (content.find("\r\n") == std::string_view::npos) return false;
  std::string lf;
  lf.reserve(content.size());
  // A CR goes only when an LF follows it directly: "a\r\r\n" becomes "a\r\n".
  for (size_t i = 0; i < content.size(); ++i)
    if (!(content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n')) lf.push_back(content[i]);
  return blob_id(lf) == id;
}

}  // namespace kr::engine::git
