/*
 * Checks the lookup tables of the scan and the functions that answer from them. Sizes and end
 * entries are pinned first, then the text and number of each exclusion reason, and after that
 * tables of names run through the matching functions. For directories the path has two steps: a
 * directory's own name and entries give a project mask, and that mask plus the exception names
 * found there decides about one child. Entries are built in memory, so no test here reads a disk.
 */
#include <gtest/gtest.h>

#include "scan/projects.h"
#include "scan/reasons.h"

namespace kr::scan {
namespace {

// The rule cases vary only name and kind, so size and time stay fixed.
EntryInfo file(std::string name) { return EntryInfo::make(std::move(name), false, false, 1, FileTime{}); }
EntryInfo dir(std::string name) { return EntryInfo::make(std::move(name), true, false); }

// An empty list passes too, so this says nothing about length. Blank entries matter because an
// empty string is a prefix and suffix of every name.
template <class List>
bool none_empty(const List& l) {
  for (std::string_view s : l)
    if (s.empty()) return false;
  return true;
}

TEST(Tables, CountsAndNoBlankEntries) {
  // Adding or removing a row means changing these counts, and index 79 below goes with the 80.
  EXPECT_EQ(PROJECTS.size(), 80u);
  EXPECT_EQ(GENERATED_ANYWHERE.size(), 91u);
  EXPECT_EQ(SIGNATURES.size(), 7u);
  EXPECT_TRUE(none_empty(GENERATED_ANYWHERE));
  EXPECT_TRUE(none_empty(CLUTTER_NAMES));
  EXPECT_TRUE(none_empty(CLUTTER_SUFFIXES));
  EXPECT_TRUE(none_empty(CLUTTER_PREFIXES));
  EXPECT_TRUE(none_empty(BINARY_EXTENSIONS));
  // The name ends up in the reason shown to the user, so it may not be blank.
  for (const Project& p : PROJECTS) {
    EXPECT_FALSE(p.name.empty());
    EXPECT_GT(p.markers.size(), 0u) << p.name;
    EXPECT_GT(p.generated.size(), 0u) << p.name;
  }
  // Pinning the ends catches a swap or a row added there that leaves the count unchanged.
  EXPECT_EQ(PROJECTS[0].name, "node");
  EXPECT_EQ(PROJECTS[79].name, "pelican");
  EXPECT_EQ(PROJECTS[0].generated.size(), 30u);
  EXPECT_EQ(GENERATED_ANYWHERE.front(), "node_modules");
  EXPECT_EQ(GENERATED_ANYWHERE.back(), ".dropbox.cache");
  EXPECT_EQ(CLUTTER_NAMES.back(), ".flutter-plugins-dependencies");
  EXPECT_EQ(CLUTTER_SUFFIXES.back(), ".stackdump");
  EXPECT_EQ(CLUTTER_PREFIXES.back(), ".nfs");

  const MarkerMaps& m = marker_maps();
  // Both calls must return the same object, so a reference to the maps stays good across calls.
  EXPECT_EQ(&m, &marker_maps());
  EXPECT_EQ(m.file_names.size(), 100u);
  EXPECT_EQ(m.file_extensions.size(), 14u);
  EXPECT_EQ(m.dir_names.size(), 2u);
  EXPECT_EQ(m.dir_extensions.size(), 2u);
  EXPECT_EQ(m.own_names.size(), 10u);
  EXPECT_EQ(m.exceptions.size(), 9u);
  // Keys are stored in lower case, and extensions without their dot.
  EXPECT_TRUE(m.exceptions.contains("electron-builder.config.ts"));
  EXPECT_TRUE(m.file_extensions.contains("rproj"));
}

TEST(Tables, ReasonTexts) {
  struct Case {
    ExclusionReason r;
    const char* text;
  } cases[] = {
      {ExclusionReason::git_database(), "git's own database; history lives on the git remote"},
      {ExclusionReason::signature("CACHEDIR.TAG"), "contains CACHEDIR.TAG, which marks the directory as generated"},
      {ExclusionReason::generated_anywhere("node_modules"), "node_modules is generated wherever it appears"},
      {ExclusionReason::project_output("node"), "output of the node project next to it"},
      {ExclusionReason::clutter(), "OS or editor clutter"},
      {ExclusionReason::gitignore("*.log"), "matches `*.log` in .gitignore"},
      {ExclusionReason::kestruneignore("build/"), "matches `build/` in .kestruneignore"},
      {ExclusionReason::link(), "links are not followed"},
      {ExclusionReason::own_data(), "Kestrune's own data"},
  };
  // The rows stand in the order of the kind values, 0 for git_database up to 8 for own_data, so
  // inserting or reordering a kind fails here.
  int number = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.r.text(), c.text);
    EXPECT_EQ(static_cast<int>(c.r.kind), number++);
  }
}

struct GenCase {
  const char* dir_name;  // the holding directory's own name
  // What lies beside the child. These names both select projects and supply exceptions.
  std::vector<EntryInfo> entries;
  const char* child;
  // Empty when no rule claims the child as generated.
  std::optional<ExclusionReason> want;
};

TEST(Tables, GeneratedDirectories) {
  using R = ExclusionReason;
  // Matching ignores case, but the reason carries the table's spelling: NODE_MODULES yields
  // node_modules. An exception withdraws a name from one project only: action.yml stops dist from
  // being node output, yet with setup.py present python still claims it.
  const std::vector<GenCase> cases = {
      {"p", {file("PACKAGE.JSON")}, ".next", R::project_output("node")},
      {"p", {file("package.json")}, "coverage", R::project_output("node")},
      {"p", {file("package.json")}, "OUT", R::project_output("node")},
      {"p", {file("package.json")}, "dist", R::project_output("node")},
      {"p", {file("package.json"), file("action.yml")}, "dist", std::nullopt},
      {"p", {file("package.json"), dir("Action.YAML")}, "dist", std::nullopt},
      {"p", {file("package.json"), file("action.yml"), file("setup.py")}, "dist", R::project_output("python")},
      {"p", {file("package.json"), file("electron-builder.json5")}, "build", std::nullopt},
      {"p", {file("CMakeLists.txt")}, "build", std::nullopt},
      {"p", {file("CMakeLists.txt")}, "_deps", R::project_output("cmake")},
      {"p", {file("pom.xml"), file("Cargo.toml")}, "target", R::project_output("maven")},
      {"p", {}, "NODE_MODULES", R::generated_anywhere("node_modules")},
      {"p", {}, "foo.egg-info", R::generated_anywhere("*.egg-info")},
      {"p", {}, ".egg-info", R::generated_anywhere("*.egg-info")},
      {"p", {}, ".Trash-1000", R::generated_anywhere(".Trash-*")},
      {"p", {}, "_ReSharper.Caches", R::generated_anywhere("_ReSharper*")},
      {"p", {file("package.json")}, ".turbo", R::generated_anywhere(".turbo")},
      {"p", {dir("Assets")}, "Library", std::nullopt},
      {"p", {dir("ASSETS"), dir("ProjectSettings")}, "Library", R::project_output("unity")},
      {"p", {dir("ASSETS"), dir("ProjectSettings")}, "Logs", R::project_output("unity")},
      {"p", {file("Assets"), dir("ProjectSettings")}, "Temp", std::nullopt},
      {".yarn", {}, "unplugged", R::project_output("yarn")},
      {"elsewhere", {}, "unplugged", std::nullopt},
      {"renv", {}, "library", R::project_output("renv")},
      {"p", {dir("App.xcodeproj")}, "build", R::project_output("xcode")},
      {"p", {dir("App.xcodeproj")}, "DerivedData", R::generated_anywhere("DerivedData")},
      {"p", {file("App.xcodeproj")}, "build", std::nullopt},
      {"p", {file("a.b.csproj")}, "obj", R::project_output(".net")},
      {"p", {file("csproj")}, "obj", std::nullopt},
      {"p", {file("package.json")}, "builds", std::nullopt},
      {"p", {file("package.json")}, "mybuild", std::nullopt},
      {"p", {file("setup.py")}, "Build", R::project_output("python")},
  };
  for (const GenCase& c : cases) {
    // The directory's own name counts as well: with no entries at all, unplugged is yarn output
    // inside .yarn but not inside elsewhere.
    ProjectMask mask = project_mask(c.dir_name, c.entries);
    std::vector<std::string> exceptions;
    // Exceptions go by lower-cased name whatever the kind, so a directory Action.YAML protects
    // dist just as a file does.
    for (const EntryInfo& e : c.entries)
      if (marker_maps().exceptions.contains(lower_ascii(e.name_text))) exceptions.push_back(lower_ascii(e.name_text));
    EXPECT_EQ(generated_dir(c.child, mask, exceptions), c.want) << c.dir_name << " / " << c.child;
  }
  // Unity needs both of its directories, and a directory called package.json is not the file
  // marker, so neither sets a bit.
  EXPECT_EQ(project_mask("p", std::vector<EntryInfo>{dir("Assets")}), 0u);
  EXPECT_EQ(project_mask("p", std::vector<EntryInfo>{dir("package.json")}), 0u);
}

TEST(Tables, AffectsRules) {
  // The name alone is judged, without kind or neighbours, so Assets counts although it selects no
  // project by itself.
  for (const char* yes : {"PACKAGE.JSON", ".GIT", "Foo.CSPROJ", "App.xcodeproj", "Assets", "action.yml",
                          "CMakeLists.txt", ".gitignore", ".KestruneIgnore", "cachedir.tag", ".ninja_log"})
    EXPECT_TRUE(affects_rules(yes)) << yes;
  // .yarn and renv matter as the name of the holding directory, not as entries in one.
  for (const char* no : {"readme.md", ".yarn", "main.c", "renv"}) EXPECT_FALSE(affects_rules(no)) << no;
}

TEST(Tables, ClutterAndSuspectTags) {
  // Whole names and suffixes ignore case, as THUMBS.DB and FILE.SWP show, while npm-debug.log.1
  // matches and NPM-DEBUG.LOG does not.
  for (const char* yes : {"THUMBS.DB", "Desktop.ini", "~$report.docx", ".~lock.notes.odt#", "npm-debug.log.1",
                          "._photo.jpg", "FILE.SWP", "notes.TMP", ".tmp", "x.vc.DB", "a$py.class"})
    EXPECT_TRUE(is_clutter(yes)) << yes;
  // Endings count only at the very end, so notes.tmp.txt stays.
  for (const char* no : {"NPM-DEBUG.LOG", "notes.tmp.txt", "thumbs.db.bak", "readme.md", "~report"})
    EXPECT_FALSE(is_clutter(no)) << no;

  // The size limit is inclusive: a file of exactly LARGE_FILE_BYTES is large, and one byte less
  // leaves the decision to the extension. Only the last extension counts, so libfoo.so.1 is judged
  // by "1" and passes.
  struct Case {
    const char* name;
    uint64_t size;
    std::optional<std::string_view> want;
  } cases[] = {
      {"notes.txt", LARGE_FILE_BYTES, "large"},   {"setup.EXE", LARGE_FILE_BYTES - 1, "binary"},
      {"libfoo.so.1", 10, std::nullopt},         {"Makefile", 10, std::nullopt},
      {"core.HPROF", 0, "binary"},               {"x.a", 1, "binary"},
      {"archive.tar", LARGE_FILE_BYTES + 1, "large"},
  };
  for (const Case& c : cases) EXPECT_EQ(suspect_kind(c.name, c.size), c.want) << c.name;
}

}  // namespace
}  // namespace kr::scan
