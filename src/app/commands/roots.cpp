/*
 * Resolves folders to their real paths on detached threads, so that a hung drive holds up the
 * caller only for a bounded time. A fresh answer is taken from the shared table; otherwise start
 * launches a lookup and await waits for it. A wait that overruns marks the folder silent, and
 * start refuses new lookups for it until finish has run for each overrun one.
 */
#include "app/commands/roots.h"

#include <map>
#include <set>
#include <vector>

#include "app/home/config.h"
#include "engine/lib/location.h"

namespace kr::commands::roots {

namespace {

// Reused this long: links and mounts change rarely, a poll comes often.
constexpr std::chrono::seconds kKept{2};

struct Known {
  std::string real;
  std::chrono::steady_clock::time_point at;
};

struct Table {
  std::mutex mu;
  std::map<std::string, int> silent;  // calls past their bound, by folder
  std::map<std::string, Known> known;
};

Table& table() {
  // Never destroyed: a thread left on a hung drive may use it at any time.
  static Table* t = new Table;
  return *t;
}

std::optional<std::string> fresh(const std::string& key) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.known.find(key);
  if (it == t.known.end() || std::chrono::steady_clock::now() - it->second.at >= kKept) return std::nullopt;
  return it->second.real;
}

struct Lookup : Slot {
  using Slot::Slot;
  // Written by the thread before finish sets the flag under the lock; read it only after await has
  // returned true.
  std::string real;
};

// Starts the lookup of one folder; none when its drive is silent.
std::shared_ptr<Lookup> start(std::string folder, const std::string& key) {
  if (silent(key)) return nullptr;
  auto lookup = std::make_shared<Lookup>(key);
  try {
    // The thread shares ownership of the lookup, so the slot outlives a caller that gave up
    // waiting.
    std::thread([lookup, folder = std::move(folder)] {
      lookup->real = engine::real_folder_path(folder);
      {
        // Stored before finish, so a woken caller finds the answer in the table. A late answer is
        // kept as well.
        Table& t = table();
        std::lock_guard lock(t.mu);
        t.known[lookup->key] = Known{lookup->real, std::chrono::steady_clock::now()};
      }
      finish(*lookup);
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return lookup;
}

}  // namespace

std::string key_of(std::string_view folder) { return config::normalize_path(folder); }

bool silent(const std::string& key) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.silent.contains(key);
}

void finish(Slot& slot) {
  bool overran;
  {
    std::lock_guard lock(slot.mu);
    slot.finished = true;
    overran = slot.overran;
  }
  slot.done.notify_all();
  if (!overran) return;
  Table& t = table();
  std::lock_guard lock(t.mu);
  // Two overrun lookups count 2, and the folder stays silent until both have ended.
  if (auto it = t.silent.find(slot.key); it != t.silent.end() && --it->second <= 0) t.silent.erase(it);
}

bool await(Slot& slot, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(slot.mu);
  if (slot.done.wait_until(lock, deadline, [&] { return slot.finished; })) return true;
  slot.overran = true;
  Table& t = table();
  // Counted while slot.mu is still held: finish needs that lock to read overran, so its decrement
  // cannot come first. Locks are taken in the order slot, then table.
  std::lock_guard table_lock(t.mu);
  ++t.silent[slot.key];
  return false;
}

std::optional<std::string> real_path(std::string_view folder) {
  const std::string key = key_of(folder);
  if (auto known = fresh(key)) return known;
  auto lookup = start(std::string(folder), key);
  if (!lookup || !await(*lookup, std::chrono::steady_clock::now() + kLookupBound)) return std::nullopt;
  return lookup->real;
}

void look_up(const std::vector<std::string>& folders) {
  // One deadline for the whole list: the lookups run side by side, so ten silent folders cost one
  // bound, not ten.
  const auto deadline = std::chrono::steady_clock::now() + kLookupBound;
  std::vector<std::shared_ptr<Lookup>> started;
  for (const std::string& folder : folders) {
    const std::string key = key_of(folder);
    if (fresh(key)) continue;
    if (auto lookup = start(folder, key)) started.push_back(std::move(lookup));
  }
  for (const auto& lookup : started) (void)await(*lookup, deadline);
}

}  // namespace kr::commands::roots
