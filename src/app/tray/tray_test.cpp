/*
 * Checks the tray's wording, its embedded images, and its rounds together with the pause command.
 * The wording tests fill overviews by hand and need no app. The TrayRounds tests build a real
 * AppState over a test home and put a recording face in place of the desktop's icon. They call
 * round() themselves instead of starting the tray thread, so its effect can be read as soon as it
 * returns.
 */
#include "app/tray/tray.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "app/commands/app_state.h"
#include "app/commands/pause_all.h"
#include "app/home/test_home.h"
#include "support/env_guard.h"

namespace kr::tray {
namespace {

commands::FolderStatus folder(std::string state, uint64_t uploading = 0, uint64_t incoming = 0) {
  commands::FolderStatus f;
  f.state = std::move(state);
  f.uploading_files = uploading;
  f.incoming = incoming;
  return f;
}

// tooltip() looks only at whether a notice is present, so its wording here does not matter.
commands::FolderStatus noticed(std::string state) {
  commands::FolderStatus f = folder(std::move(state));
  f.notice = "3 folders inside it are not watched for changes";
  return f;
}

TEST(TrayText, TextImageAndLabelOverTheStateWordsAndCounts) {
  struct Case {
    const char* name;
    commands::Overview overview;
    const char* text;
    Image image;
    std::string_view label;
  };
  // The overall word is set by hand beside the folders, not computed from them. That lets a row
  // pair one paused and one synced folder with "paused", where text and label part ways: the text
  // says paused, yet the label still offers to pause because one folder is not.
  const Case cases[] = {
      {"no folders", {{}, "synced"}, "Kestrune: not set up yet", Image::up_to_date, kPause},
      {"synced", {{folder("synced")}, "synced"}, "Kestrune: up to date", Image::up_to_date, kPause},
      {"one file", {{folder("syncing", 1)}, "syncing"}, "Kestrune: syncing 1 file", Image::syncing, kPause},
      {"three files over two folders",
       {{folder("syncing", 2), folder("syncing", 0, 1)}, "syncing"}, "Kestrune: syncing 3 files", Image::syncing, kPause},
      {"syncing with nothing counted", {{folder("syncing")}, "syncing"}, "Kestrune: syncing", Image::syncing, kPause},
      {"starting", {{folder("starting")}, "starting"}, "Kestrune: starting", Image::syncing, kPause},
      {"every folder paused", {{folder("paused"), folder("paused")}, "paused"}, "Kestrune: paused", Image::paused, kResume},
      {"one paused, one synced", {{folder("paused"), folder("synced")}, "paused"}, "Kestrune: paused", Image::paused, kPause},
      {"an error beside a syncing folder",
       {{folder("error"), folder("syncing", 4)}, "error"}, "Kestrune: needs attention", Image::needs_attention, kPause},
      {"synced while folders are walked, not watched",
       {{noticed("synced"), folder("synced")}, "synced"}, "Kestrune: up to date; 1 folder needs a look", Image::up_to_date, kPause},
      {"two such folders", {{noticed("synced"), noticed("synced")}, "synced"},
       "Kestrune: up to date; 2 folders need a look", Image::up_to_date, kPause},
      {"a word of no row", {{folder("synced")}, "resting"}, "Kestrune: up to date", Image::up_to_date, kPause},
  };
  // The row's name is printed on failure, since the loop would otherwise not tell which case
  // broke.
  for (const Case& c : cases) {
    EXPECT_EQ(tooltip(c.overview), c.text) << c.name;
    EXPECT_EQ(image_for(c.overview.state), c.image) << c.name;
    EXPECT_EQ(pause_label(c.overview), c.label) << c.name;
  }
}

TEST(TrayImages, FourImagesOf32By32WithTheirOwnAccent) {
  std::vector<std::vector<uint8_t>> seen;
  for (const char* word : {"synced", "syncing", "paused", "error"}) {
    platform::tray::Picture p = icon(word);
    ASSERT_EQ(p.width, 32) << word;
    ASSERT_EQ(p.height, 32) << word;
    // Four bytes for each pixel: 32 * 32 * 4 = 4096.
    ASSERT_EQ(p.rgba.size(), 32u * 32 * 4) << word;
    // Compared with every earlier image, so two states that share a picture fail here.
    for (const auto& other : seen) EXPECT_NE(other, p.rgba) << word;
    seen.push_back(p.rgba);
  }
  // The first 40 bytes are a cut-off file, which must give no picture rather than a partial one.
  EXPECT_FALSE(platform::tray::decode_png(std::span<const uint8_t>(image_png(Image::paused)).first(40)));
}

// Keeps each call in order, so a test can count the changes as well as read them. The label is
// copied because the view need not outlast the call.
struct RecordingFace : Face {
  struct Shown {
    Image image;
    std::string text;
    std::string label;
  };
  std::vector<Shown> shown;
  void show(Image image, const std::string& text, std::string_view label) override {
    shown.push_back({image, text, std::string(label)});
  }
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TrayRounds : public ::testing::Test {
 protected:
  // The body runs after both members are built: home_ already has its directory, and data_ was
  // made before the variable changes.
  TrayRounds() : data_("XDG_DATA_HOME") { ::setenv("XDG_DATA_HOME", (home_.dir() / "data").c_str(), 1); }

  // Folders that do not exist: their runners fail and wait, which is all
  // that the pause needs of them.
  std::string path(const char* name) const { return (home_.dir() / name).string(); }

  // Declared first and so destroyed last, after data_.
  test::TestHome home_;
  test::EnvGuard data_;
};

TEST_F(TrayRounds, TheIconChangesOnlyWhenTheTextDoes) {
  // The second value of each folder is its paused flag; both are paused, so the label must offer
  // to resume.
  commands::AppState app(config::Config{{{path("a"), true}, {path("b"), true}}, {}, {}}, 1);
  RecordingFace face;
  std::optional<std::string> last;
  // The first round shows because `last` is empty; the second finds the same text and stays
  // silent, which leaves one record.
  round(app, face, last);
  round(app, face, last);
  // An ASSERT, because the lines below index the first record.
  ASSERT_EQ(face.shown.size(), 1u);
  EXPECT_EQ(face.shown[0].text, "Kestrune: paused");
  EXPECT_EQ(face.shown[0].image, Image::paused);
  EXPECT_EQ(face.shown[0].label, kResume);
}

TEST_F(TrayRounds, PauseEveryFolderThenResumeThemAll) {
  // A mix of paused and not paused: the first toggle must pause both folders, not flip each one.
  commands::AppState app(config::Config{{{path("a"), true}, {path("b"), false}}, {}, {}}, 1);
  runner::start(app.runners, path("b"));

  // One folder still syncs: every folder is paused, its runner stopped.
  commands::toggle_pause_all(app);
  for (const config::FolderConfig& f : app.config.copy().folders) EXPECT_TRUE(f.paused) << f.path;
  EXPECT_FALSE(runner::is_running(app.runners, path("b")));
  // Read back from disk, to prove that the change was saved and not only made in memory.
  auto saved = config::load(config::config_path());
  ASSERT_EQ(saved.folders.size(), 2u);
  EXPECT_TRUE(saved.folders[0].paused && saved.folders[1].paused) << read_file(config::config_path());

  RecordingFace face;
  // A fresh `last`, so this round shows whatever the state is.
  std::optional<std::string> last;
  round(app, face, last);
  ASSERT_EQ(face.shown.size(), 1u);
  EXPECT_EQ(face.shown[0].label, kResume);

  // Every folder paused: every folder resumes and runs.
  commands::toggle_pause_all(app);
  // Both runners must be up, also that of "a", which began the test paused.
  for (const config::FolderConfig& f : app.config.copy().folders) {
    EXPECT_FALSE(f.paused) << f.path;
    EXPECT_TRUE(runner::is_running(app.runners, f.path)) << f.path;
  }
  saved = config::load(config::config_path());
  EXPECT_FALSE(saved.folders[0].paused || saved.folders[1].paused);
}

TEST_F(TrayRounds, WithoutFoldersNothingChangesButTheFileIsSaved) {
  commands::AppState app(config::Config{}, 1);
  // Checked first, since a file already there would make the later check prove nothing.
  ASSERT_FALSE(std::filesystem::exists(config::config_path()));
  commands::toggle_pause_all(app);
  EXPECT_TRUE(std::filesystem::exists(config::config_path()));
  EXPECT_TRUE(app.config.copy().folders.empty());
}

}  // namespace
}  // namespace kr::tray
