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

// A directory's sorted entries and what they tell about it on their own,
// before the rules it inherits are known: what a listing thread can make.
struct ListedDir {
  std::vector<EntryInfo> entries;  // sorted by name_text, byte order
  ProjectMask project_mask = 0;
  std::vector<std::string> exception_names;  // lower-cased, sorted
};

// Lists dir (nothing partial on failure); reads no rule file.
std::error_code read_dir(platform::DirLister& lister, const std::string& dir, ListedDir& out);

// The listing of dir with its rules formed from the stacks it inherits;
// reads its rule files.
DirListing finish_dir(const std::string& dir, ListedDir&& listed, const RuleStacks& inherited);

// Lists dir (nothing partial on failure) and forms its rules from the stacks
// inherited from the directory that holds it (two empty stacks for the root).
std::error_code load_dir(platform::DirLister& lister, const std::string& dir, const RuleStacks& inherited,
                         DirListing& out);

// The entry at path, links not followed; nullopt when nothing is there.
std::error_code entry_info(platform::DirLister& lister, const std::string& path, std::optional<EntryInfo>& out);

EntryInfo to_entry(platform::ListedEntry&& e);

}  // namespace kr::scan
