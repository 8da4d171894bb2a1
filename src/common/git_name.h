// Git's own database name, ".git", in any letter case: a path through it is
// never synced data, since a git folder from elsewhere would run the programs
// its configuration names.
#pragma once

#include <string_view>

namespace kr {

inline bool is_git_name(std::string_view c) {
  return c.size() == 4 && c[0] == '.' && (c[1] | 0x20) == 'g' && (c[2] | 0x20) == 'i' && (c[3] | 0x20) == 't';
}

}  // namespace kr
