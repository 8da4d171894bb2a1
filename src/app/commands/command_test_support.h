// What the command tests share: an application state around a private home,
// arguments written as JSON, and a desktop that records what it was asked.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/app_state.h"
#include "app/commands/testing.h"
#include "app/home/test_home.h"
#include "common/json.h"
#include "platform/desktop/desktop.h"

namespace kr::commands::testing {

// {"key":value,...}, texts escaped; a value that starts with '{', '[', '"',
// a digit, "true", "false" or "null" is written as it is (json_text makes
// any text such a value).
inline std::string json_text(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}
inline std::string args(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    if (out.size() > 1) out += ",";
    bool raw = !v.empty() && (v[0] == '{' || v[0] == '[' || v[0] == '"' || (v[0] >= '0' && v[0] <= '9') || v == "true" ||
                              v == "false" || v == "null");
    out += json_text(k) + ":" + (raw ? v : json_text(v));
  }
  return out + "}";
}

// The desktop's opener and Trash, recording each call; a set error answers
// the next calls.
class RecordingDesktop : public platform::desktop::Opener, public platform::desktop::Trash {
 public:
  AppResult<void> open_path(const std::string& path) override { return record("open " + path); }
  AppResult<void> open_uri(const std::string& uri) override { return record("uri " + uri); }
  AppResult<void> reveal(const std::string& path) override { return record("reveal " + path); }
  AppResult<void> trash(const std::string& path) override { return record("trash " + path); }

  std::vector<std::string> calls;
  std::optional<std::string> fail;

 private:
  AppResult<void> record(std::string call) {
    calls.push_back(std::move(call));
    if (fail) return std::unexpected(AppError(*fail));
    return {};
  }
};

// An application state with its home in a fresh folder and the recording
// desktop; `folders` are configured.
struct App {
  explicit App(std::vector<std::string> folders = {}) {
    config::Config c;
    for (auto& f : folders) c.folders.push_back({std::move(f), false});
    state = std::make_unique<AppState>(std::move(c), 2);
    desktop = std::make_shared<RecordingDesktop>();
    state->opener = desktop;
    state->trash = desktop;
  }
  Answer operator()(std::string_view name, std::string_view json) { return call(*state, name, json); }

  test::TestHome home;
  std::unique_ptr<AppState> state;
  std::shared_ptr<RecordingDesktop> desktop;
};

}  // namespace kr::commands::testing
