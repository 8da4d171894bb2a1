/*
 * Tests the parts of the window host that need no display: fitting a window to its monitor, the
 * saved window state, reading and answering dialog requests, and the dialogs answered from a file.
 * Files are written in a temporary folder.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/host/dialogs.h"
#include "app/host/window_state.h"
#include "support/temp_dir.h"

namespace kr::host {
namespace {

// The expected limits match 95 percent of the monitor's width and 92 percent of its height,
// rounded down: 1920x1080 gives 1824 and 993 (from 993.6). Each side is limited by itself, so
// 1040x740 on 1280x800 keeps its width and only loses height, to 736. No value means the window
// already fits.
TEST(Fit, ShrinksOnlyAWindowLargerThanItsMonitorAllows) {
  struct Case {
    Size window, monitor;
    std::optional<Size> fitted;
  };
  const std::vector<Case> cases = {
      {{1900, 1050}, {1920, 1080}, Size{1824, 993}},
      {{1200, 800}, {1920, 1080}, std::nullopt},
      {{1824, 993}, {1920, 1080}, std::nullopt},  // exactly at the limits
      {{1040, 740}, {1280, 800}, Size{1040, 736}},
      {{2080, 1480}, {1366, 768}, Size{1297, 706}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_to_monitor(c.window, c.monitor), c.fitted) << c.window.width << "x" << c.window.height;
}

TEST(WindowStateFile, RoundTripsAndIgnoresWhatItCannotRead) {
  test::TempDir dir;
  const std::string path = window_state_path(dir.str());
  // Nothing is saved yet: a missing file counts as no state.
  EXPECT_FALSE(load_window_state(path));
  // The negative y checks that a position left of or above the origin survives the round trip.
  WindowState s{.width = 900, .height = 600, .x = 40, .y = -20, .maximized = true, .fullscreen = false,
                .decorated = false};
  ASSERT_TRUE(save_window_state(path, s));
  auto back = load_window_state(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 900);
  EXPECT_EQ(back->height, 600);
  EXPECT_EQ(back->x, 40);
  EXPECT_EQ(back->y, -20);
  EXPECT_TRUE(back->maximized);
  EXPECT_FALSE(back->decorated);
  // In order: empty, cut short, not an object, a zero width, a width of the wrong type, and no
  // width at all.
  for (const char* bad : {"", "{", "[]", R"({"width":0,"height":600})", R"({"width":"wide","height":600})",
                          R"({"height":600})"}) {
    test::write_text(path, bad);
    EXPECT_FALSE(load_window_state(path)) << bad;
  }
  // The size is still used when only the position is incomplete.
  test::write_text(path, R"({"width":800,"height":500,"x":10})");
  ASSERT_TRUE(load_window_state(path));
  EXPECT_FALSE(load_window_state(path)->x);  // half a position is none
}

TEST(Dialogs, ReadsThePagesOptions) {
  auto open = read_dialog_options(false, R"({"title":"Choose","directory":true,"multiple":false})");
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(open->title, "Choose");
  EXPECT_TRUE(open->directory);
  auto save = read_dialog_options(
      true, R"({"title":"Save","defaultPath":"Kestrune setup.txt","filters":[{"name":"Text","extensions":["txt"]}]})");
  ASSERT_TRUE(save) << save.error();
  EXPECT_EQ(save->default_path, "Kestrune setup.txt");
  ASSERT_EQ(save->filters.size(), 1u);
  EXPECT_EQ(save->filters[0].extensions, std::vector<std::string>{"txt"});
  // One wrong shape each: the whole request, a text, a flag, the filter list, a filter without
  // extensions, and an extension that is a number.
  for (const char* bad : {"[]", R"({"title":5})", R"({"directory":"yes"})", R"({"filters":{}})",
                          R"({"filters":[{"name":"Text"}]})", R"({"filters":[{"name":"T","extensions":[1]}]})"})
    EXPECT_FALSE(read_dialog_options(false, bad)) << bad;

  DialogOptions multiple;
  multiple.multiple = true;
  EXPECT_EQ(dialog_answer(*open, {"/a b"}), "\"/a b\"");
  EXPECT_EQ(dialog_answer(*open, {}), "null");
  EXPECT_EQ(dialog_answer(multiple, {"/a", "/b"}), R"(["/a","/b"])");
}

TEST(Dialogs, AnswerFileGivesOneLinePerDialogThenCancels) {
  test::TempDir dir;
  test::write_text(dir / "answers", "/home/me/Code\n\n/home/me/key.txt\r\n");
  auto dialogs = answer_file_dialogs((dir / "answers").string());
  std::vector<std::vector<std::string>> got;
  // Capturing got by reference works because these dialogs answer inside ask(). The four calls
  // meet a path, an empty line, a path ending in CRLF, and the end of the file.
  for (int i = 0; i < 4; ++i) dialogs->ask({}, [&](std::vector<std::string> chosen) { got.push_back(chosen); });
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"/home/me/Code"}, {}, {"/home/me/key.txt"}, {}}));
}

}  // namespace
}  // namespace kr::host
