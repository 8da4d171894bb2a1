// The desktop program with test commands, a runner that takes its time to
// stop and an opener that only logs, for the window tests:
//   echo      answers its arguments
//   fail      fails with a text full of quotes and colons
//   later     answers from another thread, after 50 ms
//   never     drops its reply without answering
//   window_shown, and "Command {} not found" for anything else
// The first call of each name is logged ("page called {name}").
// KESTRUNE_PROBE_RUNNER_STOP_MS: a runner that ends that long after it is
// told to stop ("forever": never).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <set>
#include <thread>

#include "app/home/log.h"
#include "app/host/host.h"

namespace {

class LoggingOpener : public kr::platform::desktop::Opener {
 public:
  kr::AppResult<void> open_path(const std::string& path) override { return log("opened " + path); }
  kr::AppResult<void> open_uri(const std::string& uri) override { return log("opened " + uri); }
  kr::AppResult<void> reveal(const std::string& path) override { return log("revealed " + path); }

 private:
  static kr::AppResult<void> log(const std::string& line) {
    kr::diag::log(line);
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  kr::host::Seams seams;
  seams.commands = [](kr::host::Shell& shell) -> kr::host::CommandHandler {
    return [&shell, seen = std::set<std::string>()](std::string_view name, std::string_view args,
                                                    kr::ui::Reply reply) mutable {
    if (seen.insert(std::string(name)).second) kr::diag::log("page called " + std::string(name));
    if (name == "echo") return reply(kr::ui::Answer(std::string(args)));
    if (name == "fail") return reply(std::unexpected(std::string("adding \"/a b\": that folder is already syncing")));
    if (name == "later") {
      std::thread([reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply(kr::ui::Answer("\"later\""));
      }).detach();
      return;
    }
    if (name == "never") return;
    if (name == "window_shown") return reply(kr::ui::Answer(shell.window_shown() ? "true" : "false"));
    reply(std::unexpected("Command " + std::string(name) + " not found"));
    };
  };
  seams.opener = std::make_shared<LoggingOpener>();
  if (const char* stop = std::getenv("KESTRUNE_PROBE_RUNNER_STOP_MS")) {
    const std::string ms = stop;
    seams.stop_runners = [ms] {
      kr::diag::log("runner told to stop");
      if (ms == "forever") return std::vector<kr::host::Finished>{[] { return false; }};
      const auto done = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(ms));
      return std::vector<kr::host::Finished>{[done] { return std::chrono::steady_clock::now() >= done; }};
    };
  }
  return kr::host::run(argc, argv, std::move(seams));
}
