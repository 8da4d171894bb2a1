// A scene for running collectors and a writer against one folder vault one
// storage call at a time, in any order the test chooses. Every party (two
// collectors, each with its own gc_seen and clocks, and one writer) reaches
// the vault through a gate that holds each call until the test lets it go;
// a party has at most one call at the gate at a time. One simulated clock
// stands for real time: every party's boot clock follows it, the writer's
// retry waits move it, and the test moves it to stand for a suspend or a
// stall. A collector call held at the gate while more than its time limit
// passes fails for its caller, as a storage call that overran does, and
// lands later, whenever the test lets it (land_late), as a hung call or
// a request the storage applied after its caller gave up; a writer call
// held so is made when let go, as one the writer made on waking.
//
//   Scene scene(dir);               // vault, device S's committed file, writer A's
//   scene.hold_batch(true);         // A's next batch, whose calls now wait
//   scene.start_call("A");          // collector A begins a collection
//   scene.release("A");             // its next storage call goes
//   scene.jump(26 * kHour);         // a day passes for everyone
//   scene.verify();                 // every committed version restores
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/blake3.h"
#include "common/time_text.h"
#include "store/backend/folder_storage.h"
#include "store/gc/gc.h"
#include "store/repo/scan.h"
#include "store/repo/vault.h"
#include "store/restore/chunk_index.h"
#include "store/restore/reader.h"
#include "store/restore/restore.h"
#include "store/writer/writer.h"
#include "support/pseudo_random.h"
#include "support/temp_dir.h"

namespace kr::test {

inline constexpr int64_t kMinute = 60'000;
inline constexpr int64_t kHour = 3'600'000;
inline constexpr int64_t kDay = 24 * kHour;

// The gate and the simulated clock.
class World {
 public:
  struct Call {
    std::string op, key;
    int64_t since = 0;  // simulated time of arrival
  };

  int64_t now() {
    std::lock_guard lock(mu_);
    return t_;
  }
  void jump(int64_t ms) {
    std::lock_guard lock(mu_);
    t_ += ms;
  }
  // Gates close once the scene is set up.
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
      for (auto& [party, gate] : gates_) gate.go = true;
    }
    cv_.notify_all();
  }

  // Held until released; an error when the call fails instead. `late`, when
  // given, is set when the call is to land later instead of now.
  std::optional<store::Error> enter(const std::string& party, std::string_view op, std::string_view key,
                                    bool* late = nullptr) {
    std::unique_lock lock(mu_);
    if (open_) return std::nullopt;
    Gate& gate = gates_[party];
    if (gate.dead) return store::Error::backend(party + " is gone");
    cv_.wait(lock, [&] { return open_ || !gate.waiting; });
    if (open_) return std::nullopt;
    gate.waiting = Call{std::string(op), std::string(key), t_};
    gate.go = gate.fail = gate.late = false;
    ++gate.arrived;
    cv_.notify_all();
    cv_.wait(lock, [&] { return gate.go || open_; });
    const bool fail = gate.fail && !open_;
    if (late) *late = fail && gate.late;
    gate.last_op = gate.waiting->op;
    gate.waiting.reset();
    if (fail || open_) gate.finished = gate.arrived;
    cv_.notify_all();
    if (fail) return store::Error::backend(party + "'s call overran its time limit or was cut off");
    return std::nullopt;
  }
  void leave(const std::string& party) {
    {
      std::lock_guard lock(mu_);
      Gate& gate = gates_[party];
      gate.finished = gate.arrived;
    }
    cv_.notify_all();
  }

  std::optional<Call> waiting(const std::string& party) {
    std::lock_guard lock(mu_);
    return gates_[party].waiting;
  }
  std::string last_op(const std::string& party) {
    std::lock_guard lock(mu_);
    return gates_[party].last_op;
  }
  // Lets the party's waiting call go (or fail, and with `late` land later)
  // and waits until it is done.
  void release(const std::string& party, bool fail, bool late = false) {
    std::unique_lock lock(mu_);
    Gate& gate = gates_[party];
    if (!gate.waiting) return;
    gate.go = true;
    gate.fail = fail;
    gate.late = late;
    const uint64_t call = gate.arrived;
    cv_.notify_all();
    cv_.wait(lock, [&] { return gate.finished >= call; });
  }
  // Every later call of the party fails at once.
  void kill(const std::string& party) {
    std::unique_lock lock(mu_);
    Gate& gate = gates_[party];
    gate.dead = true;
    if (gate.waiting) {
      gate.go = gate.fail = true;
      const uint64_t call = gate.arrived;
      cv_.notify_all();
      cv_.wait(lock, [&] { return gate.finished >= call; });
    }
  }
  // Until `settled` holds for every party, looking again at least every ms.
  void wait_until(const std::function<bool()>& settled) {
    std::unique_lock lock(mu_);
    while (true) {
      lock.unlock();
      const bool done = settled();
      lock.lock();
      if (done) return;
      cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

 private:
  struct Gate {
    std::optional<Call> waiting;
    bool go = false, fail = false, late = false, dead = false;
    uint64_t arrived = 0, finished = 0;  // calls that came to the gate, and that are done
    std::string last_op;  // of the call before the waiting one
  };
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t t_ = 0;
  bool open_ = true;
  std::map<std::string, Gate> gates_;

 public:
  // Calls given up by their callers that have not landed yet, oldest first.
  void defer(std::function<void()> call) {
    std::lock_guard lock(mu_);
    late_.push_back(std::move(call));
  }
  // Lands the oldest of them; false when there is none.
  bool land_late() {
    std::function<void()> call;
    {
      std::lock_guard lock(mu_);
      if (late_.empty()) return false;
      call = std::move(late_.front());
      late_.erase(late_.begin());
    }
    call();
    return true;
  }

 private:
  std::vector<std::function<void()>> late_;
};

// One party's way to the vault folder: each call waits at the gate, and one
// call of the party is under way at a time.
class GatedStorage final : public store::Storage {
 public:
  GatedStorage(std::shared_ptr<World> world, std::string party, std::unique_ptr<store::Storage> inner)
      : world_(std::move(world)), party_(std::move(party)), inner_(std::move(inner)) {}

  store::Result<void> put(std::string_view key, std::span<const uint8_t> bytes) override {
    return gated("put", key, [&] { return inner_->put(key, bytes); },
                 [inner = inner_.get(), k = std::string(key), b = store::Bytes(bytes.begin(), bytes.end())] {
                   (void)inner->put(k, b);
                 });
  }
  store::Result<void> put_new(std::string_view key, std::span<const uint8_t> bytes) override {
    return gated("put_new", key, [&] { return inner_->put_new(key, bytes); },
                 [inner = inner_.get(), k = std::string(key), b = store::Bytes(bytes.begin(), bytes.end())] {
                   (void)inner->put_new(k, b);
                 });
  }
  bool creates_exclusively() const override { return inner_->creates_exclusively(); }
  store::Result<store::Bytes> get(std::string_view key) override {
    return gated("get", key, [&] { return inner_->get(key); });
  }
  store::Result<store::Bytes> get_range(std::string_view key, uint64_t offset, uint64_t length) override {
    return gated("get_range", key, [&] { return inner_->get_range(key, offset, length); });
  }
  store::Result<bool> exists(std::string_view key) override {
    return gated("exists", key, [&] { return inner_->exists(key); });
  }
  store::Result<void> remove(std::string_view key) override {
    return gated("remove", key, [&] { return inner_->remove(key); },
                 [inner = inner_.get(), k = std::string(key)] { (void)inner->remove(k); });
  }
  store::Result<std::vector<std::string>> list(std::string_view prefix) override {
    return gated("list", prefix, [&] { return inner_->list(prefix); });
  }
  store::Result<std::vector<std::string>> list_dirs() override {
    return gated("list_dirs", "", [&] { return inner_->list_dirs(); });
  }
  store::Result<std::vector<std::string>> list_after(std::string_view prefix, std::string_view start) override {
    return gated("list_after", prefix, [&] { return inner_->list_after(prefix, start); });
  }
  store::Result<std::vector<std::string>> list_leftovers() override {
    return gated("list_leftovers", "", [&] { return inner_->list_leftovers(); });
  }
  store::Result<bool> remove_leftover(std::string_view path) override {
    return gated("remove_leftover", path, [&] { return inner_->remove_leftover(path); },
                 [inner = inner_.get(), p = std::string(path)] { (void)inner->remove_leftover(p); });
  }

 private:
  // `later`: the same change made on its own, for a call that lands late.
  template <class F>
  auto gated(std::string_view op, std::string_view key, F&& call, std::function<void()> later = {})
      -> decltype(call()) {
    std::lock_guard one_at_a_time(mu_);
    bool late = false;
    if (auto e = world_->enter(party_, op, key, &late)) {
      if (late && later) world_->defer(std::move(later));
      return std::unexpected(std::move(*e));
    }
    auto r = call();
    world_->leave(party_);
    return r;
  }

  std::shared_ptr<World> world_;
  std::string party_;
  std::unique_ptr<store::Storage> inner_;
  std::mutex mu_;
};

// The writer's clocks: both follow the simulated one, and its waits move it.
class WorldClock final : public store::UploadClock {
 public:
  explicit WorldClock(std::shared_ptr<World> world) : world_(std::move(world)) {}
  Instant now() override { return Instant{} + std::chrono::milliseconds(world_->now()); }
  BootInstant boot_now() override { return BootInstant{} + std::chrono::milliseconds(world_->now()); }
  void sleep(std::chrono::milliseconds d) override { world_->jump(d.count()); }

 private:
  std::shared_ptr<World> world_;
};

// A collector: its own vault handle, gc_seen, clock skew and calls.
struct Collector {
  std::string id;
  std::optional<store::Vault> vault;
  std::unordered_map<std::string, int64_t> seen;
  int64_t skew = 0;  // of its wall clock, ms
  std::thread call;
  std::atomic<bool> running{false};
  int calls = 0;
};

class Scene {
 public:
  static constexpr const char* kCollectors[] = {"A", "B"};

  explicit Scene(const std::filesystem::path& dir) : dir_(dir / "vault"), world_(std::make_shared<World>()) {
    wall_base_ = now_ms();
    auto created = store::Vault::create_fresh(std::make_unique<store::FolderStorage>(dir_.string()), "pass",
                                              store::crypto::KdfCost{64, 1, 1});
    if (!created) ADD_FAILURE() << created.error().display();
    for (const char* id : kCollectors) {
      auto c = std::make_unique<Collector>();
      c->id = id;
      auto v = store::Vault::open_with_passphrase(gated(id), "pass");
      if (!v) ADD_FAILURE() << v.error().display();
      c->vault.emplace(std::move(*v));
      collectors_[id] = std::move(c);
    }

    // Another computer's file, long committed.
    commit_elsewhere("S", "s", content_s_);
    // The writer's own earlier file, whose chunks it knows by their pack.
    auto v = store::Vault::open_with_passphrase(gated("W"), "pass");
    if (!v) ADD_FAILURE() << v.error().display();
    writer_vault_ = std::make_shared<const store::Vault>(std::move(*v));
    store::WriterOptions wo;
    wo.clock = std::make_shared<WorldClock>(world_);
    wo.workers = 1;
    auto w = store::Writer::create(writer_vault_, "W", {}, wo);
    if (!w) ADD_FAILURE() << w.error().display();
    writer_ = std::move(*w);
    writer_->set_refresh_limit(std::chrono::duration_cast<std::chrono::milliseconds>(store::gc::GcOptions{}.grace / 2));
    writer_->reseed_known({}, {}, boot_instant());
    add("k", content_k_);
    commit();
    world_->wait_until([&] { return drain(), outstanding_ == 0; });
    // Both packs are old enough to judge from here on.
    world_->jump(2 * kHour);
  }

  ~Scene() {
    world_->open();
    for (auto& [id, c] : collectors_)
      if (c->call.joinable()) c->call.join();
    if (writer_) writer_.reset();
  }

  World& world() { return *world_; }
  Collector& collector(const std::string& id) { return *collectors_.at(id); }
  std::vector<std::string> parties() const { return {"A", "B", "W"}; }

  // The writer's next batch, whose calls now wait at the gate: a file with
  // the other computer's content (which the writer does not know, so its
  // chunks go into the new pack) and, with `reuse`, a file that reuses the
  // writer's own earlier chunks. With `own`, the first file's content is
  // new to the vault instead, so that the batch's pack is its only copy.
  void hold_batch(bool reuse, bool own = false) {
    world_->close();
    add("b1", own ? pseudo_random(55'000, 9) : content_s_);
    if (reuse) add("b2", content_k_);
    commit();
    settle();
  }

  // Collector `id` begins a collection, at its wall clock's time.
  void start_call(const std::string& id) {
    Collector& c = collector(id);
    if (c.call.joinable()) c.call.join();
    c.running = true;
    ++c.calls;
    const int64_t at = wall_base_ + world_->now() + c.skew;
    c.call = std::thread([this, &c, at] {
      store::gc::GcOptions options = options_;
      options.boot_now = [this, id = c.id] {
        // A party may sleep right before any call that changes something.
        if (auto e = world_->enter(id, "clock", "")) (void)e;
        world_->leave(id);
        return boot_instant();
      };
      (void)c.vault->gc(options, c.seen, c.id, at);
      c.running = false;
    });
    settle();
  }

  // The party's waiting call goes (or fails); then every party settles.
  void release(const std::string& party, bool fail = false) {
    bool late = false;
    if (party != "W" && !fail) {
      // A collector's change made right after it looked at its clock, held
      // past its time limit, hung: its caller gave it up, and it lands
      // whenever land_late says. Any other held call stands for one made on
      // waking, and goes.
      static const std::set<std::string> changes = {"put", "put_new", "remove", "remove_leftover"};
      auto call = world_->waiting(party);
      if (call && changes.contains(call->op) && world_->last_op(party) == "clock" &&
          world_->now() - call->since > kMinute)
        fail = late = true;
    }
    world_->release(party, fail, late);
    settle();
  }
  // The oldest change given up after its time limit lands now.
  bool land_late() { return world_->land_late(); }
  void jump(int64_t ms) { world_->jump(ms); }

  // The writer is killed: nothing of it runs again.
  void kill_writer() {
    world_->kill("W");
    writer_.reset();
    settle();
  }

  // A marker for the pack, as some collector leaves one.
  void condemn(const std::string& pack) {
    auto vault = store::Vault::open_with_passphrase(std::make_unique<store::FolderStorage>(dir_.string()), "pass");
    ASSERT_TRUE(vault);
    ASSERT_TRUE(vault->put_record(store::gc::condemned_key(pack), store::gc::Condemned{pack, 0, "elsewhere"}));
  }

  bool collector_busy(const std::string& id) { return collector(id).running; }
  bool writer_idle() { return !writer_ || outstanding_ == 0; }
  std::optional<World::Call> waiting(const std::string& party) { return world_->waiting(party); }

  // Until every party has a call at the gate or has nothing under way.
  void settle() {
    world_->wait_until([&] {
      drain();
      for (const char* id : kCollectors)
        if (collector(id).running && !world_->waiting(id)) return false;
      return writer_idle() || world_->waiting("W").has_value();
    });
  }

  // Runs the party's calls, one by one, until `until` holds for the call
  // waiting next; false when the party stopped before such a call.
  bool run_until(const std::string& party, const std::function<bool(const World::Call&)>& until, int limit = 500) {
    for (int i = 0; i < limit; ++i) {
      auto call = waiting(party);
      if (!call) return false;
      if (until(*call)) return true;
      release(party);
    }
    return false;
  }
  // Runs the party until it has nothing under way.
  void run_out(const std::string& party) {
    for (int i = 0; i < 2000 && waiting(party); ++i) release(party);
  }

  // With the gates open: collections a few days on by both collectors, then
  // every version committed, before or during the schedule, restores byte
  // for byte from a fresh handle.
  void verify() {
    for (int i = 0; i < 5000; ++i) {
      bool any = false;
      for (const std::string& party : parties())
        if (waiting(party)) {
          release(party);
          any = true;
        }
      if (!any) break;
    }
    world_->open();
    for (const char* id : kCollectors)
      if (collector(id).call.joinable()) collector(id).call.join();
    if (writer_) {
      auto finished = writer_->finish(std::chrono::seconds(10));
      if (finished) take(*finished);
      writer_.reset();
    }
    // Whatever hung lands now, after the writer counted its batches stored.
    while (land_late()) {
    }
    for (int round = 0; round < 3; ++round) {
      world_->jump(3 * kDay);
      for (const char* id : kCollectors) {
        Collector& c = collector(id);
        store::gc::GcOptions options = options_;
        options.boot_now = [this] { return boot_instant(); };
        (void)c.vault->gc(options, c.seen, c.id, wall_base_ + world_->now() + c.skew);
      }
    }
    auto fresh = store::Vault::open_with_passphrase(std::make_unique<store::FolderStorage>(dir_.string()), "pass");
    ASSERT_TRUE(fresh) << fresh.error().display();
    auto scan = fresh->scan_index();
    ASSERT_TRUE(scan) << scan.error().display();
    std::vector<const store::FileVersion*> wanted;
    for (const auto& [v, content] : committed_) wanted.push_back(&v);
    store::restore::Reader reader(*fresh, *scan, wanted);
    for (const auto& [v, content] : committed_) {
      auto bytes = store::restore::read_version(reader, v);
      if (!bytes) {
        ADD_FAILURE() << v.path << " (committed) does not restore: " << bytes.error().display();
        continue;
      }
      EXPECT_TRUE(*bytes == content) << v.path;
    }
  }

 private:
  std::unique_ptr<store::Storage> gated(const std::string& party) {
    return std::make_unique<GatedStorage>(world_, party, std::make_unique<store::FolderStorage>(dir_.string()));
  }
  platform::BootClock::time_point boot_instant() {
    return platform::BootClock::time_point{} + std::chrono::milliseconds(world_->now());
  }

  void commit_elsewhere(const std::string& device, const std::string& path, const store::Bytes& content) {
    auto vault = store::Vault::open_with_passphrase(std::make_unique<store::FolderStorage>(dir_.string()), "pass");
    ASSERT_TRUE(vault);
    auto shared = std::make_shared<const store::Vault>(std::move(*vault));
    auto w = store::Writer::create(shared, device, {});
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->add_file(captured(device, path, content), store::FileContent::buffer(content)));
    ASSERT_TRUE((*w)->commit());
    auto reports = (*w)->finish(std::chrono::seconds(30));
    ASSERT_TRUE(reports);
    for (const store::UploadReport& r : *reports)
      if (auto* c = std::get_if<store::UploadReport::Committed>(&r.value))
        for (const store::FileVersion& v : c->versions) committed_.emplace_back(v, content);
  }

  store::CapturedFile captured(const std::string& device, const std::string& path, const store::Bytes& content) {
    store::CapturedFile f;
    f.path = path;
    f.size = content.size();
    f.hash = blake3::hash(content);
    f.at_ms = wall_base_ + world_->now();
    f.vv = store::VersionVector({{device, ++counter_}});
    return f;
  }
  void add(const std::string& path, const store::Bytes& content) {
    contents_[path] = content;
    ASSERT_TRUE(writer_->add_file(captured("W", path, content), store::FileContent::buffer(content)));
  }
  void commit() {
    ASSERT_TRUE(writer_->commit());
    ++outstanding_;
  }

  void take(const std::vector<store::UploadReport>& reports) {
    for (const store::UploadReport& r : reports) {
      if (auto* c = std::get_if<store::UploadReport::Committed>(&r.value)) {
        for (const store::FileVersion& v : c->versions) committed_.emplace_back(v, contents_.at(v.path));
        if (c->journal_written) --outstanding_;
      }
      if (auto* again = std::get_if<store::UploadReport::Recapture>(&r.value)) {
        --outstanding_;
        // As the engine does: captured again, after a reseed from a chunk
        // index without condemned packs when the writer distrusts its own.
        if (writer_->needs_reseed()) reseed();
        // The user edited the file meanwhile: what goes again is new
        // content, and nothing stores the other computer's chunks again.
        for (const store::FileVersion& v : again->versions)
          add(v.path, v.path == "b1" ? pseudo_random(50'000, 100 + counter_) : contents_.at(v.path));
        commit();
      }
    }
  }
  void drain() {
    if (writer_) take(writer_->take_reports());
  }
  void reseed() {
    auto vault = store::Vault::open_with_passphrase(std::make_unique<store::FolderStorage>(dir_.string()), "pass");
    ASSERT_TRUE(vault);
    auto index = vault->read_index();
    auto condemned = vault->condemned_packs();
    ASSERT_TRUE(index && condemned);
    const std::unordered_set<std::string> out(condemned->begin(), condemned->end());
    std::unordered_map<store::ChunkId, std::string, store::ChunkIdHash> known;
    for (const auto& [id, at] : index->chunks.chunks)
      if (!out.contains(at.pack)) known.emplace(id, at.pack);
    writer_->reseed_known(known, *condemned, boot_instant());
  }

  std::filesystem::path dir_;
  std::shared_ptr<World> world_;
  int64_t wall_base_ = 0;
  store::gc::GcOptions options_;
  std::map<std::string, std::unique_ptr<Collector>> collectors_;
  std::shared_ptr<const store::Vault> writer_vault_;
  std::unique_ptr<store::Writer> writer_;
  int outstanding_ = 0;  // batches with a journal not yet reported
  uint64_t counter_ = 0;
  const store::Bytes content_s_ = pseudo_random(60'000, 7);
  const store::Bytes content_k_ = pseudo_random(40'000, 8);
  std::map<std::string, store::Bytes> contents_;
  std::vector<std::pair<store::FileVersion, store::Bytes>> committed_;
};

}  // namespace kr::test
