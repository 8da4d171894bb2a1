#include "engine/maintain/store_vault.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/time_text.h"
#include "engine/state/keys.h"

#include "engine/maintain/maintenance.h"
#include "store/backend/folder_storage.h"
#include "support/temp_dir.h"

namespace kr::engine::maintain {
namespace {

// The store's clean-up stands in as a counter.
struct CountingVault : StoreVault {
  using StoreVault::StoreVault;
  int gc_calls = 0;
  store::Result<std::optional<CompactStats>> compact_journal(std::string_view, uint64_t,
                                                             std::optional<std::chrono::seconds>, int64_t,
                                                             const store::AgeJudgement&) override {
    return std::optional<CompactStats>{};
  }
  store::Result<GcStats> gc(std::string_view, const GcOptions&, std::unordered_map<std::string, int64_t>&,
                            int64_t) override {
    ++gc_calls;
    return GcStats{};
  }
};

TEST(StoreVault, TwoDevicesOnOneVaultOnlyTheElectedOneCollects) {
  kr::test::TempDir dir;
  auto created = store::Vault::create_fresh(std::make_unique<store::FolderStorage>((dir / "vault").string()), "pass",
                                            store::crypto::KdfCost{64, 1, 1});
  ASSERT_TRUE(created.has_value()) << created.error().display();
  auto shared = std::make_shared<const store::Vault>(std::move(*created));

  struct Device {
    std::string id;
    std::shared_ptr<CountingVault> vault;
    std::optional<state::StateDb> db;
    MaintenanceConfig config;
    Control control;
  };
  std::vector<std::unique_ptr<Device>> devices;
  auto [tx, rx] = make_channel<MaintenanceMessage>();
  for (std::string id : {"b2b2b2b2b2b2b2b2", "a1a1a1a1a1a1a1a1"}) {
    auto d = std::make_unique<Device>();
    d->id = id;
    d->vault = std::make_shared<CountingVault>(shared);
    d->db.emplace(std::move(*state::open(dir.path() / id / "state.db")));
    ASSERT_TRUE(d->db->meta_set("gc_last_ms", "0").has_value());
    d->config.device_id = id;
    d->config.device_name = "Computer " + id.substr(0, 2);
    d->config.root = dir.str();
    d->config.vault = d->vault;
    d->control.folder_key = (dir.path() / id).string();
    devices.push_back(std::move(d));
  }
  // Both engines registered at their start, then each thread's first cycle.
  for (auto& d : devices) ASSERT_TRUE(shared->register_device(d->id, "starting").has_value());
  for (auto& d : devices) Worker(d->config, *d->db, tx, d->control).pass();
  EXPECT_EQ(devices[0]->vault->gc_calls, 0);
  EXPECT_EQ(devices[1]->vault->gc_calls, 1);

  auto listed = devices[0]->vault->devices();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& r : *listed) {
    EXPECT_EQ(r.name, "Computer " + r.id.substr(0, 2));
    EXPECT_GT(r.seen_ms, 0);
  }
  EXPECT_EQ(*devices[0]->db->meta_get("history_days"), "30");
  EXPECT_EQ(*devices[0]->vault->keep_period(std::chrono::seconds(86400 * 2)), std::chrono::seconds(86400 * 2));
}

// A computer that runs five hours a day becomes the collector when it
// joins with a smaller id than the one that collected, whose hold stays in
// the vault. Each day is a child process of its own, running the real
// maintenance passes on injected clocks (a pass a minute): it takes the old
// hold over and collects within its first run, since the first sight of the
// hold is kept and the vault looked at again once the hold could have ended.
TEST(CleanupVault, AComputerThatRunsFiveHoursADayTakesOverTheHoldAndCollects) {
  kr::test::TempDir dir;
  auto created = store::Vault::create_fresh(std::make_unique<store::FolderStorage>((dir / "vault").string()), "pass",
                                            store::crypto::KdfCost{64, 1, 1});
  ASSERT_TRUE(created.has_value()) << created.error().display();
  auto shared = std::make_shared<const store::Vault>(std::move(*created));
  const std::string old_collector = "c3c3c3c3c3c3c3c3", joined = "b2b2b2b2b2b2b2b2";
  // Stamps on the real clock; the injected days lie in the three before it.
  const int64_t first_day = kr::now_ms() - 3 * 86'400'000;
  ASSERT_TRUE(shared->register_device(old_collector, "Desk"));
  std::unordered_map<std::string, int64_t> old_seen;
  auto held = shared->gc(GcOptions{}, old_seen, old_collector, first_day - 3'600'000);
  ASSERT_TRUE(held && !held->held_elsewhere);
  ASSERT_TRUE(shared->register_device(joined, "Laptop"));

  // One day's run: the minute it collected at, or 0 when it never did.
  auto run_a_day = [&](int day) -> int {
    pid_t child = ::fork();
    if (child != 0) {
      int status = 0;
      if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
      return WEXITSTATUS(status);
    }
    auto db = state::open(dir.path() / joined / "state.db");
    if (!db) ::_exit(250);
    ManualClock clock;
    int64_t wall = first_day + day * 86'400'000;
    MaintenanceConfig config;
    config.device_id = joined;
    config.device_name = "Laptop";
    config.root = dir.str();
    config.vault = std::make_shared<CleanupVault>(shared);
    config.clock = &clock;
    config.now_ms = [&wall] { return wall; };
    Control control;
    control.folder_key = (dir.path() / joined).string();
    auto [tx, rx] = make_channel<MaintenanceMessage>();
    Worker worker(config, *db, tx, control);
    for (int minute = 1; minute <= 5 * 60; ++minute) {
      clock.advance(Duration::seconds(60));
      wall += 60'000;
      worker.pass();
      if (auto status = db->status_all())
        if (auto it = status->find(std::string(state::status::vault_checked_ms)); it != status->end() && !it->second.empty())
          ::_exit(minute);
    }
    ::_exit(0);
  };

  int day = 0, collected_at = 0;
  for (; day < 3 && collected_at == 0; ++day) collected_at = run_a_day(day);
  // On the first day: its first look comes ten minutes in, and the hold
  // stood thirty more.
  EXPECT_EQ(day, 1);
  EXPECT_GT(collected_at, 40);
  auto holds = shared->storage->list(std::string(store::gc::kHoldPrefix));
  ASSERT_TRUE(holds && !holds->empty());
  EXPECT_TRUE(shared->holds_collector_hold(joined, holds->back()).value_or(false));
}

TEST(CleanupVault, AnEmptyVaultHasNothingToFoldOrCollect) {
  // The settings the engine passes by default.
  GcOptions o;
  EXPECT_EQ(o.keep, std::nullopt);
  EXPECT_EQ(o.repack_ratio, 0.3);
  EXPECT_EQ(o.min_dead_bytes, 4194304u);
  EXPECT_EQ(o.max_repack_bytes, 67108864u);
  EXPECT_EQ(o.grace, std::chrono::seconds(86400));
  EXPECT_EQ(o.min_age, std::chrono::seconds(3600));

  kr::test::TempDir dir;
  auto created = store::Vault::create_fresh(std::make_unique<store::FolderStorage>((dir / "vault").string()), "pass",
                                            store::crypto::KdfCost{64, 1, 1});
  ASSERT_TRUE(created.has_value()) << created.error().display();
  CleanupVault vault(std::make_shared<const store::Vault>(std::move(*created)));
  auto folded = vault.compact_journal("dev-a", 1, std::nullopt, 1000, {});
  ASSERT_TRUE(folded.has_value()) << folded.error().display();
  EXPECT_EQ(*folded, std::nullopt);
  std::unordered_map<std::string, int64_t> seen;
  auto stats = vault.gc("dev-a", GcOptions{}, seen, 1000);
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_TRUE(stats->repack.empty());
  EXPECT_EQ(stats->bytes_stored + stats->packs_condemned + stats->packs_deleted, 0u);
}

}  // namespace
}  // namespace kr::engine::maintain
