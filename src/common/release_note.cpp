/*
 * Searches a byte stream for version notes through a window that carries unfinished bytes from one
 * feed to the next, so a note split between pieces is still found. A feed appends its piece,
 * records the complete notes it can see and erases what no later piece can complete.
 */
#include "common/release_note.h"

#include <algorithm>

namespace kr {

namespace {

bool version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' ||
         c == '-';
}

}  // namespace

void ReleaseNoteScanner::feed(std::span<const uint8_t> piece) {
  window_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  // With no note left open, the last 24 bytes stay: the marker has 25 characters, so those could
  // be its beginning.
  size_t keep = window_.size() >= kReleaseMarker.size() ? window_.size() - (kReleaseMarker.size() - 1) : 0;
  size_t pos = 0;
  while ((pos = window_.find(kReleaseMarker, pos)) != std::string::npos) {
    const size_t start = pos + kReleaseMarker.size();
    // The scan runs one character past the limit, so 65 version characters show as too long
    // instead of waiting for more.
    size_t end = start;
    while (end < window_.size() && end - start <= kReleaseVersionMax && version_char(window_[end])) ++end;
    if (end == window_.size() && end - start <= kReleaseVersionMax) {
      // The note may go on in the next piece.
      keep = pos;
      break;
    }
    const bool ended = end < window_.size() && (window_[end] == '\n' || window_[end] == '\0');
    if (end > start && end - start <= kReleaseVersionMax && ended) {
      std::string version = window_.substr(start, end - start);
      if (std::find(versions_.begin(), versions_.end(), version) == versions_.end())
        versions_.push_back(std::move(version));
    }
    pos = start;
  }
  window_.erase(0, std::min(keep, window_.size()));
}

}  // namespace kr
