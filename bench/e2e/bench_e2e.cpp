// e2e_propagation_s: from a new file saved on A to its row in B's Activity
// tab, the median of a few files, with both programs set up through their
// windows; e2e_edit_propagation_s: the same for edits of files B already has.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "e2e/two_computers.h"
#include "support/figure.h"
#include "support/temp_dir.h"

// Drives two programs through their windows and times how long a file saved in A's folder takes to
// show in B's page. Pairing comes first, then B's Activity tab is opened, then one round of new
// files and one of edits run a file at a time. The edits reuse the names from the first round, so
// that round must complete first.
int main() {
  using namespace kr::e2e;
  if (needs_display() || needs_s3()) {
    std::fprintf(stderr, "bench_e2e: run under tests/servers/s3.sh and tests/servers/display.sh\n");
    return 1;
  }
  kr::test::TempDir dir;
  Computer a("A", dir.path()), b("B", dir.path());
  for (Computer* c : {&a, &b})
    if (auto started = c->start(); !started) {
      std::fprintf(stderr, "bench_e2e: %s\n", started.message());
      return 1;
    }
  // A blocked set-up still names both figures with the reason and exits 0, so it does not count as
  // a failed run.
  if (auto why = blocked(a)) {
    for (const char* name : {"e2e_propagation_s", "e2e_edit_propagation_s"}) kr::bench::left_out(name, *why);
    return 0;
  }
  Pair pair;
  if (auto done = set_up(a, b, dir.path(), pair); !done) {
    std::fprintf(stderr, "bench_e2e: set-up failed: %s\n", done.message());
    return 1;
  }
  if (auto shown = b.click("Activity", 60s); !shown) {
    std::fprintf(stderr, "bench_e2e: %s\n", shown.message());
    return 1;
  }
  const int files = kr::bench::sized(5, 1);
  std::vector<double> seconds;
  for (int i = 0; i < files; ++i) {
    const std::string name = "propagation-" + std::to_string(i) + ".txt";
    // The clock starts before the write, so the figure includes the write itself and the polling
    // of B's page.
    const auto saved = std::chrono::steady_clock::now();
    write_file(a.file(name), "saved on A, number " + std::to_string(i) + "\n");
    if (!eventually([&] { return b.run("return kr.text().includes(" + js(name) + ");") == "true"; }, 300s)) {
      std::fprintf(stderr, "bench_e2e: %s never reached B's Activity tab\n", name.c_str());
      return 1;
    }
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - saved).count());
  }
  std::sort(seconds.begin(), seconds.end());
  // The middle of the sorted times: index 2 of five files, index 0 when only one runs.
  std::printf("e2e_propagation_s: %.2f s\n", seconds[seconds.size() / 2]);
  std::fflush(stdout);

  // An edit shows as one more "updated" row for its path on B.
  auto updated_rows = [&](const std::string& name) {
    // Cells must equal the name and "updated" exactly after trimming, and hidden rows do not
    // count.
    const std::string n = b.run(
        "return [...document.querySelectorAll('tr')].filter((r) => kr.shown(r) && r.cells.length > 2"
        " && [...r.cells].some((c) => c.textContent.trim() === " + js(name) + ")"
        " && [...r.cells].some((c) => c.textContent.trim() === 'updated')).length;");
    return std::atoi(n.c_str());
  };
  std::vector<double> edits;
  for (int i = 0; i < files; ++i) {
    const std::string name = "propagation-" + std::to_string(i) + ".txt";
    // Counted before the write: a row that arrived before the count would be taken as old, and the
    // wait would run out its 300 s.
    const int before = updated_rows(name);
    const auto saved = std::chrono::steady_clock::now();
    write_file(a.file(name), "saved on A, number " + std::to_string(i) + ", then edited\n");
    if (!eventually([&] { return updated_rows(name) > before; }, 300s)) {
      std::fprintf(stderr, "bench_e2e: the edit of %s never reached B's Activity tab\n", name.c_str());
      return 1;
    }
    edits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - saved).count());
  }
  std::sort(edits.begin(), edits.end());
  std::printf("edits took %.2f to %.2f s\n", edits.front(), edits.back());
  std::printf("e2e_edit_propagation_s: %.2f s\n", edits[edits.size() / 2]);
  a.quit();
  b.quit();
  return 0;
}
