// The page's history_list command on a folder with a large history: 20,000
// files, each saved 10 times by two devices in turn (200,000 versions, all
// within the kept days), of which the command lists the 2,000 most recently
// changed with their latest version and count; and its file_versions command
// on one file saved 1,000 times.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "app/commands/app_state.h"
#include "app/commands/dispatch.h"
#include "common/json.h"
#include "engine/lib/location.h"
#include "engine/state/state_db.h"
#include "support/figure.h"

namespace fs = std::filesystem;

int main() {
  char tmpl[] = "/tmp/kestrune-history-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string top = tmpl, root = top + "/Code";
  // The state database lives below the local application data folder.
  ::setenv("XDG_DATA_HOME", (top + "/data").c_str(), 1);
  fs::create_directories(root);
  const std::string db_path = kr::engine::state_db_path(root);
  fs::create_directories(fs::path(db_path).parent_path());

  const int kFiles = kr::bench::sized(20000, 300), kSaves = 10, kManySaves = kr::bench::sized(1000, 50);
  const std::string many = "docs/journal.md";
  {
    auto db = kr::state::open(db_path);
    if (!db) return 1;
    if (!db->execute_batch("BEGIN IMMEDIATE")) return 1;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    for (int f = 0; f < kFiles; ++f) {
      kr::store::FileVersion v;
      v.path = "src/d" + std::to_string(f / 200) + "/file" + std::to_string(f) + ".cpp";
      for (int s = 0; s < kSaves; ++s) {
        const std::string device = s % 2 ? "device-b" : "device-a";
        v.vv = kr::store::VersionVector::bump(v.vv, device, 0);
        v.author = device;
        v.size = 1000 + s;
        v.hash = std::string(64, "0123456789abcdef"[s]);
        v.at_ms = now - int64_t(kFiles - f) * 60'000 - int64_t(kSaves - s) * 1000;
        if (!db->record_version(v)) return 1;
      }
    }
    // Older than every other file, so that it stays out of the list.
    kr::store::FileVersion v;
    v.path = many;
    for (int s = 0; s < kManySaves; ++s) {
      const std::string device = s % 2 ? "device-b" : "device-a";
      v.vv = kr::store::VersionVector::bump(v.vv, device, 0);
      v.author = device;
      v.size = 5000 + s;
      v.hash = std::string(64, "0123456789abcdef"[s % 16]);
      v.at_ms = now - 20 * 86'400'000LL + int64_t(s) * 1000;
      if (!db->record_version(v)) return 1;
    }
    if (!db->execute_batch("COMMIT")) return 1;
  }

  kr::config::Config config;
  config.folders.push_back({root, false});
  kr::commands::AppState app(config, 2);
  std::string args;
  kr::json::write_string(args, root);
  args = R"({"folder":)" + args + "}";
  auto call = [&](const char* command, const std::string& with) {
    std::promise<kr::commands::Answer> answered;
    kr::commands::dispatch(app, command, with, [&](kr::commands::Answer a) { answered.set_value(std::move(a)); });
    return answered.get_future().get();
  };
  auto list_once = [&] { return call("history_list", args); };
  auto first = list_once();
  if (!first) {
    std::printf("history_list failed: %s\n", first.error().c_str());
    return 1;
  }
  const int kRounds = kr::bench::sized(10, 1);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i)
    if (!list_once()) return 1;
  const double s = kr::bench::seconds_since(t0);
  std::printf("%d files with %d versions each; the answer is %zu bytes\n", kFiles, kSaves, first->size());
  kr::bench::figure("history_list_ms", s / kRounds * 1000, "ms");

  std::string many_args;
  kr::json::write_string(many_args, many);
  many_args = args.substr(0, args.size() - 1) + R"(,"path":)" + many_args + "}";
  auto versions = call("file_versions", many_args);
  if (!versions) {
    std::printf("file_versions failed: %s\n", versions.error().c_str());
    return 1;
  }
  const int kVersionRounds = kr::bench::sized(50, 1);
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kVersionRounds; ++i)
    if (!call("file_versions", many_args)) return 1;
  const double vs = kr::bench::seconds_since(t0);
  std::printf("one file with %d versions; the answer is %zu bytes\n", kManySaves, versions->size());
  kr::bench::figure("file_versions_ms", vs / kVersionRounds * 1000, "ms");

  // The same database as an older schema sees it: the list is then read by
  // grouping every version row, and must come out the same, row for row.
  {
    auto db = kr::state::open(db_path);
    if (!db || !db->execute_batch("PRAGMA user_version = 7")) return 1;
  }
  auto grouped = list_once();
  if (!grouped || *grouped != *first) {
    std::printf("history_list differs from the grouping query's answer\n");
    return 1;
  }
  std::printf("history_list answers what the grouping query answers, row for row\n");
  fs::remove_all(top);
}
