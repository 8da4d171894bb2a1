// The synced folders that every engine's git learns from the configuration.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/home/config.h"
#include "app/home/test_home.h"
#include "app/runner/runner.h"
#include "engine/git/synced.h"

namespace kr::runner {
namespace {

TEST(ConfiguredFolders, EveryFolderOfTheConfigurationAndTheLastGoodListWhenItIsDamaged) {
  test::TestHome home;
  EXPECT_EQ(configured_folders(), std::vector<std::string>{});
  config::Config c;
  c.folders = {{"/a/Work", false}, {"/b/Docs/", true}};
  ASSERT_TRUE(config::save(c, config::config_path()).has_value());
  const std::vector<std::string> both = {"/a/Work", "/b/Docs"};
  EXPECT_EQ(configured_folders(), both);

  engine::git::set_synced_folders(configured_folders);
  EXPECT_TRUE(engine::git::is_synced_data(engine::git::synced_folders(), "/b/Docs/home/.gitconfig"));
  EXPECT_FALSE(engine::git::is_synced_data(engine::git::synced_folders(), "/b/Documents/.gitconfig"));
  engine::git::set_synced_folders(nullptr);

  // Half-written by hand, say: read as it was, and never set aside.
  test::write_text(config::config_path(), "{\"folders\": [");
  EXPECT_EQ(configured_folders(), both);
  EXPECT_TRUE(std::filesystem::exists(config::config_path()));
}

}  // namespace
}  // namespace kr::runner
