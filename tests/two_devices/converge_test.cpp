// Many computers on one vault converge: under a seeded schedule of edits,
// renames of files and folders, deletions and re-creations in overlapping
// windows, with computers away for a while, every computer ends with one
// tree once they are quiet, and nothing that was on any computer's disk
// when they went quiet is lost: it is in a file or in the history.
//
// A few seeds run by default; KESTRUNE_SEEDS=n runs n of them, and
// KESTRUNE_SEED=s replays seed s alone.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/time_text.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;

// Several computers on one vault, each with a folder and a state file of its own. The members'
// order matters: `computers` is declared last, so it is destroyed first, and the engines end while
// their folders and the vault's still exist.
class Many {
 public:
  TempDir t;
  FolderVault f;
  std::vector<std::unique_ptr<Computer>> computers;

  // A constructor cannot use ASSERT, so a failed open or start returns early and leaves fewer than
  // n computers; run_seed checks the count. The state file lies outside the computer's root, so
  // contents() and digests() of the root do not see it.
  explicit Many(int n) {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Computer>();
      c->root = t / ("c" + std::to_string(i));
      c->state = t / ("state-" + std::to_string(i)) / "state.db";
      c->id = "dev-" + std::to_string(i);
      fs::create_directories(c->root);
      auto vault = open_vault(f.make, i == 0);
      if (!vault) return;
      auto r = c->h.start(c->root, c->state, vault, c->id);
      if (!r) {
        ADD_FAILURE() << r.error().text();
        return;
      }
      // Added only after its engine started, so the loops over `computers` can use h.engine
      // without a check.
      computers.push_back(std::move(c));
    }
  }
};

// Work left in either direction: paths not uploaded yet, or items waiting in the inbox. A query
// that fails counts as busy, so an error cannot pass for quiet.
bool busy(Computer& m) {
  auto rows = m.h.engine->db().unuploaded_paths();
  auto st = m.h.engine->db().cached("SELECT COUNT(*) FROM inbox");
  return !rows || !rows->empty() || !st || *state::query_count(*st) > 0;
}

// When the earliest waiting item is due, on the wall clock: rows due at 5000 and 9000 give 5000.
// An empty inbox gives 0, which is past already and causes no wait.
int64_t inbox_due_ms(Computer& m) {
  auto st = m.h.engine->db().cached("SELECT COALESCE(MIN(not_before_ms), 0) FROM inbox");
  return st ? *state::query_count(*st) : 0;
}

// One computer that has a version with this hash is enough; a query that fails on one moves on to
// the next.
bool in_history(Many& w, const std::string& hash) {
  for (auto& m : w.computers) {
    auto st = m->h.engine->db().cached("SELECT EXISTS (SELECT 1 FROM versions WHERE hash = ?1)");
    if (st) {
      auto there = state::query_exists(*st, hash);
      if (there && *there) return true;
    }
  }
  return false;
}

void run_seed(int n, uint64_t seed, int steps) {
  SCOPED_TRACE("computers " + std::to_string(n) + ", seed " + std::to_string(seed) +
               " (replay with KESTRUNE_SEED=" + std::to_string(seed) + ")");
  Many w(n);
  ASSERT_EQ(w.computers.size(), static_cast<size_t>(n));
  std::mt19937_64 rng(seed);
  // Each random choice comes from this one generator, in order, so an added or moved draw changes
  // the whole schedule of a seed. k must not be 0, hence the checks that `have` is not empty.
  auto pick = [&](size_t k) { return static_cast<size_t>(rng() % k); };
  const std::vector<std::string> folders{"", "d0", "d1", "d2"};
  const std::vector<std::string> names{"f0.txt", "f1.txt", "f2.txt"};
  auto join = [](const std::string& d, const std::string& name) { return d.empty() ? name : d + "/" + name; };
  auto files_of = [](Computer& m) {
    std::vector<std::string> out;
    for (const auto& [rel, _] : contents(m.root)) out.push_back(rel);
    return out;
  };

  for (int step = 0; step < steps; ++step) {
    Computer& m = *w.computers[pick(w.computers.size())];
    std::vector<std::string> have = files_of(m);
    // Seed, computer and step make each text unique, so equal bytes mean the same write and a loss
    // can be traced to its step.
    const std::string text = "seed " + std::to_string(seed) + " " + m.id + " step " + std::to_string(step) + "\n";
    // A path with no file at it yet, out of 4 folders times 3 names. It gives up after eight
    // tries, as a full tree has none; the step then makes no file.
    auto free_path = [&]() -> std::optional<std::string> {
      for (int tries = 0; tries < 8; ++tries) {
        std::string d = folders[pick(folders.size())];
        std::string p = join(d, names[pick(names.size())]);
        if (!d.empty() && fs::exists(m.root / d) && !fs::is_directory(m.root / d)) continue;
        if (!fs::exists(m.root / p)) return p;
      }
      return std::nullopt;
    };
    switch (pick(7)) {
      case 0:
      case 1:  // an edit
        if (!have.empty()) {
          std::string p = have[pick(have.size())];
          write_text(m.root / p, text);
          m.touched(p);
          break;
        }
        // With nothing to edit, the step makes a file instead; at the start every folder is empty.
        [[fallthrough]];
      case 2:  // a new file, or one made again at a deleted name
        if (auto p = free_path()) {
          write_text(m.root / *p, text);
          m.touched(*p, engine::WatchKind::Created);
        }
        break;
      case 3:  // a deletion
        if (!have.empty()) {
          std::string p = have[pick(have.size())];
          fs::remove(m.root / p);
          m.touched(p, engine::WatchKind::Removed);
        }
        break;
      case 4:  // a file renamed
        // The target must be free, since a rename would replace a file there and lose its bytes
        // through the test's own doing. Its folder may not exist yet.
        if (auto to = free_path(); to && !have.empty()) {
          std::string p = have[pick(have.size())];
          fs::create_directories((m.root / *to).parent_path());
          fs::rename(m.root / p, m.root / *to);
          m.touched(p, engine::WatchKind::Removed);
          m.touched(*to, engine::WatchKind::Created);
        }
        break;
      case 5: {  // a folder renamed
        // The 1 + skips the empty first entry, so the root itself is never renamed: pick(3) gives
        // 0 to 2, hence d0 to d2.
        std::string from = folders[1 + pick(folders.size() - 1)], to = folders[1 + pick(folders.size() - 1)];
        if (from != to && fs::is_directory(m.root / from) && !fs::exists(m.root / to)) {
          fs::rename(m.root / from, m.root / to);
          // Only the two folder names are reported; the engine has to work out the files below
          // them.
          m.touched(from, engine::WatchKind::Removed);
          m.touched(to, engine::WatchKind::Created);
        }
        break;
      }
      case 6:  // away for a while, or back
        m.h.pulling = !m.h.pulling;
        break;
    }
    // Only these two engines are run, for 1 to 12 and 1 to 6 seconds, so changes on the others
    // stay pending across steps.
    m.h.run_for(engine::Duration::seconds(1 + static_cast<int64_t>(pick(12))));
    // Another computer's window overlaps this one's.
    w.computers[pick(w.computers.size())]->h.run_for(engine::Duration::seconds(1 + static_cast<int64_t>(pick(6))));
  }

  // Quiet: everyone back, and what each holds now must survive.
  std::set<std::string> kept;
  // Taken before any further pull can replace a file. Contents are kept without their paths, as a
  // file may end under another name.
  for (auto& m : w.computers) {
    m->h.pulling = true;
    for (const auto& [rel, bytes] : contents(m->root)) kept.insert(bytes);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Equal trees are not enough: a waiting upload or inbox item could still change one of them.
  auto same = [&] {
    auto first = digests(w.computers[0]->root);
    for (auto& m : w.computers)
      if (busy(*m) || digests(m->root) != first) return false;
    return true;
  };
  // At least three rounds, then until all agree or the 60 real seconds are over; the checks below
  // then tell which computer is behind.
  for (int round = 0; round < 3 || (!same() && std::chrono::steady_clock::now() < until); ++round) {
    int64_t due = 0;
    for (auto& m : w.computers) due = std::max(due, inbox_due_ms(*m));
    // Inbox back-off needs real time, which run_for does not move. Waiting for the latest of the
    // computers' earliest items, say 1500 out of 1000 and 1500, leaves each of them with something
    // due.
    while (now_ms() < due && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // All upload before the first one receives, so a round's pulls can see the changes of every
    // computer. The 62 seconds outlast the minute a new file waits.
    for (auto& m : w.computers) {
      m->h.run_for(engine::Duration::seconds(62));
      (void)m->h.wait_uploaded(std::chrono::seconds(2));
    }
    for (auto& m : w.computers) m->receive();
  }
  auto first = digests(w.computers[0]->root);
  for (auto& m : w.computers) {
    EXPECT_FALSE(busy(*m)) << m->id << " is still busy";
    EXPECT_EQ(digests(m->root), first) << m->id << " differs from " << w.computers[0]->id;
  }
  std::set<std::string> now;
  for (const auto& [rel, bytes] : contents(w.computers[0]->root)) now.insert(bytes);
  // A text gone from the final tree, by an edit or a deletion say, must have its hash in some
  // computer's history.
  for (const std::string& text : kept)
    if (!now.contains(text)) {
      EXPECT_TRUE(in_history(w, to_hex(blake3::hash(blake3::bytes(text))))) << "lost: " << text;
    }
}

// KESTRUNE_SEED wins over KESTRUNE_SEEDS. A count of 5 gives seeds 1 to 5; zero, a negative number
// or no number at all gives seed 1 alone.
std::vector<uint64_t> seeds() {
  if (const char* one = std::getenv("KESTRUNE_SEED")) return {std::strtoull(one, nullptr, 10)};
  int count = 2;
  if (const char* many = std::getenv("KESTRUNE_SEEDS")) count = std::max(1, std::atoi(many));
  std::vector<uint64_t> out;
  for (int i = 1; i <= count; ++i) out.push_back(static_cast<uint64_t>(i));
  return out;
}

TEST(Converge, FiveComputersEndWithOneTree) {
  for (uint64_t s : seeds()) {
    run_seed(5, s, 40);
    // A failed ASSERT leaves only run_seed, so it is checked here; failed EXPECTs let the next
    // seed run.
    if (HasFatalFailure()) return;
  }
}

TEST(Converge, TenComputersEndWithOneTree) {
  for (uint64_t s : seeds()) {
    run_seed(10, s, 60);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kr::test
