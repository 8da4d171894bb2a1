// In-process git blob ids, one settle pass over many queued paths, and the
// three-way text merge.
#include <string>
#include <vector>

#include "engine/git/blob.h"
#include "engine/settle/settle.h"
#include "engine/sync/merge.h"
#include "support/figure.h"

using namespace kr;

// Each block builds its input before its clock starts. The hash and merge blocks add result sizes
// to a sink that decides the exit status, so the timed calls have a visible use. The settle block
// times three steps in order on one queue: filling it, querying it while full, then draining it.
int main() {
  {
    std::vector<uint8_t> data(bench::sized(64 << 20, 4 << 20));
    bench::fill_random(data);
    std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
    // An untimed call on 1024 bytes keeps any first-call cost out of the figure.
    engine::git::blob_id(view.substr(0, 1024));
    auto t0 = std::chrono::steady_clock::now();
    int rounds = bench::sized(4, 1);
    size_t sink = 0;
    for (int i = 0; i < rounds; ++i) sink += engine::git::blob_id(view).size();
    double s = bench::seconds_since(t0);
    bench::figure("git_blob_id_gbps", rounds * data.size() / s / 1e9, "GB/s");
    if (sink == 0) return 1;
  }
  {
    const size_t n = bench::sized<size_t>(100000, 2000);
    engine::Settle settle{engine::SettleOptions{}};
    engine::Instant t{1000, 0};
    std::vector<std::string> paths;
    for (size_t i = 0; i < n; ++i) paths.push_back("dir" + std::to_string(i % 500) + "/file" + std::to_string(i));
    auto t0 = std::chrono::steady_clock::now();
    // Since 500 is a multiple of 50, all files of one directory get the same second argument:
    // dir57 always goes with g7.
    for (size_t i = 0; i < n; ++i) settle.touch(paths[i], "g" + std::to_string(i % 50), t);
    double touch_s = bench::seconds_since(t0);
    bench::figure("settle_touch_ns", touch_s / n * 1e9, "ns");
    t0 = std::chrono::steady_clock::now();
    int passes = 0;
    // The drain passes this one fixed time until nothing is pending, so it ends only if every path
    // is due 120 seconds after its touch.
    engine::Instant later = t + engine::Duration::seconds(120);
    for (; passes < bench::sized(100, 2); ++passes) (void)settle.next_deadline();
    double deadline_s = bench::seconds_since(t0) / passes;
    bench::figure("settle_next_deadline_100k_ms", deadline_s * 1e3, "ms");
    t0 = std::chrono::steady_clock::now();
    size_t taken = 0;
    while (settle.pending() > 0) taken += settle.take_due(later, 4096).due.size();
    double take_s = bench::seconds_since(t0);
    bench::figure("settle_take_due_ns_per_path", take_s / taken * 1e9, "ns");
  }
  {
    std::string base;
    for (int i = 0; i < bench::sized(40000, 1000); ++i) base += "line number " + std::to_string(i) + " of a text file\n";
    std::string a = "edited at the top\n" + base, b = base + "edited at the end\n";
    auto t0 = std::chrono::steady_clock::now();
    int rounds = bench::sized(10, 1);
    size_t sink = 0;
    // A merge without a value adds 0; if every round does so, the run exits with 1.
    for (int i = 0; i < rounds; ++i) sink += engine::sync::try_merge(base, a, b).value_or("").size();
    double s = bench::seconds_since(t0);
    bench::figure("text_merge_mbps", rounds * base.size() / s / 1e6, "MB/s");
    if (sink == 0) return 1;
  }
  return 0;
}
