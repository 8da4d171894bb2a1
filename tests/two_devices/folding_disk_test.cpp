// One computer's folder on a disk that takes names as case-insensitive disks
// do: one name in any letter case (exFAT, NTFS) and, where named, in either
// Unicode form (ext4's casefold, a Mac's disk). A name is one name there
// however the other computer spells it, and nothing is lost for it.
#include <set>

#include "support/folding_fs.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;
using engine::WatchKind;

const std::string kComposed = "caf\xc3\xa9.txt";     // café.txt, é as one character
const std::string kDecomposed = "cafe\xcc\x81.txt";  // café.txt, e and a combining accent

// Two computers on one vault; the one named `folding` has its folder on the
// folding disk. Engines stop before the disk goes.
struct Pair {
  FolderVault v;
  TwoComputers c{v.make};
  FoldingFs disk;
  std::string skipped;

  Pair(bool a_folds, FoldingFs::Folds folds) {
    Computer& on = a_folds ? c.a : c.b;
    fs::path backing = c.t / (a_folds ? "a-disk" : "b-disk");
    fs::create_directories(backing);
    skipped = disk.mount(backing, on.root, folds);
  }
  ~Pair() {
    c.a.h.engine.reset();
    c.b.h.engine.reset();
    disk.unmount();
  }
};

// Every file below root with its content, the names taken as they are listed.
std::multiset<std::string> held(const fs::path& root) {
  std::multiset<std::string> out;
  for (const auto& [_, bytes] : contents(root)) out.insert(bytes);
  return out;
}

TEST(FoldingDisk, TheDiskTakesNamesAsOne) {
  for (auto folds : {FoldingFs::Folds::Case, FoldingFs::Folds::CaseAndForms}) {
    TempDir t;
    fs::create_directories(t / "backing");
    fs::create_directories(t / "at");
    FoldingFs disk;
    if (auto why = disk.mount(t / "backing", t / "at", folds); !why.empty()) GTEST_SKIP() << why;
    write_text(t / "at" / "Notes.txt", "one");
    EXPECT_EQ(read_text(t / "at" / "notes.TXT"), "one");
    write_text(t / "at" / kComposed, "two");
    EXPECT_EQ(fs::exists(t / "at" / kDecomposed), folds == FoldingFs::Folds::CaseAndForms);
    fs::rename(t / "at" / "Notes.txt", t / "at" / "notes.txt");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(t / "at")) names.insert(e.path().filename().string());
    EXPECT_TRUE(names.contains("notes.txt"));
    EXPECT_FALSE(names.contains("Notes.txt"));
  }
}

// A rename between the two forms of one name (retyping the name of a file
// copied from a Mac does it) on a disk that tells them apart, with the other
// computer's folder on one that takes them as one name: the file stays on
// both, whichever way the rename goes.
TEST(FoldingDisk, ARenameBetweenUnicodeFormsKeepsTheFileOnBothComputers) {
  const struct {
    const char* name;
    std::string from, to;
    FoldingFs::Folds folds;
  } cases[] = {
      {"composed to decomposed", kComposed, kDecomposed, FoldingFs::Folds::CaseAndForms},
      {"decomposed to composed", kDecomposed, kComposed, FoldingFs::Folds::CaseAndForms},
      {"letter case only", "\xc3\x89t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt", FoldingFs::Folds::CaseAndForms},
      {"letter case only, onto a disk that folds case alone", "\xc3\x89t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt",
       FoldingFs::Folds::Case},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Pair p(false, k.folds);
    if (!p.skipped.empty()) GTEST_SKIP() << p.skipped;
    TwoComputers& c = p.c;
    c.start();
    c.new_on_both(k.from, "the only copy\n");
    fs::rename(c.a.root / k.from, c.a.root / k.to);
    c.a.touched(k.from, WatchKind::Removed);
    c.a.touched(k.to, WatchKind::Created);
    c.exchange(3);
    c.b.h.engine->scan(c.b.h.engine->root(), true);
    c.exchange(2);
    // Under the new spelling on both: the disk that takes both as one name
    // took the new one too.
    const std::map<std::string, std::string> renamed{{k.to, "the only copy\n"}};
    EXPECT_EQ(contents(c.a.root), renamed);
    EXPECT_EQ(contents(c.b.root), renamed);
  }
}

}  // namespace
}  // namespace kr::test
