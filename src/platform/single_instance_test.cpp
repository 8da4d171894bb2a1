#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace kr::platform {
namespace {

// A home whose path is longer than a socket address holds is reached
// through a handle of its folder; with none listening the caller is told so.
TEST(SingleInstance, ALaterStartGetsTheFirstOnesAnswerWhateverTheHomesLength) {
  test::TempDir t;
  for (const std::filesystem::path& home : {t.path(), t.path() / std::string(120, 'h')}) {
    std::filesystem::create_directories(home);
    const std::string socket = (home / "instance.sock").string();
    EXPECT_FALSE(ask_instance(socket, "show :1", std::chrono::seconds(1)));
    {
      InstanceListener listener;
      ASSERT_FALSE(listener.start(socket, [](const std::string& asked) { return "answer to " + asked; }));
      auto answer = ask_instance(socket, "show :1", std::chrono::seconds(5));
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(*answer, "answer to show :1");
    }
    auto gone = ask_instance(socket, "show :1", std::chrono::seconds(1));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), std::errc::connection_refused);
  }
}

}  // namespace
}  // namespace kr::platform
