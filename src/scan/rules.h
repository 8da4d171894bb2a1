// The rules in force inside one directory, the precedence by which every
// entry is judged, and the rule files (".kestruneignore", ".gitignore",
// ".git/info/exclude") that feed it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "scan/entry.h"
#include "scan/ignore_matcher.h"
#include "scan/projects.h"
#include "scan/reasons.h"

namespace kr::scan {

using MatcherStack = std::vector<std::shared_ptr<const IgnoreMatcher>>;

// Built once per listing and never changed; shared between the cache and
// every holder.
struct DirRules {
  MatcherStack kestruneignore_stack;  // outermost first, up to the synced folder's root
  MatcherStack gitignore_stack;       // outermost first, restarting at a repository root
  ProjectMask project_mask = 0;
  std::vector<std::string> exception_names;  // lower-cased, sorted
};

struct Judgement {
  std::optional<ExclusionReason> excluded;  // nullopt: included
  bool reincluded = false;                  // a "!" pattern decided
  bool included() const { return !excluded; }
};

// Pure: reads nothing from disk. path is the entry's full path.
Judgement judge_entry(std::string_view path, const EntryInfo& entry, const DirRules& rules);

// The rule file `name` (relative to dir) as the scanner takes it: opened
// without following a link and without waiting on what it names, and read
// only when it is a regular file of at most IgnoreMatcher::MAX_RULE_FILE_BYTES.
// A link there is ELOOP, a FIFO or device EINVAL, a folder EISDIR, a larger
// file EFBIG.
std::error_code read_rule_file(const std::string& dir, const std::string& name, std::string& text);

// One matcher rooted at dir from the named rule files (relative to dir, in
// order, each read with read_rule_file); nullptr when none could be read.
std::shared_ptr<const IgnoreMatcher> load_ignore_files(const std::string& dir, std::span<const std::string> names);

struct RuleStacks {
  MatcherStack kestruneignore;
  MatcherStack gitignore;
};

// A directory's stacks from the ones it inherits and its sorted entries.
RuleStacks form_rule_stacks(const RuleStacks& inherited, const std::string& dir, std::span<const EntryInfo> entries);

struct IgnoreProblem {
  uint64_t line = 0;  // from 1
  std::string message;
  bool operator==(const IgnoreProblem&) const = default;
};

// The problems of a proposed ".kestruneignore" text, in line order; empty
// when the text is accepted.
std::vector<IgnoreProblem> parse_ignore_text(std::string_view text);

}  // namespace kr::scan
