// The history window against wrong clocks: one device's maintenance thread,
// on a folder vault written by the real writer, compacts its journal and
// collects on a wall clock that runs ahead, after a writer whose clock ran
// behind, and across a window lowered and raised again. Whatever the clocks
// said, every version replaced inside the window still restores
// byte-identical through a fresh vault handle, and stays in the device's own
// history list.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "common/blake3.h"
#include "common/random.h"
#include "common/time_text.h"
#include "engine/maintain/maintenance.h"
#include "engine/maintain/store_vault.h"
#include "engine/state/keys.h"
#include "store/backend/folder_storage.h"
#include "store/gc/gc.h"
#include "store/repo/scan.h"
#include "store/repo/vault.h"
#include "store/restore/chunk_index.h"
#include "store/restore/reader.h"
#include "store/restore/restore.h"
#include "store/writer/writer.h"
#include "support/temp_dir.h"

namespace kr::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using maintain::Control;
using maintain::Worker;

constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;
constexpr const char* kDevice = "d";

store::Bytes random_content(size_t n) {
  store::Bytes b(n);
  random_bytes(b);
  return b;
}

// One device: its writer, its state database and its maintenance worker on
// a hand-moved boot clock and a wall clock the test sets.
struct Device {
  test::TempDir tmp;
  std::shared_ptr<store::Vault> vault;
  std::unique_ptr<store::Writer> writer;
  std::optional<state::StateDb> db;
  MaintenanceConfig config;
  ManualClock clock;
  int64_t real = 0;  // the true time when the test starts
  int64_t wall = 0;  // what this device's wall clock says
  Control control;
  MaintenanceSender tx;
  MaintenanceReceiver rx;
  std::optional<Worker> worker;

  void start() {
    real = now_ms();
    auto v = store::Vault::create_fresh(std::make_unique<store::FolderStorage>((tmp / "vault").string()), "pass",
                                        store::crypto::KdfCost{64, 1, 1});
    ASSERT_TRUE(v) << v.error().display();
    vault = std::make_shared<store::Vault>(std::move(*v));
    auto w = store::Writer::create(vault, kDevice, {});
    ASSERT_TRUE(w) << w.error().display();
    writer = std::move(*w);
    fs::create_directories(tmp / "root");
    auto opened = state::open(tmp / "state.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    config.device_id = kDevice;
    config.device_name = "Desk";
    config.state_path = tmp / "state.db";
    config.root = (tmp / "root").string();
    config.vault = std::make_shared<maintain::CleanupVault>(vault);
    config.compaction_min_segments = 1;
    config.clock = &clock;
    config.now_ms = [this] { return wall; };
    control.folder_key = tmp.str();
    auto [t, r] = make_channel<MaintenanceMessage>();
    tx = std::move(t);
    rx = std::move(r);
    worker.emplace(config, *db, tx, control);
  }

  // One version of `path`, stamped `at_ms` by the writer's clock, stored.
  void write(const std::string& path, const store::Bytes& content, uint64_t counter, int64_t at_ms) {
    store::CapturedFile f;
    f.path = path;
    f.size = content.size();
    f.hash = blake3::hash(content);
    f.vv = store::VersionVector({{kDevice, counter}});
    f.at_ms = at_ms;
    ASSERT_TRUE(writer->add_file(f, store::FileContent::buffer(content)));
    commit();
  }

  // Commits what the writer holds and waits until it is stored.
  void commit() {
    ASSERT_TRUE(writer->commit());
    for (int i = 0; i < 2000; ++i) {
      for (store::UploadReport& r : writer->take_reports()) {
        ASSERT_TRUE(std::holds_alternative<store::UploadReport::Committed>(r.value)) << "upload did not commit";
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "upload timed out";
  }

  // Time passes (the held clock counts it), the wall clock reads `at`, and a
  // pass runs with its cleanup cycle due.
  void cycle(Duration passed, int64_t at) {
    clock.advance(passed);
    wall = at;
    ASSERT_TRUE(db->meta_set(state::meta::gc_last_ms, "0"));
    worker->pass();
    auto checked = db->status_all();
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->count(std::string(state::status::vault_checked_ms)), 1u) << "no collection ran";
    while (auto m = rx.try_receive())
      if (m->event())
        if (auto* f = std::get_if<maintain::Failure>(&*m->event())) ADD_FAILURE() << f->message;
  }

  // The device record as a device on this wall clock keeps it: registered
  // and seen by its own clock, so that it elects itself.
  void registered_at(int64_t at) {
    ASSERT_TRUE(vault->put_record(std::string("devices/") + kDevice + ".json",
                                  store::DeviceInfo{"Desk", "linux", at, at}));
  }

  // The history the engine would have listed locally: every version in the
  // vault, oldest first.
  void seed_local_history() {
    auto s = vault->scan_index();
    ASSERT_TRUE(s) << s.error().display();
    std::vector<store::FileVersion> versions = s->versions;
    std::stable_sort(versions.begin(), versions.end(), [](auto& a, auto& b) { return a.at_ms < b.at_ms; });
    for (const store::FileVersion& v : versions) ASSERT_TRUE(db->record_version(v));
  }

  void set_window(uint32_t days) { ASSERT_TRUE(vault->write_settings(store::VaultSettings{days})); }

  // Each content restores byte-identical through a fresh handle, as one of
  // the versions the vault still lists for its path.
  void expect_restorable(const std::vector<const store::Bytes*>& contents) {
    auto storage = std::make_unique<store::FolderStorage>((tmp / "vault").string());
    auto fresh = store::Vault::open(std::move(storage), store::crypto::MasterKey(vault->master_key));
    ASSERT_TRUE(fresh) << fresh.error().display();
    auto s = fresh->scan_index();
    ASSERT_TRUE(s) << s.error().display();
    std::vector<const store::FileVersion*> listed;
    for (const auto& [path, v] : store::model::current_version_list(s->versions)) listed.push_back(v);
    for (const store::KeptVersion& k :
         store::model::kept_versions(s->versions, s->replaced, std::numeric_limits<int64_t>::min()))
      listed.push_back(k.version);
    store::restore::Reader reader(*fresh, *s, listed);
    for (const store::Bytes* content : contents) {
      const std::string hash = store::crypto::content_hash(*content);
      auto v = std::find_if(listed.begin(), listed.end(), [&](const store::FileVersion* l) { return l->hash == hash; });
      ASSERT_NE(v, listed.end()) << "no longer listed: " << hash;
      auto bytes = store::restore::read_version(reader, **v);
      ASSERT_TRUE(bytes) << (*v)->path << ": " << bytes.error().display();
      EXPECT_EQ(*bytes, *content) << (*v)->path;
    }
  }
};

// A version replaced inside the 30-day window; this device's maintenance then
// compacts (or not) and collects twice, a grace apart, on its own wall clock.
struct Skew {
  const char* name;
  int64_t written, replaced;  // the writer's stamps, from the true time
  int64_t clock;              // this device's wall clock, from the true time
  bool compacts;
};

TEST(HistoryWindow, NoClockAheadOrBehindLosesAVersionInsideTheWindow) {
  const Skew cases[] = {
      // Folds on a clock 25 days (or a year) fast: 10 days ago looks 35 days old.
      {"compaction 25 days ahead", -20 * kDay, -10 * kDay, 25 * kDay, true},
      {"compaction a year ahead", -20 * kDay, -10 * kDay, 365 * kDay, true},
      // Collects a year fast without folding: the grace runs on that clock too.
      {"collection a year ahead", -20 * kDay, -10 * kDay, 365 * kDay, false},
      // Replaced today by a writer a year slow: the later stamp is the old
      // version's own, 60 days ago.
      {"writer a year behind", -60 * kDay, -365 * kDay, 0, true},
  };
  for (const Skew& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    ASSERT_NO_FATAL_FAILURE(d.start());
    d.config.compaction_min_segments = c.compacts ? 1 : 1000;
    const store::Bytes first = random_content(30000), second = random_content(30000), other = random_content(20000);
    d.write("f", first, 1, d.real + c.written);
    d.write("f", second, 2, d.real + c.replaced);
    d.write("g", other, 1, d.real + c.written);
    // Past the packs' minimum age, on a clock the error moves.
    const int64_t at = d.real + 2 * kHour + c.clock;
    d.registered_at(at);
    ASSERT_NO_FATAL_FAILURE(d.seed_local_history());
    d.cycle(Duration::millis(2 * kHour), at);
    d.cycle(Duration::millis(kDay + kHour), at + kDay + kHour);
    d.cycle(Duration::millis(kDay + kHour), at + 2 * (kDay + kHour));
    d.expect_restorable({&first, &second, &other});
    EXPECT_EQ(d.db->versions_of("f")->size(), 2u);  // and still listed here
  }
}

// The collector's own first sight of a replaced version, kept in gc_seen on
// the held clock, starts the window that its pack waits out, whatever the
// stamps and the wall clock say.
TEST(HistoryWindow, ACollectorCountsTheWindowFromItsOwnFirstSightOfTheReplacement) {
  Device d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  const store::Bytes first = random_content(30000);
  d.write("f", first, 1, d.real - 20 * kDay);
  d.writer->record_deletion("f", store::VersionVector({{kDevice, 2}}), d.real - 10 * kDay);
  d.commit();
  std::unordered_map<std::string, int64_t> seen;
  store::gc::GcOptions options;
  options.keep = std::chrono::hours(24);
  const std::string sight = std::string(store::gc::kReplacedSightPrefix) + store::crypto::content_hash(first) + ":f";
  auto collect = [&](int64_t held, int64_t wall) {
    options.age.held_ms = held;
    auto r = d.vault->gc(options, seen, "c", d.real + wall);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : store::gc::GcStats{};
  };
  EXPECT_EQ(collect(5000, 365 * kDay).condemned, 0u);  // ten days old on the stamps, a year on the clock
  EXPECT_EQ(seen.at(sight), 5000);
  EXPECT_EQ(collect(5000 + kDay - 1, 400 * kDay).condemned, 0u);
  EXPECT_EQ(collect(5000 + kDay, 2 * kHour).condemned, 1u);  // a whole window since the first sight
  EXPECT_EQ(collect(5000 + 2 * kDay, 2 * kHour + kDay).deleted, 1u);
}

// The window lowered to a day and raised again within the grace, with a
// compaction and collections on a correct clock in between; a lowering that
// holds for the grace then does take effect.
TEST(HistoryWindow, AWindowLoweredAndRaisedWithinTheGraceLosesNothing) {
  Device d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  const store::Bytes first = random_content(30000), second = random_content(30000), other = random_content(20000);
  d.write("f", first, 1, d.real - 20 * kDay);
  d.write("f", second, 2, d.real - 10 * kDay);
  d.write("g", other, 1, d.real - 20 * kDay);
  int64_t at = d.real + 2 * kHour;
  d.registered_at(at);
  d.cycle(Duration::millis(2 * kHour), at);  // folded inside the 30 days

  d.set_window(1);
  d.write("h", other, 1, at);  // something for the next fold to take in
  at += 2 * kDay;
  d.cycle(Duration::millis(2 * kDay), at);  // folds, then first sees the lowering
  d.set_window(30);
  at += kHour;
  d.cycle(Duration::millis(kHour), at);
  at += kDay + kHour;
  d.cycle(Duration::millis(kDay + kHour), at);
  d.expect_restorable({&first, &second, &other});

  // Lowered for good: a grace later the version replaced 10 days ago goes.
  d.set_window(1);
  d.cycle(Duration::millis(kHour), at += kHour);
  d.cycle(Duration::millis(kDay + kHour), at += kDay + kHour);
  d.write("i", random_content(100), 1, at);
  d.cycle(Duration::millis(kHour), at += kHour);
  auto s = d.vault->scan_index();
  ASSERT_TRUE(s) << s.error().display();
  const std::string gone = store::crypto::content_hash(first);
  for (const store::Replaced& r : s->replaced) EXPECT_NE(r.version.hash, gone);
  d.expect_restorable({&second, &other});
}

}  // namespace
}  // namespace kr::engine
