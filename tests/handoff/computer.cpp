// One computer of the hand-off test: the program's application state, command
// dispatcher and folder runners, without a window, in a process of its own
// whose environment names its home and XDG folders.
//
// It reads one command a line from stdin ("name {json args}") and answers
// each with one line on stdout: "ok {result json}" or "error {text as a json
// string}". Two names are its own: "runner_errors" answers the last failure of
// every configured folder's runner ({} when none failed), and "quit" (or the
// end of stdin) stops every runner and ends with status 0 once all of them
// ended, 3 when one is still running after a minute.
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/app_state.h"
#include "app/commands/dispatch.h"
#include "app/home/config.h"
#include "app/home/crash.h"
#include "app/home/log.h"
#include "app/runner/runner.h"
#include "common/json.h"

namespace {

using kr::commands::Answer;
using kr::commands::AppState;

std::string json_text(std::string_view s) {
  kr::json::Writer w;
  w.string(s);
  return w.take();
}

// Longer than any command takes, even a join against a slow storage.
constexpr auto kAnswerLimit = std::chrono::minutes(5);

Answer call(AppState& app, std::string_view name, std::string_view args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  kr::commands::dispatch(app, name, args, [promise](Answer a) { promise->set_value(std::move(a)); });
  if (future.wait_for(kAnswerLimit) != std::future_status::ready)
    return std::unexpected(std::string("no answer from ") + std::string(name));
  return future.get();
}

std::string runner_errors(AppState& app) {
  kr::json::Writer w;
  w.begin_object();
  for (const kr::config::FolderConfig& f : app.config.copy().folders)
    if (auto e = kr::runner::last_error(app.runners, f.path)) w.field(f.path, *e);
  w.end_object();
  return w.take();
}

// What the program's quit does, waited for here rather than cut off.
bool stop_runners(AppState& app) {
  std::vector<kr::runner::RunnerThread> threads = kr::runner::close(app.runners);
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (auto& t : threads) {
    while (!t.finished() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!t.finished()) return false;
    t.join();
  }
  return true;
}

}  // namespace

int main() {
  kr::diag::install_crash_handler();
  auto app = std::make_unique<AppState>(kr::config::load(kr::config::config_path()));
  // Cheap key derivation: the test makes vaults and opens setup texts.
  app->account.cost = kr::store::crypto::KdfCost{64, 1, 1};
  {
    auto config = app->config.lock();  // before the runner map's lock, as in the program
    for (const kr::config::FolderConfig& f : config->folders)
      if (!f.paused) kr::runner::start(app->runners, f.path);
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    size_t space = line.find(' ');
    std::string name = line.substr(0, space);
    std::string args = space == std::string::npos ? "{}" : line.substr(space + 1);
    if (name == "quit") break;
    std::string out;
    if (name == "runner_errors") {
      out = "ok " + runner_errors(*app);
    } else {
      Answer a = call(*app, name, args);
      out = a ? "ok " + *a : "error " + json_text(a.error());
    }
    std::cout << out << std::endl;
  }
  if (!stop_runners(*app)) {
    std::cerr << "a folder runner did not end within a minute\n";
    std::fflush(nullptr);
    std::_Exit(3);
  }
  app.reset();
  return 0;
}
