/*
 * Sends the update commands through the dispatcher by name and compares whole answers as text, so
 * a renamed or reordered JSON field fails too.
 */
#include <gtest/gtest.h>

#include "app/commands/app_state.h"
#include "app/commands/testing.h"
#include "app/home/config.h"
#include "app/home/test_home.h"

namespace kr::commands {
namespace {

using testing::call;
using testing::shown;

TEST(UpdateCommands, StatusCarriesTheSwitchWhichSetAutoUpdateSaves) {
  test::TestHome home;
  AppState app({}, 2);
  const std::string idle =
      R"("canUpdate":false,"whyNot":null,"current":"","checkedMs":null,"checking":false,"available":null,)"
      R"("notes":"","ready":false,"error":null,)";
  // Nothing has been saved yet, so the unset switch is reported as true.
  EXPECT_EQ(shown(call(app, "update_status", "{}")), "ok: {" + idle + R"("auto":true})");

  EXPECT_EQ(shown(call(app, "set_auto_update", R"({"on":false})")), "ok: null");
  // Reads the file again, which shows that the switch reached the disk and not just the
  // configuration in memory.
  EXPECT_EQ(config::load(config::config_path()).auto_update, false);
  EXPECT_EQ(shown(call(app, "update_status", "{}")), "ok: {" + idle + R"("auto":false})");

  // No thread reads the request of a copy that cannot update itself.
  EXPECT_EQ(shown(call(app, "update_check", "{}")), "ok: null");
  EXPECT_EQ(shown(call(app, "update_install", "{}")), "error: no update is ready");
}

}  // namespace
}  // namespace kr::commands
