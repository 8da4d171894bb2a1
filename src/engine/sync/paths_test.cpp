#include "engine/sync/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/utf8.h"
#include "engine/sync/inbox.h"
#include "support/temp_dir.h"

namespace kr::engine::sync {
namespace {

TEST(CheckSafePath, Table) {
  struct Case {
    std::string path;
    std::optional<std::string_view> reason;
  } cases[] = {
      {"a/b.c", std::nullopt},
      {"notes/plan.md", std::nullopt},
      {"com0", std::nullopt},
      {"console", std::nullopt},
      {"lpt10", std::nullopt},
      {".con", std::nullopt},
      {"con x.txt", std::nullopt},
      {"caf\xc3\xa9/\xe6\x9d\xb1.txt", std::nullopt},
      {"a/.hidden/x", std::nullopt},
      {"notes/con.txt", kReservedName},
      {"NUL", kReservedName},
      {"Lpt3.log", kReservedName},
      {"a/com9", kReservedName},
      {"AUX.tar.gz", kReservedName},
      {"con.", kReservedName},  // the first rule that fails decides
      {"a?b", kBadCharacters},
      {"a|b", kBadCharacters},
      {"a\tb", kBadCharacters},
      {"a\\b", kBadCharacters},
      {"x/\"q\"", kBadCharacters},
      {"ab:c", kBadCharacters},
      {"x/a:b", kBadCharacters},
      {"bad\xff", kBadCharacters},
      {"dir./x", kBadEnding},
      {"x/file.", kBadEnding},
      {"x/file ", kBadEnding},
      {"a/./b", kBadEnding},
      {"", kNotSafe},
      {"../x", kNotSafe},
      {"a/../b", kNotSafe},
      {"a\\..\\b", kNotSafe},
      {"C:x", kNotSafe},
      {"c:/x", kNotSafe},
      {"/etc/passwd", kNotSafe},
      {"\\\\server\\share", kNotSafe},
      {"./x", kNotSafe},
      {"a//b", kNotSafe},  // would alias a/b
      {"a/", kNotSafe},
      // Git's own names, in any letter case and at any depth.
      {".git", kGitName},
      {"a/.git", kGitName},
      {"a/.GIT/config", kGitName},
      {"new/.Git/HEAD", kGitName},
      {".gitignore", std::nullopt},
      {"a/.gitmodules", std::nullopt},
      {"a/git/x", std::nullopt},
      {"a/x.git", std::nullopt},
      // The own-data marker would make its folder the program's own.
      {"KESTRUNE-OWN-DATA.TAG", reason::kOwnData},
      {"a/b/KESTRUNE-OWN-DATA.TAG", reason::kOwnData},
      {"a/KESTRUNE-OWN-DATA.TAG/x", reason::kOwnData},
      {"a/kestrune-own-data.tag", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_safe_path(c.path), c.reason) << '"' << c.path << '"';
}

TEST(ConflictCopyName, Table) {
  const int64_t t = 1767607449000;  // 2026-01-05 10:04:09 UTC
  struct Case {
    std::string path, device, copy;
  } cases[] = {
      {"src/main.rs", "Work PC", "src/main (conflict Work-PC 2026-01-05 100409Z).rs"},
      {"Makefile", "L", "Makefile (conflict L 2026-01-05 100409Z)"},
      {".gitignore", "L", ".gitignore (conflict L 2026-01-05 100409Z)"},
      {"a/b.c.d", "L", "a/b.c (conflict L 2026-01-05 100409Z).d"},
      {"x.y/archive.tar.gz", "my.pc", "x.y/archive.tar (conflict my-pc 2026-01-05 100409Z).gz"},
      {"d/.env.local", "L", "d/.env (conflict L 2026-01-05 100409Z).local"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_copy_name(c.path, c.device, t), c.copy);
}

TEST(InboxOrder, BothComputersAgreeOnThePrimary) {
  struct Case {
    OrderKey a, b;
    bool a_primary;
  } cases[] = {
      {{false, 10, "x"}, {true, 99, "z"}, true},    // the one without a blob wins
      {{true, 99, "z"}, {false, 10, "x"}, false},
      {{false, 20, "a"}, {false, 10, "z"}, true},   // later time wins
      {{true, -5, "z"}, {true, -4, "a"}, false},
      {{false, 10, "dev2"}, {false, 10, "dev1"}, true},  // greater device id
      {{false, 10, "dev"}, {false, 10, "dev1"}, false},  // of a prefix pair the longer is greater
      {{false, 10, "same"}, {false, 10, "same"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inbox_order(c.a, c.b), c.a_primary);
    if (c.a.author != c.b.author || c.a.at_ms != c.b.at_ms || c.a.has_blob != c.b.has_blob) {
      EXPECT_EQ(inbox_order(c.b, c.a), !c.a_primary);
    }
  }
}

TEST(DiskSpelling, FindsAndAdoptsAnotherLetterCase) {
  test::TempDir dir;
  test::write_text(dir / "Notes/Plan.md", "plan");
  EXPECT_EQ(disk_spelling(dir.str(), "notes/plan.md"), "Notes/Plan.md");
  EXPECT_EQ(disk_spelling(dir.str(), "notes/missing.md"), std::nullopt);
  EXPECT_EQ(disk_spelling(dir.str() + "/nowhere", "a"), std::nullopt);
  // The file follows the incoming spelling; its folder stays as it is, so
  // that the files beside it keep their paths.
  EXPECT_EQ(adopt_spelling(dir.str(), "notes/plan.md"), "Notes/plan.md");
  EXPECT_EQ(test::read_text(dir / "Notes/plan.md"), "plan");
  EXPECT_FALSE(std::filesystem::exists(dir / "notes"));
  // Unicode lower-casing, not only ASCII.
  test::write_text(dir / "\xc3\x89t\xc3\xa9.txt", "e");  // Été.txt
  EXPECT_EQ(disk_spelling(dir.str(), "\xc3\xa9t\xc3\xa9.TXT"), "\xc3\x89t\xc3\xa9.txt");
  // The composed and decomposed forms of one name are spellings of it too.
  test::write_text(dir / "caf\xc3\xa9.txt", "c");
  EXPECT_EQ(disk_spelling(dir.str(), "CAFE\xcc\x81.txt"), "caf\xc3\xa9.txt");
  EXPECT_EQ(landing(dir.str(), "cafe\xcc\x81.txt").spellings, (std::vector<std::string>{"caf\xc3\xa9.txt"}));
}

TEST(DiskSpelling, NameKeysAndRespellingsThatReplaceNothing) {
  const struct {
    std::string a, b;
    bool one;
  } keys[] = {
      {"caf\xc3\xa9.txt", "cafe\xcc\x81.txt", true},
      {"README.md", "readme.md", true},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", true},
      {"cafe.txt", "caf\xc3\xa9.txt", false},
      {"a", "b", false},
  };
  for (const auto& k : keys) EXPECT_EQ(name_key(k.a) == name_key(k.b), k.one) << k.a << " " << k.b;
  EXPECT_EQ(decomposed("caf\xc3\xa9"), "cafe\xcc\x81");
  EXPECT_EQ(composed("cafe\xcc\x81"), "caf\xc3\xa9");

  // A disk that tells the spellings apart: another file at the new spelling
  // stays, and so does the one to be renamed.
  test::TempDir dir;
  test::write_text(dir / "notes.txt", "lower");
  test::write_text(dir / "Notes.txt", "upper");
  EXPECT_EQ(respell((dir / "notes.txt").string(), (dir / "Notes.txt").string()), std::errc::file_exists);
  EXPECT_EQ(test::read_text(dir / "notes.txt"), "lower");
  EXPECT_EQ(test::read_text(dir / "Notes.txt"), "upper");
  EXPECT_FALSE(respell((dir / "notes.txt").string(), (dir / "NOTES.txt").string()));
  EXPECT_EQ(test::read_text(dir / "NOTES.txt"), "lower");
}

TEST(DiskSpelling, ClashingLetterCasesAreNeverRenamed) {
  test::TempDir dir;
  test::write_text(dir / "notes/a.md", "lower");
  test::write_text(dir / "Notes/a.md", "upper");
  EXPECT_EQ(disk_spelling(dir.str(), "notes/a.md"), "notes/a.md");  // the exact one
  EXPECT_EQ(disk_spelling(dir.str(), "Notes/A.md"), "Notes/a.md");
  // NOTES matches both Notes and notes: the first in byte order is the one
  // that syncs, and neither is renamed to the incoming spelling.
  EXPECT_EQ(disk_spelling(dir.str(), "NOTES/a.md"), "Notes/a.md");
  EXPECT_EQ(adopt_spelling(dir.str(), "NOTES/a.md"), "Notes/a.md");
  EXPECT_EQ(test::read_text(dir / "Notes/a.md"), "upper");
  EXPECT_EQ(test::read_text(dir / "notes/a.md"), "lower");
  EXPECT_FALSE(std::filesystem::exists(dir / "NOTES"));
  // Nothing on disk: the incoming path stands.
  EXPECT_EQ(adopt_spelling(dir.str(), "new/file"), "new/file");
}

TEST(DiskSpelling, LandingTakesTheFoldersOnDiskAndListsEverySpellingOfTheName) {
  test::TempDir dir;
  test::write_text(dir / "Doc/Notes.txt", "upper");
  test::write_text(dir / "Doc/notes.txt", "lower");
  test::write_text(dir / "Doc/other.txt", "other");
  struct Case {
    const char* path;
    const char* folder;
    std::vector<std::string> spellings;
  };
  const Case cases[] = {
      {"doc/NOTES.TXT", "Doc", {"Notes.txt", "notes.txt"}},
      {"Doc/notes.txt", "Doc", {"Notes.txt", "notes.txt"}},
      {"DOC/Other.txt", "Doc", {"other.txt"}},
      {"doc/new.txt", "Doc", {}},
      {"missing/Deeper/a.txt", "missing/Deeper", {}},
      {"top.txt", "", {}},
  };
  for (const Case& c : cases) {
    Landing land = landing(dir.str(), c.path);
    EXPECT_EQ(land.folder, c.folder) << c.path;
    EXPECT_EQ(land.spellings, c.spellings) << c.path;
    EXPECT_EQ(land.rel(land.name), land.folder.empty() ? land.name : land.folder + "/" + land.name) << c.path;
  }
}

// A pass keeps the listings and tells them of what it writes: every landing
// then matches a fresh look at the disk.
TEST(DiskSpelling, ListedNamesFollowTheFilesWritten) {
  test::TempDir dir;
  test::write_text(dir / "Doc/notes.txt", "lower");
  FolderNames names;
  const char* writes[] = {"Doc/NOTES.txt", "doc/new.txt", "fresh/Deeper/a.txt", "fresh/deeper/A.txt", "top.txt"};
  const char* looks[] = {"doc/notes.txt", "DOC/New.txt", "Fresh/deeper/a.txt", "fresh/DEEPER/b.txt", "TOP.TXT"};
  for (const char* w : writes) {
    for (const char* l : looks) (void)landing(dir.str(), l, &names);  // listed before the write
    Landing land = landing(dir.str(), w, &names);
    std::string rel = land.rel(land.name);
    test::write_text(dir / rel, w);
    names.added(dir.str(), rel);
    for (const char* l : looks) {
      Landing cached = landing(dir.str(), l, &names), fresh = landing(dir.str(), l);
      EXPECT_EQ(cached.folder, fresh.folder) << w << " then " << l;
      EXPECT_EQ(cached.spellings, fresh.spellings) << w << " then " << l;
    }
  }
  EXPECT_EQ(landing(dir.str(), "doc/notes.txt", &names).spellings, (std::vector<std::string>{"NOTES.txt", "notes.txt"}));
}

// Conflict copies of long names fit the limit the folder's disk has: the
// stem gives way, on a character boundary, and the suffix and the
// extension stay whole; a very long device name is cut after the stem.
TEST(ConflictNames, LongNamesAreShortenedToFitTheDisk) {
  const std::string e = "\xc3\xa9";  // two bytes
  std::string accents;
  for (int i = 0; i < 110; ++i) accents += e;
  std::string long_device(200, 'D');
  struct Case {
    std::string file, device;
    size_t name_max;
    std::string stem_starts, suffix;
  } cases[] = {
      {std::string(221, 'a') + ".bin", "Work PC", 255, "aaaa", " (conflict Work-PC 1970-01-01 000000Z).bin"},
      {std::string(251, 'b') + ".bin", "Work PC", 255, "bbbb", " (conflict Work-PC 1970-01-01 000000Z).bin"},
      {std::string(116, 'c') + ".txt", "Work PC", 143, "cccc", " (conflict Work-PC 1970-01-01 000000Z).txt"},
      {accents + ".txt", "Work PC", 143, e + e, " (conflict Work-PC 1970-01-01 000000Z).txt"},
      {std::string(100, 'd') + ".md", long_device, 255, "dddd", "D 1970-01-01 000000Z).md"},
      {"short.txt", "Work PC", 143, "short", " (conflict Work-PC 1970-01-01 000000Z).txt"},
  };
  for (const Case& c : cases) {
    std::string copy = conflict_copy_name("dir/" + c.file, c.device, 0, 1, c.name_max);
    ASSERT_TRUE(copy.starts_with("dir/")) << copy;
    std::string name = copy.substr(4);
    EXPECT_LE(name.size(), c.name_max) << name;
    EXPECT_TRUE(name.starts_with(c.stem_starts)) << name;
    EXPECT_TRUE(name.ends_with(c.suffix)) << name;
    EXPECT_TRUE(is_valid_utf8(name)) << name;
    // Every stem byte kept is the original's.
    EXPECT_TRUE(c.file.starts_with(name.substr(0, name.find(" (conflict ")))) << name;
  }
  EXPECT_EQ(conflict_copy_name("short.txt", "Work PC", 0, 1, 143), conflict_copy_name("short.txt", "Work PC", 0));
  EXPECT_EQ(cut_utf8(accents, 5), e + e);

  // The names that keep a person's file aside fit the same way.
  const struct {
    std::string file;
    size_t name_max;
    std::string ext;
  } kept[] = {{std::string(250, 'k') + ".txt", 255, ".txt"}, {std::string(130, 'k') + ".md", 143, ".md"},
              {accents + ".txt", 143, ".txt"}};
  for (const auto& k : kept) {
    std::string name = kept_name(k.file, "000000000001", k.name_max);
    EXPECT_LE(name.size(), k.name_max) << name;
    EXPECT_TRUE(name.ends_with(k.ext + " (kept 000000000001)")) << name;
    EXPECT_TRUE(is_valid_utf8(name)) << name;
    EXPECT_TRUE(k.file.starts_with(name.substr(0, name.size() - k.ext.size() - 20))) << name;
  }
  EXPECT_EQ(kept_name("plain.txt", "000000000001", 143), "plain.txt (kept 000000000001)");
}

TEST(ConflictNames, NumberedTriesAndTheOrderOfTwins) {
  EXPECT_EQ(conflict_copy_name("a/b.txt", "Work PC", 0, 2), "a/b (conflict Work-PC 1970-01-01 000000Z 2).txt");
  EXPECT_EQ(conflict_copy_name("a/b.txt", "Work PC", 0, 1), conflict_copy_name("a/b.txt", "Work PC", 0));
  // The earlier of two spellings is first, whatever else differs; both
  // sides of a pair agree.
  OrderKey early{true, 10, "dev-b"}, late{false, 20, "dev-a"}, same_time{false, 10, "dev-a"};
  EXPECT_TRUE(twin_order(early, late));
  EXPECT_FALSE(twin_order(late, early));
  EXPECT_TRUE(twin_order(same_time, early));
  EXPECT_FALSE(twin_order(early, same_time));
}

TEST(LocalPathAndHashFromHex, Basics) {
  EXPECT_EQ(local_path("/r", "a/b"), "/r/a/b");
  EXPECT_EQ(local_path("/r/", "a"), "/r/a");
  auto h = hash_from_hex("0aFFzz01");
  EXPECT_EQ(h[0], 0x0a);
  EXPECT_EQ(h[1], 0xff);
  EXPECT_EQ(h[2], 0);  // unreadable pair
  EXPECT_EQ(h[3], 0x01);
  EXPECT_EQ(h[4], 0);  // text too short
  EXPECT_EQ(hash_from_hex(""), (std::array<uint8_t, 32>{}));
  EXPECT_EQ(hash_from_hex(std::string(64, 'f'))[31], 0xff);
}

}  // namespace
}  // namespace kr::engine::sync
