#include "store/gc/gc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/random.h"
#include "common/time_text.h"
#include "store/backend/folder_storage.h"
#include "store/crypto/seal.h"
#include "store/pack/pack.h"
#include "store/repo/journal.h"
#include "store/repo/scan.h"
#include "store/repo/vault.h"
#include "store/restore/chunk_index.h"
#include "store/restore/reader.h"
#include "store/restore/restore.h"
#include "store/writer/writer.h"
#include "support/hooked_storage.h"
#include "support/newer_record.h"
#include "support/temp_dir.h"

namespace kr::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HookedStorage;
using test::TempDir;

constexpr crypto::KdfCost kFast{64, 1, 1};
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;
constexpr uint64_t kMiB = 1u << 20;

Bytes random_content(size_t n) {
  Bytes b(n);
  random_bytes(b);
  return b;
}

ChunkId synthetic_id(uint8_t a, uint8_t b = 0) {
  ChunkId id{};
  id.bytes[0] = a;
  id.bytes[1] = b;
  return id;
}

FileVersion file(std::string path, std::vector<ChunkId> chunks, uint64_t counter, int64_t at_ms) {
  FileVersion f;
  f.path = std::move(path);
  f.chunks = std::move(chunks);
  f.hash = f.chunks.empty() ? "" : f.chunks[0].hex();
  f.at_ms = at_ms;
  f.author = "d";
  f.vv = VersionVector({{"d", counter}});
  return f;
}

FileVersion deletion(std::string path, uint64_t counter, int64_t at_ms) {
  FileVersion f = file(std::move(path), {}, counter, at_ms);
  f.deleted = true;
  return f;
}

// A vault on a folder whose storage calls a test can watch and fail, and the
// collector's own grace clock.
struct GcFixture : ::testing::Test {
  TempDir dir;
  HookedStorage::Hook hook;
  HookedStorage* hooked = nullptr;
  std::shared_ptr<Vault> vault;
  std::unordered_map<std::string, int64_t> seen;
  gc::GcOptions options;
  std::mutex removed_mu;
  std::vector<std::string> removed;

  void SetUp() override { open_vault("vault"); }

  void open_vault(const std::string& sub, FolderStorage::LinkFn link = nullptr) {
    auto folder = link ? std::make_unique<FolderStorage>((dir / sub).string(), link)
                       : std::make_unique<FolderStorage>((dir / sub).string());
    auto storage = std::make_unique<HookedStorage>(std::move(folder),
                                                   [this](std::string_view op, std::string_view key) {
                                                     // The collector's own older holds go at each call.
                                                     if (op == "remove" && !key.starts_with(gc::kHoldPrefix)) {
                                                       std::lock_guard lock(removed_mu);
                                                       removed.emplace_back(key);
                                                     }
                                                     return hook ? hook(op, key) : std::nullopt;
                                                   });
    hooked = storage.get();
    auto v = Vault::create_fresh(std::move(storage), "pass", kFast);
    ASSERT_TRUE(v) << v.error().display();
    vault = std::make_shared<Vault>(std::move(*v));
    seen.clear();
  }

  gc::GcStats collect(int64_t now_ms) {
    auto r = vault->gc(options, seen, "collector", now_ms);
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::move(*r) : gc::GcStats{};
  }

  bool exists(const std::string& key) { return *vault->storage->exists(key); }
  std::set<std::string> markers() {
    auto names = vault->condemned_packs();
    EXPECT_TRUE(names) << names.error().display();
    return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
  }

  // A real pack of sealed chunks, announced as device `dev`'s batch `seq`.
  std::string put_pack(const std::string& dev, uint64_t seq, const std::vector<Bytes>& chunks, int64_t at_ms) {
    pack::OpenPack open;
    for (const Bytes& c : chunks) {
      ChunkId id = crypto::chunk_id(vault->keys, c);
      open.append(id, crypto::seal_chunk(vault->keys, id, c));
    }
    std::string name = pack::new_name();
    pack::PackObject object = pack::finish(std::move(open), vault->keys, pack::key(name));
    EXPECT_TRUE(vault->storage->put(pack::key(name), object.bytes));
    announce(dev, seq, pack::IndexSegment{name, object.bytes.size(), object.entries, at_ms});
    return name;
  }
  void announce(const std::string& dev, uint64_t seq, const pack::IndexSegment& segment) {
    ASSERT_TRUE(vault->put_index_segment(model::index_key(dev, seq), segment));
  }
  void put_journal(const std::string& dev, uint64_t seq, std::vector<FileVersion> files) {
    ASSERT_TRUE(vault->put_journal_segment(model::segment_key(dev, seq), JournalSegment{dev, seq, files, {}, {}}));
  }
  ChunkId id_of(const Bytes& content) { return crypto::chunk_id(vault->keys, content); }
};

// --- the whole road, through the writer and back out through restore ---

struct Written {
  std::string path;
  Bytes content;
  FileVersion version;
};

struct GcWithWriter : GcFixture {
  std::unique_ptr<Writer> writer;
  int64_t base = 0;  // the wall clock at the start: index segments carry it

  void SetUp() override {
    GcFixture::SetUp();
    base = now_ms();
    auto w = Writer::create(vault, "d", {});
    ASSERT_TRUE(w) << w.error().display();
    writer = std::move(*w);
  }

  // Commits and waits until the upload thread has stored the batch.
  void upload() {
    ASSERT_TRUE(writer->commit());
    for (int i = 0; i < 2000; ++i) {
      for (UploadReport& r : writer->take_reports()) {
        if (std::holds_alternative<UploadReport::Committed>(r.value)) return;
        FAIL() << "upload did not commit";
      }
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "upload timed out";
  }

  void write(const std::string& path, const Bytes& content, uint64_t counter, int64_t at_ms) {
    CapturedFile f;
    f.path = path;
    f.size = content.size();
    f.hash = blake3::hash(content);
    f.vv = VersionVector({{"d", counter}});
    f.at_ms = at_ms;
    ASSERT_TRUE(writer->add_file(f, FileContent::buffer(content)));
    upload();
  }
  void remove_file(const std::string& path, uint64_t counter, int64_t at_ms) {
    writer->record_deletion(path, VersionVector({{"d", counter}}), at_ms);
    upload();
  }

  restore::IndexedScan scan() {
    auto s = vault->scan_index();
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
  }
  std::string pack_of(const restore::IndexedScan& s, const Bytes& content) {
    auto at = s.locate(id_of(content));
    return at ? std::string(at->pack) : std::string();
  }

  // Every current version and every version the window keeps, read back
  // through a fresh reader and compared with what was written.
  void expect_kept_versions_restore(int64_t cutoff, const std::map<std::string, Bytes>& contents) {
    restore::IndexedScan s = scan();
    std::vector<const FileVersion*> wanted;
    for (const auto& [path, v] : model::current_version_list(s.versions)) wanted.push_back(v);
    for (const KeptVersion& k : model::kept_versions(s.versions, s.replaced, cutoff)) wanted.push_back(k.version);
    ASSERT_EQ(wanted.size(), contents.size());
    restore::Reader reader(*vault, s, wanted);
    for (const FileVersion* v : wanted) {
      auto bytes = restore::read_version(reader, *v);
      ASSERT_TRUE(bytes) << v->path << ": " << bytes.error().display();
      auto expected = contents.find(v->hash);
      ASSERT_NE(expected, contents.end()) << v->path;
      EXPECT_EQ(*bytes, expected->second) << v->path;
    }
  }
};

TEST_F(GcWithWriter, DeletedFilesPackIsCondemnedThenDeletedWhileKeptVersionsStillRestore) {
  const Bytes a = random_content(40000), b1 = random_content(30000), b2 = random_content(30000),
              c = random_content(20000), d1 = random_content(25000), d2 = random_content(25000);
  const int64_t t = base;
  write("a", a, 1, t);
  write("b", b1, 1, t);
  write("c", c, 1, t);
  write("d", d1, 1, t);
  write("b", b2, 2, t + 1000);
  remove_file("c", 2, t + 1000);
  write("d", d2, 2, t + 5 * kDay + 12 * kHour);

  restore::IndexedScan before = scan();
  const std::string pack_b1 = pack_of(before, b1), pack_c = pack_of(before, c), pack_d1 = pack_of(before, d1);
  ASSERT_FALSE(pack_b1.empty());
  ASSERT_NE(pack_b1, pack_c);

  // A history window of 5 days: b's first content and c are out of it, d's
  // first content (replaced half a day ago) is kept.
  options.keep = std::chrono::hours(5 * 24);
  const int64_t now = t + 6 * kDay;
  gc::GcStats first = collect(now);
  EXPECT_EQ(first.condemned, 2u);
  EXPECT_EQ(first.deleted, 0u);
  EXPECT_EQ(markers(), (std::set<std::string>{pack_b1, pack_c}));
  EXPECT_EQ(seen, (std::unordered_map<std::string, int64_t>{{pack_b1, now}, {pack_c, now}}));
  EXPECT_TRUE(exists(pack::key(pack_c)));
  EXPECT_TRUE(exists(pack::key(pack_d1)));

  gc::GcStats within = collect(now + 23 * kHour);
  EXPECT_EQ(within.condemned + within.deleted + within.needed_again, 0u);
  EXPECT_TRUE(exists(pack::key(pack_c)));

  const uint64_t stored = within.stored_bytes;
  const int64_t later = now + kDay;
  gc::GcStats after = collect(later);
  EXPECT_EQ(after.deleted, 2u);
  EXPECT_EQ(after.freed_bytes, before.chunks.packs.at(pack_b1).len + before.chunks.packs.at(pack_c).len);
  EXPECT_EQ(after.stored_bytes, stored - after.freed_bytes);
  EXPECT_EQ(after.live_bytes, within.live_bytes);
  for (const std::string& p : {pack_b1, pack_c}) EXPECT_FALSE(exists(pack::key(p))) << p;
  EXPECT_TRUE(markers().empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(exists(pack::key(pack_d1)));

  std::map<std::string, Bytes> by_hash;
  for (const Bytes* content : {&a, &b2, &d1, &d2}) by_hash[crypto::content_hash(*content)] = *content;
  expect_kept_versions_restore(history_cutoff_ms(later, *options.keep), by_hash);
}

TEST_F(GcWithWriter, SparsePackIsRepackedByTheWriterAndCollectedAfterwards) {
  std::vector<Bytes> contents;
  CapturedFile f;
  for (int i = 0; i < 10; ++i) {
    contents.push_back(random_content(8000));
    f.path = "f" + std::to_string(i);
    f.size = contents.back().size();
    f.hash = blake3::hash(contents.back());
    f.vv = VersionVector({{"d", 1}});
    f.at_ms = base;
    ASSERT_TRUE(writer->add_file(f, FileContent::buffer(contents.back())));
  }
  upload();  // one pack of ten chunks
  for (int i = 1; i < 10; ++i) writer->record_deletion("f" + std::to_string(i), VersionVector({{"d", 2}}), base);
  upload();
  const std::string old_pack = pack_of(scan(), contents[0]);

  options.keep = std::chrono::hours(1);
  options.min_dead_bytes = 4096;
  const int64_t now = base + 2 * kDay;
  gc::GcStats first = collect(now);
  ASSERT_EQ(first.repack.size(), 1u);
  EXPECT_EQ(first.repack[0].first, id_of(contents[0]));
  EXPECT_EQ(first.condemned, 0u);

  std::this_thread::sleep_for(5ms);  // the new pack's index segment is newer
  ASSERT_TRUE(writer->add_sealed_chunk(first.repack[0].first, first.repack[0].second));
  upload();
  const std::string new_pack = pack_of(scan(), contents[0]);
  EXPECT_NE(new_pack, old_pack);

  // The new pack is young: judged only once min_age has passed.
  gc::GcStats second = collect(now_ms() + 2 * kHour);
  EXPECT_EQ(second.condemned, 1u);
  EXPECT_TRUE(second.repack.empty());
  EXPECT_EQ(markers(), std::set<std::string>{old_pack});
  gc::GcStats third = collect(now_ms() + 2 * kHour + kDay);
  EXPECT_EQ(third.deleted, 1u);
  EXPECT_FALSE(exists(pack::key(old_pack)));
  EXPECT_TRUE(exists(pack::key(new_pack)));
  expect_kept_versions_restore(history_cutoff_ms(now_ms() + 2 * kHour + kDay, *options.keep),
                               {{crypto::content_hash(contents[0]), contents[0]}});
}

// --- the rules, on objects laid out by hand ---

TEST_F(GcFixture, CondemnedPackUsedAgainIsWithdrawn) {
  const Bytes x = random_content(1000);
  const int64_t t = 1'000'000'000'000;
  const std::string p = put_pack("d", 1, {x}, t);
  put_journal("d", 2, {file("f", {id_of(x)}, 1, t)});
  put_journal("d", 3, {deletion("f", 2, t)});
  options.keep = std::chrono::hours(1);

  EXPECT_EQ(collect(t + 2 * kHour).condemned, 1u);
  EXPECT_EQ(markers(), std::set<std::string>{p});
  put_journal("d", 4, {file("g", {id_of(x)}, 1, t + 3 * kHour)});
  gc::GcStats again = collect(t + 4 * kHour);
  EXPECT_EQ(again.needed_again, 1u);
  EXPECT_EQ(again.condemned, 0u);
  EXPECT_TRUE(markers().empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(exists(pack::key(p)));
}

// Two computers stored the same file, so two packs hold its chunk; a byte
// of the newer pack's copy is damaged. Restore reads the older copy, and the
// collector, which reads the newer copy before it would count the older pack
// dead, keeps the older one.
TEST_F(GcFixture, ADamagedNewerCopyNeitherHidesNorTakesTheIntactOlderOne) {
  const Bytes x = random_content(1000);
  const int64_t t = 1'000'000'000'000;
  const std::string older = put_pack("d", 1, {x}, t);
  const std::string newer = put_pack("e", 1, {x}, t + kHour);
  put_journal("d", 2, {file("f", {id_of(x)}, 1, t)});
  put_journal("e", 2, {});
  auto bytes = vault->storage->get(pack::key(newer));
  ASSERT_TRUE(bytes);
  (*bytes)[10] ^= 0x40;
  ASSERT_TRUE(vault->storage->put(pack::key(newer), *bytes));

  auto s = vault->scan_index();
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_EQ(s->locate(id_of(x))->pack, newer);
  const FileVersion* v = model::current_version_list(s->versions).front().second;
  restore::Reader reader(*vault, *s, {v});
  auto restored = restore::read_chunk(reader, id_of(x));
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(*restored, x);

  for (int64_t at : {t + 2 * kHour, t + 2 * kDay, t + 4 * kDay}) {
    gc::GcStats stats = collect(at);
    EXPECT_EQ(stats.condemned, 0u);
    EXPECT_EQ(stats.deleted, 0u);
  }
  EXPECT_TRUE(markers().empty());
  EXPECT_TRUE(exists(pack::key(older)));
}

// A device stored a pack and its index segment and never wrote the journal
// segment that would settle it (it died, was stolen or set up anew): once
// its journal stood still, from this device's first sight, for longer than
// the history window and the hold together, the pack is judged as any other.
TEST_F(GcFixture, APackOfADeviceWhoseJournalStoodStillPastTheWindowIsJudgedAsAnyOther) {
  const int64_t t = 1'000'000'000'000;
  options.keep = std::chrono::hours(24);
  put_journal("g", 1, {});
  const std::string orphan = put_pack("g", 2, {random_content(500)}, t);
  struct Case {
    int64_t at;
    uint64_t condemned;
  };
  for (const Case& c : {Case{t + 2 * kHour, 0}, Case{t + 2 * kHour + kDay, 0}, Case{t + 3 * kHour + kDay, 1}})
    EXPECT_EQ(collect(c.at).condemned, c.condemned) << (c.at - t) / kHour << " h";
  EXPECT_EQ(collect(t + 4 * kHour + 2 * kDay).deleted, 1u);
  EXPECT_FALSE(exists(pack::key(orphan)));
}

TEST_F(GcFixture, OnlySettledPacksOldEnoughAreJudged) {
  struct Case {
    const char* device;
    uint64_t index_seq;
    std::optional<uint64_t> journal_head;  // none: the device has no journal
    int64_t age_ms;
    bool condemned;
  };
  const Case cases[] = {
      {"ahead", 12, 11, 30 * kDay, false},      // the journal has not reached the pack
      {"young", 12, 12, 3599'000, false},       // a second short of min_age
      {"aged", 12, 12, 3600'000, true},         //
      {"reached", 12, 40, 30 * kDay, true},     //
      {"nojournal", 12, {}, 30 * kDay, false},  // index segments but no journal object
  };
  const int64_t now = 2'000'000'000'000;
  std::map<std::string, const Case*> by_pack;
  for (const Case& c : cases) {
    by_pack[put_pack(c.device, c.index_seq, {random_content(500)}, now - c.age_ms)] = &c;
    if (c.journal_head) put_journal(c.device, *c.journal_head, {});
  }
  gc::GcStats stats = collect(now);
  std::set<std::string> expected;
  for (const auto& [pack, c] : by_pack)
    if (c->condemned) expected.insert(pack);
  EXPECT_EQ(markers(), expected);
  EXPECT_EQ(stats.condemned, expected.size());
  EXPECT_EQ(stats.live_bytes, 0u);
}

TEST_F(GcFixture, RepackTakesSparsePacksWithinTheAllowance) {
  struct Pack {
    uint64_t len;
    uint64_t live;
    bool chosen;
  };
  struct Scenario {
    uint64_t max_repack;
    std::vector<Pack> packs;  // in name order
  };
  const Scenario scenarios[] = {
      {64 * kMiB, {{16 * kMiB, kMiB, true}, {10 * kMiB, 3 * kMiB, false}, {4 * kMiB, 128 * 1024, false}}},
      {5 * kMiB, {{16 * kMiB, 2 * kMiB, true}, {16 * kMiB, 4 * kMiB, false}, {16 * kMiB, 3 * kMiB, true}}},
  };
  const int64_t now = 2'000'000'000'000;
  int n = 0;
  for (const Scenario& s : scenarios) {
    open_vault("v" + std::to_string(n++));
    options.max_repack_bytes = s.max_repack;
    std::vector<std::string> names;
    for (size_t i = 0; i < s.packs.size(); ++i) names.push_back(pack::new_name());
    std::sort(names.begin(), names.end());
    std::vector<FileVersion> files;
    std::mutex mu;
    std::set<std::string> read;
    hook = [&](std::string_view op, std::string_view key) -> std::optional<Error> {
      std::lock_guard lock(mu);
      if (op == "get" && key.starts_with("packs/")) read.emplace(key);
      return std::nullopt;
    };
    uint64_t declared = 0;
    for (size_t i = 0; i < s.packs.size(); ++i) {
      // Lengths as the index declares them; the tiny pack object holds none
      // of the chunks, so reading it for repacking gives nothing back.
      const ChunkId id = synthetic_id(uint8_t(n), uint8_t(i));
      announce("d", i + 1, pack::IndexSegment{names[i], s.packs[i].len, {{id, 0, uint32_t(s.packs[i].live)}}, 0});
      ASSERT_TRUE(vault->storage->put(pack::key(names[i]), Bytes{1, 2, 3}));
      files.push_back(file("f" + std::to_string(i), {id}, 1, 0));
      declared += s.packs[i].live;
    }
    put_journal("d", s.packs.size(), files);
    gc::GcStats stats = collect(now);
    EXPECT_TRUE(stats.repack.empty());
    EXPECT_EQ(stats.live_bytes, declared);
    for (size_t i = 0; i < s.packs.size(); ++i)
      EXPECT_EQ(read.contains(pack::key(names[i])), s.packs[i].chosen) << "scenario " << n << " pack " << i;
    hook = nullptr;
  }
}

TEST_F(GcFixture, InterruptedDeletionIsFinishedByLaterCalls) {
  const int64_t t = 2'000'000'000'000;
  // One pack named by three index segments, no chunk of it live.
  const Bytes x = random_content(700);
  const std::string p = put_pack("d", 1, {x}, t - kDay);
  auto segment = vault->get_index_segment(model::index_key("d", 1));
  ASSERT_TRUE(segment);
  announce("d", 2, *segment);
  announce("d", 3, *segment);
  put_journal("d", 3, {});
  // A marker whose pack lost its index segments long ago, and a clock entry
  // for a pack nobody knows.
  const std::string orphan = pack::new_name();
  ASSERT_TRUE(vault->storage->put(pack::key(orphan), Bytes{1}));
  ASSERT_TRUE(vault->put_record(gc::condemned_key(orphan), gc::Condemned{orphan, 0, "x"}));
  seen[orphan] = t - 2 * kDay;
  seen["0123456789abcdef0123456789abcdef"] = t - 2 * kDay;

  gc::GcStats first = collect(t);
  EXPECT_EQ(first.condemned, 1u);
  EXPECT_EQ(first.deleted, 0u);  // the orphan's deletion is not counted
  EXPECT_FALSE(exists(pack::key(orphan)));
  EXPECT_EQ(markers(), std::set<std::string>{p});
  EXPECT_EQ(seen, (std::unordered_map<std::string, int64_t>{{p, t}}));

  hook = [&](std::string_view op, std::string_view key) -> std::optional<Error> {
    if (op == "remove" && key == model::index_key("d", 2)) return Error::backend("injected");
    return std::nullopt;
  };
  auto failed = vault->gc(options, seen, "collector", t + kDay);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), Error::backend("injected").display());
  EXPECT_FALSE(exists(model::index_key("d", 1)));
  EXPECT_TRUE(exists(model::index_key("d", 2)));
  EXPECT_TRUE(exists(pack::key(p)));
  EXPECT_EQ(seen.at(p), t);

  hook = nullptr;
  gc::GcStats last = collect(t + kDay);
  EXPECT_EQ(last.deleted, 1u);
  for (const std::string& key : {model::index_key("d", 2), model::index_key("d", 3), pack::key(p)})
    EXPECT_FALSE(exists(key)) << key;
  EXPECT_TRUE(markers().empty());
  EXPECT_TRUE(seen.empty());
}

TEST_F(GcFixture, ForeignPackNamesNeverBecomeKeysToDelete) {
  const int64_t t = 2'000'000'000'000;
  const std::string foreign[] = {"ab", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde",
                                 "0123456789abcdef0123456789abcdeg"};
  for (const std::string& name : foreign) {
    test::write_text(dir / "vault/gc/condemned" / name, "junk");
    seen[name] = 0;  // long past any grace period
  }
  test::write_text(dir / "vault/packs/ab/ab", "keep me");
  // An index segment that names a pack the writer could never have made.
  announce("d", 1, pack::IndexSegment{"ab", 100, {}, 0});
  put_journal("d", 1, {});

  gc::GcStats stats = collect(t);
  EXPECT_EQ(stats.condemned, 0u);
  EXPECT_EQ(stats.stored_bytes, 100u);
  EXPECT_TRUE(removed.empty()) << removed.front();
  EXPECT_TRUE(exists("packs/ab/ab"));
  EXPECT_EQ(markers(), std::set<std::string>(std::begin(foreign), std::end(foreign)));
}

TEST_F(GcFixture, ErrorsEndTheCallAndNothingIsJudgedWithoutAScan) {
  const int64_t t = 2'000'000'000'000;
  put_pack("d", 1, {random_content(300)}, 0);
  put_journal("d", 1, {});
  for (const char* failing : {"settings", "gc/condemned/", "journal/", "index/"}) {
    hook = [&](std::string_view op, std::string_view key) -> std::optional<Error> {
      if ((op == "get" || op == "list") && key.starts_with(failing)) return Error::backend("injected");
      return std::nullopt;
    };
    options.keep.reset();
    auto r = vault->gc(options, seen, "collector", t);
    EXPECT_FALSE(r) << failing;
    hook = nullptr;
    EXPECT_TRUE(markers().empty()) << failing;
  }
  EXPECT_EQ(collect(t).condemned, 1u);
}

// A killed writer's temporary files go once they stayed a day from the
// collector's first sight, whatever dates the storage gives them; one that
// appeared later waits for its own day, and nothing else that looks like one
// goes.
TEST_F(GcFixture, TemporaryFilesOfKilledWritersGoADayAfterTheyAreFirstSeen) {
  const int64_t t = 2'000'000'000'000;
  const fs::path v = dir / "vault";
  auto make = [&](const std::string& rel, int64_t age_ms) {
    test::write_text(v / rel, "partial");
    struct timespec times[2] = {{0, UTIME_OMIT}, {(t - age_ms) / 1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (v / rel).c_str(), times, 0), 0) << rel;
  };
  const std::vector<std::string> killed = {"packs/3f/0123.tmp-0123456789ab",
                                           "journal/d/00000000000000000001.tmp-abcdefabcdef", "config.tmp-000000000000"};
  for (const std::string& rel : killed) make(rel, 30 * kDay);
  const std::vector<std::string> kept = {"packs/41/upper.tmp-0123456789AB", "packs/41/short.tmp-0123",
                                         "notes.tmp-0123456789ab.txt", "packs/42/dir.tmp-0123456789ab",
                                         "packs/42/link.tmp-0123456789ab"};
  make("packs/41/upper.tmp-0123456789AB", 30 * kDay);
  make("packs/41/short.tmp-0123", 30 * kDay);
  make("notes.tmp-0123456789ab.txt", 30 * kDay);
  fs::create_directories(v / "packs/42/dir.tmp-0123456789ab");
  fs::create_symlink(v / "notes.tmp-0123456789ab.txt", v / "packs/42/link.tmp-0123456789ab");

  EXPECT_EQ(collect(t).leftovers_removed, 0u);
  const std::string later = "packs/40/later.tmp-0123456789ab";
  make(later, 30 * kDay);
  EXPECT_EQ(collect(t + kDay - kHour).leftovers_removed, 0u);
  EXPECT_EQ(collect(t + kDay).leftovers_removed, 3u);
  for (const std::string& gone : killed) EXPECT_FALSE(fs::exists(v / gone)) << gone;
  EXPECT_TRUE(fs::exists(v / later));
  EXPECT_EQ(collect(t + 2 * kDay - 2 * kHour).leftovers_removed, 0u);
  EXPECT_EQ(collect(t + 2 * kDay - kHour).leftovers_removed, 1u);
  EXPECT_FALSE(fs::exists(v / later));
  for (const std::string& rel : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(v / rel))) << rel;
  EXPECT_TRUE(vault->storage->exists("config.json").value());
  EXPECT_FALSE(seen.contains(later));
}

// A damaged journal segment may be the one that keeps a pack alive, and a
// damaged index segment hides which pack a marker names: with either,
// nothing is condemned or deleted.
TEST_F(GcFixture, DamagedObjectsStopTheCollection) {
  const int64_t t = 2'000'000'000'000;
  const Bytes x = random_content(300), y = random_content(300);
  const std::string live = put_pack("d", 1, {x}, 0);
  put_journal("d", 2, {file("x", {id_of(x)}, 1, 0)});
  const std::string condemned = put_pack("d", 3, {y}, 0);
  put_journal("d", 3, {});
  ASSERT_TRUE(vault->put_record(gc::condemned_key(condemned), gc::Condemned{condemned, 0, "x"}));
  seen[condemned] = t - 2 * kDay;
  for (const std::string& key : {model::segment_key("d", 2), model::index_key("d", 3)}) {
    Bytes original = *vault->storage->get(key);
    ASSERT_TRUE(vault->storage->put(key, Bytes(original.begin(), original.begin() + 10)));
    auto r = vault->gc(options, seen, "collector", t);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().kind(), Error::Kind::Corrupt);
    EXPECT_NE(r.error().display().find(key), std::string::npos) << r.error().display();
    EXPECT_TRUE(removed.empty()) << removed.front();
    EXPECT_EQ(markers(), std::set<std::string>{condemned}) << key;
    ASSERT_TRUE(vault->storage->put(key, original));
  }
  EXPECT_EQ(collect(t).deleted, 1u);
  EXPECT_TRUE(exists(pack::key(live)));
}

// A newer build's record may name chunks where this build does not look: an
// alternate stream of a version, a list of pinned versions. Neither that nor
// a vault raised to a newer format while this handle is open lets two
// collections a day apart condemn or delete the only pack holding them.
TEST_F(GcFixture, WhatANewerBuildWroteKeepsItsPacks) {
  const int64_t t = 2'000'000'000'000;
  const Bytes x = random_content(300), y = random_content(300);
  const std::string y_id = "\"" + id_of(y).hex() + "\"";
  const std::string segment = model::segment_key("d", 3), index = model::index_key("d", 2);
  struct Case {
    const char* what;
    std::string key;       // the record edited; empty: config.json is raised
    std::string from, to;  // in its text
    std::string error;
  };
  const std::string newer_vault = "this vault was made by a newer Kestrune: update this computer";
  const std::string stopped(kNewerWroteText);
  const Case cases[] = {
      {"an unknown member of a version", segment, "\"author\":\"d\"}",
       "\"author\":\"d\",\"streams\":[{\"name\":\"alt\",\"chunks\":[" + y_id + "]}]}", stopped},
      {"an unknown list of a segment", segment, "]}", "],\"pinned\":[{\"path\":\"old\",\"chunks\":[" + y_id + "]}]}",
       stopped},
      {"an unknown member of an index segment", index, "\"at_ms\"", "\"parts\":[1,2],\"at_ms\"", stopped},
      {"config.json raised while open", "", "", "", newer_vault},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir / "vault");
    open_vault("vault");
    removed.clear();
    put_pack("d", 1, {x}, 0);
    const std::string only = put_pack("d", 2, {y}, 0);
    put_journal("d", 3, {file("f", {id_of(x)}, 1, 0)});
    if (!c.key.empty()) {
      test::rewrite_record(*vault, c.key, c.from, c.to);
    } else {
      std::string config = test::read_text(dir / "vault/config.json");
      config.replace(config.find("\"format\": 1"), 11, "\"format\": 2");
      test::write_text(dir / "vault/config.json", config);
    }
    for (int64_t at : {t, t + 25 * kHour}) {
      auto r = vault->gc(options, seen, "collector", at);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), Error::Kind::Newer) << c.what;
      EXPECT_EQ(r.error().display(), c.error) << c.what;
    }
    EXPECT_TRUE(exists(pack::key(only))) << c.what;
    EXPECT_TRUE(markers().empty()) << c.what;
    EXPECT_TRUE(removed.empty()) << c.what << ": " << removed.front();
  }
}

// One device collects at a time. Another device's hold stops a collection
// until that same hold has stood for its length on this device's clock; a
// device that takes the hold over forgets its grace clocks; the holder
// renews at once; a collection that slept past its hold changes nothing
// more, and the next one starts afresh.
TEST_F(GcFixture, OneCollectorHoldsTheVaultAtATime) {
  const int64_t t = 2'000'000'000'000;
  auto boot = std::make_shared<std::chrono::milliseconds>(0);
  options.boot_now = [boot] { return platform::BootClock::time_point{} + *boot; };
  const std::string dead = put_pack("d", 1, {random_content(300)}, 0);
  put_journal("d", 2, {});

  std::unordered_map<std::string, int64_t> other_seen;
  auto other = vault->gc(options, other_seen, "other", t);
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_FALSE(other->held_elsewhere);
  EXPECT_EQ(markers(), std::set<std::string>{dead});

  seen["from before"] = t - 3 * kDay;
  struct Case {
    std::chrono::minutes boot;
    bool held_elsewhere;
  };
  for (const Case& c : {Case{1min, true}, Case{30min, true}, Case{31min, false}}) {
    *boot = c.boot;
    EXPECT_EQ(collect(t).held_elsewhere, c.held_elsewhere) << c.boot.count() << " min";
  }
  EXPECT_FALSE(seen.contains("from before"));
  EXPECT_TRUE(seen.contains(dead));  // its grace starts again here
  other = vault->gc(options, other_seen, "other", t);
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_TRUE(other->held_elsewhere);
  EXPECT_FALSE(collect(t + kDay).held_elsewhere);
  EXPECT_FALSE(exists(pack::key(dead)));

  // Asleep between its scan and its first change.
  const std::string dead_too = put_pack("d", 3, {random_content(300)}, 0);
  put_journal("d", 4, {});
  hook = [boot](std::string_view op, std::string_view key) {
    if (op == "list" && key == "packs/") *boot += 40min;
    return std::optional<Error>();
  };
  auto slept = vault->gc(options, seen, "collector", t + kDay);
  ASSERT_FALSE(slept);
  EXPECT_NE(slept.error().display().find("hold"), std::string::npos) << slept.error().display();
  EXPECT_TRUE(markers().empty());
  hook = {};
  EXPECT_EQ(collect(t + kDay).condemned, 1u);
  EXPECT_EQ(markers(), std::set<std::string>{dead_too});
}

// A device that runs only briefly, restarting in between: its first sight of
// another device's hold is kept in gc_seen on the held clock (which goes on
// across restarts), so it takes the hold once that clock counted the hold's
// length, though no process of it ever saw the hold stand that long.
TEST_F(GcFixture, AHoldFirstSeenBeforeARestartIsTakenOnceItStoodOnTheHeldClock) {
  constexpr int64_t kMinute = 60'000;
  const int64_t t = 2'000'000'000'000;
  std::unordered_map<std::string, int64_t> other_seen;
  ASSERT_TRUE(vault->gc(options, other_seen, "other", t));
  struct Case {
    int64_t held_ms;
    bool held_elsewhere;
  };
  for (const Case& c : {Case{5'000, true}, Case{5'000 + 29 * kMinute, true}, Case{5'000 + 31 * kMinute, false}}) {
    options.age.held_ms = c.held_ms;
    // Each call stands for a new process: the boot clock shows nothing passed.
    EXPECT_EQ(collect(t).held_elsewhere, c.held_elsewhere) << c.held_ms;
  }
}

// Where put_new only tests, then puts (most S3 servers, and a folder vault
// on a file system that refuses hard links: exFAT, many SMB shares), two
// devices may both put the same hold; the later put is what stays, and only
// that device acts: the other reads the hold again before its first change
// and stops.
TEST_F(GcFixture, OfTwoDevicesThatRacedForOneHoldOnlyTheOneWhosePutStayedActs) {
  for (const char* storage : {"not exclusive", "folder without hard links"}) {
    SCOPED_TRACE(storage);
    if (storage == std::string("not exclusive")) {
      hooked->set_exclusive(false);
    } else {
      ASSERT_NO_FATAL_FAILURE(open_vault("exfat", [](const std::string&, const std::string&) {
        return std::make_error_code(std::errc::operation_not_permitted);
      }));
    }
    const int64_t t = 2'000'000'000'000;
    const std::string dead = put_pack("d", 1, {random_content(300)}, 0);
    put_journal("d", 2, {});

    // The other device's hold record under the key both will race for.
    std::string key;
    auto other_took = vault->take_collector_hold("other", t, options.boot_now(), options.boot_now, key);
    ASSERT_TRUE(other_took && *other_took) << (other_took ? "" : other_took.error().display());
    auto other_hold = vault->storage->get(key);
    ASSERT_TRUE(other_hold);
    ASSERT_TRUE(vault->storage->remove(key));

    // Its put lands after the collector's, before the collector changes anything.
    hook = [&](std::string_view op, std::string_view k) {
      if (op == "list" && k == "packs/") {
        EXPECT_TRUE(vault->storage->put(key, *other_hold));
      }
      return std::optional<Error>();
    };
    auto raced = vault->gc(options, seen, "collector", t);
    ASSERT_FALSE(raced);
    EXPECT_NE(raced.error().display().find("another device took the hold"), std::string::npos)
        << raced.error().display();
    EXPECT_TRUE(markers().empty());
    hook = {};

    std::unordered_map<std::string, int64_t> other_seen;
    auto other = vault->gc(options, other_seen, "other", t);
    ASSERT_TRUE(other) << other.error().display();
    EXPECT_EQ(other->condemned, 1u);
    EXPECT_EQ(markers(), std::set<std::string>{dead});
  }
}

}  // namespace
}  // namespace kr::store
