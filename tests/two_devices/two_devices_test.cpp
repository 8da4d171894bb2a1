// The main road end to end: two computers keep one folder in step through a
// vault in a plain folder, and through the local S3 server when
// KESTRUNE_S3_ENDPOINT is set.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <map>
#include <set>

#include "common/blake3.h"

#include "common/hex.h"
#include "common/random.h"
#include "engine/sync/paths.h"
#include "store/backend/folder_storage.h"
#include "store/backend/s3_storage.h"
#include "store/writer/bounded_call.h"
#include "support/hooked_storage.h"
#include "support/misbehaving_proxy.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;
using engine::WatchKind;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Backend {
  std::string name;
};

class TwoDevicesTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "s3") {
      if (env("KESTRUNE_S3_ENDPOINT").empty()) GTEST_SKIP() << "KESTRUNE_S3_ENDPOINT is not set";
      std::string location = "s3://" + env("KESTRUNE_S3_BUCKET") + "/two-devices-" + to_hex(random_array<6>()) +
                             "/vault?endpoint=" + env("KESTRUNE_S3_ENDPOINT");
      store::S3Credentials keys{env("KESTRUNE_S3_ACCESS_KEY"), env("KESTRUNE_S3_SECRET_KEY")};
      make_ = [location, keys]() -> std::unique_ptr<store::Storage> {
        auto s = store::backend::open(location, keys);
        EXPECT_TRUE(s) << s.error().display();
        return s ? std::move(*s) : nullptr;
      };
    } else {
      auto dir = std::make_shared<TempDir>();
      make_ = [dir]() -> std::unique_ptr<store::Storage> {
        return std::make_unique<store::FolderStorage>((*dir / "vault").string());
      };
      fs::create_directories(*dir / "vault");
    }
    c_ = std::make_unique<TwoComputers>(make_);
    c_->start();
  }

  StorageFactory make_;
  std::unique_ptr<TwoComputers> c_;
};

void expect_same_files(const fs::path& a, const fs::path& b) {
  EXPECT_EQ(digests(a), digests(b));
  for (const auto& [rel, bytes] : contents(a))
    EXPECT_EQ(fs::last_write_time(a / rel), fs::last_write_time(b / rel)) << rel;
}

std::string binary(char fill, size_t n) {
  std::string s(n, fill);
  s[0] = '\0';  // never taken for text
  return s;
}

TEST_P(TwoDevicesTest, CreateEditRenameDeleteTravelBothWays) {
  Computer& a = c_->a;
  Computer& b = c_->b;
  write_text(a.root / "notes.txt", "first draft\n");
  fs::create_directories(a.root / "pics");
  write_text(a.root / "pics/cat.bin", binary('c', 300000));
  a.touched("notes.txt", WatchKind::Created);
  a.touched("pics/cat.bin", WatchKind::Created);
  a.settle();
  b.receive();
  expect_same_files(a.root, b.root);
  EXPECT_TRUE(b.h.has("applied", "notes.txt"));
  EXPECT_EQ(b.h.of_kind("received").size(), 1u);

  write_text(a.root / "notes.txt", "second draft, longer\n");
  a.touched("notes.txt");
  fs::rename(a.root / "pics/cat.bin", a.root / "pics/kitten.bin");
  a.touched("pics/cat.bin", WatchKind::Removed);
  a.touched("pics/kitten.bin", WatchKind::Created);
  a.settle();
  b.receive();
  expect_same_files(a.root, b.root);
  EXPECT_FALSE(fs::exists(b.root / "pics/cat.bin"));

  fs::remove(a.root / "pics/kitten.bin");
  a.touched("pics/kitten.bin", WatchKind::Removed);
  a.settle();
  b.receive();
  EXPECT_FALSE(fs::exists(b.root / "pics"));  // the emptied folder went with its last file
  expect_same_files(a.root, b.root);

  // And the other way round, with nothing sent back: B's applied rows count
  // as uploaded, so B's next passes upload nothing of A's.
  write_text(b.root / "reply.txt", "from b\n");
  b.touched("reply.txt", WatchKind::Created);
  write_text(b.root / "notes.txt", "third draft, by b\n");
  b.touched("notes.txt");
  b.settle();
  a.receive();
  expect_same_files(a.root, b.root);
  EXPECT_EQ(read_text(a.root / "notes.txt"), "third draft, by b\n");
  c_->exchange(1);
  expect_same_files(a.root, b.root);
  EXPECT_TRUE(a.h.of_kind("error").empty()) << a.h.of_kind("error")[0].detail;
  EXPECT_TRUE(b.h.of_kind("error").empty()) << b.h.of_kind("error")[0].detail;
}

TEST_P(TwoDevicesTest, ChunksReceivedFromTheOtherDeviceAreNotUploadedAgain) {
  Computer& a = c_->a;
  Computer& b = c_->b;
  write_text(a.root / "big.bin", binary('x', 300000));
  a.touched("big.bin", WatchKind::Created);
  a.settle();
  b.receive();
  ASSERT_TRUE(fs::exists(b.root / "big.bin"));
  fs::copy_file(b.root / "big.bin", b.root / "copy.bin");
  b.touched("copy.bin", WatchKind::Created);
  b.settle();
  a.receive();
  expect_same_files(a.root, b.root);
  auto b_packs = c_->vault().read_index_after("dev-b", 0);
  ASSERT_TRUE(b_packs) << b_packs.error().display();
  EXPECT_TRUE(b_packs->empty());  // the copy's chunks all lie in A's pack
}

// model.bin, made on A and received by B, is then edited on both ('a' x 6000
// on A, 'b' x 7000 on B) and each edit uploaded before anything more moves.
// `before_edits` runs once both have the first version.
void edit_model_on_both(Computer& a, Computer& b, const std::function<void()>& before_edits = {}) {
  write_text(a.root / "model.bin", binary('0', 5000));
  a.touched("model.bin", WatchKind::Created);
  a.settle();
  b.receive();
  ASSERT_TRUE(fs::exists(b.root / "model.bin"));
  if (before_edits) before_edits();
  write_text(a.root / "model.bin", binary('a', 6000));
  a.touched("model.bin");
  write_text(b.root / "model.bin", binary('b', 7000));
  b.touched("model.bin");
  a.settle();
  b.settle();
}

TEST_P(TwoDevicesTest, ConcurrentBinaryEditsEndAsTheSameTwoFiles) {
  Computer& a = c_->a;
  Computer& b = c_->b;
  ASSERT_NO_FATAL_FAILURE(edit_model_on_both(a, b));
  c_->exchange(3);

  auto on_a = contents(a.root);
  ASSERT_EQ(on_a.size(), 2u) << ::testing::PrintToString(digests(a.root));
  EXPECT_EQ(digests(a.root), digests(b.root));
  // The later edit keeps the path; the other is the copy, named after its
  // device and time.
  std::string copy;
  for (const auto& [rel, bytes] : on_a)
    if (rel != "model.bin") copy = rel;
  auto last_of = [&](const std::string& device) {
    auto segs = a.h.engine->db().versions_of("model.bin");
    store::FileVersion best;
    for (const auto& v : *segs)
      if (v.author == device && v.hash == to_hex(blake3::hash(blake3::bytes(device == "dev-a" ? binary('a', 6000)
                                                                                            : binary('b', 7000)))))
        best = v.to_file_version();
    return best;
  };
  store::FileVersion va = last_of("dev-a"), vb = last_of("dev-b");
  bool b_wins = vb.at_ms > va.at_ms || (vb.at_ms == va.at_ms);
  const store::FileVersion& loser = b_wins ? va : vb;
  EXPECT_EQ(copy, engine::sync::conflict_copy_name("model.bin", "Test " + loser.author, loser.at_ms));
  EXPECT_TRUE(on_a[copy] == (b_wins ? binary('a', 6000) : binary('b', 7000)));
  EXPECT_TRUE(on_a["model.bin"] == (b_wins ? binary('b', 7000) : binary('a', 6000)));

  c_->exchange(2);
  EXPECT_EQ(contents(a.root).size(), 2u);
  EXPECT_EQ(digests(a.root), digests(b.root));
}

// Both computers make the same conflict copy. B makes, uploads and drops its
// copy while A, which made its own copy from the same pull, has not captured
// it yet; A captures its copy before B's copy and deletion reach it. The drop
// wins on both computers; a copy that A edited meanwhile is new content and
// stays.
void drop_conflict_copy(TwoComputers& c, bool edited_on_a) {
  Computer& a = c.a;
  Computer& b = c.b;
  // The two edits reach the vault before either computer pulls the other's.
  ASSERT_NO_FATAL_FAILURE(edit_model_on_both(a, b, [&] { a.h.pulling = b.h.pulling = false; }));
  auto copy_on = [](const Computer& c) {
    std::string copy;
    for (const auto& [rel, bytes] : contents(c.root))
      if (rel != "model.bin") copy = rel;
    return copy;
  };
  // A pulls B's edit and makes its copy; then A stops.
  a.h.pulling = true;
  for (int i = 0; i < 60 && copy_on(a).empty(); ++i) {
    a.h.clock.advance(engine::Duration::seconds(1));
    a.h.pass();
  }
  a.h.pulling = false;
  std::string copy = copy_on(a);
  ASSERT_FALSE(copy.empty());
  auto vvs = [&](Computer& x) {
    std::string out;
    auto vs = x.h.engine->db().versions_of(copy);
    if (vs)
      for (const auto& v : *vs) out += " " + v.vv.to_json() + (v.hash.empty() ? "-" : "+") + v.author;
    auto r = x.h.engine->db().file_row(copy);
    if (r && *r) out += " ROW " + (*r)->vv.to_json() + ((*r)->deleted ? " deleted" : " live");
    return out;
  };
  // B makes the same copy, uploads it, drops it and uploads the deletion.
  b.h.pulling = true;
  b.receive();
  ASSERT_EQ(copy_on(b), copy);
  b.settle();
  fs::remove(b.root / copy);
  b.touched(copy, WatchKind::Removed);
  b.settle();
  // B has seen no version of A's copy yet.
  auto seen_on_b = b.h.engine->db().versions_of(copy);
  ASSERT_TRUE(seen_on_b);
  for (const auto& v : *seen_on_b) ASSERT_EQ(v.author, "dev-b") << vvs(b);
  if (edited_on_a) {
    write_text(a.root / copy, binary('e', 6100));
    a.touched(copy);
  }
  // A captures and uploads its own copy before it pulls again.
  a.settle();
  a.h.pulling = true;
  c.exchange(3);
  EXPECT_EQ(digests(a.root), digests(b.root)) << "A:" << vvs(a) << "\nB:" << vvs(b);
  if (edited_on_a) {
    ASSERT_TRUE(fs::exists(b.root / copy));
    EXPECT_TRUE(read_text(b.root / copy) == binary('e', 6100));
  } else {
    EXPECT_FALSE(fs::exists(a.root / copy)) << "A:" << vvs(a) << "\nB:" << vvs(b);
    EXPECT_FALSE(fs::exists(b.root / copy));
    EXPECT_EQ(contents(a.root).size(), 1u);
  }
}

TEST_P(TwoDevicesTest, ADroppedConflictCopyStaysDropped) { drop_conflict_copy(*c_, false); }
TEST_P(TwoDevicesTest, ADroppedConflictCopyEditedElsewhereStays) { drop_conflict_copy(*c_, true); }

TEST_P(TwoDevicesTest, ConcurrentEditsOfDifferentLinesMerge) {
  Computer& a = c_->a;
  Computer& b = c_->b;
  write_text(a.root / "plan.md", "one\ntwo\nthree\nfour\nfive\n");
  a.touched("plan.md", WatchKind::Created);
  a.settle();
  b.receive();
  ASSERT_EQ(read_text(b.root / "plan.md"), "one\ntwo\nthree\nfour\nfive\n");

  write_text(a.root / "plan.md", "ONE\ntwo\nthree\nfour\nfive\n");
  a.touched("plan.md");
  write_text(b.root / "plan.md", "one\ntwo\nthree\nfour\nFIVE\n");
  b.touched("plan.md");
  a.settle();
  b.settle();
  c_->exchange(3);

  EXPECT_EQ(read_text(a.root / "plan.md"), "ONE\ntwo\nthree\nfour\nFIVE\n");
  EXPECT_EQ(digests(a.root), digests(b.root));
  EXPECT_EQ(contents(a.root).size(), 1u);
  EXPECT_FALSE(a.h.of_kind("merged").empty() && b.h.of_kind("merged").empty());
}

// A file deleted everywhere, then made anew on each computer: the two new
// files share only the deletion, so neither is read as an edit of the text
// from before it. Both stay whole, one as the conflict copy.
TEST_P(TwoDevicesTest, TwoNewFilesAtADeletedNameAreBothKept) {
  Computer& a = c_->a;
  Computer& b = c_->b;
  const std::string before = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  write_text(a.root / "plan.md", before);
  a.touched("plan.md", WatchKind::Created);
  a.settle();
  b.receive();
  ASSERT_EQ(read_text(b.root / "plan.md"), before);
  fs::remove(a.root / "plan.md");
  a.touched("plan.md", WatchKind::Removed);
  a.settle();
  b.receive();
  ASSERT_FALSE(fs::exists(b.root / "plan.md"));

  // Each new file reaches the vault before either computer sees the other's.
  a.h.pulling = b.h.pulling = false;
  const std::string on_a = "1\n2\n3\n", on_b = "ONE\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  write_text(a.root / "plan.md", on_a);
  a.touched("plan.md", WatchKind::Created);
  write_text(b.root / "plan.md", on_b);
  b.touched("plan.md", WatchKind::Created);
  a.settle();
  b.settle();
  a.h.pulling = b.h.pulling = true;
  c_->exchange(3);

  EXPECT_EQ(digests(a.root), digests(b.root));
  std::multiset<std::string> kept;
  for (const auto& [rel, bytes] : contents(a.root)) kept.insert(bytes);
  EXPECT_EQ(kept, (std::multiset<std::string>{on_a, on_b}));
  EXPECT_TRUE(a.h.of_kind("merged").empty());
  EXPECT_TRUE(b.h.of_kind("merged").empty());
  EXPECT_FALSE(a.h.of_kind("conflict").empty() && b.h.of_kind("conflict").empty());
}

TEST_P(TwoDevicesTest, IncomingVersionWaitsForALocalEditToUpload) {
  Computer& a = c_->a;
  Computer& b = c_->b;
  write_text(a.root / "data.bin", binary('0', 4000));
  a.touched("data.bin", WatchKind::Created);
  a.settle();
  b.receive();
  ASSERT_TRUE(fs::exists(b.root / "data.bin"));

  // B's edit is on disk but not captured yet when A's arrives.
  write_text(b.root / "data.bin", binary('b', 4100));
  write_text(a.root / "data.bin", binary('a', 4200));
  a.touched("data.bin");
  a.settle();
  b.receive();
  EXPECT_TRUE(read_text(b.root / "data.bin") == binary('b', 4100));
  auto held = b.h.engine->db().held_items();
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].second, "an edit made here syncs first");

  b.touched("data.bin");
  c_->exchange(3);
  auto on_b = contents(b.root);
  EXPECT_EQ(digests(b.root), digests(a.root));
  ASSERT_EQ(on_b.size(), 2u) << ::testing::PrintToString(digests(b.root));  // one is the conflict copy
  std::set<std::string> bytes;
  for (const auto& [rel, content] : on_b) bytes.insert(content);
  EXPECT_TRUE(bytes.contains(binary('b', 4100)));
  EXPECT_TRUE(bytes.contains(binary('a', 4200)));
}

// Behind a captive portal that answers every request with 200 and a
// sign-in page (plain http), a deletion, a rename and a new file are not
// reported committed; after the sign-in all of them reach the other computer,
// and so does a later edit.
TEST(TwoDevicesS3, ACaptivePortalHoldsCommitsUntilTheSignIn) {
  if (env("KESTRUNE_S3_ENDPOINT").empty()) GTEST_SKIP() << "KESTRUNE_S3_ENDPOINT is not set";
  test::MisbehavingProxy proxy(env("KESTRUNE_S3_ENDPOINT"));
  const std::string path = "s3://" + env("KESTRUNE_S3_BUCKET") + "/portal-" + to_hex(random_array<6>()) + "/vault";
  store::S3Credentials keys{env("KESTRUNE_S3_ACCESS_KEY"), env("KESTRUNE_S3_SECRET_KEY")};
  int made = 0;
  StorageFactory make = [&]() -> std::unique_ptr<store::Storage> {
    // The first computer's storage goes through the proxy.
    const std::string endpoint = made++ == 0 ? proxy.endpoint() : env("KESTRUNE_S3_ENDPOINT");
    auto s = store::backend::open(path + "?endpoint=" + endpoint, keys);
    EXPECT_TRUE(s) << s.error().display();
    return s ? std::move(*s) : nullptr;
  };
  TwoComputers c(make);
  c.start();
  c.new_on_both("gone.txt", "deleted behind the portal\n");
  c.new_on_both("old.txt", "renamed behind the portal\n");

  proxy.set_mode(test::MisbehavingProxy::Mode::Portal200);
  fs::remove(c.a.root / "gone.txt");
  c.a.touched("gone.txt", engine::WatchKind::Removed);
  fs::rename(c.a.root / "old.txt", c.a.root / "new.txt");
  c.a.touched("old.txt", engine::WatchKind::Removed);
  c.a.touched("new.txt", engine::WatchKind::Created);
  write_text(c.a.root / "fresh.txt", "new behind the portal\n");
  c.a.touched("fresh.txt", engine::WatchKind::Created);
  c.a.h.run_for(engine::Duration::seconds(62));
  EXPECT_FALSE(c.a.h.wait_uploaded(std::chrono::seconds(3)));
  c.b.receive();
  EXPECT_TRUE(fs::exists(c.b.root / "gone.txt"));
  EXPECT_FALSE(fs::exists(c.b.root / "fresh.txt"));

  proxy.set_mode(test::MisbehavingProxy::Mode::Pass);
  ASSERT_TRUE(c.a.h.wait_uploaded(std::chrono::seconds(60)));
  c.b.receive();
  EXPECT_FALSE(fs::exists(c.b.root / "gone.txt"));
  EXPECT_FALSE(fs::exists(c.b.root / "old.txt"));
  EXPECT_EQ(read_text(c.b.root / "new.txt"), "renamed behind the portal\n");
  EXPECT_EQ(read_text(c.b.root / "fresh.txt"), "new behind the portal\n");
  write_text(c.a.root / "fresh.txt", "edited after the sign-in\n");
  c.a.touched("fresh.txt");
  c.a.settle();
  c.b.receive();
  EXPECT_EQ(read_text(c.b.root / "fresh.txt"), "edited after the sign-in\n");
}

// A big file over a link that drops every few seconds, scaled down from
// 40 MiB over 1 MiB/s with a drop every 10 s (8 times the rate, an eighth of
// the time, and the time limits alike): its packs, each more than the link
// carries between two drops, go up in parts, it arrives, a small file saved
// after it commits too, and no upload in parts is left on the server.
TEST(TwoDevicesS3, ABigFileOverALinkThatDropsArrivesAndASmallOneSavedAfterItCommits) {
  if (env("KESTRUNE_S3_ENDPOINT").empty()) GTEST_SKIP() << "KESTRUNE_S3_ENDPOINT is not set";
  test::MisbehavingProxy proxy(env("KESTRUNE_S3_ENDPOINT"));
  const std::string path = "s3://" + env("KESTRUNE_S3_BUCKET") + "/drops-" + to_hex(random_array<6>()) + "/vault";
  const store::S3Credentials keys{env("KESTRUNE_S3_ACCESS_KEY"), env("KESTRUNE_S3_SECRET_KEY")};
  auto open_at = [&](const std::string& endpoint) -> std::unique_ptr<store::Storage> {
    auto location = store::backend::parse_s3_location(path.substr(5) + "?endpoint=" + endpoint, keys);
    EXPECT_TRUE(location) << location.error().display();
    if (!location) return nullptr;
    store::S3Options options;
    options.request_time = std::chrono::milliseconds(7500);
    options.request_time_per_mib = std::chrono::milliseconds(2000);
    options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 8); };
    auto s = store::S3Storage::open(std::move(*location), std::move(options));
    EXPECT_TRUE(s) << s.error().display();
    return s ? std::move(*s) : nullptr;
  };
  int made = 0;
  // The first computer's storage goes through the proxy.
  StorageFactory make = [&] { return open_at(made++ == 0 ? proxy.endpoint() : env("KESTRUNE_S3_ENDPOINT")); };
  TwoComputers c(make);
  c.a.h.configure = [](engine::EngineOptions& o) {
    o.upload_limits.base = std::chrono::milliseconds(7500);
    o.upload_limits.min_bytes_per_second = 512u << 10;
  };
  ASSERT_NO_FATAL_FAILURE(c.start());
  proxy.set_rate(8u << 20);
  proxy.set_cut_after(std::chrono::milliseconds(1250));

  std::string big(40u << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& ch : big) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x >> 24);
  }
  write_text(c.a.root / "big.bin", big);
  c.a.touched("big.bin", engine::WatchKind::Created);
  c.a.h.run_for(engine::Duration::seconds(62));
  const std::string small(2000, 's');
  write_text(c.a.root / "small.txt", small);
  c.a.touched("small.txt", engine::WatchKind::Created);
  c.a.h.run_for(engine::Duration::seconds(62));
  ASSERT_TRUE(c.a.h.wait_uploaded(std::chrono::seconds(240))) << proxy.bytes_up();
  // Each pack's bytes went up about once, not again from its start at each drop.
  EXPECT_LT(proxy.bytes_up(), 2 * big.size());

  c.b.receive();
  EXPECT_TRUE(read_text(c.b.root / "big.bin") == big);
  EXPECT_EQ(read_text(c.b.root / "small.txt"), small);
  auto direct = make();
  ASSERT_TRUE(direct);
  auto leftovers = direct->list_leftovers();
  ASSERT_TRUE(leftovers) << leftovers.error().display();
  EXPECT_TRUE(leftovers->empty());
}

INSTANTIATE_TEST_SUITE_P(Vaults, TwoDevicesTest, ::testing::Values("folder", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kr::test

namespace kr::test {
namespace {

// A computer whose journal is damaged is reported and does not keep the
// others' changes away, also when it is listed first.
TEST(TwoDevicesPull, ADamagedJournalStopsOnlyItsOwnDevice) {
  FolderVault folder;
  const StorageFactory& make = folder.make;
  TwoComputers c(make);
  c.start();
  auto other = store::Vault::open_with_passphrase(make(), "test passphrase");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->register_device("dev-0", "Broken"));
  ASSERT_TRUE(make()->put("journal/dev-0/00000000000000000001", store::Bytes(64, 7)));

  write_text(c.a.root / "x.txt", "still arrives\n");
  c.a.touched("x.txt", engine::WatchKind::Created);
  c.a.settle();
  c.b.receive();
  EXPECT_EQ(read_text(c.b.root / "x.txt"), "still arrives\n");
  c.b.h.clock.sleep_for(engine::Duration::seconds(6 * 3600));
  c.b.receive();
  bool reported = false;
  for (const auto& e : c.b.h.of_kind("error")) reported |= e.detail.starts_with("sync: ");
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace kr::test

namespace kr::test {
namespace {

void flip_byte(const std::filesystem::path& p) {
  std::string bytes = read_text(p);
  ASSERT_FALSE(bytes.empty()) << p;
  bytes[bytes.size() / 2] ^= 0x20;
  write_text(p, bytes);
}

// The keys under a prefix of the folder vault, in key order.
std::vector<std::string> keys_under(const std::filesystem::path& vault, const std::string& prefix) {
  auto keys = store::FolderStorage(vault.string()).list(prefix);
  EXPECT_TRUE(keys) << keys.error().display();
  return keys ? *keys : std::vector<std::string>{};
}

std::vector<std::string> errors_naming(const Computer& c, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& e : c.h.of_kind("error"))
    if (e.detail.find(key) != std::string::npos) out.push_back(e.detail);
  return out;
}

// A journal segment that does not open (the sign-in page of a network in
// the middle of a pull, read as a sealed object) is read again at the next
// pull, without a restart, and nothing is called damaged.
TEST(TwoDevicesPull, ASegmentThatDoesNotOpenIsReadAgainUntilItDoes) {
  TempDir vault_dir;
  auto portal = std::make_shared<std::atomic<bool>>(false);
  int made = 0;
  StorageFactory make = [&]() -> std::unique_ptr<store::Storage> {
    auto folder = std::make_unique<store::FolderStorage>(vault_dir.path().string());
    if (made++ == 0) return folder;
    return std::make_unique<HookedStorage>(
        std::move(folder), [portal](std::string_view op, std::string_view key) -> std::optional<store::Error> {
          if (portal->load() && op == "get" && key.starts_with("journal/"))
            return store::Error::corrupt(std::string(key) + ": not a sealed object");
          return std::nullopt;
        });
  };
  TwoComputers c(make);
  c.start();
  portal->store(true);
  write_text(c.a.root / "notes.txt", "arrives after the sign-in\n");
  c.a.touched("notes.txt", engine::WatchKind::Created);
  c.a.settle();
  c.b.receive();
  EXPECT_FALSE(std::filesystem::exists(c.b.root / "notes.txt"));
  portal->store(false);
  c.b.receive();
  EXPECT_EQ(read_text(c.b.root / "notes.txt"), "arrives after the sign-in\n");
  for (const auto& e : c.b.h.of_kind("error")) EXPECT_EQ(e.detail.find("damaged"), std::string::npos) << e.detail;
}

// A journal segment sealed in a newer form is never passed over, however
// long: the pull waits at it, saying so, and reads on once this computer can
// open it.
TEST(TwoDevicesPull, ASegmentOfANewerFormIsWaitedAt) {
  FolderVault folder;
  const StorageFactory& make = folder.make;
  TwoComputers c(make);
  c.start();
  auto commit = [&](const std::string& name) {
    write_text(c.a.root / name, name + "\n");
    c.a.touched(name, engine::WatchKind::Created);
    c.a.settle();
  };
  commit("one.txt");
  std::vector<std::string> journal = keys_under(folder.vault_dir.path(), "journal/dev-a/");
  ASSERT_EQ(journal.size(), 1u);
  commit("two.txt");
  const std::string sealed = read_text(folder.vault_dir / journal[0]);
  std::string newer = sealed;
  newer[0] = 2;
  write_text(folder.vault_dir / journal[0], newer);
  c.b.receive();
  c.b.h.clock.sleep_for(engine::Duration::seconds(7 * 3600));
  c.b.receive();
  EXPECT_FALSE(std::filesystem::exists(c.b.root / "one.txt"));
  EXPECT_FALSE(std::filesystem::exists(c.b.root / "two.txt"));
  std::vector<std::string> said = errors_naming(c.b, journal[0]);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("made by a newer Kestrune: update this computer"), std::string::npos) << said[0];
  write_text(folder.vault_dir / journal[0], sealed);  // this computer can open it now
  c.b.receive();
  EXPECT_EQ(read_text(c.b.root / "one.txt"), "one.txt\n");
  EXPECT_EQ(read_text(c.b.root / "two.txt"), "two.txt\n");
}

// A journal or index segment that does not open holds the pull before it,
// unreported, while it could still be a network's page or a write not yet
// whole. Once it has stayed so for hours (a suspend counts) it is reported
// once, by its key, and passed: the device's later segments arrive, and a
// damaged index segment keeps away only the files whose chunks it places.
TEST(TwoDevicesPull, DamagedSegmentsArePassedAndReportedOnce) {
  FolderVault folder;
  const StorageFactory& make = folder.make;
  TwoComputers c(make);
  c.start();
  auto commit = [&](const std::string& name, const std::string& text) {
    write_text(c.a.root / name, text);
    c.a.touched(name, engine::WatchKind::Created);
    c.a.settle();
  };
  commit("one.txt", "first, in a segment that is damaged\n");
  std::vector<std::string> journal = keys_under(folder.vault_dir.path(), "journal/dev-a/");
  ASSERT_EQ(journal.size(), 1u);
  commit("two.txt", "second\n");
  std::vector<std::string> index = keys_under(folder.vault_dir.path(), "index/dev-a/");
  ASSERT_EQ(index.size(), 2u);
  commit("three.txt", "third\n");
  ASSERT_EQ(keys_under(folder.vault_dir.path(), "journal/dev-a/").size(), 3u);

  flip_byte(folder.vault_dir / journal[0]);
  flip_byte(folder.vault_dir / index[1]);  // places two.txt's chunk
  c.b.receive();
  c.b.receive();
  EXPECT_FALSE(std::filesystem::exists(c.b.root / "three.txt"));
  EXPECT_TRUE(errors_naming(c.b, journal[0]).empty());
  c.b.h.clock.sleep_for(engine::Duration::seconds(5 * 3600));
  c.b.receive();
  EXPECT_FALSE(std::filesystem::exists(c.b.root / "three.txt"));
  c.b.h.clock.sleep_for(engine::Duration::seconds(3600));
  c.b.receive();
  // The index segment, first read with the segments past the journal's
  // damage, counts from then.
  c.b.h.clock.sleep_for(engine::Duration::seconds(6 * 3600));
  c.b.receive();
  EXPECT_FALSE(std::filesystem::exists(c.b.root / "one.txt"));
  EXPECT_FALSE(std::filesystem::exists(c.b.root / "two.txt"));
  EXPECT_EQ(read_text(c.b.root / "three.txt"), "third\n");
  EXPECT_EQ(errors_naming(c.b, journal[0]).size(), 1u);
  EXPECT_EQ(errors_naming(c.b, index[1]).size(), 1u);

  // A restart reads the index again; the journal cursor stays past the damage.
  c.b.h.engine->shutdown();
  c.b.h.engine.reset();
  auto again = c.b.h.start(c.b.root, c.b.state, open_vault(make, false), c.b.id);
  ASSERT_TRUE(again) << again.error().text();
  c.b.receive();
  EXPECT_FALSE(std::filesystem::exists(c.b.root / "one.txt"));
  EXPECT_EQ(read_text(c.b.root / "three.txt"), "third\n");
}

}  // namespace
}  // namespace kr::test

namespace kr::test {
namespace {

// A storage that stops answering holds the runner's pull only as long as a
// call's time limit; the next pass after it answers again gets the changes.
TEST(TwoDevicesPull, AStorageThatStopsAnsweringDelaysOnlyUntilItAnswers) {
  TempDir vault_dir;
  auto hang = std::make_shared<std::atomic<bool>>(false);
  int made = 0;
  const store::Storage* hanging = nullptr;
  StorageFactory make = [&]() -> std::unique_ptr<store::Storage> {
    auto folder = std::make_unique<store::FolderStorage>(vault_dir.path().string());
    if (made++ == 0) return folder;  // the first computer's storage answers
    auto hooked = std::make_unique<HookedStorage>(std::move(folder), [hang](std::string_view op, std::string_view key)
                                                                         -> std::optional<store::Error> {
      while (hang->load() && op == "list_after" && key.starts_with("journal/"))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::nullopt;
    });
    hanging = hooked.get();
    return hooked;
  };
  TwoComputers c(make);
  c.b.h.configure = [](engine::EngineOptions& o) { o.storage_limits.base = std::chrono::milliseconds(200); };
  c.start();

  write_text(c.a.root / "x.txt", "after the outage\n");
  c.a.touched("x.txt", engine::WatchKind::Created);
  c.a.settle();
  hang->store(true);
  c.b.receive();
  EXPECT_FALSE(std::filesystem::exists(c.b.root / "x.txt"));
  bool reported = false;
  for (const auto& e : c.b.h.of_kind("error")) reported |= e.detail.find("did not answer within") != std::string::npos;
  EXPECT_TRUE(reported);

  hang->store(false);
  // The storage answers again once the call it hung in has returned: until
  // then, every call there is refused at once.
  while (store::bounded_detail::abandoned().any(hanging)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  c.b.receive();
  EXPECT_EQ(read_text(c.b.root / "x.txt"), "after the outage\n");
}

}  // namespace
}  // namespace kr::test
