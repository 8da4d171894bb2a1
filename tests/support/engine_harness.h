// Drives one folder's engine through the folder runner's own steps, without
// the application shell or its thread: the start sequence, then passes in the
// runner's order on a clock that only the test moves. Watcher events are handed over by the
// test (or taken from a real watcher's channel).
//
//   EngineHarness h;
//   auto vault = make_folder_vault(vault_dir);
//   ASSERT_TRUE(h.start(root, state_dir / "state.db", vault));
//   write_text(root / "a.txt", "x");
//   h.touched(root / "a.txt");          // as a watcher event would
//   h.run_for(Duration::seconds(61));    // quiet time and new-file wait
//   h.wait_uploaded();                   // commit, then the upload thread
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/runner/drive.h"
#include "common/channel.h"
#include "engine/lib/engine_impl.h"
#include "engine/settle/clock.h"
#include "engine/watch/watcher.h"
#include "store/backend/folder_storage.h"
#include "store/repo/vault.h"

namespace kr::test {

// A new vault in a plain folder, with a cheap passphrase cost.
inline std::shared_ptr<const store::Vault> make_folder_vault(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto v = store::Vault::create_fresh(std::make_unique<store::FolderStorage>(dir.string()), "test passphrase",
                                      store::crypto::KdfCost{64, 1, 1});
  if (!v) return nullptr;
  return std::make_shared<const store::Vault>(std::move(*v));
}

class EngineHarness {
 public:
  engine::ManualClock clock;
  std::vector<engine::Event> events;
  std::unique_ptr<engine::EngineImpl> engine;
  engine::SettleOptions settle;  // the runner's values unless a test changes them
  // Changes a test makes to the runner's other options before the open.
  std::function<void(engine::EngineOptions&)> configure;

  // Open, start, first scan, inbox pass, requeue: the runner's start.
  engine::EngineResult<void> start(const std::filesystem::path& root, const std::filesystem::path& state_path,
                                   std::shared_ptr<const store::Vault> vault, std::string device_id = "dev-a",
                                   platform::LeaseFs* files = nullptr) {
    engine::EngineOptions o;
    o.root = root.string();
    o.state_path = state_path.string();
    if (vault) o.vault = engine::VaultLink{device_id, "Test " + device_id, std::move(vault)};
    o.settle = settle;
    o.clock = &clock;
    o.files = files;
    if (configure) configure(o);
    auto e = engine::EngineImpl::open(std::move(o), [this](const engine::Event& ev) { events.push_back(ev); });
    if (!e) return std::unexpected(e.error());
    engine = std::move(*e);
    if (auto s = engine->start(); !s) return s;
    runner::first_steps(*engine);
    return {};
  }

  // Off, passes leave the pull out: the computer sees no other computer's
  // changes for a while, though it uploads its own.
  bool pulling = true;

  // One pass of the runner's loop.
  void pass() {
    if (pulling) return runner::pass(*engine);
    engine->rescan_pending();
    engine->inbox_pass();
    engine->capture();
    engine->upload_tick();
    engine->refresh();
    engine->write_status(false);
  }

  // Moves the clock in steps, one pass after each step.
  void run_for(engine::Duration total, engine::Duration step = engine::Duration::seconds(1)) {
    engine::Instant end = clock.now() + total;
    while (clock.now() < end) {
      clock.advance(step);
      pass();
    }
  }

  // What the runner does with a watcher event.
  void deliver(const engine::WatchEvent& e) { engine->on_watch_event(e); }
  void touched(const std::filesystem::path& p, engine::WatchKind kind = engine::WatchKind::Modified) {
    deliver({kind, p.string(), {}});
  }

  // Every event the watcher sent within `quiet` of the previous one.
  size_t drain(Receiver<engine::WatchEvent>& rx, std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    size_t n = 0;
    while (auto e = rx.receive_for(quiet)) {
      deliver(*e);
      ++n;
    }
    return n;
  }

  // Lets the writer commit (the clock passes its commit delay) and waits, in
  // real time, until the upload thread reported every version handed over
  // and every files row is uploaded.
  bool wait_uploaded(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 2; ++i) {  // one pass may hand over, the next commits
      clock.advance(engine::Duration::seconds(3));
      pass();
    }
    while (std::chrono::steady_clock::now() < until) {
      engine->upload_tick();
      auto waiting = engine->db().unuploaded_paths();
      if (engine->in_flight().empty() && engine->upload_queue() == 0 && waiting && waiting->empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Events of one kind, with their log paths and details.
  std::vector<engine::EventLogEntry> of_kind(std::string_view word) const {
    std::vector<engine::EventLogEntry> out;
    for (const engine::Event& e : events)
      if (e.kind_word() == word) out.push_back(e.to_log_entry());
    return out;
  }
  bool has(std::string_view word, std::string_view path) const {
    for (const auto& e : of_kind(word))
      if (e.path == path) return true;
    return false;
  }
};

}  // namespace kr::test
