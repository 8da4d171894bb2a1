// A compiled gitignore-style matcher over one directory's rule files.
//
// Matching is linear in the path for every pattern: patterns compile to a
// small automaton that is run breadth first (all states at once), so no
// pattern can make it backtrack. Common shapes (a plain name, "*.ext",
// "prefix*") are compared directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::scan {

class IgnoreMatcher {
 public:
  enum class Answer : uint8_t { None, Ignore, Whitelist };
  struct Match {
    Answer answer = Answer::None;
    const std::string* pattern = nullptr;  // the line as written, trimmed
  };

  // Rule files larger than this are not read.
  static constexpr size_t MAX_RULE_FILE_BYTES = 1 << 20;

  class Builder {
   public:
    Builder(std::string root, bool case_insensitive);
    // Adds one line; returns the error text of a line that is no valid
    // pattern (the line is then skipped). Comments and blank lines add nothing.
    std::optional<std::string> add_line(std::string_view line);
    // Adds every line of a rule file's content: a byte-order mark is dropped,
    // and reading stops at the first line that is not valid UTF-8.
    void add_file_text(std::string_view bytes);
    std::shared_ptr<const IgnoreMatcher> build();

   private:
    std::shared_ptr<IgnoreMatcher> m_;
  };

  // path: full path below root(); is_dir: whether it names a directory.
  Match matched(std::string_view path, bool is_dir) const;
  const std::string& root() const { return root_; }
  size_t size() const;

  struct Glob;
  ~IgnoreMatcher();
  IgnoreMatcher();

 private:
  std::string root_;
  bool case_insensitive_ = true;
  std::vector<Glob> globs_;
};

}  // namespace kr::scan
