#include "engine/watch/watcher.h"

#include <map>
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

// What the watch thread owns. Every folder of the tree has one watch; the
// maps translate between a watch and the folder's path below the root ("" for
// the root itself).
struct Watcher::State {
  std::string root;
  // Where the watches are put: the root's real path, so that a root
  // configured through a link is watched (the watches never follow a link),
  // while reports keep the root's own name.
  std::string disk_root;
  Sender<WatchEvent> sender;
  std::shared_ptr<platform::Inotify> inotify;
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

std::expected<Watcher, std::error_code> Watcher::start(const std::string& root, Sender<WatchEvent> sender) {
  auto inotify = platform::open_inotify();
  if (!inotify) return std::unexpected(inotify.error());
  WatchOptions options;
  options.filter = rules_filter(root);
  return start(root, std::move(sender), std::move(*inotify), std::move(options));
}

std::expected<Watcher, std::error_code> Watcher::start(const std::string& root, Sender<WatchEvent> sender,
                                                       std::unique_ptr<platform::Inotify> inotify,
                                                       WatchOptions options) {
  auto state = std::make_unique<State>();
  state->root = root;
  state->options = std::move(options);
  while (state->root.size() > 1 && state->root.back() == '/') state->root.pop_back();
  state->disk_root = platform::real_path(state->root).value_or(state->root);
  state->sender = std::move(sender);
  state->inotify = std::move(inotify);
  std::error_code ec;
  if (!state->watch_tree("", false, &ec)) {
    if (!ec) ec = std::make_error_code(std::errc::broken_pipe);  // the receiver was already gone
    return std::unexpected(ec);
  }
  std::shared_ptr<platform::Inotify> shared = state->inotify;
  try {
    std::thread thread(&Watcher::run, std::move(state));
    return Watcher(std::move(shared), std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
}

void Watcher::run(std::unique_ptr<State> state) {
  platform::set_thread_name("watch");
  for (bool going = true; going;) {
    auto wakeup = state->inotify->wait(state->wait_limit());
    if (!wakeup) {
      state->folded = false;
      state->send(WatchKind::Overflow, {});
      break;
    }
    if (wakeup->stopped) break;
    for (const auto& record : wakeup->records)
      if (!state->handle(record)) {
        going = false;
        break;
      }
    if (going) going = state->tick();
  }
  // Give the watches back to the system now; the instance itself lives until
  // the Watcher is dropped, since its stop switch belongs to it.
  for (const auto& [wd, rel] : state->rel_of) state->inotify->remove_watch(wd);
  state->sender.close();
}

Watcher& Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    stop();
    inotify_ = std::move(other.inotify_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Watcher::~Watcher() { stop(); }

void Watcher::stop() {
  if (inotify_) inotify_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kr::engine
