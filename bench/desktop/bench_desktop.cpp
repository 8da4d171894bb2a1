// The window's figures, on the test display (bench/run starts it):
//   page_ready_ms          process start to the page's first command answered
//   command_round_trip_us  median of 1,000 sequential small commands through the web view
//   host_rss_mb            the program's own process after start
//   webkit_helpers_rss_mb  WebKit's web and network processes beside it
#include <time.h>

#include <algorithm>
#include <cctype>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/figure.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace fs = std::filesystem;

namespace {

// Resident memory in MB and the parent of one process.
double rss_mb(const fs::path& proc) {
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

long parent_of(const fs::path& proc) {
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("PPid:")) return std::stol(line.substr(5));
  return -1;
}

}  // namespace

int main() {
  kr::test::TempDir dir;
  ::setenv("KESTRUNE_HOME", (dir / "home").c_str(), 1);
  const fs::path ready = dir / "ready";
  ::setenv("KESTRUNE_BENCH_READY_FILE", ready.c_str(), 1);

  // Started as a user starts it; the median of three starts.
  std::vector<double> starts;
  for (int i = 0; i < kr::bench::sized(3, 1); ++i) {
    fs::remove(ready);
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    kr::test::Child program({KESTRUNE_BENCH_APP});
    if (!kr::test::eventually([&] { return fs::exists(ready) && fs::file_size(ready) > 0; })) {
      std::fprintf(stderr, "bench_desktop: the page never called its first command\n");
      return 1;
    }
    double at = 0;
    std::ifstream(ready) >> at;
    starts.push_back(at - (static_cast<double>(t0.tv_sec) * 1000.0 + static_cast<double>(t0.tv_nsec) / 1e6));
    program.signal(SIGTERM);
    program.wait(std::chrono::seconds(30));
  }
  std::sort(starts.begin(), starts.end());
  const double page_ready = starts[starts.size() / 2];

  kr::test::Driver driver;
  if (!driver.start(KESTRUNE_BENCH_APP, {"--automation"})) {
    std::fprintf(stderr, "bench_desktop: no WebDriver session (is there a display?)\n");
    return 1;
  }

  const std::string median = driver.run(
      "const b = window.__KESTRUNE_HOST__;"
      "for (let i = 0; i < " + std::to_string(kr::bench::sized(50, 5)) + "; i++) await b.invoke('ping');"
      "await b.invoke('ping_median_us');"
      "for (let i = 0; i < " + std::to_string(kr::bench::sized(1001, 11)) + "; i++) await b.invoke('ping');"
      "return await b.invoke('ping_median_us');");

  // The driver's own program, not any other copy that runs.
  const long app = driver.program_pid(KESTRUNE_BENCH_APP);
  if (app <= 0) {
    std::fprintf(stderr, "bench_desktop: the driver's program is not among its children\n");
    return 1;
  }
  double host = 0, helpers = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    if (!std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) continue;
    if (std::stol(entry.path().filename()) == app) host = rss_mb(entry.path());
    else if (parent_of(entry.path()) == app) helpers += rss_mb(entry.path());
  }

  std::printf("page_ready_ms: %.0f ms\n", page_ready);
  std::printf("command_round_trip_us: %.0f us\n", std::atof(median.c_str()));
  std::printf("host_rss_mb: %.1f MB\n", host);
  std::printf("webkit_helpers_rss_mb: %.1f MB\n", helpers);
  return 0;
}
