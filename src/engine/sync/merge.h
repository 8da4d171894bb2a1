// Three-way merge of small text files changed on two computers at once.
// The caller passes the two sides in canonical order (primary first, as
// inbox_order decides on both computers), so that whichever computer merges,
// the result is the same bytes.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kr::engine::sync {

inline constexpr size_t kMergeMaxBytes = 4194304;
inline constexpr size_t kMergeBinaryProbe = 8000;

// The merged text, or none when any input is too large or looks binary (a
// zero byte among its first 8000 bytes), or when the edits conflict.
std::optional<std::string> try_merge(std::string_view base, std::string_view primary, std::string_view other);

// The line merge itself; conflicting regions are a failure with its text.
std::expected<std::string, std::string> merge_text(std::string_view base, std::string_view primary,
                                                   std::string_view other);

}  // namespace kr::engine::sync
