// Walking a generated tree of 100,000 files in 5,000 folders with every rule
// judged and every file's size and time read, against `find -type f` over
// the same tree (which reads no file's metadata where the listing gives each
// entry's type); both with a warm cache.
// Then the page's scan_folder command over the same tree, measuring sizes:
// the walk plus its not-synced report.
#include <unistd.h>

#include <cstdio>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/commands/app_state.h"
#include "app/commands/dispatch.h"
#include "common/json.h"
#include "scan/listing_ahead.h"
#include "scan/scanner.h"
#include "support/figure.h"

namespace fs = std::filesystem;

int main() {
  char tmpl[] = "/tmp/kestrune-walk-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const char* exts[] = {"c", "h", "txt", "md", "json"};
  for (int d = 0; d < kr::bench::sized(5000, 50); ++d) {
    std::string dir = root + "/g" + std::to_string(d / 100) + "/d" + std::to_string(d);
    fs::create_directories(dir);
    if (d % 100 == 0) std::ofstream(dir + "/.gitignore") << "*.tmp\nbuild/\n";
    for (int f = 0; f < 20; ++f) std::ofstream(dir + "/f" + std::to_string(f) + "." + exts[f % 5]) << "x";
  }
  std::ofstream(root + "/.kestruneignore") << "*.log\nsecret/\n";

  auto walk_once = [&] {
    uint64_t files = 0;
    kr::scan::walk(root, [&](const kr::scan::WalkEvent& e) {
      if (e.kind == kr::scan::WalkEvent::Kind::File) ++files;
    });
    return files;
  };
  walk_once();  // warm the cache
  auto t0 = std::chrono::steady_clock::now();
  uint64_t files = 0;
  const int rounds = kr::bench::sized(3, 1);
  for (int i = 0; i < rounds; ++i) files += walk_once();
  double walk_s = kr::bench::seconds_since(t0);

  std::string cmd = "find " + root + " -type f > /dev/null";
  if (std::system(cmd.c_str()) != 0) return 1;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i)
    if (std::system(cmd.c_str()) != 0) return 1;
  double find_s = kr::bench::seconds_since(t0);

  kr::commands::AppState app({}, 2);
  std::string args;
  kr::json::write_string(args, root);
  args = R"({"folder":)" + args + R"(,"measure":true})";
  auto scan_once = [&] {
    std::promise<kr::commands::Answer> answered;
    kr::commands::dispatch(app, "scan_folder", args, [&](kr::commands::Answer a) { answered.set_value(std::move(a)); });
    return answered.get_future().get();
  };
  if (auto first = scan_once(); !first) {
    std::printf("scan_folder failed: %s\n", first.error().c_str());
    return 1;
  }
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i)
    if (!scan_once()) return 1;
  double scan_s = kr::bench::seconds_since(t0);

  std::printf("walked %llu files in %d rounds, with %zu listing threads beside the walk's own\n",
              static_cast<unsigned long long>(files / rounds), rounds, kr::scan::ListingAhead::default_workers());
  kr::bench::figure("walk_files_per_s", files / walk_s, "files/s");
  kr::bench::figure("scan_folder_files_per_s", static_cast<double>(files) / scan_s, "files/s");
  kr::bench::figure("find_files_per_s", static_cast<double>(files) / find_s, "files/s");
  fs::remove_all(root);
}
