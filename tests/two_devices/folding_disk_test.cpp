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

  Pair(bool a_folds, FoldingFs::Folds folds, size_t name_max = 255) {
    Computer& on = a_folds ? c.a : c.b;
    fs::path backing = c.t / (a_folds ? "a-disk" : "b-disk");
    fs::create_directories(backing);
    skipped = disk.mount(backing, on.root, folds, name_max);
  }
  ~Pair() {
    c.a.h.engine.reset();
    c.b.h.engine.reset();
    disk.unmount();
  }
};

// Two spellings of one name, and the disk that takes them as one.
struct Spellings {
  const char* name;
  std::string first, second;
  FoldingFs::Folds folds;
};

// The contents of the files below root, whatever their names, each told by
// its first byte and its size.
std::multiset<std::string> held(const fs::path& root) {
  std::multiset<std::string> out;
  for (const auto& [_, bytes] : contents(root)) out.insert(bytes.substr(0, 1) + std::to_string(bytes.size()));
  return out;
}

// Each case on a pair started with the receiver's folder on the folding
// disk.
template <size_t N, class Body>
void on_pairs(const Spellings (&cases)[N], Body body) {
  for (const Spellings& k : cases) {
    SCOPED_TRACE(k.name);
    Pair p(false, k.folds);
    if (!p.skipped.empty()) GTEST_SKIP() << p.skipped;
    p.c.start();
    body(k, p);
  }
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
  const Spellings cases[] = {
      {"composed to decomposed", kComposed, kDecomposed, FoldingFs::Folds::CaseAndForms},
      {"decomposed to composed", kDecomposed, kComposed, FoldingFs::Folds::CaseAndForms},
      {"letter case only", "\xc3\x89t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt", FoldingFs::Folds::CaseAndForms},
      {"letter case only, onto a disk that folds case alone", "\xc3\x89t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt",
       FoldingFs::Folds::Case},
  };
  on_pairs(cases, [](const Spellings& k, Pair& p) {
    TwoComputers& c = p.c;
    c.new_on_both(k.first, "the only copy\n");
    fs::rename(c.a.root / k.first, c.a.root / k.second);
    c.a.touched(k.first, WatchKind::Removed);
    c.a.touched(k.second, WatchKind::Created);
    c.exchange(3);
    c.b.h.engine->scan(c.b.h.engine->root(), true);
    c.exchange(2);
    // Under the new spelling on both: the disk that takes both as one name
    // took the new one too.
    const std::map<std::string, std::string> renamed{{k.second, "the only copy\n"}};
    EXPECT_EQ(contents(c.a.root), renamed);
    EXPECT_EQ(contents(c.b.root), renamed);
  });
}

// Two vault paths that the receiving disk takes as one name (two files that
// a case-sensitive sender holds apart): the later one is kept once beside
// the first as a conflict copy, and the receiver settles, reading nothing
// more.
TEST(FoldingDisk, TwoVaultPathsThatAreOneNameHereEndAsTheFileAndOneCopy) {
  const Spellings cases[] = {
      {"letter case beyond ASCII", "\xc3\x89t\xc3\xa9.bin", "\xc3\xa9t\xc3\xa9.bin", FoldingFs::Folds::Case},
      {"composed and decomposed", "caf\xc3\xa9.bin", "cafe\xcc\x81.bin", FoldingFs::Folds::CaseAndForms},
  };
  on_pairs(cases, [](const Spellings& k, Pair& p) {
    TwoComputers& c = p.c;
    // The second spelling comes from a third computer.
    Computer third;
    third.root = c.t / "c";
    third.state = c.t / "state-c" / "state.db";
    fs::create_directories(third.root);
    auto vault_c = open_vault(p.v.make, false);
    ASSERT_TRUE(vault_c);
    ASSERT_TRUE(third.h.start(third.root, third.state, vault_c, "dev-c"));
    const std::string one(1 << 20, '1'), two(1 << 20, '2');
    write_text(c.a.root / k.first, one);
    c.a.touched(k.first, WatchKind::Created);
    c.a.settle();
    // It sends its file before it hears of the first: the vault holds both.
    third.h.pulling = false;
    write_text(third.root / k.second, two);
    third.touched(k.second, WatchKind::Created);
    third.settle();
    c.exchange(3);

    const std::string mb = std::to_string(1 << 20);
    auto on_b = digests(c.b.root);
    EXPECT_EQ(held(c.b.root), (std::multiset<std::string>{"1" + mb, "2" + mb}));
    EXPECT_EQ(read_text(c.b.root / k.first).substr(0, 1), "1");
    EXPECT_EQ(c.b.h.of_kind("conflict").size(), 1u);
    // The senders hold the two paths apart, and the copy.
    EXPECT_EQ(held(c.a.root), (std::multiset<std::string>{"1" + mb, "2" + mb, "2" + mb}));

    const uint64_t read = p.disk.bytes_read();
    c.b.h.run_for(engine::Duration::seconds(120));
    EXPECT_EQ(p.disk.bytes_read(), read);
    EXPECT_EQ(digests(c.b.root), on_b);

    // The second path deleted where it came from: the file that the first
    // names here stays as it is.
    fs::remove(third.root / k.second);
    third.touched(k.second, WatchKind::Removed);
    third.settle();
    c.exchange(2);
    EXPECT_EQ(read_text(c.b.root / k.first).substr(0, 1), "1");
    EXPECT_TRUE(contents(c.b.root).contains(k.first));
    EXPECT_EQ(held(c.b.root), (std::multiset<std::string>{"1" + mb, "2" + mb}));
  });
}

// On a case-insensitive disk, a change of letter case only (editors and git
// save under their own spelling), of a file or of its folder, moves the row;
// the edits made after it reach the other computer while both run.
TEST(FoldingDisk, EditsAfterACaseOnlyRenameHereReachTheOtherComputer) {
  const struct {
    const char* name;
    std::string from, to;
    fs::path renamed_from, renamed_to;
  } cases[] = {
      {"a file", "notes.txt", "Notes.txt", "notes.txt", "Notes.txt"},
      {"its folder", "docs/notes.txt", "Docs/notes.txt", "docs", "Docs"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Pair p(true, FoldingFs::Folds::Case);
    if (!p.skipped.empty()) GTEST_SKIP() << p.skipped;
    TwoComputers& c = p.c;
    c.start();
    fs::create_directories((c.a.root / k.from).parent_path());
    c.new_on_both(k.from, "first\n");
    fs::rename(c.a.root / k.renamed_from, c.a.root / k.renamed_to);
    c.a.touched(k.renamed_from, WatchKind::Removed);
    c.a.touched(k.renamed_to, WatchKind::Created);
    c.a.settle();
    for (const char* text : {"second\n", "third\n"}) {
      write_text(c.a.root / k.to, text);
      c.a.touched(k.to);
      c.exchange(1);
    }
    EXPECT_TRUE(c.a.h.of_kind("skipped").empty()) << c.a.h.of_kind("skipped").front().detail;
    const std::map<std::string, std::string> both{{k.to, "third\n"}};
    EXPECT_EQ(contents(c.a.root), both);
    EXPECT_EQ(contents(c.b.root), both);
  }
}

// A disk of 143-byte names (an encrypted home): two computers edit a file
// with a 120-byte name at once, and both end with both versions, whatever
// the length of the device's name.
TEST(FoldingDisk, ConflictsOnADiskOfShortNamesKeepBothVersionsOnBothComputers) {
  for (size_t device_chars : {5, 180}) {
    SCOPED_TRACE(std::to_string(device_chars) + "-character device");
    Pair p(false, FoldingFs::Folds::None, 143);
    if (!p.skipped.empty()) GTEST_SKIP() << p.skipped;
    TwoComputers& c = p.c;
    c.a.id = "dev-" + std::string(device_chars, 'a');
    c.b.id = "dev-" + std::string(device_chars, 'b');
    c.start();
    const std::string name = std::string(116, 'n') + ".bin";
    expect_both_versions_after_edits_at_once(c, name, 143);
  }
}

}  // namespace
}  // namespace kr::test
