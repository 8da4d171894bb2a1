#include "engine/watch/watcher.h"

#include <map>
#include <thread>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/thread_name.h"
#include "scan/projects.h"
#include "scan/scanner.h"

namespace kr::engine {
namespace {

using platform::Change;

std::string join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// A folder that vanished or was replaced between its change and our look at
// it: its own removal event tells the engine.
bool gone(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels;
}

// The kernel's answers for "no watches left": the per-account limit, or
// the memory the watches take.
bool out_of_watches(std::error_code ec) {
  return ec == std::errc::no_space_on_device || ec == std::errc::not_enough_memory;
}

std::string unwatched_detail(std::error_code ec) {
  if (out_of_watches(ec))
    return "the system's limit of folder watches is reached, so this folder is walked for changes every few "
           "minutes instead (raise fs.inotify.max_user_watches)";
  return "changes in this folder are not seen as they happen, so it is walked for changes every few minutes: " +
         ec.message();
}

class RulesFilter final : public WatchFilter {
 public:
  explicit RulesFilter(const std::string& root) : scanner_(root) {}
  bool excluded(const std::string& dir) override {
    auto v = scanner_.classify(dir);
    return v && v->kind == scan::Verdict::Kind::Excluded && scan::same_path(v->at, dir);
  }
  void forget_changed(const std::string& path) override { scanner_.forget_changed(path); }

 private:
  scan::Scanner scanner_;
};

using SteadyTime = std::chrono::steady_clock::time_point;

}  // namespace

std::unique_ptr<WatchFilter> rules_filter(const std::string& root) { return std::make_unique<RulesFilter>(root); }

std::string watch_failure_text(std::error_code ec) {
  if (ec == std::errc::too_many_files_open)
    return "the system's limit of change watchers is reached (raise fs.inotify.max_user_instances)";
  if (out_of_watches(ec)) return "the system's limit of folder watches is reached (raise fs.inotify.max_user_watches)";
  return ec.message();
}

// One inotify instance and one thread for every folder of the process: the
// kernel limits instances per account (fs.inotify.max_user_instances, 128 by
// default), and each instance and thread costs memory. A watch the kernel
// gives two folders (one directory reached from two synced folders) is
// counted, and given back only when neither uses it.
class Watcher::Hub {
 public:
  explicit Hub(std::unique_ptr<platform::Inotify> inotify) : inotify_(std::move(inotify)) {}
  ~Hub() {
    inotify_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // The process's own hub, made with the first watcher and ended with the last.
  static std::expected<std::shared_ptr<Hub>, std::error_code> shared() {
    static std::mutex mu;
    static std::weak_ptr<Hub> current;
    std::lock_guard lock(mu);
    if (auto hub = current.lock()) return hub;
    auto inotify = platform::open_inotify();
    if (!inotify) return std::unexpected(inotify.error());
    auto hub = std::make_shared<Hub>(std::move(*inotify));
    current = hub;
    return hub;
  }

  // Makes the folder's first watches before it returns, so that no change
  // made after the start is missed; the id ends them with remove.
  std::expected<int, std::error_code> add(std::unique_ptr<State> state);
  void remove(int id);

  // Used by a state, under the hub's lock.
  std::expected<int, std::error_code> add_watch(int owner, const std::string& dir) {
    auto wd = inotify_->add_watch(dir);
    if (wd) owners_[*wd].insert(owner);
    return wd;
  }
  void remove_watch(int owner, int wd) {
    auto it = owners_.find(wd);
    if (it == owners_.end()) return;
    it->second.erase(owner);
    if (!it->second.empty()) return;
    owners_.erase(it);
    inotify_->remove_watch(wd);
  }
  std::expected<std::vector<platform::DirEntry>, std::error_code> list(const std::string& dir) {
    return inotify_->list(dir);
  }

 private:
  void run();
  // Ends a state whose channel closed or whose root went: its watches are
  // given back and its channel closed. Under the lock.
  void end(int id);

  std::shared_ptr<platform::Inotify> inotify_;
  std::mutex mu_;
  std::map<int, std::unique_ptr<State>> states_;
  std::unordered_map<int, std::set<int>> owners_;  // watch -> the states using it
  int next_id_ = 1;
  std::thread thread_;
};

// A state's way to its hub's instance: its watches are counted as its own.
struct Watches {
  Watcher::Hub* hub = nullptr;
  int owner = 0;
  std::expected<int, std::error_code> add_watch(const std::string& dir) { return hub->add_watch(owner, dir); }
  void remove_watch(int wd) { hub->remove_watch(owner, wd); }
  std::expected<std::vector<platform::DirEntry>, std::error_code> list(const std::string& dir) {
    return hub->list(dir);
  }
  Watches* operator->() { return this; }
};

// One folder's watches, kept on the hub's thread. Every folder of the tree
// has one watch; the maps translate between a watch and the folder's path
// below the root ("" for the root itself).
struct Watcher::State {
  std::string root;
  // Where the watches are put: the root's real path, so that a root
  // configured through a link is watched (the watches never follow a link),
  // while reports keep the root's own name.
  std::string disk_root;
  Sender<WatchEvent> sender;
  Watches inotify;
  WatchOptions options;
  int root_watch = -1;
  std::unordered_map<int, std::string> rel_of;
  std::map<std::string, int> watch_of;  // ordered: a subtree is one range
  // Folders left without a watch, with why; their subtrees are not watched.
  std::map<std::string, std::string> unwatched;
  SteadyTime next_walk{}, next_retry{};
  // Events were dropped because the engine is far behind: one Overflow
  // goes out once the queue has room again.
  bool folded = false;

  static std::string below(const std::string& top, const std::string& rel) {
    if (rel.empty()) return top;
    return top == "/" ? "/" + rel : top + "/" + rel;
  }
  std::string absolute(const std::string& rel) const { return below(root, rel); }
  std::string on_disk(const std::string& rel) const { return below(disk_root, rel); }

  bool send(WatchKind kind, std::string path, std::string detail = {}) {
    if (!folded && sender.queued() >= options.max_queued) folded = true;
    // While folded, what is dropped is found by the walk that answers the
    // Overflow sent afterwards.
    if (folded) return true;
    return sender.send({kind, std::move(path), std::move(detail)});
  }

  bool excluded(const std::string& rel) { return !rel.empty() && options.filter && options.filter->excluded(absolute(rel)); }

  // A folder that gets no watch: the engine walks it now and at every walk
  // interval, and it is tried again at every retry.
  bool leave_unwatched(const std::string& rel, std::error_code ec) {
    if (unwatched.empty()) {
      next_walk = std::chrono::steady_clock::now() + options.walk_interval;
      next_retry = std::chrono::steady_clock::now() + options.retry_interval;
    }
    std::string detail = unwatched_detail(ec);
    auto [it, added] = unwatched.insert_or_assign(rel, detail);
    // Already known: the walk interval reports it again, not every retry.
    if (!added) return true;
    return send(WatchKind::Unwatched, absolute(rel), std::move(detail));
  }

  void forget_unwatched_below(const std::string& rel) {
    if (rel.empty()) return unwatched.clear();
    unwatched.erase(rel);
    const std::string prefix = rel + "/";
    for (auto it = unwatched.lower_bound(prefix); it != unwatched.end() && it->first.starts_with(prefix);)
      it = unwatched.erase(it);
  }

  // Watches the folder rel and every folder below it. With report, every
  // entry found is sent as Created: they may have appeared before the watch
  // did. A folder that cannot be watched is reported, and its subtree is
  // left out. False when the channel is closed, or when the root itself
  // cannot be watched (error set).
  bool watch_tree(const std::string& top, bool report, std::error_code* error = nullptr) {
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      std::string rel = std::move(pending.back());
      pending.pop_back();
      auto wd = inotify->add_watch(on_disk(rel));
      if (!wd) {
        // A root refused only for the limit still syncs, walked on a schedule.
        if (rel.empty() && !out_of_watches(wd.error())) {
          if (error) *error = wd.error();
          return false;
        }
        if (gone(wd.error())) {
          unwatched.erase(rel);
          continue;
        }
        if (!leave_unwatched(rel, wd.error())) return false;
        continue;
      }
      unwatched.erase(rel);
      if (rel.empty()) root_watch = *wd;
      // A folder reached a second time under another path (a bind mount of
      // a folder above): already watched, and descending would never end.
      if (auto it = rel_of.find(*wd); it != rel_of.end() && it->second != rel && watch_of.contains(it->second))
        continue;
      if (auto w = watch_of.find(rel); w != watch_of.end() && w->second != *wd) rel_of.erase(w->second);
      rel_of[*wd] = rel;
      watch_of[rel] = *wd;
      auto entries = inotify->list(on_disk(rel));
      if (!entries) {
        if (gone(entries.error())) continue;
        if (!leave_unwatched(rel, entries.error())) return false;
        continue;
      }
      for (const auto& e : *entries) {
        std::string child = join(rel, e.name);
        if (report && !send(WatchKind::Created, absolute(child))) return false;
        if (e.is_dir && !excluded(child)) pending.push_back(std::move(child));
      }
    }
    return true;
  }

  // Ends the watches of rel and of every folder below it.
  void unwatch_tree(const std::string& rel) {
    auto drop = [&](std::map<std::string, int>::iterator it) {
      inotify->remove_watch(it->second);
      rel_of.erase(it->second);
      return watch_of.erase(it);
    };
    if (auto it = watch_of.find(rel); it != watch_of.end()) drop(it);
    const std::string prefix = rel + "/";
    for (auto it = watch_of.lower_bound(prefix); it != watch_of.end() && it->first.starts_with(prefix);) it = drop(it);
  }

  // After lost records: folders created, renamed or removed meanwhile were
  // not followed. Walk the tree again; a folder still watched keeps its
  // watch, watches of folders no longer found end. False when the root is
  // gone or was replaced.
  bool rewatch() {
    auto old = std::move(rel_of);
    rel_of.clear();
    watch_of.clear();
    unwatched.clear();
    const int old_root = root_watch;
    if (!watch_tree("", false)) return false;
    for (const auto& [wd, rel] : old)
      if (!rel_of.contains(wd)) inotify->remove_watch(wd);
    // A root that had no watch and has one now is the same root.
    return old_root < 0 || root_watch == old_root;
  }

  // A rule file of the folder rel changed: folders below it that are
  // excluded now give their watches back, and those no longer excluded get
  // one (the engine walks them for the same change).
  void rules_changed(const std::string& rel, const std::string& file) {
    options.filter->forget_changed(absolute(file));
    const std::string prefix = rel.empty() ? std::string() : rel + "/";
    std::vector<std::string> now_excluded;
    for (auto it = watch_of.lower_bound(prefix); it != watch_of.end() && it->first.starts_with(prefix); ++it)
      if (it->first != rel && excluded(it->first)) now_excluded.push_back(it->first);
    for (const std::string& d : now_excluded) {
      if (!watch_of.contains(d)) continue;  // below one dropped already
      unwatch_tree(d);
      forget_unwatched_below(d);
    }
    watch_tree(rel, false);
  }

  // The timed work of the thread: walks of folders without a watch, tries to
  // watch them again, and the Overflow owed after a fold. False when the
  // thread must end.
  bool tick() {
    if (folded && sender.queued() <= options.max_queued / 2) {
      folded = false;
      // Watches are kept while folded; only the engine's view is stale.
      if (!sender.send({WatchKind::Overflow, {}, {}})) return false;
    }
    if (unwatched.empty()) return true;
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= next_retry) {
      next_retry = now + options.retry_interval;
      auto before = unwatched;
      for (const auto& [rel, _] : before) {
        if (!unwatched.contains(rel)) continue;  // watched with a folder above it
        if (!watch_tree(rel, false)) return false;
        if (!unwatched.contains(rel) && !send(WatchKind::Watched, absolute(rel))) return false;
      }
    }
    if (now >= next_walk) {
      next_walk = now + options.walk_interval;
      for (const auto& [rel, detail] : unwatched)
        if (!send(WatchKind::Unwatched, absolute(rel), detail)) return false;
    }
    return true;
  }

  std::optional<std::chrono::milliseconds> wait_limit() const {
    using std::chrono::milliseconds;
    if (folded) return milliseconds(50);
    if (unwatched.empty()) return std::nullopt;
    const SteadyTime due = std::min(next_walk, next_retry);
    const auto left = std::chrono::duration_cast<milliseconds>(due - std::chrono::steady_clock::now());
    return std::max(left, milliseconds(0)) + milliseconds(1);
  }

  // False when the thread must end.
  bool handle(const platform::InotifyRecord& r) {
    // Watch first, report after: the engine's walk that answers the overflow
    // then only finds folders that are already watched again.
    if (r.change == Change::Overflow) {
      const bool root_kept = rewatch();
      return send(WatchKind::Overflow, {}) && root_kept;
    }
    auto it = rel_of.find(r.watch);
    if (it == rel_of.end()) return true;  // a watch already ended
    const std::string rel = it->second;
    if (r.name.empty()) {
      const bool ends = r.change == Change::SelfDeleted || r.change == Change::SelfMoved ||
                        r.change == Change::Unmounted || r.change == Change::Ignored;
      if (ends && r.watch == root_watch) return false;
      // A folder below the root reports its own removal to its parent's
      // watch, by name; here only the bookkeeping is left.
      if (r.change == Change::Ignored) {
        rel_of.erase(it);
        if (auto w = watch_of.find(rel); w != watch_of.end() && w->second == r.watch) watch_of.erase(w);
      }
      return true;
    }
    const std::string child = join(rel, r.name);
    if (options.filter && scan::affects_rules(r.name)) rules_changed(rel, child);
    switch (r.change) {
      case Change::Created:
      case Change::MovedTo:
        if (!send(WatchKind::Created, absolute(child))) return false;
        return !r.is_dir || excluded(child) || watch_tree(child, true);
      case Change::Deleted:
      case Change::MovedFrom:
        if (r.is_dir) {
          unwatch_tree(child);
          forget_unwatched_below(child);
        }
        return send(WatchKind::Removed, absolute(child));
      case Change::Modified:
      case Change::Attributes:
        return send(WatchKind::Modified, absolute(child));
      default:
        return true;
    }
  }
};

namespace {

std::unique_ptr<Watcher::State> new_state(const std::string& root, Sender<WatchEvent> sender, WatchOptions options) {
  auto state = std::make_unique<Watcher::State>();
  state->root = root;
  state->options = std::move(options);
  while (state->root.size() > 1 && state->root.back() == '/') state->root.pop_back();
  state->disk_root = platform::real_path(state->root).value_or(state->root);
  state->sender = std::move(sender);
  return state;
}

}  // namespace

std::expected<int, std::error_code> Watcher::Hub::add(std::unique_ptr<State> state) {
  std::lock_guard lock(mu_);
  const int id = next_id_++;
  state->inotify = Watches{this, id};
  std::error_code ec;
  if (!state->watch_tree("", false, &ec)) {
    for (const auto& [wd, rel] : state->rel_of) remove_watch(id, wd);
    if (!ec) ec = std::make_error_code(std::errc::broken_pipe);  // the receiver was already gone
    return std::unexpected(ec);
  }
  states_.emplace(id, std::move(state));
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&Hub::run, this);
    } catch (const std::system_error& e) {
      end(id);
      return std::unexpected(e.code());
    }
  }
  // A waiting thread learns of the new folder's deadlines.
  inotify_->wake();
  return id;
}

void Watcher::Hub::remove(int id) {
  std::lock_guard lock(mu_);
  end(id);
}

void Watcher::Hub::end(int id) {
  auto it = states_.find(id);
  if (it == states_.end()) return;
  State& state = *it->second;
  for (const auto& [wd, rel] : state.rel_of) remove_watch(id, wd);
  state.sender.close();
  states_.erase(it);
}

void Watcher::Hub::run() {
  platform::set_thread_name("watch");
  for (;;) {
    std::optional<std::chrono::milliseconds> limit;
    {
      std::lock_guard lock(mu_);
      for (const auto& [_, state] : states_)
        if (auto l = state->wait_limit(); l && (!limit || *l < *limit)) limit = l;
    }
    auto wakeup = inotify_->wait(limit);
    std::lock_guard lock(mu_);
    if (!wakeup) {
      // The instance cannot be read: every folder walks once and stops.
      for (auto& [_, state] : states_) {
        state->folded = false;
        state->send(WatchKind::Overflow, {});
      }
      while (!states_.empty()) end(states_.begin()->first);
      return;
    }
    if (wakeup->stopped) return;
    std::set<int> ending;
    for (const auto& record : wakeup->records) {
      if (record.change == Change::Overflow) {
        for (auto& [id, state] : states_)
          if (!ending.contains(id) && !state->handle(record)) ending.insert(id);
        continue;
      }
      auto owners = owners_.find(record.watch);
      if (owners == owners_.end()) continue;  // a watch already ended
      const std::set<int> ids = owners->second;
      if (record.change == Change::Ignored) owners_.erase(owners);
      for (int id : ids) {
        auto it = states_.find(id);
        if (it != states_.end() && !ending.contains(id) && !it->second->handle(record)) ending.insert(id);
      }
    }
    for (auto& [id, state] : states_)
      if (!ending.contains(id) && !state->tick()) ending.insert(id);
    for (int id : ending) end(id);
  }
}

std::expected<Watcher, std::error_code> Watcher::start(const std::string& root, Sender<WatchEvent> sender) {
  WatchOptions options;
  options.filter = rules_filter(root);
  return start(root, std::move(sender), std::move(options));
}

std::expected<Watcher, std::error_code> Watcher::start(const std::string& root, Sender<WatchEvent> sender,
                                                       WatchOptions options) {
  auto hub = Hub::shared();
  if (!hub) return std::unexpected(hub.error());
  auto id = (*hub)->add(new_state(root, std::move(sender), std::move(options)));
  if (!id) return std::unexpected(id.error());
  return Watcher(std::move(*hub), *id);
}

std::expected<Watcher, std::error_code> Watcher::start(const std::string& root, Sender<WatchEvent> sender,
                                                       std::unique_ptr<platform::Inotify> inotify,
                                                       WatchOptions options) {
  auto hub = std::make_shared<Hub>(std::move(inotify));
  auto id = hub->add(new_state(root, std::move(sender), std::move(options)));
  if (!id) return std::unexpected(id.error());
  return Watcher(std::move(hub), *id);
}

Watcher::Watcher(std::shared_ptr<Hub> hub, int id) : hub_(std::move(hub)), id_(id) {}
Watcher::Watcher(Watcher&& other) noexcept : hub_(std::move(other.hub_)), id_(other.id_) {}

Watcher& Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    stop();
    hub_ = std::move(other.hub_);
    id_ = other.id_;
  }
  return *this;
}

Watcher::~Watcher() { stop(); }

void Watcher::stop() {
  // The last watcher of a hub ends its thread as the hub goes.
  if (std::shared_ptr<Hub> hub = std::exchange(hub_, nullptr)) hub->remove(id_);
}

}  // namespace kr::engine
