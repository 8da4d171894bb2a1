// The desktop program as the window benchmark runs it: when its page's first
// command is answered it writes the monotonic clock (ms) to
// KESTRUNE_BENCH_READY_FILE; `ping` answers at once and keeps when each
// call arrived; `ping_median_us` answers the median time between one ping's
// answer and the next ping, which is the page's round trip through the web view.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/host/host.h"

namespace {

// The monotonic clock in milliseconds, which the benchmark compares with the
// moment it started this process.
double monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  kr::host::Seams seams;
  seams.commands = [](kr::host::Shell& shell) -> kr::host::CommandHandler {
    return [&shell, first = true, answered = std::vector<std::chrono::steady_clock::time_point>(),
            arrived = std::vector<std::chrono::steady_clock::time_point>()](
               std::string_view name, std::string_view, kr::ui::Reply reply) mutable {
      const auto now = std::chrono::steady_clock::now();
      if (name == "ping") {
        arrived.push_back(now);
        reply(kr::ui::Answer("true"));
        answered.push_back(std::chrono::steady_clock::now());
        return;
      }
      if (name == "ping_median_us") {
        std::vector<double> trips;
        for (size_t i = 1; i < arrived.size(); ++i)
          trips.push_back(std::chrono::duration<double, std::micro>(arrived[i] - answered[i - 1]).count());
        std::sort(trips.begin(), trips.end());
        arrived.clear();
        answered.clear();
        return reply(kr::ui::Answer(trips.empty() ? "null" : std::to_string(trips[trips.size() / 2])));
      }
      if (name == "window_shown") {
        reply(kr::ui::Answer(shell.window_shown() ? "true" : "false"));
        if (first) {
          first = false;
          if (const char* file = std::getenv("KESTRUNE_BENCH_READY_FILE"))
            std::ofstream(file) << std::to_string(monotonic_ms()) << "\n";
        }
        return;
      }
      reply(std::unexpected("Command " + std::string(name) + " not found"));
    };
  };
  return kr::host::run(argc, argv, std::move(seams));
}
