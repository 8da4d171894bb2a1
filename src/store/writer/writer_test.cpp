#include "store/writer/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "common/blake3.h"
#include "store/backend/folder_storage.h"
#include "store/restore/chunk_index.h"
#include "store/restore/reader.h"
#include "store/restore/restore.h"
#include "support/hooked_storage.h"
#include "support/hooked_vault.h"
#include "support/suspendable_clock.h"
#include "support/temp_dir.h"

namespace kr::store {
namespace {

using namespace std::chrono_literals;
using test::HookedStorage;
using test::TempDir;


Bytes random_content(size_t n, uint64_t seed) {
  Bytes out(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

CapturedFile captured(std::string path, const Bytes& content) {
  CapturedFile f;
  f.path = std::move(path);
  f.size = content.size();
  f.modified_ns = 123;
  f.hash = blake3::hash(content);
  f.at_ms = 1000;
  f.vv = VersionVector({{"A", 1}});
  return f;
}

// The real clock, counting what it was asked to sleep.
class SleepCountingClock final : public UploadClock {
 public:
  Instant now() override { return real_.now(); }
  BootInstant boot_now() override { return real_.boot_now(); }
  void sleep(std::chrono::milliseconds d) override {
    slept_ += d.count();
    real_.sleep(d);
  }
  std::chrono::milliseconds slept() const { return std::chrono::milliseconds(slept_.load()); }

 private:
  SteadyUploadClock real_;
  std::atomic<int64_t> slept_{0};
};

template <class T>
std::vector<T> of_kind(const std::vector<UploadReport>& reports) {
  std::vector<T> out;
  for (const auto& r : reports)
    if (auto* x = std::get_if<T>(&r.value)) out.push_back(*x);
  return out;
}

// A folder vault whose storage a test can watch, fail or hold.
struct WriterFixture : ::testing::Test {
  TempDir dir;
  HookedStorage::Hook hook;
  HookedStorage* hooked = nullptr;
  std::shared_ptr<const Vault> vault;
  std::shared_ptr<test::SuspendableClock> clock = std::make_shared<test::SuspendableClock>();

  void SetUp() override {
    auto v = test::fresh_hooked_vault(dir.str(), hook);
    ASSERT_TRUE(v) << v.error().display();
    hooked = v->hooked;
    vault = std::make_shared<const Vault>(std::move(v->vault));
  }
  std::shared_ptr<const Vault> open_second() {
    auto v = Vault::open_with_passphrase(std::make_unique<FolderStorage>(dir.str()), "pass");
    EXPECT_TRUE(v) << v.error().display();
    return std::make_shared<const Vault>(std::move(*v));
  }
  std::unique_ptr<Writer> writer(std::string device = "A", WriterOptions options = {}) {
    if (!options.clock) options.clock = clock;
    auto w = Writer::create(vault, std::move(device), {}, std::move(options));
    EXPECT_TRUE(w) << w.error().display();
    return std::move(*w);
  }
};

TEST_F(WriterFixture, TwoDevicesShareOneVault) {
  auto a = writer("A");
  Bytes small1 = random_content(1000, 1), small2 = random_content(70000, 2), big = random_content(40u << 20, 3);
  Bytes empty;
  EXPECT_GT(*a->add_file(captured("s1.txt", small1), FileContent::buffer(small1)), 0u);
  EXPECT_EQ(*a->add_file(captured("copy/s1.txt", small1), FileContent::buffer(small1)), 0u);  // same content
  std::string text(small2.begin(), small2.end());
  std::istringstream stream(text);
  EXPECT_GT(*a->add_file(captured("s2.bin", small2), FileContent::stream(stream)), 0u);
  EXPECT_EQ(*a->add_file(captured("empty", empty), FileContent::buffer(empty)), 0u);
  ASSERT_TRUE(a->commit());
  // the 40 MiB file passes 16 MiB twice: two pack-only batches, then the commit
  EXPECT_GT(*a->add_file(captured("big.bin", big), FileContent::buffer(big)), 40u << 20);
  a->record_deletion("gone.txt", VersionVector({{"A", 2}}), 2000);
  a->record_repo_head(RepoHead{"repo", std::string("main"), "old", 1});
  a->record_repo_head(RepoHead{"repo", std::string("main"), "new", 2});
  ASSERT_TRUE(a->commit());
  auto reports = a->finish(30s);
  ASSERT_TRUE(reports) << reports.error().display();

  auto committed = of_kind<UploadReport::Committed>(*reports);
  ASSERT_EQ(committed.size(), 4u);
  std::vector<uint64_t> seqs;
  for (const auto& c : committed) seqs.push_back(c.seq);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(committed[0].journal_written);
  EXPECT_FALSE(committed[1].journal_written);
  EXPECT_FALSE(committed[2].journal_written);
  EXPECT_TRUE(committed[3].journal_written);
  // the big file's chunks lie in all three of its packs
  std::set<ChunkId> in_packs[3];
  for (int i = 0; i < 3; ++i) in_packs[i] = {committed[i + 1].chunks.begin(), committed[i + 1].chunks.end()};
  const FileVersion& big_version = committed[3].versions[0];
  for (const auto& pack : in_packs)
    EXPECT_TRUE(std::any_of(big_version.chunks.begin(), big_version.chunks.end(),
                            [&](const ChunkId& id) { return pack.contains(id); }));
  EXPECT_TRUE(std::filesystem::exists(dir / model::index_key("A", 2)));
  EXPECT_FALSE(std::filesystem::exists(dir / model::segment_key("A", 2)));

  auto b = open_second();
  auto all = b->read_journal_after("A", 0);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].seq, 1u);
  EXPECT_EQ((*all)[1].seq, 4u);
  const auto& first = (*all)[0].files;
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].chunks, first[1].chunks);
  EXPECT_EQ(first[0].hash, to_hex(blake3::hash(small1)));
  EXPECT_EQ(first[0].author, "A");
  EXPECT_TRUE(first[3].chunks.empty());
  const auto& second = (*all)[1];
  ASSERT_EQ(second.files.size(), 2u);
  EXPECT_EQ(second.files[0].path, "big.bin");
  EXPECT_TRUE(second.files[1].deleted);
  ASSERT_EQ(second.repos.size(), 1u);
  EXPECT_EQ(second.repos[0].head, "new");
  auto none = b->read_journal_after("A", 4);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // every chunk B needs is in a stored pack
  std::set<ChunkId> stored;
  for (const auto& c : committed) stored.insert(c.chunks.begin(), c.chunks.end());
  for (const auto& seg : *all)
    for (const auto& f : seg.files)
      for (const auto& id : f.chunks) EXPECT_TRUE(stored.contains(id));

  // numbering continues after reopening
  auto again = writer("A");
  EXPECT_EQ(again->next_seq(), 5u);
}

TEST_F(WriterFixture, NumberingFromStoredObjects) {
  EXPECT_EQ(writer("D")->next_seq(), 1u);
  test::write_text(dir / model::segment_key("D", 7), "x");
  test::write_text(dir / model::checkpoint_key("D", 5), "x");
  test::write_text(dir / model::index_key("D", 9), "x");
  test::write_text(dir / "journal/D/notes", "x");
  test::write_text(dir / model::segment_key("E", 50), "x");
  auto w = writer("D");
  EXPECT_EQ(w->next_seq(), 10u);
  ASSERT_TRUE(w->commit());  // nothing pending: no number used
  EXPECT_EQ(w->next_seq(), 10u);
  w->record_deletion("x", {}, 1);
  ASSERT_TRUE(w->commit());
  auto reports = w->finish(10s);
  ASSERT_TRUE(reports);
  auto committed = of_kind<UploadReport::Committed>(*reports);
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].seq, 10u);
  EXPECT_TRUE(committed[0].chunks.empty());
  EXPECT_EQ(committed[0].pack_bytes, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / model::index_key("D", 10)));

  test::write_text(dir / "index/F/18446744073709551615", "x");
  auto exhausted = Writer::create(vault, "F", {});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().kind(), Error::Kind::Corrupt);

  hook = [](std::string_view op, std::string_view) -> std::optional<Error> {
    if (op == "list") return Error::backend("down");
    return std::nullopt;
  };
  auto failed = Writer::create(vault, "D", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "storage: down");
}

TEST_F(WriterFixture, FailingPutsAreRetriedInOrder) {
  std::mutex mu;
  std::vector<std::string> stored;
  int failures = 0;
  hook = [&](std::string_view op, std::string_view key) -> std::optional<Error> {
    if (op != "put") return std::nullopt;
    std::lock_guard lock(mu);
    if (failures < 3) {
      ++failures;
      return Error::backend("refused");
    }
    stored.emplace_back(key);
    return std::nullopt;
  };
  auto w = writer("A");
  Bytes content = random_content(200000, 9);
  ASSERT_TRUE(w->add_file(captured("f", content), FileContent::buffer(content)));
  ASSERT_TRUE(w->commit());
  auto reports = w->finish(30s);
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 4u);
  for (uint32_t i = 0; i < 3; ++i) {
    auto* r = std::get_if<UploadReport::Retrying>(&(*reports)[i].value);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempt, i + 1);
    EXPECT_EQ(r->seq, 1u);
    EXPECT_EQ(r->error, "storage: refused");
  }
  auto* done = std::get_if<UploadReport::Committed>(&(*reports)[3].value);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->versions.size(), 1u);
  EXPECT_EQ(clock->slept(), 2s + 4s + 8s);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored[0].starts_with("packs/"));
  EXPECT_EQ(stored[1], model::index_key("A", 1));
  EXPECT_EQ(stored[2], model::segment_key("A", 1));
}

// A batch whose later step fails is tried again without sending its pack
// again (cut index PUTs: the pack goes up once); and it counts as stored only
// once its segments are confirmed there: a journal segment whose put was
// answered but that is not in the vault (an answer that was not the
// storage's own) is written again before the batch is reported committed.
TEST_F(WriterFixture, APackGoesUpOnceAndEverySegmentIsConfirmed) {
  std::mutex mu;
  std::map<std::string, int> puts;
  int index_cuts = 0;
  bool journal_lost = false;
  hook = [&](std::string_view op, std::string_view key) -> std::optional<Error> {
    std::lock_guard lock(mu);
    const std::string prefix = key.starts_with("packs/") ? "packs/" : std::string(key);
    if (op == "put" || op == "stage") ++puts[prefix];
    if (op == "put" && key.starts_with("index/") && index_cuts < 2) {
      ++index_cuts;
      return Error::io(std::make_error_code(std::errc::connection_reset), "connection reset");
    }
    if (op == "exists" && key == model::segment_key("A", 1) && !journal_lost) {
      journal_lost = true;
      std::filesystem::remove(dir / std::string(key));
    }
    return std::nullopt;
  };
  auto w = writer("A");
  Bytes content = random_content(200000, 12);
  ASSERT_TRUE(w->add_file(captured("f", content), FileContent::buffer(content)));
  ASSERT_TRUE(w->commit());
  auto reports = w->finish(60s);
  ASSERT_TRUE(reports) << reports.error().display();
  ASSERT_EQ(of_kind<UploadReport::Committed>(*reports).size(), 1u);
  EXPECT_EQ(of_kind<UploadReport::Retrying>(*reports).size(), 2u);
  EXPECT_EQ(puts["packs/"], 1);
  EXPECT_EQ(puts[model::index_key("A", 1)], 3);
  EXPECT_TRUE(journal_lost);
  EXPECT_EQ(puts[model::segment_key("A", 1)], 2);
  EXPECT_TRUE(std::filesystem::exists(dir / model::segment_key("A", 1)));
}

// Hooks the puts: every segment's key in the order it appeared (a staged
// segment appears at its publish); with `side`, each pack put waits (30 s at
// most) until two were under way at once; with `hold_first`, the first pack
// put waits until an index segment was staged.
struct PutWatch {
  std::mutex mu;
  std::condition_variable changed;
  int in_pack_puts = 0, most = 0, pack_puts = 0;
  std::vector<std::string> segments, staged;
  bool staged_while_held = false;

  HookedStorage::Hook hook(bool side, bool refuse_first, bool hold_first = false) {
    return [this, side, refuse_first, hold_first](std::string_view op, std::string_view key) -> std::optional<Error> {
      std::unique_lock lock(mu);
      if (op == "stage") {
        staged.emplace_back(key);
        changed.notify_all();
        return std::nullopt;
      }
      if (op != "put") return std::nullopt;
      if (!key.starts_with("packs/")) {
        segments.emplace_back(key);
        return std::nullopt;
      }
      if (++pack_puts == 1 && hold_first) {
        staged_while_held = changed.wait_for(lock, 30s, [&] { return !staged.empty(); });
        return std::nullopt;
      }
      if (pack_puts == 1 && refuse_first) return Error::backend("refused");
      most = std::max(most, ++in_pack_puts);
      changed.notify_all();
      // The open pack's put comes once both full ones are stored.
      if (side) changed.wait_for(lock, 30s, [&] { return most >= 2 || pack_puts >= 3; });
      --in_pack_puts;
      return std::nullopt;
    };
  }
};

// A 40 MiB file through watched puts: two full packs (seq 1 and 2), then the
// commit's open pack, each batch committed in order after its segments.
struct BigFileWriter : WriterFixture {
  PutWatch watch;
  std::vector<UploadReport> reports;

  void store_big_file(bool side, bool refuse_first, bool hold_first = false) {
    hook = watch.hook(side, refuse_first, hold_first);
    auto w = writer("A");
    Bytes big = random_content(40u << 20, 11);
    ASSERT_TRUE(w->add_owned_file(captured("big.bin", big), std::move(big)));
    ASSERT_TRUE(w->commit());
    auto finished = w->finish(60s);
    ASSERT_TRUE(finished) << finished.error().display();
    reports = std::move(*finished);
    auto committed = of_kind<UploadReport::Committed>(reports);
    ASSERT_EQ(committed.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(committed[i].seq, i + 1);
    EXPECT_EQ(committed[2].versions.size(), 1u);
    EXPECT_EQ(watch.segments, (std::vector<std::string>{model::index_key("A", 1), model::index_key("A", 2),
                                                        model::index_key("A", 3), model::segment_key("A", 3)}));
  }
};

TEST_F(BigFileWriter, FullPacksGoToStorageSideBySideAndSegmentsInOrder) {
  ASSERT_NO_FATAL_FAILURE(store_big_file(true, false));
  EXPECT_TRUE(of_kind<UploadReport::Retrying>(reports).empty());
  EXPECT_GE(watch.most, 2);
  auto packs = vault->storage->list("packs/");
  ASSERT_TRUE(packs);
  EXPECT_EQ(packs->size(), 3u);
}

// A full pack stored while the one before is still going to storage has its
// index segment written beside it, staged; the segments appear in order all
// the same, each once.
TEST_F(BigFileWriter, IndexSegmentsStagedBesideEarlyPutsAppearInOrder) {
  ASSERT_NO_FATAL_FAILURE(store_big_file(false, false, true));
  EXPECT_TRUE(watch.staged_while_held);
  EXPECT_TRUE(of_kind<UploadReport::Retrying>(reports).empty());
  std::sort(watch.staged.begin(), watch.staged.end());
  EXPECT_EQ(watch.staged, (std::vector<std::string>{model::index_key("A", 1), model::index_key("A", 2)}));
  auto index = vault->storage->list("index/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 3u);
  // Nothing but the segments themselves is left in their folder.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path() / "index" / "A")) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
}

TEST_F(BigFileWriter, AFailedEarlyPutIsTriedAgainInItsBatchsTurn) {
  ASSERT_NO_FATAL_FAILURE(store_big_file(false, true));
  // Either full pack's put may reach the storage first.
  auto retrying = of_kind<UploadReport::Retrying>(reports);
  ASSERT_EQ(retrying.size(), 1u);
  EXPECT_TRUE(retrying[0].seq == 1 || retrying[0].seq == 2) << retrying[0].seq;
  EXPECT_EQ(retrying[0].error, "storage: refused");
  EXPECT_EQ(watch.pack_puts, 4);
}

TEST_F(WriterFixture, HungStorageBecomesRetriesAndFinishIsBounded) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto in_call = std::make_shared<std::atomic<int>>(0);
  hook = [release, in_call](std::string_view op, std::string_view) -> std::optional<Error> {
    if (op != "put") return std::nullopt;
    ++*in_call;
    while (!*release) std::this_thread::sleep_for(1ms);
    --*in_call;
    return std::nullopt;
  };
  WriterOptions options;
  options.clock = std::make_shared<SteadyUploadClock>();
  options.limits.base = 100ms;
  options.limits.min_bytes_per_second = 1ull << 40;
  auto w = writer("A", options);
  w->record_deletion("x", {}, 1);
  ASSERT_TRUE(w->commit());
  // Only a hang would take this long; the call's own limit is 100 ms.
  auto t0 = std::chrono::steady_clock::now();
  auto reports = w->finish(400ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  ASSERT_TRUE(reports);
  auto retrying = of_kind<UploadReport::Retrying>(*reports);
  ASSERT_GE(retrying.size(), 1u);
  EXPECT_NE(retrying[0].error.find("did not answer"), std::string::npos) << retrying[0].error;
  EXPECT_TRUE(of_kind<UploadReport::Committed>(*reports).empty());
  // the abandoned write still lands, later, under its own key
  *release = true;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(dir / model::segment_key("A", 1)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(std::filesystem::exists(dir / model::segment_key("A", 1)));
}

// A put abandoned at its time limit lands long after the writer was
// restarted: the new writer never used its number, so both segments stay.
TEST_F(WriterFixture, LateWriteOfAnAbandonedCallNeverLandsOverANewerSegment) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<int>>(0);
  const std::string first = model::segment_key("A", 1);
  hook = [release, held, first](std::string_view op, std::string_view key) -> std::optional<Error> {
    if (op != "put" || key != first || held->fetch_add(1) > 0) return std::nullopt;
    while (!*release) std::this_thread::sleep_for(1ms);
    return std::nullopt;
  };
  WriterOptions options;
  options.clock = std::make_shared<SteadyUploadClock>();
  options.limits.base = 100ms;
  options.limits.min_bytes_per_second = 1ull << 40;
  auto old = writer("A", options);
  old->record_deletion("old.txt", VersionVector({{"A", 1}}), 1);
  auto abandoned = old->finish(400ms);
  ASSERT_TRUE(abandoned);
  EXPECT_TRUE(of_kind<UploadReport::Committed>(*abandoned).empty());

  auto fresh = writer("A");
  EXPECT_EQ(fresh->next_seq(), 2u);
  fresh->record_deletion("new.txt", VersionVector({{"A", 2}}), 2);
  // While the abandoned put hangs the storage is asked nothing more; once it
  // returns, the fresh writer stores above it.
  std::thread comes_back([release] {
    std::this_thread::sleep_for(300ms);
    *release = true;
  });
  auto stored = fresh->finish(30s);
  comes_back.join();
  ASSERT_TRUE(stored);
  ASSERT_EQ(of_kind<UploadReport::Committed>(*stored).size(), 1u);

  auto until = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(dir / first) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  auto back = vault->read_journal_after("A", 0);
  ASSERT_TRUE(back) << back.error().display();
  std::vector<std::string> paths;
  for (const JournalSegment& seg : *back)
    for (const FileVersion& f : seg.files) paths.push_back(std::to_string(seg.seq) + ":" + f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"1:old.txt", "2:new.txt"}));
}

// A storage that retries by itself (S3 on a hung server) reports its first
// failed attempt as a retry while the call goes on.
TEST_F(WriterFixture, FirstStalledAttemptOfTheStorageIsReportedAtOnce) {
  auto seen = std::make_shared<std::atomic<bool>>(false);
  auto stalls = std::make_shared<std::atomic<int>>(0);
  hook = [seen, stalls](std::string_view op, std::string_view key) -> std::optional<Error> {
    if (op != "put" || !key.starts_with("packs/") || stalls->fetch_add(1) > 0) return std::nullopt;
    notice_retry(Error::backend("writing it: Timeout was reached"));
    notice_retry(Error::backend("writing it: Timeout was reached again"));
    // only a fault keeps the report away this long
    auto until = std::chrono::steady_clock::now() + 50s;
    while (!*seen && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return std::nullopt;
  };
  auto w = writer("A");
  Bytes content = random_content(5000, 4);
  ASSERT_TRUE(w->add_file(captured("f", content), FileContent::buffer(content)));
  ASSERT_TRUE(w->commit());
  std::vector<UploadReport> early;
  auto until = std::chrono::steady_clock::now() + 50s;
  while (early.empty() && std::chrono::steady_clock::now() < until) {
    early = w->take_reports();
    std::this_thread::sleep_for(1ms);
  }
  *seen = true;
  ASSERT_EQ(early.size(), 1u);
  auto* retrying = std::get_if<UploadReport::Retrying>(&early[0].value);
  ASSERT_TRUE(retrying);
  EXPECT_EQ(*retrying, (UploadReport::Retrying{"storage: writing it: Timeout was reached", 1, 1}));
  auto reports = w->finish(30s);
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<UploadReport::Committed>((*reports)[0].value));
  EXPECT_EQ(clock->slept(), 0ms);  // no wait of the writer's own
}

// A pack's put is given twice the time its bytes need at the rate the
// storage last saw its link carry, where that is longer than the configured
// limit: a slow link that moves steadily is neither given up on nor shown as
// retrying. With no rate seen, the configured limit still ends the call.
TEST_F(WriterFixture, APackPutIsGivenTheTimeTheLinkWasSeenToNeed) {
  struct Case {
    std::string device;
    uint64_t seen_rate;
    bool given_up;
  };
  for (const Case& c : {Case{"A", 0, true}, Case{"B", 256u << 10, false}}) {
    SCOPED_TRACE(c.device);
    hooked->set_link_rate(c.seen_rate);
    auto slow_puts = std::make_shared<std::atomic<int>>(0);
    // The first pack put takes 400 ms, as 512 KiB do at 1.3 MB/s.
    hook = [slow_puts](std::string_view op, std::string_view key) -> std::optional<Error> {
      if (op == "put" && key.starts_with("packs/") && slow_puts->fetch_add(1) == 0)
        std::this_thread::sleep_for(400ms);
      return std::nullopt;
    };
    WriterOptions options;
    options.limits.base = 100ms;
    options.limits.min_bytes_per_second = 1ull << 30;
    auto w = writer(c.device, options);
    Bytes content = random_content(512u << 10, 5);
    ASSERT_TRUE(w->add_file(captured("slow.bin", content), FileContent::buffer(content)));
    ASSERT_TRUE(w->commit());
    auto reports = w->finish(30s);
    ASSERT_TRUE(reports) << reports.error().display();
    auto retrying = of_kind<UploadReport::Retrying>(*reports);
    ASSERT_EQ(!retrying.empty(), c.given_up) << (retrying.empty() ? "" : retrying[0].error);
    if (c.given_up) {
      EXPECT_NE(retrying[0].error.find("did not answer"), std::string::npos) << retrying[0].error;
    }
    ASSERT_EQ(of_kind<UploadReport::Committed>(*reports).size(), 1u);
    hook = nullptr;
  }
}

// A newer build that raises the vault's format while this one runs: from the
// next look at config.json on, no segment is written there, and the writer
// says why.
TEST_F(WriterFixture, AVaultRaisedToANewerFormatWhileOpenGetsNothingMore) {
  std::mutex mu;
  std::vector<std::string> stored;
  hook = [&](std::string_view op, std::string_view key) -> std::optional<Error> {
    std::lock_guard lock(mu);
    if (op == "put") stored.emplace_back(key);
    return std::nullopt;
  };
  auto w = writer("A");
  {
    auto text = hooked->get("config.json");
    ASSERT_TRUE(text);
    std::string raised(text->begin(), text->end());
    auto at = raised.find('1', raised.find("\"format\""));
    ASSERT_NE(at, std::string::npos) << raised;
    raised[at] = '2';
    ASSERT_TRUE(hooked->put("config.json", Bytes(raised.begin(), raised.end())));
  }
  {
    std::lock_guard lock(mu);
    stored.clear();
  }
  Bytes content = random_content(20000, 3);
  ASSERT_TRUE(w->add_file(captured("f", content), FileContent::buffer(content)));
  ASSERT_TRUE(w->commit());
  auto reports = w->finish(1s);
  ASSERT_TRUE(reports);
  EXPECT_TRUE(of_kind<UploadReport::Committed>(*reports).empty());
  auto retrying = of_kind<UploadReport::Retrying>(*reports);
  ASSERT_FALSE(retrying.empty());
  EXPECT_EQ(retrying[0].error, "this vault was made by a newer Kestrune: update this computer");
  // A pack sealed before the look may already be on its way (an early put):
  // named by no segment, it is a leftover that a collection removes.
  std::lock_guard lock(mu);
  for (const std::string& key : stored)
    EXPECT_FALSE(key.starts_with("index/") || key.starts_with("journal/")) << key;
}

TEST_F(WriterFixture, UnreachableStorageRetriesUntilFinishTimesOut) {
  hook = [](std::string_view op, std::string_view) -> std::optional<Error> {
    if (op == "put") return Error::backend("unreachable");
    return std::nullopt;
  };
  auto clock = std::make_shared<SleepCountingClock>();
  WriterOptions options;
  options.clock = clock;
  auto w = writer("A", options);
  w->record_deletion("x", {}, 1);
  auto reports = w->finish(200ms);
  EXPECT_LT(clock->slept(), 2s);  // the 2 s retry wait is cut short
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ(of_kind<UploadReport::Retrying>(*reports).at(0).attempt, 1u);
}

TEST_F(WriterFixture, CondemnedPackChunksAreUploadedAgainAndQueuedVersionsRecaptured) {
  auto w = writer("A");
  Bytes content = random_content(100000, 4);
  ChunkId id = crypto::chunk_id(vault->keys, content);
  w->set_refresh_limit(43200s);
  w->reseed_known({{id, "P"}}, {}, clock->boot_now());
  EXPECT_FALSE(w->needs_reseed());
  EXPECT_EQ(*w->add_file(captured("old", content), FileContent::buffer(content)), 0u);  // known in P
  w->update_condemned({"P"}, clock->boot_now());
  EXPECT_FALSE(w->needs_reseed());
  ASSERT_TRUE(w->commit());  // relies on P only: given up
  std::vector<UploadReport> first;
  for (int i = 0; i < 5000 && first.empty(); ++i) {
    first = w->take_reports();
    if (first.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(first.size(), 1u);
  auto* recapture = std::get_if<UploadReport::Recapture>(&first[0].value);
  ASSERT_TRUE(recapture);
  EXPECT_EQ(recapture->seq, 1u);
  EXPECT_EQ(recapture->versions.at(0).path, "old");
  EXPECT_GT(*w->add_file(captured("new", content), FileContent::buffer(content)), 0u);
  ASSERT_TRUE(w->commit());
  auto reports = w->finish(30s);
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  auto* committed = std::get_if<UploadReport::Committed>(&(*reports)[0].value);
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->chunks, std::vector<ChunkId>{id});
  EXPECT_FALSE(std::filesystem::exists(dir / model::segment_key("A", 1)));
}

// A computer that slept three days: the steady clock stood still, the boot
// clock did not. Meanwhile a collector condemned and deleted the pack that
// held the writer's chunks. The version that would rely on it is given up
// (the writer distrusts what it knows), and once reseeded the writer stores
// the content anew, so what it commits restores.
TEST_F(WriterFixture, AWriterThatSleptPastItsRefreshLimitReseedsBeforeItCommits) {
  auto w = writer("A");
  w->set_refresh_limit(12h);
  w->reseed_known({}, {}, clock->boot_now());
  const Bytes content = random_content(100000, 21);
  ASSERT_TRUE(w->add_file(captured("first", content), FileContent::buffer(content)));
  ASSERT_TRUE(w->commit());
  std::vector<UploadReport> reports;
  auto wait_report = [&] {
    reports.clear();
    for (int i = 0; i < 5000 && reports.empty(); ++i) {
      reports = w->take_reports();
      if (reports.empty()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(reports.size(), 1u);
  };
  ASSERT_NO_FATAL_FAILURE(wait_report());
  ASSERT_TRUE(std::holds_alternative<UploadReport::Committed>(reports[0].value));

  // Condemned and deleted while the computer slept: index segment, pack,
  // marker, as the collector deletes them.
  auto packs = vault->storage->list("packs/");
  ASSERT_TRUE(packs);
  ASSERT_EQ(packs->size(), 1u);
  ASSERT_TRUE(vault->storage->remove(model::index_key("A", 1)));
  ASSERT_TRUE(vault->storage->remove(packs->front()));
  clock->suspend(72h);

  // Still known on the caller's thread: nobody has told the writer yet.
  EXPECT_EQ(*w->add_file(captured("second", content), FileContent::buffer(content)), 0u);
  ASSERT_TRUE(w->commit());
  ASSERT_NO_FATAL_FAILURE(wait_report());
  auto* given_up = std::get_if<UploadReport::Recapture>(&reports[0].value);
  ASSERT_TRUE(given_up) << "a version relying on a deleted pack was reported stored";
  EXPECT_EQ(given_up->versions.at(0).path, "second");
  ASSERT_TRUE(w->needs_reseed());

  // The reseed the engine makes, from what the vault holds now.
  w->reseed_known({}, {}, clock->boot_now());
  EXPECT_GT(*w->add_file(captured("second", content), FileContent::buffer(content)), 0u);
  ASSERT_TRUE(w->commit());
  ASSERT_NO_FATAL_FAILURE(wait_report());
  auto* stored = std::get_if<UploadReport::Committed>(&reports[0].value);
  ASSERT_TRUE(stored);
  auto fresh = open_second();
  auto scan = fresh->scan_index();
  ASSERT_TRUE(scan) << scan.error().display();
  const FileVersion& v = stored->versions.at(0);
  restore::Reader reader(*fresh, *scan, {&v});
  auto bytes = restore::read_version(reader, v);
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_TRUE(*bytes == content);
}

// The computer sleeps after the last check of the packs a batch reuses and
// before its journal segment lands, while a collector deletes one of them:
// the batch is given up, not reported stored, and the pack counts as gone.
TEST_F(WriterFixture, APackDeletedWhileTheJournalSegmentWasOnItsWayIsNeverReliedOn) {
  std::atomic<bool> hold{false}, holding{false}, release{false};
  hook = [&](std::string_view op, std::string_view key) -> std::optional<Error> {
    if (op == "put" && key == model::segment_key("A", 2) && hold.exchange(false)) {
      holding = true;
      while (!release) std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  };
  auto w = writer("A");
  const Bytes content = random_content(100000, 22);
  ASSERT_TRUE(w->add_file(captured("first", content), FileContent::buffer(content)));
  ASSERT_TRUE(w->commit());
  auto first = w->finish(30s);
  ASSERT_TRUE(first);
  ASSERT_EQ(of_kind<UploadReport::Committed>(*first).size(), 1u);
  auto packs = vault->storage->list("packs/");
  ASSERT_TRUE(packs && packs->size() == 1u);

  auto again = writer("A");
  again->note_pack_chunks(packs->front().substr(packs->front().rfind('/') + 1), {crypto::chunk_id(vault->keys, content)});
  EXPECT_EQ(*again->add_file(captured("second", content), FileContent::buffer(content)), 0u);
  hold = true;
  ASSERT_TRUE(again->commit());
  for (int i = 0; i < 5000 && !holding; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(holding);
  ASSERT_TRUE(vault->storage->remove(model::index_key("A", 1)));
  ASSERT_TRUE(vault->storage->remove(packs->front()));
  release = true;
  auto reports = again->finish(30s);
  ASSERT_TRUE(reports);
  EXPECT_TRUE(of_kind<UploadReport::Committed>(*reports).empty());
  ASSERT_EQ(of_kind<UploadReport::Recapture>(*reports).size(), 1u);
}

TEST_F(WriterFixture, RepackedChunksAndStreamErrors) {
  auto w = writer("A");
  Bytes content = random_content(5000, 5);
  ChunkId id = crypto::chunk_id(vault->keys, content);
  Bytes sealed = crypto::seal_chunk(vault->keys, id, content);
  ASSERT_TRUE(w->add_sealed_chunk(id, sealed));
  ASSERT_TRUE(w->add_sealed_chunk(id, sealed));  // known already: still appended
  // a stream that fails after its first bytes
  int reads = 0;
  auto failing = FileContent::reader([&](std::span<uint8_t> out) -> std::expected<size_t, std::error_code> {
    if (reads++ > 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    std::fill(out.begin(), out.begin() + 10, uint8_t{1});
    return 10;
  });
  auto bad = w->add_file(captured("bad", content), std::move(failing));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Io);
  ASSERT_TRUE(w->commit());
  auto reports = w->finish(30s);
  ASSERT_TRUE(reports);
  auto committed = of_kind<UploadReport::Committed>(*reports);
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].chunks, (std::vector<ChunkId>{id, id}));
  EXPECT_TRUE(committed[0].versions.empty());
  EXPECT_TRUE(committed[0].journal_written);
  auto back = vault->read_journal_after("A", 0);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_TRUE((*back)[0].files.empty());
}

TEST_F(WriterFixture, DroppedWriterLosesPendingAndFinishedWriterIsStopped) {
  {
    auto w = writer("A");
    Bytes content = random_content(3000, 6);
    ASSERT_TRUE(w->add_file(captured("f", content), FileContent::buffer(content)));
    Bytes kept = random_content(3u << 20, 7);  // still being sealed when the writer goes
    ASSERT_TRUE(w->add_owned_file(captured("g", kept), kept));
  }
  auto r = vault->read_journal_after("A", 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(vault->storage->list("packs/")->empty());

  auto w = writer("A");
  ASSERT_TRUE(w->finish(1s));
  w->record_deletion("x", {}, 1);
  EXPECT_EQ(w->commit().error().display(), "the uploader has stopped");
  EXPECT_THROW((void)w->finish(1s), FatalError);
}

TEST(SealPoolHold, HeldFilesAreBoundedAndOneFileAlwaysFits) {
  crypto::VaultKeys keys = crypto::VaultKeys::derive(crypto::MasterKey::random());
  SealPool pool(keys, 4);
  auto huge = pool.hold(Bytes(40u << 20));  // over the bound alone: taken at once
  std::atomic<bool> second{false};
  std::thread t([&] {
    auto more = pool.hold(Bytes(1u << 20));
    second = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second.load());
  huge.reset();
  t.join();
  EXPECT_TRUE(second.load());
}

TEST_F(WriterFixture, CommitIfDueCountsFromTheOldestItem) {
  auto w = writer("A");
  ASSERT_TRUE(w->commit_if_due(0ms));  // nothing pending
  w->record_deletion("a", {}, 1);
  clock->sleep(1500ms);
  w->record_deletion("b", {}, 1);
  ASSERT_TRUE(w->commit_if_due(2s));
  EXPECT_EQ(w->next_seq(), 1u);
  clock->sleep(500ms);
  ASSERT_TRUE(w->commit_if_due(2s));
  EXPECT_EQ(w->next_seq(), 2u);
}

}  // namespace
}  // namespace kr::store
