// The page's scan_folder over a home folder of 100,000 files (a quarter of
// them binaries, every project with a skipped cache), against the same
// command over an empty folder: what the report holds while it walks. Each
// peak is this process's resident high-water mark, reset before the scan.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "app/commands/app_state.h"
#include "app/commands/dispatch.h"
#include "common/json.h"
#include "support/figure.h"

namespace fs = std::filesystem;

namespace {

// Lowers the high-water mark to what the process holds now.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kestrune-scan-home-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string base = tmpl;
  const std::string home = base + "/home", empty = base + "/empty";
  fs::create_directories(empty);
  uint64_t made = 0;
  for (int p = 0; p < kr::bench::sized(500, 5); ++p) {
    const std::string dir = home + "/project-" + std::to_string(p);
    fs::create_directories(dir + "/src/__pycache__");
    for (int f = 0; f < 190; ++f, ++made)
      std::ofstream(dir + "/src/source_file_number_" + std::to_string(f) + (f % 4 == 0 ? ".o" : ".c")) << "x";
    for (int f = 0; f < 10; ++f, ++made) std::ofstream(dir + "/src/__pycache__/module_" + std::to_string(f) + ".pyc") << "y";
  }
  ::setenv("HOME", home.c_str(), 1);

  kr::commands::AppState app({}, 2);
  auto scan = [&](const std::string& folder, double& peak_mb) {
    std::string args;
    kr::json::write_string(args, folder);
    args = R"({"folder":)" + args + R"(,"measure":true})";
    if (!reset_peak_rss()) return false;
    std::promise<kr::commands::Answer> answered;
    kr::commands::dispatch(app, "scan_folder", args, [&](kr::commands::Answer a) { answered.set_value(std::move(a)); });
    kr::commands::Answer a = answered.get_future().get();
    peak_mb = kr::bench::peak_rss_mb();
    if (!a) std::printf("scan_folder of %s failed: %s\n", folder.c_str(), a.error().c_str());
    return static_cast<bool>(a);
  };
  double empty_mb = 0, home_mb = 0;
  // The first scans warm the page cache and the pools.
  if (!scan(empty, empty_mb) || !scan(home, home_mb)) return 1;
  if (!scan(empty, empty_mb) || !scan(home, home_mb)) return 1;
  std::printf("scanned a home folder of %llu files\n", static_cast<unsigned long long>(made));
  kr::bench::figure("scan_home_peak_rss_mb", home_mb, "MB");
  kr::bench::figure("scan_empty_peak_rss_mb", empty_mb, "MB");
  fs::remove_all(base);
}
