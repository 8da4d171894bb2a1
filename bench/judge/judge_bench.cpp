// Classifying synthetic paths under a stack of 50 ignore patterns spread over
// five matchers, the way a deep repository's rules stack up.
#include <cstdio>
#include <string>
#include <vector>

#include "scan/rules.h"
#include "support/figure.h"

using namespace kr::scan;

namespace {

// Lines go to the builder one at a time in list order. With ignore patterns a later line can
// override an earlier one, which is why the negations, such as !keep.log after *.log, come last in
// their lists.
std::shared_ptr<const IgnoreMatcher> matcher(const std::string& root, const std::vector<std::string>& lines) {
  IgnoreMatcher::Builder b(root, true);
  for (const std::string& l : lines) b.add_line(l);
  return b.build();
}

}  // namespace

int main() {
  const std::string root = "/w";
  DirRules rules;
  // Ten patterns here and ten in each of the four matchers below make up the stack of 50.
  rules.kestruneignore_stack.push_back(matcher(root, {"*.log", "secret/", "/tmp", "*.{bak,orig}", "notes-*.md",
                                                      "big[0-9].bin", "**/cache/**", "draft?.txt", "*~", "!keep.log"}));
  const char* dirs[] = {"/w", "/w/src", "/w/src/app", "/w/src/app/mod"};
  for (const char* d : dirs) {
    rules.gitignore_stack.push_back(matcher(
        d, {"*.o", "*.obj", "build/", "/out", "*.pyc", "gen_*", "a*b*c*d", "**/vendor/**", "*.{png,jpg}", "!ok.o"}));
  }
  rules.project_mask = 1;

  const char* exts[] = {"c", "h", "txt", "o", "log", "md", "png", "rs", "json", "cpp"};
  std::vector<std::string> paths;
  std::vector<EntryInfo> entries;
  for (int i = 0; i < 1000; ++i) {
    std::string name = "file" + std::to_string(i) + "." + exts[i % 10];
    bool dir = i % 17 == 0;
    // Every second directory is called build, to meet the build/ pattern: i = 34 gives build, i =
    // 17 gives dir17.
    if (dir) name = i % 34 == 0 ? "build" : "dir" + std::to_string(i);
    paths.push_back("/w/src/app/mod/" + name);
    entries.push_back(EntryInfo::make(name, dir, false, 100, FileTime{}));
  }

  const size_t total = kr::bench::sized<size_t>(1000000, 10000);
  size_t excluded = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (size_t n = 0; n < total; ++n) {
    // Both vectors are filled in step, so one index picks a path and its own entry; n = 1000
    // starts again at entry 0.
    size_t k = n % entries.size();
    if (!judge_entry(paths[k], entries[k], rules).included()) ++excluded;
  }
  double s = kr::bench::seconds_since(t0);
  std::printf("judged %zu paths, %zu excluded, in %.3f s\n", total, excluded, s);
  kr::bench::figure("judge_paths_per_s", total / s, "paths/s");
}
