// One small command through the dispatcher, in process: finding the name,
// parsing the page's argument object, running the body on this thread and
// writing its JSON answer (window_shown, which answers at once).
#include <cstdio>

#include "app/commands/app_state.h"
#include "app/commands/dispatch.h"
#include "support/figure.h"

int main() {
  kr::commands::AppState app({}, 2);
  size_t bytes = 0;
  auto reply = [&](kr::commands::Answer a) { bytes += a ? a->size() : a.error().size(); };
  const int kWarm = kr::bench::sized(10000, 100), kCalls = kr::bench::sized(1000000, 1000);
  for (int i = 0; i < kWarm; ++i) kr::commands::dispatch(app, "window_shown", R"({"folder":"/home/u/Code"})", reply);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) kr::commands::dispatch(app, "window_shown", R"({"folder":"/home/u/Code"})", reply);
  double s = kr::bench::seconds_since(t0);
  if (bytes == 0) std::printf("(no answers)\n");
  kr::bench::figure("dispatch_us", s / kCalls * 1e6, "us");
}
