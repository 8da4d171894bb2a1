#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_support.h"
#include "app/commands/dispatch.h"
#include "app/home/config.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::commands {
namespace {

namespace fs = std::filesystem;
using testing::App;
using testing::args;

const std::string kReplaced = "a newer scan of this folder took this one's place";

TEST(ScanFolder, TheHomeFolderIsReportedOnLikeAnyOther) {
  test::TempDir home, elsewhere;
  test::write_text(home / "notes.txt", "abc");
  test::write_text(home / "code/main.c", "int");
  test::write_text(home / "code/tool.so", "elf!");
  test::write_text(home / "code/node_modules/x/index.js", "12345");
  fs::create_directory_symlink(home.path(), elsewhere / "home-link");
  test::EnvGuard guard("HOME");
  ::setenv("HOME", home.str().c_str(), 1);
  App app;
  for (const std::string& folder : {home.str(), home.str() + "/", (elsewhere / "home-link").string()}) {
    SCOPED_TRACE(folder);
    Answer a = app("scan_folder", args({{"folder", folder}, {"measure", "true"}}));
    ASSERT_TRUE(a) << a.error();
    auto r = nlohmann::ordered_json::parse(*a);
    EXPECT_EQ(r["synced"].dump(), R"({"files":3,"bytes":10})");
    EXPECT_EQ(r["skipped"].dump(), R"({"files":1,"bytes":5})");
    EXPECT_EQ(r["biggestSkipped"].dump(),
              R"([{"path":"code/node_modules","label":"node_modules","bytes":5,"files":1}])");
    EXPECT_EQ(r["suspects"].dump(), R"([{"path":"code/tool.so","label":"binary","bytes":4,"files":1}])");
  }
}

// The whole root would take too long to wait for here: the test shows that
// its walk starts, that a newer scan of it stops the older one, and that the
// newer stops when told.
TEST(ScanFolder, TheRootIsWalkedAndANewerScanStopsTheOlder) {
  App app;
  const std::string scan = args({{"folder", "/"}, {"measure", "false"}});
  const std::pair<std::string, bool> key{config::normalize_path("/"), false};
  auto flag = [&] {
    auto scans = app.state->scans.copy();
    auto it = scans.find(key);
    return it == scans.end() ? nullptr : it->second;
  };
  std::promise<Answer> older, newer;
  auto older_answer = older.get_future(), newer_answer = newer.get_future();
  auto answered = [](std::future<Answer>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  dispatch(*app.state, "scan_folder", scan, [&](Answer a) { older.set_value(std::move(a)); });
  while (!flag() && !answered(older_answer)) std::this_thread::yield();
  auto older_flag = flag();
  ASSERT_TRUE(older_flag) << older_answer.get().error();
  dispatch(*app.state, "scan_folder", scan, [&](Answer a) { newer.set_value(std::move(a)); });
  EXPECT_EQ(older_answer.get(), std::unexpected(kReplaced));
  EXPECT_TRUE(older_flag->load());
  // The newer scan holds the slot now; telling it to stop ends it too.
  while (flag() == older_flag && !answered(newer_answer)) std::this_thread::yield();
  if (auto f = flag()) f->store(true);
  Answer last = newer_answer.get();
  if (!last) {
    EXPECT_EQ(last.error(), kReplaced);
  } else {
    EXPECT_TRUE(nlohmann::ordered_json::parse(*last)["synced"]["files"].get<uint64_t>() > 0);
  }
  EXPECT_FALSE(flag());
}

// The lists are kept cut while the walk runs; they must hold what sorting
// every item and cutting would: by size (then files), equal ones in walk order.
TEST(ScanFolder, ItsCutListsHoldWhatASortAndACutGive) {
  test::TempDir dir;
  struct Item {
    std::string path;
    uint64_t bytes, files;
  };
  std::vector<Item> suspects, skipped;
  for (int i = 0; i < 30; ++i) {
    std::string n = std::to_string(10 + i);
    uint64_t size = (i * 7) % 5;
    test::write_text(dir / ("b" + n + ".so"), std::string(size, 'b'));
    suspects.push_back({"b" + n + ".so", size, 1});
    const uint64_t files = i % 3 + 1, each = (i % 4) * 2;
    for (uint64_t f = 0; f < files; ++f)
      test::write_text(dir / ("d" + n) / "__pycache__" / std::to_string(f), std::string(each, 'p'));
    skipped.push_back({"d" + n + "/__pycache__", files * each, files});
  }
  auto expected = [](std::vector<Item> items, bool by_files) {
    std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
      if (a.bytes != b.bytes) return a.bytes > b.bytes;
      return by_files && a.files > b.files;
    });
    items.resize(12);
    std::vector<std::string> out;
    for (const Item& i : items) out.push_back(i.path + " " + std::to_string(i.bytes) + " " + std::to_string(i.files));
    return out;
  };
  auto listed = [](const nlohmann::ordered_json& list) {
    std::vector<std::string> out;
    for (const auto& i : list)
      out.push_back(i["path"].get<std::string>() + " " + std::to_string(i["bytes"].get<uint64_t>()) + " " +
                    std::to_string(i["files"].get<uint64_t>()));
    return out;
  };
  App app;
  Answer a = app("scan_folder", args({{"folder", dir.str()}, {"measure", "true"}}));
  ASSERT_TRUE(a) << a.error();
  auto r = nlohmann::ordered_json::parse(*a);
  EXPECT_EQ(listed(r["suspects"]), expected(suspects, false));
  EXPECT_EQ(listed(r["biggestSkipped"]), expected(skipped, true));
  EXPECT_EQ(r["skippedFolders"].get<uint64_t>(), 30u);
}

}  // namespace
}  // namespace kr::commands
