// Listing one directory the way the rules see it: its sorted entries and the
// rules in force inside it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/dir_listing.h"
#include "scan/entry.h"
#include "scan/rules.h"

namespace kr::scan {

struct DirListing {
  std::shared_ptr<const DirRules> rules;
  std::vector<EntryInfo> entries;  // sorted by name_text, byte order
};

// Lists dir (nothing partial on failure) and forms its rules from the stacks
// inherited from the directory that holds it (two empty stacks for the root).
std::error_code load_dir(platform::DirLister& lister, const std::string& dir, const RuleStacks& inherited,
                         DirListing& out);

// The entry at path, links not followed; nullopt when nothing is there.
std::error_code entry_info(platform::DirLister& lister, const std::string& path, std::optional<EntryInfo>& out);

EntryInfo to_entry(platform::ListedEntry&& e);

}  // namespace kr::scan
