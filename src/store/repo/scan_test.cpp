/*
 * Tests the pure version functions on handmade lists, then the whole-vault scan on a vault whose
 * storage calls can be counted and made to fail. The model tests build versions in memory and
 * check which are current, chosen or kept. The fixture tests write sealed records and unreadable
 * bytes under journal and index keys, scan, and compare versions, heads and damage with what the
 * listing holds. An unreadable object does double duty: it shows up as damage if the scan reads
 * it, so its absence from that list proves the scan passed over it.
 */
#include "store/repo/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "store/backend/folder_storage.h"
#include "store/repo/journal.h"
#include "store/repo/vault.h"
#include "support/hooked_storage.h"
#include "support/hooked_vault.h"
#include "support/temp_dir.h"

namespace kr::store {
namespace {

using test::HookedStorage;
using test::TempDir;

// Builds a version from its path and vector; the defaults let a case spell out only the fields it
// depends on. A deletion gets an empty hash even when the caller passes one.
FileVersion fv(std::string path, VersionVector::Map vv, int64_t at_ms = 0, std::string hash = "h",
               bool deleted = false, std::string author = "a") {
  FileVersion f;
  f.path = std::move(path);
  f.vv = VersionVector(std::move(vv));
  f.at_ms = at_ms;
  f.hash = deleted ? "" : std::move(hash);
  f.deleted = deleted;
  f.author = std::move(author);
  return f;
}

TEST(SplitKey, DevicePart) {
  EXPECT_EQ(model::split_key("index/abc/00000000000000000001"), "abc");
  EXPECT_EQ(model::split_key("index/abc"), "abc");
  // An empty device part is still a value, distinct from the nullopt of a key without any slash.
  EXPECT_EQ(model::split_key("journal//x"), "");
  EXPECT_EQ(model::split_key("index"), std::nullopt);
}

TEST(CurrentVersions, ConcurrentOnesStayAndSupersededOnesGo) {
  // With {a:1}, {a:2}, {a:1,b:1} and {a:2} again, the second supersedes the first, the third is
  // concurrent with the second because each has a counter the other lacks, and the fourth equals
  // the second, so its later time and other hash count for nothing.
  std::vector<FileVersion> vs = {fv("p", {{"a", 1}}, 1, "h1"), fv("p", {{"a", 2}}, 2, "h2"),
                                 fv("p", {{"a", 1}, {"b", 1}}, 3, "h3"), fv("p", {{"a", 2}}, 4, "dup"),
                                 fv("q", {{"a", 1}}, 1)};
  CurrentVersions current = model::current_versions(vs);
  ASSERT_EQ(current.size(), 2u);
  ASSERT_EQ(current["p"].size(), 2u);
  EXPECT_EQ(current["p"][0], &vs[1]);  // the earlier of two equal versions stays
  EXPECT_EQ(current["p"][1], &vs[2]);
  // a later version that sees both replaces them
  vs.push_back(fv("p", {{"a", 2}, {"b", 1}}, 5, "h5"));
  // The push may have moved the vector's elements, so the paths and pointers borrowed by the old
  // map must not be read again; the map is computed anew first. {a:2,b:1} covers both survivors,
  // leaving one.
  current = model::current_versions(vs);
  EXPECT_EQ(current["p"], (std::vector<const FileVersion*>{&vs.back()}));
}

TEST(CurrentVersionList, OnePerPathAndNoDeletions) {
  struct Case {
    std::vector<FileVersion> versions;  // all of path "p", pairwise concurrent
    std::optional<std::string> chosen;  // the chosen hash; none = path left out
  };
  // Each case isolates one rule of the choice. An edit at 1 beats a deletion at 9; a lone deletion
  // leaves the path out; 7 beats 5; at equal times "dev-b" beats "dev-a" although it is listed
  // first; with time and author equal, the later entry wins.
  const std::vector<Case> cases = {
      {{fv("p", {{"a", 1}}, 9, "", true), fv("p", {{"b", 1}}, 1, "edit")}, "edit"},
      {{fv("p", {{"a", 1}}, 1, "", true)}, std::nullopt},
      {{fv("p", {{"a", 1}}, 5, "old"), fv("p", {{"b", 1}}, 7, "new")}, "new"},
      {{fv("p", {{"a", 1}}, 7, "x", false, "dev-b"), fv("p", {{"b", 1}}, 7, "y", false, "dev-a")}, "x"},
      {{fv("p", {{"a", 1}}, 7, "first", false, "d"), fv("p", {{"b", 1}}, 7, "second", false, "d")}, "second"},
  };
  for (const Case& c : cases) {
    auto list = model::current_version_list(c.versions);
    if (!c.chosen) {
      EXPECT_TRUE(list.empty());
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first, "p");
    EXPECT_EQ(list[0].second->hash, *c.chosen);
  }
}

TEST(KeptVersions, WindowCurrentContentAndOrder) {
  // The replacement time and author come from the superseding version: p2 gets 300 and "b" from
  // p3, not its own 200. Path s has nothing superseded, so it adds nothing.
  std::vector<FileVersion> vs = {
      fv("p", {{"a", 1}}, 100, "p1"),
      fv("p", {{"a", 2}}, 200, "p2"),
      fv("p", {{"a", 3}}, 300, "p3", false, "b"),   // current
      fv("q", {{"a", 1}}, 100, "same"),
      fv("q", {{"a", 2}}, 250, "same"),             // current, same content as the superseded one
      fv("r", {{"a", 1}}, 100, "r1"),
      fv("r", {{"a", 2}}, 400, "", true, "c"),      // deletion
      fv("s", {{"a", 1}}, 100, "single"),
  };
  // p0 and t1 are known only from these records, while p1 is also superseded inside the list,
  // which gives one (path, hash) two candidate times.
  std::vector<Replaced> replaced = {Replaced{fv("p", {{"a", 0}}, 50, "p0"), 150, "z", false},
                                    Replaced{fv("p", {{"a", 1}}, 100, "p1"), 500, "y", false},
                                    Replaced{fv("t", {{"a", 1}}, 10, "t1"), 120, "x", true}};
  auto kept = model::kept_versions(vs, replaced, 120);
  std::vector<std::string> got;
  for (const KeptVersion& k : kept)
    got.push_back(k.version->hash + "@" + std::to_string(k.replaced_ms) + "/" + std::string(k.by) +
                  (k.deleted ? "/del" : ""));
  // p1 from the journal (200) loses to its record at 500; p2 at 300; r1 at
  // 400 by a deletion; p0 at 150; t1 at exactly the cutoff is dropped
  EXPECT_EQ(got, (std::vector<std::string>{"p1@500/y", "r1@400/c/del", "p2@300/b", "p0@150/z"}));
}

// The hooked vault, and what these tests do with it.
struct ScanFixture : test::HookedVaultTest {
  // Stores one file named after device and number, with the number as its counter and time, so a
  // scanned path tells which object it came from.
  void segment(std::string device, uint64_t seq) {
    JournalSegment s{device, seq, {fv(device + "/" + std::to_string(seq), {{device, seq}}, int64_t(seq))}, {}, {}};
    s.files[0].author.clear();  // filled from the segment's device
    ASSERT_TRUE(vault->put_journal_segment(model::segment_key(device, seq), s));
  }
  // Holds one version and one replaced record. The version keeps author "a", which tells it apart
  // from segment files, whose author becomes the device.
  void checkpoint(std::string device, uint64_t seq) {
    Checkpoint c{device, seq, {Recorded{seq, fv(device + "/cp" + std::to_string(seq), {{device, seq}})}}, {},
                 {Replaced{fv(device + "/old", {}), 1, device, false}}};
    ASSERT_TRUE(vault->put_record(model::checkpoint_key(device, seq), c));
  }
  // An object that fails the scan if it is ever read.
  void junk(std::string key) { ASSERT_TRUE(vault->storage->put(key, as_bytes("not sealed"))); }
};

TEST_F(ScanFixture, ReadsNewestCheckpointAndLaterSegmentsOnly) {
  checkpoint("d", 5);
  checkpoint("d", 9);
  // Overwrites the older checkpoint just stored, so only a scan that skips it stays free of
  // damage.
  junk(model::checkpoint_key("d", 5));
  junk(model::segment_key("d", 3));
  junk(model::segment_key("d", 7));
  segment("d", 10);
  checkpoint("e", 4);
  // Device f has no checkpoint, and its segment 0 is still expected to be passed over: reading
  // starts above 0.
  junk(model::segment_key("f", 0));
  segment("f", 2);
  junk("journal/f/notes.txt");
  // Device g has no key with a readable number, which gives it a head of 0 instead of no entry.
  junk("journal/g/stray");
  pack::IndexSegment seg{"0123456789abcdef0123456789abcdef", 10, {}, 1};
  ASSERT_TRUE(vault->put_index_segment(model::index_key("h", 3), seg));

  auto scan = vault->scan();
  ASSERT_TRUE(scan) << scan.error().display();
  std::vector<std::string> paths;
  for (const FileVersion& v : scan->versions) paths.push_back(v.path + ":" + v.author);
  // checkpoints of every device first, then the later segments
  EXPECT_EQ(paths, (std::vector<std::string>{"d/cp9:a", "e/cp4:a", "d/10:d", "f/2:f"}));
  ASSERT_EQ(scan->replaced.size(), 2u);
  EXPECT_EQ(scan->replaced[1].version.path, "e/old");
  // Device h has only an index segment, so it gets no journal head.
  EXPECT_EQ(scan->journal_heads, (std::unordered_map<std::string, uint64_t>{{"d", 10}, {"e", 4}, {"f", 2}, {"g", 0}}));
  ASSERT_EQ(scan->index.size(), 1u);
  EXPECT_EQ(scan->index[0].first, model::index_key("h", 3));
  EXPECT_EQ(scan->index[0].second, seg);

  // a foreign object under "index/" is listed as damaged and passed
  junk("index/h/00000000000000000004");
  auto broken = vault->scan();
  ASSERT_TRUE(broken) << broken.error().display();
  EXPECT_EQ(broken->versions.size(), 4u);
  EXPECT_EQ(broken->index.size(), 1u);
  // The count of one also proves that none of the junk stored earlier was read, since each such
  // object would be listed here too.
  ASSERT_EQ(broken->damaged.size(), 1u);
  EXPECT_EQ(broken->damaged[0].key, "index/h/00000000000000000004");
}

// One damaged object takes away only what it held: each is named by its key
// and every other object is read.
TEST_F(ScanFixture, DamagedObjectsAreNamedAndPassed) {
  checkpoint("d", 2);
  segment("d", 3);
  segment("d", 4);
  segment("e", 1);
  segment("e", 2);
  pack::IndexSegment seg{"0123456789abcdef0123456789abcdef", 10, {}, 1};
  ASSERT_TRUE(vault->put_index_segment(model::index_key("e", 1), seg));
  ASSERT_TRUE(vault->put_index_segment(model::index_key("e", 2), seg));

  // Changes one bit in the middle byte, so the size stays right but the sealed object no longer
  // opens.
  auto flip = [&](const std::string& key) {
    Bytes b = *vault->storage->get(key);
    b[b.size() / 2] ^= 1;
    ASSERT_TRUE(vault->storage->put(key, b));
  };
  auto truncate = [&](const std::string& key) {
    Bytes b = *vault->storage->get(key);
    b.resize(b.size() / 2);
    ASSERT_TRUE(vault->storage->put(key, b));
  };
  flip(model::checkpoint_key("d", 2));
  truncate(model::segment_key("d", 4));
  // well sealed, but not a segment
  const std::string wrong = model::segment_key("e", 1);
  // Sealed with the vault's keys under its own key, so it opens, and the failure comes only from
  // reading its contents.
  ASSERT_TRUE(vault->storage->put(wrong, crypto::seal_meta(vault->keys, wrong, as_bytes(R"({"device":"e","seq":"1","files":[]})"))));
  ASSERT_TRUE(vault->storage->put(model::index_key("e", 2), Bytes{}));

  auto scan = vault->scan();
  ASSERT_TRUE(scan) << scan.error().display();
  std::vector<std::string> paths;
  for (const FileVersion& v : scan->versions) paths.push_back(v.path);
  // Segment 3 is read although the checkpoint before it is damaged.
  EXPECT_EQ(paths, (std::vector<std::string>{"d/3", "e/2"}));
  EXPECT_TRUE(scan->replaced.empty());
  ASSERT_EQ(scan->index.size(), 1u);
  EXPECT_EQ(scan->index[0].first, model::index_key("e", 1));
  std::vector<std::string> damaged;
  for (const DamagedObject& d : scan->damaged) {
    EXPECT_EQ(d.error.kind(), Error::Kind::Corrupt) << d.key;
    // The text must name the object even when it does not open, as Vault::get_named_record
    // arranges.
    EXPECT_TRUE(d.error.text().starts_with(d.key)) << d.error.text();
    damaged.push_back(d.key);
  }
  EXPECT_EQ(damaged, (std::vector<std::string>{model::checkpoint_key("d", 2), model::segment_key("d", 4),
                                               model::segment_key("e", 1), model::index_key("e", 2)}));
  // Heads come from the listed keys, not the contents: d stays at 4 although segment 4 is damaged.
  EXPECT_EQ(scan->journal_heads, (std::unordered_map<std::string, uint64_t>{{"d", 4}, {"e", 2}}));
}

// Another vault made inside this one's keys ("journal" or "index" beside a
// vault at a bucket's root, as an older build placed it): its objects are
// none of this vault's, neither read nor reported as damaged.
TEST_F(ScanFixture, OnlyKeysOfTheVaultsOwnLayoutAreRead) {
  segment("d", 1);
  // Stores ten objects. One is "journal/journal/0011223344556677/00000000000000000001", whose
  // device part by split_key would be "journal".
  for (const std::string nested : {"journal/", "index/"})
    for (const std::string key : {"config.json", "keys/master.json", "devices/0011223344556677.json",
                                  "journal/0011223344556677/00000000000000000001", "index/0011223344556677/00000000000000000001"})
      junk(nested + key);
  auto scan = vault->scan();
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_TRUE(scan->damaged.empty()) << scan->damaged.front().key;
  EXPECT_EQ(scan->versions.size(), 1u);
  EXPECT_EQ(scan->journal_heads.at("d"), 1u);
  EXPECT_FALSE(scan->journal_heads.contains("journal")) << "none of the nested vault's own devices";
}

TEST_F(ScanFixture, VanishedObjectRepeatsTheScanAtMostFiveTimes) {
  segment("d", 1);
  segment("d", 2);
  for (int failures : {3, 5, 6}) {
    int left = failures;
    // The hook borrows this round's counter. It is replaced before the next round scans, and again
    // after the loop, so it never runs with a counter that is gone.
    hook = [&](std::string_view op, std::string_view key) -> std::optional<Error> {
      if (op == "get" && key == model::segment_key("d", 2) && left > 0) {
        --left;
        return Error::not_found(std::string(key));
      }
      return std::nullopt;
    };
    int lists_before = hooked->calls("list");
    auto scan = vault->scan();
    // Three failures take 4 attempts and 5 listings, five take 6 and 7. With six, the last attempt
    // fails too: 6 attempts, 6 listings. The index is listed only after the journal was read, so a
    // failed attempt costs one listing.
    int attempts = failures < 6 ? failures + 1 : 6;
    // two listings per successful attempt, one per failed one
    EXPECT_EQ(hooked->calls("list") - lists_before, attempts + (failures < 6 ? 1 : 0)) << failures;
    if (failures < 6) {
      ASSERT_TRUE(scan) << scan.error().display();
      // Still two versions: nothing read by the abandoned attempts is carried over.
      EXPECT_EQ(scan->versions.size(), 2u);
    } else {
      ASSERT_FALSE(scan);
      EXPECT_EQ(scan.error().kind(), Error::Kind::NotFound);
    }
  }
  // any other error is returned at once
  hook = [](std::string_view op, std::string_view) -> std::optional<Error> {
    if (op == "get") return Error::backend("down");
    return std::nullopt;
  };
  int lists_before = hooked->calls("list");
  EXPECT_EQ(vault->scan().error().kind(), Error::Kind::Backend);
  EXPECT_EQ(hooked->calls("list") - lists_before, 1);
}

}  // namespace
}  // namespace kr::store
