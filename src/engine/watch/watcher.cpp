#include "engine/watch/watcher.h"

#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/thread_name.h"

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

std::string unwatched_detail(std::error_code ec) {
  if (ec == std::errc::no_space_on_device)
    return "changes in this folder are not seen: the system's limit of folder watches is reached "
           "(raise fs.inotify.max_user_watches)";
  return "changes in this folder are not seen: " + ec.message();
}

}  // namespace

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
  int root_watch = -1;
  std::unordered_map<int, std::string> rel_of;
  std::map<std::string, int> watch_of;  // ordered: a subtree is one range

  static std::string below(const std::string& top, const std::string& rel) {
    if (rel.empty()) return top;
    return top == "/" ? "/" + rel : top + "/" + rel;
  }
  std::string absolute(const std::string& rel) const { return below(root, rel); }
  std::string on_disk(const std::string& rel) const { return below(disk_root, rel); }

  bool send(WatchKind kind, std::string path, std::string detail = {}) {
    return sender.send({kind, std::move(path), std::move(detail)});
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
      const std::string abs = absolute(rel);
      auto wd = inotify->add_watch(on_disk(rel));
      if (!wd) {
        if (rel.empty()) {
          if (error) *error = wd.error();
          return false;
        }
        if (gone(wd.error())) continue;
        if (!send(WatchKind::Unwatched, abs, unwatched_detail(wd.error()))) return false;
        continue;
      }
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
        if (!send(WatchKind::Unwatched, abs, unwatched_detail(entries.error()))) return false;
        continue;
      }
      for (const auto& e : *entries) {
        std::string child = join(rel, e.name);
        if (report && !send(WatchKind::Created, absolute(child))) return false;
        if (e.is_dir) pending.push_back(std::move(child));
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
    const int old_root = root_watch;
    if (!watch_tree("", false)) return false;
    for (const auto& [wd, rel] : old)
      if (!rel_of.contains(wd)) inotify->remove_watch(wd);
    return root_watch == old_root;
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
    switch (r.change) {
      case Change::Created:
      case Change::MovedTo:
        if (!send(WatchKind::Created, absolute(child))) return false;
        return !r.is_dir || watch_tree(child, true);
      case Change::Deleted:
      case Change::MovedFrom:
        if (r.is_dir) unwatch_tree(child);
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
  return start(root, std::move(sender), std::move(*inotify));
}

std::expected<Watcher, std::error_code> Watcher::start(const std::string& root, Sender<WatchEvent> sender,
                                                       std::unique_ptr<platform::Inotify> inotify) {
  auto state = std::make_unique<State>();
  state->root = root;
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
    auto wakeup = state->inotify->wait();
    if (!wakeup) {
      state->send(WatchKind::Overflow, {});
      break;
    }
    if (wakeup->stopped) break;
    for (const auto& record : wakeup->records)
      if (!state->handle(record)) {
        going = false;
        break;
      }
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
