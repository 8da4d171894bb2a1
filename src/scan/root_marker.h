// The file by which a synced folder's root is known on this computer: the
// engine writes it into the root, and it is this computer's own. It never
// syncs, wherever it lies (a synced folder inside another keeps its own),
// and nothing from a vault is ever written over it or deletes it.
#pragma once

#include <string_view>

#include "scan/entry.h"

namespace kr::scan {

inline constexpr std::string_view kRootMarker = ".kestrune-root-id";

// Letter case aside: another computer's folder may tell cases apart less.
inline bool is_root_marker(std::string_view name) {
  if (name.size() != kRootMarker.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (ascii_lower(name[i]) != kRootMarker[i]) return false;
  return true;
}

}  // namespace kr::scan
