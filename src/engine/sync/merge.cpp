/*
 * Merges three versions of a text with libgit2's file merge. try_merge turns away inputs that are
 * too large or look binary, hands the rest to merge_text and drops its failure text; merge_text
 * has no such gate of its own.
 */
#include "engine/sync/merge.h"

#include <git2.h>

#include <mutex>

namespace kr::engine::sync {

namespace {

void init_libgit2() {
  // merge_text comes through here on every call; the flag lets the library be initialised once,
  // even when threads merge at the same time.
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

bool mergeable(std::string_view content) {
  if (content.size() > kMergeMaxBytes) return false;
  return content.substr(0, kMergeBinaryProbe).find('\0') == std::string_view::npos;
}

// The result only points at content, whose bytes must outlive the merge.
git_merge_file_input input(std::string_view content) {
  git_merge_file_input in = GIT_MERGE_FILE_INPUT_INIT;
  in.ptr = content.data();
  in.size = content.size();
  return in;
}

}  // namespace

std::optional<std::string> try_merge(std::string_view base, std::string_view primary, std::string_view other) {
  for (std::string_view c : {base, primary, other})
    if (!mergeable(c)) return std::nullopt;
  auto merged = merge_text(base, primary, other);
  if (!merged) return std::nullopt;
  return std::move(*merged);
}

std::expected<std::string, std::string> merge_text(std::string_view base, std::string_view primary,
                                                   std::string_view other) {
  init_libgit2();
  git_merge_file_input a = input(base), b = input(primary), c = input(other);
  git_merge_file_options opts = GIT_MERGE_FILE_OPTIONS_INIT;
  opts.favor = GIT_MERGE_FILE_FAVOR_NORMAL;
  git_merge_file_result result{};
  if (git_merge_file(&result, &a, &b, &c, &opts) != 0) {
    const git_error* e = git_error_last();
    // The message belongs to libgit2, so it is copied before the next library call.
    std::string text = e && e->message ? e->message : "the merge failed";
    git_merge_file_result_free(&result);
    return std::unexpected(text);
  }
  if (!result.automergeable) {
    git_merge_file_result_free(&result);
    return std::unexpected(std::string("the two edits conflict"));
  }
  // Copied by length, so zero bytes survive, and before the free below releases the buffer.
  std::string out(result.ptr ? result.ptr : "", result.len);
  git_merge_file_result_free(&result);
  return out;
}

}  // namespace kr::engine::sync
