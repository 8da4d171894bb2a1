#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/random.h"
#include "common/time_text.h"
#include "platform/out_file.h"
#include "store/backend/folder_storage.h"
#include "store/chunk/chunker.h"
#include "store/crypto/seal.h"
#include "store/pack/pack.h"
#include "store/repo/vault.h"
#include "store/restore/chunk_index.h"
#include "store/restore/reader.h"
#include "store/restore/restore.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace kr::store::restore {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Forwards to a folder storage and counts whole-object and range reads of
// packs.
class CountingStorage final : public Storage {
 public:
  explicit CountingStorage(std::unique_ptr<Storage> inner) : inner_(std::move(inner)) {}
  std::atomic<int> gets = 0, ranges = 0;
  std::atomic<bool> throw_on_get = false;  // whole packs fail as memory running out would

  Result<void> put(std::string_view key, std::span<const uint8_t> bytes) override { return inner_->put(key, bytes); }
  Result<void> put_new(std::string_view key, std::span<const uint8_t> bytes) override {
    return inner_->put_new(key, bytes);
  }
  // Bytes of packs read, and a link that drops: once `drop_every` bytes were
  // read since the last drop, the read that passes it fails (its bytes count)
  // and so does every later one until the test sets `down` to 0 again. With
  // `stop_at`, the flag is raised once `stop_after` bytes were read.
  std::atomic<uint64_t> bytes = 0, drop_every = 0, since_drop = 0, stop_after = 0;
  std::atomic<int> down = 0;
  std::atomic<bool>* stop_at = nullptr;

  Result<Bytes> get(std::string_view key) override {
    if (key.starts_with("packs/")) ++gets;
    if (throw_on_get && key.starts_with("packs/")) throw std::bad_alloc();
    if (key.starts_with("packs/") && down.fetch_sub(1) > 0) return std::unexpected(Error::backend("no connection"));
    return counted(key, inner_->get(key));
  }
  Result<Bytes> get_range(std::string_view key, uint64_t offset, uint64_t length) override {
    if (key.starts_with("packs/")) ++ranges;
    if (key.starts_with("packs/") && down.fetch_sub(1) > 0) return std::unexpected(Error::backend("no connection"));
    return counted(key, inner_->get_range(key, offset, length));
  }
  Result<bool> exists(std::string_view key) override { return inner_->exists(key); }
  Result<void> remove(std::string_view key) override { return inner_->remove(key); }
  Result<std::vector<std::string>> list(std::string_view prefix) override { return inner_->list(prefix); }
  Result<std::vector<std::string>> list_dirs() override { return inner_->list_dirs(); }
  Result<std::vector<std::string>> list_after(std::string_view prefix, std::string_view start) override {
    return inner_->list_after(prefix, start);
  }

 private:
  Result<Bytes> counted(std::string_view key, Result<Bytes> r) {
    if (!r || !key.starts_with("packs/")) return r;
    uint64_t total = bytes += r->size();
    if (stop_at && total >= stop_after) *stop_at = true;
    if (drop_every && (since_drop += r->size()) >= drop_every) {
      since_drop = 0;
      down = 1 << 20;
      return std::unexpected(Error::backend("the connection was reset"));
    }
    return r;
  }

  std::unique_ptr<Storage> inner_;
};

Bytes random_chunk(size_t n) {
  Bytes b(n);
  random_bytes(b);
  return b;
}

// Random content stored as big.bin, and the folder out/ it is written into
// through its partial file.
struct BigFile {
  Bytes content;
  FileVersion version;
  IndexedScan scan;
  fs::path out;
  platform::Dir dir;
  std::string partial;
};

class RestoreVault : public testing::Test {
 protected:
  void SetUp() override {
    auto s = std::make_unique<CountingStorage>(std::make_unique<FolderStorage>((dir / "vault").string()));
    counter = s.get();
    auto v = Vault::create_fresh(std::move(s), "pw", {64, 1, 1});
    ASSERT_TRUE(v.has_value()) << v.error().display();
    vault = std::make_unique<Vault>(std::move(*v));
  }

  // Seals the chunks into one stored pack and announces it.
  const pack::IndexSegment& put_pack(const std::vector<Bytes>& chunks, int64_t at_ms = 1000) {
    pack::OpenPack open;
    for (const Bytes& c : chunks) {
      ChunkId id = crypto::chunk_id(vault->keys, c);
      open.append(id, crypto::seal_chunk(vault->keys, id, c));
    }
    std::string name = pack::new_name();
    pack::PackObject object = pack::finish(std::move(open), vault->keys, pack::key(name));
    EXPECT_TRUE(vault->storage->put(pack::key(name), object.bytes).has_value());
    index.emplace_back("index/dev/" + std::to_string(index.size() + 1),
                       pack::IndexSegment{name, object.bytes.size(), object.entries, at_ms});
    return index.back().second;
  }

  FileVersion version_of(std::string path, const std::vector<Bytes>& chunks, int64_t modified_ns = 0) {
    FileVersion v;
    v.path = std::move(path);
    Bytes all;
    for (const Bytes& c : chunks) {
      all.insert(all.end(), c.begin(), c.end());
      v.chunks.push_back(crypto::chunk_id(vault->keys, c));
    }
    v.size = all.size();
    v.hash = crypto::content_hash(all);
    v.modified_ns = modified_ns;
    v.author = "dev";
    return v;
  }

  // Content cut as the writer cuts it; the chunks not stored yet go into
  // packs of about 4 MiB, as a writer's packs hold a few files each.
  FileVersion stored(std::string path, const Bytes& content) {
    std::vector<Bytes> chunks, fresh;
    size_t fresh_bytes = 0;
    for (chunk::Slice s : chunk::chunk_buffer(content)) {
      chunks.emplace_back(content.begin() + s.offset, content.begin() + s.offset + s.length);
      if (!stored_ids.insert(crypto::chunk_id(vault->keys, chunks.back())).second) continue;
      fresh.push_back(chunks.back());
      if ((fresh_bytes += s.length) >= (4u << 20)) {
        put_pack(fresh);
        fresh.clear();
        fresh_bytes = 0;
      }
    }
    if (!fresh.empty()) put_pack(fresh);
    return version_of(std::move(path), chunks);
  }

  IndexedScan build() {
    Scan scan;
    scan.index = index;
    return ChunkIndex::build(std::move(scan)).first;
  }

  TempDir dir;
  CountingStorage* counter = nullptr;
  std::unique_ptr<Vault> vault;
  std::vector<std::pair<std::string, pack::IndexSegment>> index;
  std::set<ChunkId> stored_ids;

  BigFile big_file(size_t size) {
    BigFile f;
    f.content = random_chunk(size);
    f.version = stored("big.bin", f.content);
    f.scan = build();
    f.out = dir / "out";
    fs::create_directories(f.out);
    EXPECT_FALSE(platform::open_dir_beneath(f.out.string(), {}, false, f.dir));
    f.partial = partial_name("big.bin", f.version.hash);
    return f;
  }
};

TEST(ChunkIndexBuild, NewestPackWinsWhateverTheListOrder) {
  ChunkId shared{}, other{};
  shared.bytes[0] = 1;
  other.bytes[0] = 2;
  auto seg = [&](std::string pack, int64_t at, uint64_t offset) {
    return std::pair<std::string, pack::IndexSegment>{
        "index/d/" + pack, pack::IndexSegment{pack, 100, {{shared, offset, 10}, {other, offset + 10, 10}}, at}};
  };
  struct Case {
    std::vector<std::pair<std::string, pack::IndexSegment>> index;
    std::string winner;
  };
  const std::vector<Case> cases = {
      {{seg("aa", 1000, 0), seg("bb", 2000, 50)}, "bb"},
      {{seg("bb", 2000, 50), seg("aa", 1000, 0)}, "bb"},
      {{seg("bb", 1000, 50), seg("ab", 1000, 0)}, "bb"},  // equal times: greater name
      {{seg("ab", 1000, 0), seg("abc", 1000, 50)}, "abc"},
  };
  for (const Case& c : cases) {
    Scan scan;
    scan.index = c.index;
    auto [built, back] = ChunkIndex::build(std::move(scan));
    EXPECT_EQ(back, c.index);
    ASSERT_TRUE(built.locate(shared));
    EXPECT_EQ(built.locate(shared)->pack, c.winner);
    EXPECT_EQ(built.locate(shared)->offset, 50u);  // every winner above lies at 50
    EXPECT_EQ(built.pack_info(c.index[1].second.pack)->order, 1u);
    EXPECT_FALSE(built.pack_info("zz"));
  }
}

TEST(ChunkIndexBuild, VersionsByTimeAndRepeatedEntriesKeepTheFirst) {
  ChunkId id{};
  Scan scan;
  for (int64_t at : {30, 10, 20, 10}) {
    FileVersion v;
    v.path = "p" + std::to_string(scan.versions.size());
    v.at_ms = at;
    scan.versions.push_back(v);
  }
  scan.index.push_back({"index/d/1", pack::IndexSegment{"pp", 99, {{id, 5, 7}, {id, 40, 7}}, 1}});
  scan.journal_heads["d"] = 4;
  IndexedScan built = ChunkIndex::build(std::move(scan)).first;
  std::vector<std::string> order;
  for (const FileVersion& v : built.versions) order.push_back(v.path);
  EXPECT_EQ(order, (std::vector<std::string>{"p1", "p3", "p2", "p0"}));
  EXPECT_EQ(built.chunks.chunks.at(id), (Location{"pp", 5, 7}));
  EXPECT_EQ(built.chunks.packs.at("pp"), (IndexedPack{99, 0, 1}));
}

// A locator from a fixed table: chunk id's first byte -> (pack, offset).
class TableLocator final : public ChunkLocator {
 public:
  std::map<uint8_t, std::pair<std::string, uint64_t>> chunks;
  std::map<std::string, uint64_t, std::less<>> orders;
  std::optional<ChunkPlace> locate(const ChunkId& id) const override {
    auto it = chunks.find(id.bytes[0]);
    if (it == chunks.end()) return std::nullopt;
    return ChunkPlace{it->second.first, it->second.second, 1};
  }
  std::optional<PackInfo> pack_info(std::string_view pack) const override {
    auto it = orders.find(pack);
    if (it == orders.end()) return std::nullopt;
    return PackInfo{1000, it->second};
  }
};

TEST(SortForFetch, DeletionsFirstThenPackOrderThenOffset) {
  TableLocator loc;
  loc.chunks = {{1, {"p5", 100}}, {2, {"p2", 900}}, {3, {"p5", 10}}, {4, {"unknown", 0}}, {5, {"p2", 900}}};
  loc.orders = {{"p5", 5}, {"p2", 2}};
  auto with_chunk = [](std::string path, uint8_t first) {
    FileVersion v;
    v.path = std::move(path);
    if (first) v.chunks.push_back(ChunkId{});
    if (first) v.chunks.back().bytes[0] = first;
    return v;
  };
  std::vector<FileVersion> vs = {with_chunk("A", 1), with_chunk("B", 0), with_chunk("E", 4), with_chunk("C", 2),
                                 with_chunk("D", 3), with_chunk("F", 9), with_chunk("G", 5)};
  vs[1].deleted = true;
  std::vector<const FileVersion*> order;
  for (const FileVersion& v : vs) order.push_back(&v);
  sort_for_fetch(order, loc);
  std::string got;
  for (const FileVersion* v : order) got += v->path;
  // F's first chunk is not located: it sorts with the deletion, in given order
  EXPECT_EQ(got, "BFCGDAE");
}

TEST_F(RestoreVault, PlanDownloadsDensePacksWholeAndReadsSparseOnesByRange) {
  std::vector<Bytes> chunks;
  for (int i = 0; i < 4; ++i) chunks.push_back(random_chunk(4000));
  const pack::IndexSegment& seg = put_pack(chunks);
  IndexedScan scan = build();
  struct Case {
    int planned;  // chunks of the pack the plan covers
    int gets, ranges;
  };
  // the pack is a bit more than 4 sealed chunks long: 3 of 4 is over half
  for (Case c : {Case{4, 1, 0}, Case{3, 1, 0}, Case{1, 0, 4}}) {
    FileVersion planned = version_of("p", std::vector<Bytes>(chunks.begin(), chunks.begin() + c.planned));
    Reader reader(*vault, scan, {&planned});
    counter->gets = counter->ranges = 0;
    for (const Bytes& chunk : chunks) {
      auto got = read_chunk(reader, crypto::chunk_id(vault->keys, chunk));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, chunk);
    }
    EXPECT_EQ(counter->gets, c.gets) << c.planned;
    EXPECT_EQ(counter->ranges, c.ranges) << c.planned;
    uint64_t sealed = 0;
    for (const auto& e : seg.entries) sealed += e.len;
    EXPECT_EQ(reader.fetched(), c.gets ? seg.pack_len : sealed);
  }
}

TEST_F(RestoreVault, CacheKeepsFourPacksAndTurnsOverOldestFirst) {
  std::vector<Bytes> firsts;
  for (int p = 0; p < 5; ++p) {
    firsts.push_back(random_chunk(3000));
    put_pack({firsts.back()});
  }
  IndexedScan scan = build();
  std::vector<FileVersion> vs;
  for (int p = 0; p < 5; ++p) vs.push_back(version_of("f" + std::to_string(p), {firsts[p]}));
  std::vector<const FileVersion*> planned;
  for (const FileVersion& v : vs) planned.push_back(&v);

  Reader reader(*vault, scan, planned);
  counter->gets = 0;
  for (int p : {0, 1, 2, 3, 0, 4, 1, 0}) ASSERT_TRUE(read_chunk(reader, vs[p].chunks[0]).has_value());
  // 0..3 fetched, 0 cached, 4 evicts 0, 1 cached, 0 fetched again
  EXPECT_EQ(counter->gets, 6);
  PackCache cache = std::move(reader).into_parts();
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.find(index[1].second.pack), nullptr);  // evicted by the second fetch of 0

  Reader next = Reader::with_plan(*vault, scan, planned, std::move(cache));
  counter->gets = 0;
  ASSERT_TRUE(read_chunk(next, vs[4].chunks[0]).has_value());
  EXPECT_EQ(counter->gets, 0);
  EXPECT_EQ(next.fetched(), 0u);
}

TEST_F(RestoreVault, ReadErrors) {
  Bytes chunk = random_chunk(5000);
  pack::IndexSegment& seg = const_cast<pack::IndexSegment&>(put_pack({chunk}));
  FileVersion v = version_of("v", {chunk});

  // not in any index: no request at all
  IndexedScan empty = build();
  FileVersion stray = version_of("s", {random_chunk(10)});
  Reader r0(*vault, empty, {&stray});
  counter->gets = counter->ranges = 0;
  auto missing = read_chunk(r0, stray.chunks[0]);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "chunk " + stray.chunks[0].hex() + " is not in any index");
  EXPECT_EQ(counter->gets + counter->ranges, 0);

  // an index that promises more than the pack holds: the whole-pack read
  // fails and caches nothing
  seg.entries[0].offset = seg.pack_len - 10;
  IndexedScan lying = build();
  Reader r1(*vault, lying, {&v});
  auto shortr = read_chunk(r1, v.chunks[0]);
  ASSERT_FALSE(shortr);
  EXPECT_EQ(shortr.error().text(), pack::key(seg.pack) + " is shorter than its index says");
  EXPECT_EQ(std::move(r1).into_parts().size(), 0u);

  // a pack emptied or cut short in the storage: a range read names it too
  seg.entries[0].offset = 0;
  IndexedScan right = build();
  Bytes stored = *vault->storage->get(pack::key(seg.pack));
  for (size_t keep : {size_t{0}, size_t{seg.entries[0].len - 1}}) {
    ASSERT_TRUE(vault->storage->put(pack::key(seg.pack), Bytes(stored.begin(), stored.begin() + keep)));
    Reader ranged(*vault, right, std::vector<const FileVersion*>{});
    auto cut = read_chunk(ranged, v.chunks[0]);
    ASSERT_FALSE(cut) << keep;
    EXPECT_EQ(cut.error().kind(), Error::Kind::Corrupt);
    EXPECT_EQ(cut.error().text(), pack::key(seg.pack) + " is shorter than its index says");
  }

  // a deleted pack: the storage's NotFound, and the reader stays usable
  vault->storage->remove(pack::key(seg.pack));
  IndexedScan gone = build();
  Reader r2(*vault, gone, {&v});
  auto nf = read_chunk(r2, v.chunks[0]);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().kind(), Error::Kind::NotFound);
}

// Read ahead on eight workers as on one: the chunks come out in order, a
// dense pack is downloaded once however many workers want it at the same
// moment, and a damaged chunk fails its version in its place.
TEST_F(RestoreVault, ReadAheadKeepsOrderAndDownloadsEachPackOnce) {
  std::vector<Bytes> a, b, c;
  for (int i = 0; i < 6; ++i) {
    a.push_back(random_chunk(3000 + i));
    b.push_back(Bytes(5000 + i, static_cast<uint8_t>('a' + i)));  // compressed
    c.push_back(random_chunk(4000));
  }
  const uint64_t a_len = put_pack(a).pack_len, b_len = put_pack(b).pack_len;
  const uint32_t c2_len = put_pack(c).entries[2].len;
  Bytes damaged = random_chunk(2000);
  const std::string damaged_pack = put_pack({damaged}).pack;
  Bytes sealed = *vault->storage->get(pack::key(damaged_pack));
  sealed[10] ^= 1;
  ASSERT_TRUE(vault->storage->put(pack::key(damaged_pack), sealed));
  IndexedScan scan = build();

  std::vector<Bytes> chunks;
  for (int i = 0; i < 6; ++i) chunks.push_back(a[i]), chunks.push_back(b[i]);
  chunks.insert(chunks.begin() + 5, c[2]);  // the one chunk of c: a range read
  FileVersion v = version_of("v", chunks);
  FileVersion bad = version_of("bad", {a[0], b[0], damaged, a[1], b[1]});
  Bytes all;
  for (const Bytes& chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
  fs::path out = dir / "out";
  fs::create_directories(out);

  for (size_t workers : {1, 8}) {
    Reader reader(*vault, scan, {&v});
    reader.set_workers(workers);
    counter->gets = counter->ranges = 0;
    ASSERT_TRUE(write_version(reader, v, out.string(), "v").has_value()) << workers;
    EXPECT_EQ(test::read_text(out / "v"), std::string(all.begin(), all.end())) << workers;
    EXPECT_EQ(counter->gets, 2) << workers;
    EXPECT_EQ(counter->ranges, 1) << workers;
    EXPECT_EQ(reader.fetched(), a_len + b_len + c2_len) << workers;

    auto r = read_version(reader, bad);
    ASSERT_FALSE(r.has_value()) << workers;
    EXPECT_EQ(r.error().text(), "authentication failed: wrong key, or the object was altered") << workers;
    EXPECT_EQ(read_version(reader, v).value(), all) << workers;
  }

  // What a download throws reaches the caller, whichever thread downloads,
  // and the reader goes on afterwards.
  for (size_t workers : {1, 8}) {
    Reader reader(*vault, scan, {&v});
    reader.set_workers(workers);
    counter->throw_on_get = true;
    EXPECT_THROW((void)read_version(reader, v), std::bad_alloc) << workers;
    counter->throw_on_get = false;
    EXPECT_EQ(read_version(reader, v).value(), all) << workers;
  }
}

TEST(SafePath, WindowsRulesOnEveryPlatform) {
  for (const char* ok : {"a/b.txt", "a\\b.txt", "a//b.txt", "a/./b.txt", "a/b/", "name with space", "a.b.c", "é/ü"})
    EXPECT_TRUE(safe_path(ok).has_value()) << ok;
  for (const char* bad : {"", "./a.txt", "../a.txt", "a/../b.txt", "a\\..\\b.txt", "/a.txt", "\\a.txt", "C:a.txt",
                          "c:\\a.txt", "C:/a.txt", "\\\\server\\share\\a.txt", "\\\\?\\C:\\a", "..", "a/..", "/"}) {
    auto r = safe_path(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), Error::Kind::Corrupt);
  }
  EXPECT_EQ(safe_path("a\\..\\\"b\n").error().text(), R"(refusing to write to unsafe path "a\\..\\\"b\n")");
  EXPECT_EQ(safe_components("a\\b//./c/").value(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(safe_path(std::string("a\0b", 3)).has_value());
  // Git's own names are never restored into a folder, in any letter case.
  for (const char* git : {".git", "a/.git", "a/.GIT/config", "new/.Git/HEAD"})
    EXPECT_EQ(safe_path(git).error().text(), "refusing to write git's own database at \"" + std::string(git) + "\"")
        << git;
  EXPECT_TRUE(safe_path("a/.gitignore").has_value());
}

TEST(TempPath, RandomSiblingOfTheTarget) {
  std::string a = temp_path("work/report.pdf"), b = temp_path("work/report.pdf");
  EXPECT_NE(a, b);
  for (const std::string& t : {a, b}) {
    ASSERT_EQ(t.size(), std::string("work/.~kr-").size() + 12 + 4) << t;
    EXPECT_TRUE(t.starts_with("work/.~kr-")) << t;
    EXPECT_TRUE(t.ends_with(".tmp")) << t;
    EXPECT_EQ(t.substr(10, 12).find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
}

int64_t mtime_ns(const fs::path& p) {
  int64_t ns = 0;
  EXPECT_FALSE(platform::modified_ns(p.string(), ns));
  return ns;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(RestoreVault, TheNextPackIsDownloadedBeforeTheRunReachesIt) {
  std::vector<Bytes> a, b;
  for (int i = 0; i < 8; ++i) a.push_back(random_chunk(3000 + i)), b.push_back(random_chunk(4000 + i));
  put_pack(a);
  put_pack(b);
  IndexedScan scan = build();
  std::vector<Bytes> chunks = a;
  chunks.insert(chunks.end(), b.begin(), b.end());
  FileVersion v = version_of("v", chunks);

  Reader reader(*vault, scan, {&v});
  reader.set_workers(2);  // four chunks read ahead: none of the second pack's
  counter->gets = 0;
  ChunkRun run(reader, v.chunks);
  auto first = run.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes().size(), a[0].size());
  // The run stands still in the first pack; the second still comes.
  for (int i = 0; i < 3000 && counter->gets < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(counter->gets, 2);
  for (size_t i = 1; i < chunks.size(); ++i) {
    auto next = run.next();
    ASSERT_TRUE(next.has_value()) << i;
    EXPECT_TRUE(std::ranges::equal(next->bytes(), chunks[i])) << i;
  }
  EXPECT_EQ(counter->gets, 2);
}

TEST_F(RestoreVault, WriteVersionChecksHashAndSetsTime) {
  Bytes a = random_chunk(70000), b = random_chunk(123);
  put_pack({a, b});
  IndexedScan scan = build();
  FileVersion full = version_of("full.bin", {a, b, a}, 1700000000123456789);
  FileVersion empty = version_of("empty", {}, 1600000000000000001);
  FileVersion untimed = version_of("untimed", {b});
  FileVersion wrong = version_of("dir/wrong.bin", {a});
  wrong.hash = crypto::content_hash(b);
  Reader reader(*vault, scan, {&full, &empty, &untimed, &wrong});

  fs::path out = dir / "out";
  fs::create_directories(out);
  ASSERT_TRUE(write_version(reader, full, out.string(), "full.bin").has_value());
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), a.begin(), a.end());
  EXPECT_EQ(test::read_text(out / "full.bin"), std::string(all.begin(), all.end()));
  EXPECT_EQ(mtime_ns(out / "full.bin"), 1700000000123456789);
  EXPECT_EQ(read_version(reader, full).value(), all);

  ASSERT_TRUE(write_version(reader, empty, out.string(), "sub/empty").has_value());
  EXPECT_EQ(fs::file_size(out / "sub/empty"), 0u);
  EXPECT_EQ(mtime_ns(out / "sub/empty"), 1600000000000000001);

  int64_t before = kr::now_ms() * 1000000 - 5'000'000'000;
  ASSERT_TRUE(write_version(reader, untimed, out.string(), "untimed").has_value());
  EXPECT_GT(mtime_ns(out / "untimed"), before);

  // a failed write leaves the target as it was and no temporary file
  test::write_text(out / "dir/wrong.bin", "mine");
  auto r = write_version(reader, wrong, out.string(), "dir/wrong.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dir/wrong.bin: content doesn't match its recorded hash");
  EXPECT_EQ(test::read_text(out / "dir/wrong.bin"), "mine");
  EXPECT_FALSE(read_version(reader, wrong).has_value());
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"dir", "dir/wrong.bin", "full.bin", "sub", "sub/empty", "untimed"}));
}

// A link on the way is never followed: not at the target (the link itself
// is replaced), not among the folders above it.
TEST_F(RestoreVault, WriteVersionNeverWritesOutsideItsFolder) {
  Bytes c = random_chunk(100);
  put_pack({c});
  IndexedScan scan = build();
  fs::path out = dir / "out", outside = dir / "outside";
  fs::create_directories(out / "real");
  fs::create_directories(outside);
  fs::create_symlink(outside, out / "linked");
  fs::create_symlink(outside, out / "real/deeper");
  fs::create_symlink(outside / "x.txt", out / "at.txt");

  for (const char* path : {"linked/x.txt", "linked\\x.txt", "real/deeper/x.txt", "../outside/x.txt", "/tmp/x.txt"}) {
    FileVersion v = version_of(path, {c});
    Reader reader(*vault, scan, {&v});
    auto r = write_version(reader, v, out.string(), path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind(), Error::Kind::Corrupt) << path;
    EXPECT_TRUE(r.error().text().starts_with("refusing to write to unsafe path")) << r.error().text();
  }
  FileVersion at = version_of("at.txt", {c});
  Reader reader(*vault, scan, {&at});
  ASSERT_TRUE(write_version(reader, at, out.string(), "at.txt").has_value());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "at.txt")));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"at.txt", "linked", "real", "real/deeper"}));
}

TEST_F(RestoreVault, RestoreAllSkipsOrReplacesAndStops) {
  std::vector<FileVersion> vs;
  std::vector<Bytes> contents;
  for (int i = 0; i < 10; ++i) contents.push_back(random_chunk(1000 + i));
  put_pack(contents);
  for (int i = 0; i < 10; ++i) vs.push_back(version_of("d" + std::to_string(i % 3) + "/f" + std::to_string(i), {contents[i]}, 1000000000LL * (i + 1)));
  IndexedScan scan = build();
  std::vector<const FileVersion*> all;
  for (const FileVersion& v : vs) all.push_back(&v);
  std::atomic<bool> stop{false};

  fs::path out = dir / "out";
  test::write_text(out / "d0/f0", "mine");
  auto first = restore_all(*vault, scan, all, out.string(), false, {}, stop);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->restored, 9u);
  EXPECT_EQ(first->skipped, 1u);
  EXPECT_FALSE(first->stopped);
  EXPECT_EQ(test::read_text(out / "d0/f0"), "mine");
  EXPECT_EQ(test::read_text(out / "d1/f4"), std::string(contents[4].begin(), contents[4].end()));
  EXPECT_EQ(mtime_ns(out / "d1/f4"), 5000000000);

  auto again = restore_all(*vault, scan, all, out.string(), true, {}, stop);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->restored, 10u);
  EXPECT_EQ(again->skipped, 0u);
  EXPECT_EQ(test::read_text(out / "d0/f0"), std::string(contents[0].begin(), contents[0].end()));

  // stopped from the progress callback after the third version
  fs::path fresh = dir / "fresh";
  int seen = 0;
  uint64_t bytes = 0;
  auto stopped = restore_all(
      *vault, scan, all, fresh.string(), false,
      [&](const FileVersion& v) {
        bytes += v.size;
        if (++seen == 3) stop = true;
      },
      stop);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->restored, 3u);
  EXPECT_EQ(stopped->bytes, bytes);
  EXPECT_TRUE(stopped->stopped);
  auto names = names_in(fresh);
  std::erase_if(names, [&](const std::string& n) { return fs::is_directory(fresh / n); });
  EXPECT_EQ(names.size(), 3u);
  for (const std::string& n : names) EXPECT_EQ(n.find(".~kr-"), std::string::npos) << n;
}

// Files are written on several threads, but land one at a time in the order
// they are fetched: when a file is reported, it is in place and no later one
// is. The first file is the largest, so the files after it are written first.
TEST_F(RestoreVault, RestoreAllPlacesFilesInOrderOneAtATime) {
  std::vector<Bytes> chunks;
  for (int i = 0; i < 20; ++i) chunks.push_back(random_chunk(i < 8 ? 60000 : 700 + i));
  put_pack(chunks);
  std::vector<FileVersion> vs = {version_of("big", {chunks.begin(), chunks.begin() + 8})};
  for (int i = 8; i < 20; ++i) vs.push_back(version_of("f" + std::to_string(i), {chunks[i]}));
  IndexedScan scan = build();
  std::vector<const FileVersion*> all;
  for (const FileVersion& v : vs) all.push_back(&v);
  std::atomic<bool> stop{false};
  fs::path out = dir / "out";

  std::atomic<int> inside{0};
  bool overlapped = false;
  std::vector<std::string> order;
  std::vector<std::string> misplaced;
  auto r = restore_all(
      *vault, scan, all, out.string(), false,
      [&](const FileVersion& v) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        order.push_back(v.path);
        for (size_t i = 0; i < vs.size(); ++i)
          if (fs::exists(out / vs[i].path) != (i < order.size())) misplaced.push_back(vs[i].path);
        inside.fetch_sub(1);
      },
      stop);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->restored, vs.size());
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(misplaced.empty()) << misplaced.front();
  std::vector<std::string> expected;
  for (const FileVersion& v : vs) expected.push_back(v.path);
  EXPECT_EQ(order, expected);
  Bytes big;
  for (int i = 0; i < 8; ++i) big.insert(big.end(), chunks[i].begin(), chunks[i].end());
  EXPECT_EQ(test::read_text(out / "big"), std::string(big.begin(), big.end()));
  EXPECT_EQ(test::read_text(out / "f19"), std::string(chunks[19].begin(), chunks[19].end()));
}

TEST_F(RestoreVault, RestoreAllNeverWritesOutsideItsFolder) {
  Bytes c = random_chunk(100);
  put_pack({c});
  IndexedScan scan = build();
  std::atomic<bool> stop{false};
  fs::path out = dir / "out", outside = dir / "outside";
  fs::create_directories(out);
  fs::create_directories(outside);
  fs::create_symlink(outside, out / "linked");

  std::vector<FileVersion> refused;
  for (const char* path : {"linked/x.txt", "linked\\x.txt", "../outside/x.txt", "a\\..\\..\\outside\\x.txt", "C:x.txt",
                           "/tmp/x.txt"})
    refused.push_back(version_of(path, {c}));
  std::vector<const FileVersion*> all;
  for (const FileVersion& v : refused) all.push_back(&v);
  auto r = restore_all(*vault, scan, all, out.string(), true, {}, stop);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->restored, 0u);
  EXPECT_EQ(r->failed, refused.size());
  ASSERT_EQ(r->failures.size(), refused.size());
  for (const RestoreFailure& f : r->failures) {
    EXPECT_EQ(f.error.kind(), Error::Kind::Corrupt) << f.path;
    EXPECT_TRUE(f.error.text().starts_with("refusing to write to unsafe path")) << f.error.text();
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"linked"}));

  // a backslash separates folders here too
  FileVersion nested = version_of("a\\b\\c.txt", {c});
  ASSERT_EQ(restore_all(*vault, scan, {&nested}, out.string(), false, {}, stop)->restored, 1u);
  EXPECT_TRUE(fs::is_regular_file(out / "a/b/c.txt"));
}

// Versions that cannot be restored are counted with their reasons, and every
// other version is restored; a failing storage still ends the run.
TEST_F(RestoreVault, RestoreAllGoesOnPastVersionsThatFail) {
  std::vector<Bytes> good;
  for (int i = 0; i < 4; ++i) good.push_back(random_chunk(2000 + i));
  Bytes damaged = random_chunk(3000), gone = random_chunk(3000);
  put_pack(good);
  const std::string damaged_pack = put_pack({damaged}).pack;
  const std::string gone_pack = put_pack({gone}).pack;
  IndexedScan scan = build();
  Bytes sealed = *vault->storage->get(pack::key(damaged_pack));
  sealed[10] ^= 1;
  ASSERT_TRUE(vault->storage->put(pack::key(damaged_pack), sealed));
  ASSERT_TRUE(vault->storage->remove(pack::key(gone_pack)));

  std::vector<FileVersion> vs;
  for (int i = 0; i < 4; ++i) vs.push_back(version_of("ok/" + std::to_string(i), {good[i]}));
  vs.push_back(version_of("bad/damaged", {damaged}));
  vs.push_back(version_of("bad/gone", {gone}));
  vs.push_back(version_of("bad/unindexed", {random_chunk(10)}));
  vs.push_back(version_of("../bad/unsafe", {good[0]}));
  FileVersion wrong_hash = version_of("bad/hash", {good[1]});
  wrong_hash.hash = vs[0].hash;
  vs.push_back(wrong_hash);
  std::vector<const FileVersion*> all;
  for (const FileVersion& v : vs) all.push_back(&v);
  std::atomic<bool> stop{false};
  fs::path out = dir / "out";

  auto r = restore_all(*vault, scan, all, out.string(), false, {}, stop);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->restored, 4u);
  EXPECT_EQ(r->failed, 5u);
  std::map<std::string, Error::Kind> failed;
  for (const RestoreFailure& f : r->failures) failed.emplace(f.path, f.error.kind());
  EXPECT_EQ(failed, (std::map<std::string, Error::Kind>{{"../bad/unsafe", Error::Kind::Corrupt},
                                                        {"bad/damaged", Error::Kind::Corrupt},
                                                        {"bad/gone", Error::Kind::NotFound},
                                                        {"bad/hash", Error::Kind::Corrupt},
                                                        {"bad/unindexed", Error::Kind::Corrupt}}));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(test::read_text(out / "ok" / std::to_string(i)), std::string(good[i].begin(), good[i].end()));
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"bad", "ok", "ok/0", "ok/1", "ok/2", "ok/3"}));

  // the storage itself failing is no fault of one version
  class Failing final : public Storage {
   public:
    Result<void> put(std::string_view, std::span<const uint8_t>) override { return down(); }
    Result<Bytes> get(std::string_view) override { return down(); }
    Result<Bytes> get_range(std::string_view, uint64_t, uint64_t) override { return down(); }
    Result<bool> exists(std::string_view) override { return down(); }
    Result<void> remove(std::string_view) override { return down(); }
    Result<std::vector<std::string>> list(std::string_view) override { return down(); }
    Result<std::vector<std::string>> list_dirs() override { return down(); }
    Result<std::vector<std::string>> list_after(std::string_view, std::string_view) override { return down(); }

   private:
    static std::unexpected<Error> down() { return std::unexpected(Error::backend("down")); }
  };
  Vault offline{vault->repo_id, std::make_unique<Failing>(), vault->keys, vault->master_key};
  auto down = restore_all(offline, scan, all, (dir / "down").string(), false, {}, stop);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().display(), "storage: down");
}

// One run serves every version: reading ahead runs on across the ends of
// files, what a failed version still needed is passed over, and the file
// after it gets its own chunks; a target that stays is never fetched.
TEST_F(RestoreVault, OneRunReadsOnAcrossFilesAndPassesOverWhatIsNotWritten) {
  std::vector<Bytes> g, more;
  for (int i = 0; i < 6; ++i) g.push_back(random_chunk(2000 + i));
  for (int i = 0; i < 3; ++i) more.push_back(random_chunk(1500 + i));
  Bytes damaged = random_chunk(3000), kept = random_chunk(2500);
  const uint64_t g_len = put_pack(g).pack_len;
  const auto& damaged_segment = put_pack({damaged});
  const std::string damaged_pack = damaged_segment.pack;
  const uint64_t damaged_len = damaged_segment.pack_len;
  put_pack({kept});
  const uint64_t more_len = put_pack(more).pack_len;
  IndexedScan scan = build();
  Bytes sealed = *vault->storage->get(pack::key(damaged_pack));
  sealed[10] ^= 1;
  ASSERT_TRUE(vault->storage->put(pack::key(damaged_pack), sealed));

  std::vector<FileVersion> vs = {
      version_of("a", {g[0], g[1], g[2]}),
      version_of("b/damaged", {g[3], damaged, g[4], g[5]}),
      version_of("keep", {kept}),
      version_of("../unsafe", {g[0], g[1]}),
      version_of("c", {g[4], g[5], g[0]}),
      version_of("d", {more[0], more[1], more[2], g[2]}),
  };
  std::vector<const FileVersion*> all;
  for (const FileVersion& v : vs) all.push_back(&v);
  std::atomic<bool> stop{false};
  fs::path out = dir / "out";
  test::write_text(out / "keep", "mine");
  counter->gets = counter->ranges = 0;

  auto r = restore_all(*vault, scan, all, out.string(), false, {}, stop);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->restored, 3u);
  EXPECT_EQ(r->failed, 2u);
  EXPECT_EQ(r->skipped, 1u);
  auto text = [](std::initializer_list<const Bytes*> parts) {
    std::string t;
    for (const Bytes* p : parts) t.append(p->begin(), p->end());
    return t;
  };
  EXPECT_EQ(test::read_text(out / "a"), text({&g[0], &g[1], &g[2]}));
  EXPECT_EQ(test::read_text(out / "c"), text({&g[4], &g[5], &g[0]}));
  EXPECT_EQ(test::read_text(out / "d"), text({&more[0], &more[1], &more[2], &g[2]}));
  EXPECT_EQ(test::read_text(out / "keep"), "mine");
  EXPECT_FALSE(fs::exists(out / "b" / "damaged"));
  EXPECT_EQ(r->fetched, g_len + damaged_len + more_len);
  EXPECT_EQ(counter->ranges, 0);
}

TEST_F(RestoreVault, FailedRestoreLeavesNoTemporaryFile) {
  Bytes c = random_chunk(2000), d = random_chunk(3000);
  put_pack({c, d});
  IndexedScan scan = build();
  FileVersion good = version_of("good", {c});
  FileVersion bad = version_of("sub/bad", {c, d});
  bad.hash = good.hash;
  std::atomic<bool> stop{false};
  fs::path out = dir / "out";
  test::write_text(out / "sub/bad", "keep me");
  auto r = restore_all(*vault, scan, {&good, &bad}, out.string(), true, {}, stop);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->restored, 1u);
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].path, "sub/bad");
  EXPECT_EQ(r->failures[0].error.text(), "sub/bad: content doesn't match its recorded hash");
  EXPECT_EQ(test::read_text(out / "sub/bad"), "keep me");
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"good", "sub", "sub/bad"}));
}

// A run that was killed left its temporary files in the folders it wrote;
// the next run into them removes those, and only those.
TEST_F(RestoreVault, RestoreAllRemovesTemporaryFilesAKilledRunLeft) {
  Bytes c = random_chunk(2000), d = random_chunk(3000);
  put_pack({c, d});
  IndexedScan scan = build();
  FileVersion top = version_of("top", {c});
  FileVersion deep = version_of("sub/deep", {d});
  std::atomic<bool> stop{false};
  const fs::path out = dir / "out";
  const std::vector<std::string> leftovers = {".~kr-0123456789ab.tmp", "sub/.~kr-fedcba987654.tmp"};
  for (const std::string& rel : leftovers) test::write_text(out / rel, "part of a user's file");
  const std::vector<std::string> kept = {
      ".~kr-0123456789AB.tmp", ".~kr-0123456789a.tmp", ".~kr-0123456789ab.tmp.txt", "~kr-0123456789ab.tmp",
      ".kr-0123456789ab.tmp",  "elsewhere/.~kr-0123456789ab.tmp"};
  for (const std::string& rel : kept) test::write_text(out / rel, "not ours");
  fs::create_directories(out / "sub/.~kr-aaaaaaaaaaaa.tmp");
  test::write_text(dir / "target", "outside");
  fs::create_symlink(dir / "target", out / "sub/.~kr-bbbbbbbbbbbb.tmp");

  auto r = restore_all(*vault, scan, {&top, &deep}, out.string(), false, {}, stop);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->restored, 2u);
  for (const std::string& rel : leftovers) EXPECT_FALSE(fs::exists(out / rel)) << rel;
  for (const std::string& rel : kept) EXPECT_EQ(test::read_text(out / rel), "not ours") << rel;
  EXPECT_TRUE(fs::is_directory(out / "sub/.~kr-aaaaaaaaaaaa.tmp"));
  EXPECT_TRUE(fs::is_symlink(out / "sub/.~kr-bbbbbbbbbbbb.tmp"));
  EXPECT_EQ(test::read_text(dir / "target"), "outside");
}

// Files are written and put in place behind the fetching: a file whose
// writes fail is reported as its own failure and leaves nothing behind,
// while the files on both sides of it are restored.
TEST_F(RestoreVault, AWriteThatFailsFailsOnlyItsFile) {
  std::vector<Bytes> small, big;
  for (int i = 0; i < 3; ++i) small.push_back(random_chunk(2000 + i));
  for (int i = 0; i < 3; ++i) big.push_back(random_chunk(3000 + i));
  put_pack(small);
  put_pack(big);
  IndexedScan scan = build();
  std::vector<FileVersion> vs = {version_of("a", {small[0]}), version_of("big", {big[0], big[1], big[2]}),
                                 version_of("b", {small[1]}), version_of("c", {small[2]})};
  std::vector<const FileVersion*> all;
  for (const FileVersion& v : vs) all.push_back(&v);
  std::atomic<bool> stop{false};
  fs::path out = dir / "out";
  fs::create_directories(out);

  // Writing past 4 KiB fails with "file too large" (not a full disk).
  auto r = [&] {
    test::FileSizeLimit small_files(4096);
    EXPECT_TRUE(small_files.ok());
    return restore_all(*vault, scan, all, out.string(), false, {}, stop);
  }();

  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->restored, 3u);
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].path, "big");
  EXPECT_EQ(r->failures[0].error.kind(), Error::Kind::Io);
  EXPECT_NE(r->failures[0].error.display().find("writing " + (out / "big").string()), std::string::npos)
      << r->failures[0].error.display();
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(test::read_text(out / "c"), std::string(small[2].begin(), small[2].end()));
}

TEST_F(RestoreVault, RestoreAllReadsDensePacksWholeAndSparseOnesByRange) {
  std::vector<Bytes> dense, sparse;
  for (int i = 0; i < 6; ++i) dense.push_back(random_chunk(5000)), sparse.push_back(random_chunk(5000));
  put_pack(dense);
  put_pack(sparse);
  IndexedScan scan = build();
  std::vector<FileVersion> vs;
  for (int i = 0; i < 6; ++i) vs.push_back(version_of("dense/" + std::to_string(i), {dense[i]}));
  vs.push_back(version_of("sparse/0", {sparse[0]}));
  vs.push_back(version_of("sparse/1", {sparse[3]}));
  std::vector<const FileVersion*> all;
  for (const FileVersion& v : vs) all.push_back(&v);
  std::atomic<bool> stop{false};
  counter->gets = counter->ranges = 0;
  auto r = restore_all(*vault, scan, all, (dir / "out").string(), false, {}, stop);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->restored, 8u);
  EXPECT_EQ(counter->gets, 1);
  EXPECT_EQ(counter->ranges, 2);
  EXPECT_EQ(r->fetched, index[0].second.pack_len + index[1].second.entries[0].len + index[1].second.entries[3].len);
}


Bytes file_bytes(const fs::path& p) {
  std::string t = test::read_text(p);
  return Bytes(t.begin(), t.end());
}

platform::Dir opened(const fs::path& p) {
  platform::Dir d;
  EXPECT_FALSE(platform::open_dir_beneath(p.string(), {}, false, d));
  return d;
}

// A one-byte edit of a big file is built from the chunks the file it replaces
// holds, each checked by its id, and only the changed ones are fetched: also
// when that file was changed somewhere else meanwhile (that chunk is fetched,
// never taken as it is), and nothing when it holds nothing alike.
TEST_F(RestoreVault, AnEditIsBuiltFromTheLocalFileAndFetchesOnlyItsChangedChunks) {
  const size_t size = 16u << 20;
  Bytes old = random_chunk(size);
  FileVersion before = stored("big.bin", old);
  Bytes edited = old;
  edited[size / 2] ^= 0x5a;
  FileVersion after = stored("big.bin", edited);
  IndexedScan scan = build();
  std::set<ChunkId> had(before.chunks.begin(), before.chunks.end());
  size_t changed = 0;
  for (chunk::Slice s : chunk::chunk_buffer(edited))
    if (!had.contains(crypto::chunk_id(vault->keys, std::span(edited).subspan(s.offset, s.length)))) changed += s.length;
  ASSERT_LT(changed, size / 4);

  Bytes elsewhere = old;
  elsewhere[size / 8] ^= 1;
  struct Case {
    const char* local;
    Bytes content;
    uint64_t most;   // fetched at most
    uint64_t least;  // and at least
  };
  const std::vector<Case> cases = {
      {"the version it replaces", old, changed + (64u << 10), 1},
      {"that version changed elsewhere too", elsewhere, changed + (8u << 20) + (64u << 10), changed + 1},
      // Whole packs hold a chunk of the version before the edit too.
      {"nothing alike", random_chunk(size), size + (4u << 20) + (64u << 10), size},
  };
  fs::path out = dir / "out";
  fs::create_directories(out);
  platform::Dir d = opened(out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    test::write_text(out / "big.bin", std::string(c.content.begin(), c.content.end()));
    Reader reader(*vault, scan, {&after});
    counter->bytes = 0;
    WriteFrom from;
    from.files.push_back({&d, "big.bin"});
    auto r = write_version_at(reader, after, d, "new.tmp", "big.bin", from);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(file_bytes(out / "new.tmp") == edited);
    EXPECT_LE(counter->bytes.load(), c.most);
    EXPECT_GE(counter->bytes.load(), c.least);
    fs::remove(out / "new.tmp");
  }
}

// Over a link that drops every 10 MiB, a 20 MiB file arrives in a few tries
// that each go on where the last one ended, fetching the file and the pack
// each drop cut; starting again each time, it never would. What a partial file holds
// is kept only as far as it proves to be the version's first chunks.
TEST_F(RestoreVault, ACutWriteGoesOnFromWhatItKept) {
  const size_t size = 20u << 20;
  BigFile f = big_file(size);
  const auto& [content, v, scan, out, d, partial] = f;

  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumed" : "started again");
    counter->bytes = 0;
    counter->since_drop = 0;
    counter->drop_every = 10u << 20;
    counter->down = 0;
    bool done = false;
    fs::remove(out / partial);
    for (int tries = 0; tries < 5 && !done; ++tries) {
      counter->down = 0;  // up again for the next try
      Reader reader(*vault, scan, {&v});
      reader.set_workers(1);  // read in order: each drop costs the read it cuts
      WriteFrom from;
      from.resume = resume;
      auto r = write_version_at(reader, v, d, partial, "big.bin", from);
      done = r.has_value();
      if (!done) {
        EXPECT_EQ(r.error().kind(), Error::Kind::Backend) << r.error().display();
      }
      EXPECT_EQ(fs::exists(out / partial), resume || done);
    }
    counter->drop_every = 0;
    counter->down = 0;
    if (!resume) {
      EXPECT_FALSE(done);
      continue;
    }
    ASSERT_TRUE(done);
    EXPECT_TRUE(file_bytes(out / partial) == content);
    // The file, and the pack each drop cut.
    EXPECT_LT(counter->bytes.load(), 2 * size);
  }

  // A partial file that holds a run of the version's first chunks, a piece
  // cut short, or another content: only the proven run is kept.
  std::vector<chunk::Slice> slices = chunk::chunk_buffer(content);
  ASSERT_GT(slices.size(), 6u);
  const size_t three = slices[3].offset;
  Bytes other = random_chunk(three);
  struct Case {
    const char* held;
    Bytes bytes;
    uint64_t kept;
  };
  const std::vector<Case> cases = {
      {"three whole chunks", Bytes(content.begin(), content.begin() + three), three},
      {"three chunks and a piece", Bytes(content.begin(), content.begin() + three + 1000), three},
      {"another content", other, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    test::write_text(out / partial, std::string(c.bytes.begin(), c.bytes.end()));
    Reader reader(*vault, scan, {&v});
    reader.set_workers(1);
    counter->bytes = 0;
    WriteFrom from;
    from.resume = true;
    auto r = write_version_at(reader, v, d, partial, "big.bin", from);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(file_bytes(out / partial) == content);
    // What was kept is not fetched; every chunk after it is, once (a pack
    // that is fetched whole holds some chunks before it).
    EXPECT_LE(counter->bytes.load(), size - c.kept + (4u << 20) + (8u << 20));
    EXPECT_GE(counter->bytes.load(), size - c.kept);
    fs::remove(out / partial);
  }
}

// A stop asked for in the middle of a big write ends it at the next chunk,
// long before the whole file is read (what is on its way still lands: the
// chunks read ahead and the packs they take, a few MiB), and what it wrote is
// kept for the next try, which fetches only the rest.
TEST_F(RestoreVault, AStopEndsAWriteBetweenChunksAndKeepsWhatItWrote) {
  const size_t size = 32u << 20;
  BigFile f = big_file(size);
  const auto& [content, v, scan, out, d, partial] = f;

  std::atomic<bool> stop = false;
  counter->stop_at = &stop;
  counter->stop_after = 4u << 20;
  WriteFrom from;
  from.resume = true;
  from.stop = &stop;
  {
    Reader reader(*vault, scan, {&v});
    reader.set_workers(2);
    auto r = write_version_at(reader, v, d, partial, "big.bin", from);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Stopped);
  }
  const uint64_t at_stop = counter->bytes.load();
  EXPECT_LT(at_stop, size * 5 / 8);
  ASSERT_TRUE(fs::exists(out / partial));
  // What was read is written, but for the pack the next chunks come from.
  EXPECT_GT(fs::file_size(out / partial) + (8u << 20), at_stop);
  counter->stop_at = nullptr;
  stop = false;
  Reader reader(*vault, scan, {&v});
  auto r = write_version_at(reader, v, d, partial, "big.bin", from);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(file_bytes(out / partial) == content);
  EXPECT_LT(counter->bytes.load(), size + size / 4);
}

TEST(PartialName, IsKeyedByTheFileAndTheVersion) {
  const std::string h1(64, 'a'), h2(64, 'b');
  std::string p = partial_name("big.bin", h1);
  EXPECT_TRUE(is_partial_name(p));
  EXPECT_TRUE(is_partial_of(p, "big.bin"));
  EXPECT_FALSE(is_partial_of(p, "other.bin"));
  EXPECT_NE(p, partial_name("big.bin", h2));
  EXPECT_NE(p, partial_name("other.bin", h1));
  EXPECT_FALSE(is_temp_name(p));
  for (const char* no : {".~kr-0123456789ab.tmp", ".~kr-0123456789ab-0123456789aB.part", "big.part"})
    EXPECT_FALSE(is_partial_name(no)) << no;
}

}  // namespace
}  // namespace kr::store::restore
