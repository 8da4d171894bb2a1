/*
 * Decides entry by entry whether a path syncs, and assembles the pattern stacks behind that
 * decision. form_rule_stacks copies the parent's stacks and pushes the matchers built from a
 * directory's own rule files. judge_entry receives such stacks in a DirRules and walks them from
 * the back, so that the innermost file speaks first. parse_ignore_text stands apart and only
 * checks proposed text.
 */
#include "scan/rules.h"

#include "common/text.h"
#include "platform/dir_listing.h"

namespace kr::scan {

namespace {

bool is_git_name(std::string_view name) { return equals_folded(name, ".git"); }

}  // namespace

// The first step that answers wins: link, .kestruneignore, git's database, a "!" in .gitignore,
// the built-in rules, and last a plain .gitignore match.
Judgement judge_entry(std::string_view path, const EntryInfo& entry, const DirRules& rules) {
  if (entry.is_link) return {ExclusionReason::link()};
  for (auto it = rules.kestruneignore_stack.rbegin(); it != rules.kestruneignore_stack.rend(); ++it) {
    IgnoreMatcher::Match m = (*it)->matched(path, entry.is_dir);
    // No rule brings git's database back: another computer never writes it,
    // and a git folder from elsewhere would run its configuration here.
    if (m.answer == IgnoreMatcher::Answer::Whitelist && !is_git_name(entry.name_text)) return {std::nullopt, true};
    if (m.answer == IgnoreMatcher::Answer::Ignore) return {ExclusionReason::kestruneignore(*m.pattern)};
  }
  if (is_git_name(entry.name_text)) return {ExclusionReason::git_database()};
  const std::string* ignored_by = nullptr;
  for (auto it = rules.gitignore_stack.rbegin(); it != rules.gitignore_stack.rend(); ++it) {
    IgnoreMatcher::Match m = (*it)->matched(path, entry.is_dir);
    if (m.answer == IgnoreMatcher::Answer::Whitelist) return {std::nullopt, true};
    if (m.answer == IgnoreMatcher::Answer::Ignore) {
      // Only remembered for now: when a built-in rule below also matches, its reason is the one
      // reported, as for a node_modules directory that .gitignore lists too.
      ignored_by = m.pattern;
      break;
    }
  }
  if (entry.is_dir) {
    if (auto reason = generated_dir(entry.name_text, rules.project_mask, rules.exception_names)) return {std::move(reason)};
  } else if (is_clutter(entry.name_text)) {
    return {ExclusionReason::clutter()};
  }
  if (ignored_by) return {ExclusionReason::gitignore(*ignored_by)};
  return {};
}

std::error_code read_rule_file(const std::string& dir, const std::string& name, std::string& text) {
  return platform::read_regular_file(dir, name, IgnoreMatcher::MAX_RULE_FILE_BYTES, true, text);
}

std::shared_ptr<const IgnoreMatcher> load_ignore_files(const std::string& dir, std::span<const std::string> names) {
  IgnoreMatcher::Builder builder(dir, true);
  bool any = false;
  for (const std::string& name : names) {
    std::string text;
    // A file that cannot be read is skipped and the others still count. An empty but readable file
    // sets any, so it yields a matcher and not nullptr.
    if (read_rule_file(dir, name, text)) continue;
    any = true;
    builder.add_file_text(text);
  }
  if (!any) return nullptr;
  return builder.build();
}

namespace {

// The entry's own name when one matches, folding ASCII case; the exact
// spelling wins when a case-sensitive file system holds several.
const EntryInfo* find_named(std::span<const EntryInfo> entries, std::string_view name) {
  const EntryInfo* found = nullptr;
  for (const EntryInfo& e : entries) {
    if (!equals_folded(e.name_text, name)) continue;
    if (e.name == name) return &e;
    if (!found) found = &e;
  }
  return found;
}

}  // namespace

RuleStacks form_rule_stacks(const RuleStacks& inherited, const std::string& dir, std::span<const EntryInfo> entries) {
  RuleStacks out = inherited;
  if (find_named(entries, ".git")) {
    // A repository root starts afresh: .gitignore patterns from above no longer apply, even when
    // no rule file can be read here. The .kestruneignore stack is still inherited.
    out.gitignore.clear();
    std::vector<std::string> names;
    // The order matters, since both files feed one matcher in which a later line overrides an
    // earlier one: with !x.dat here and x.dat in info/exclude, x.dat is ignored.
    if (const EntryInfo* gi = find_named(entries, ".gitignore")) names.push_back(gi->name);
    // Opened as is: when ".git" is a file (a worktree) there is nothing to read.
    names.push_back(find_named(entries, ".git")->name + "/info/exclude");
    if (auto m = load_ignore_files(dir, names)) out.gitignore.push_back(std::move(m));
  } else if (const EntryInfo* gi = find_named(entries, ".gitignore")) {
    std::string name = gi->name;
    if (auto m = load_ignore_files(dir, std::span<const std::string>(&name, 1))) out.gitignore.push_back(std::move(m));
  }
  if (const EntryInfo* ki = find_named(entries, ".kestruneignore")) {
    std::string name = ki->name;
    if (auto m = load_ignore_files(dir, std::span<const std::string>(&name, 1)))
      out.kestruneignore.push_back(std::move(m));
  }
  return out;
}

std::vector<IgnoreProblem> parse_ignore_text(std::string_view text) {
  IgnoreMatcher::Builder builder("", false);
  std::vector<IgnoreProblem> problems;
  uint64_t number = 0;
  for (std::string_view line : split_lines(text)) {
    // Counted for accepted lines too, so that a problem carries its position in the text.
    ++number;
    if (auto err = builder.add_line(line)) problems.push_back({number, std::move(*err)});
  }
  return problems;
}

}  // namespace kr::scan
