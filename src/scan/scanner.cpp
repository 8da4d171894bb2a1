/*
 * Decides whether a path under one root syncs by settling its folders from the root downwards:
 * state_of goes to the parent first, judges the folder by the parent's rules and caches the
 * outcome. classify and classify_name start from the state of a path's parent. walk uses those
 * states to place its starting folder; below that, walk_dir hands rules down from listing to
 * listing and leaves the cache alone. Cached states stay until forget or forget_changed drops
 * them, so changes must be reported before asking again. measure_dir stands apart and applies no
 * rules.
 */
#include "scan/scanner.h"

#include <algorithm>
#include <vector>

#include "scan/listing_ahead.h"
#include "scan/root_marker.h"

namespace kr::scan {

namespace {

IoError io(std::error_code ec) { return {ec, {}}; }

IoError outside_root() { return {std::make_error_code(std::errc::invalid_argument), "path is not inside the root"}; }

RuleStacks stacks_of(const DirRules& r) { return {r.kestruneignore_stack, r.gitignore_stack}; }

// How many of a directory's subdirectories are asked for ahead of the walk,
// per level it is in; what their listings may hold is bounded apart.
constexpr size_t kListAhead = 32;

}  // namespace

// own_ is worked out from root_, and members are initialised in the order the header declares
// them, so root_ must stay declared first. The lister is held by reference and must outlive the
// scanner.
Scanner::Scanner(std::string root, platform::DirLister& lister)
    : root_(normalize_path(root)), lister_(lister), own_(own_folders_below(root_)) {}

std::optional<std::string> Scanner::own_folder_of(std::string_view raw) const {
  if (own_.empty()) return std::nullopt;
  std::string path = normalize_path(raw);
  for (const std::string& own : own_)
    if (starts_with_path(path, own)) return own;
  return std::nullopt;
}

Judgement Scanner::judge(const std::string& path, const EntryInfo& entry, const DirRules& rules) const {
  // Comes before the ignore rules, so no pattern can bring the marker back. A folder of that name
  // goes on to the rules.
  if (!entry.is_dir && is_root_marker(entry.name)) return {ExclusionReason::own_data()};
  // walk builds paths on the start as its caller spelled it, hence the normalising. An exact match
  // is enough, since whatever lies below an own folder is cut off with it.
  if (!own_.empty() && (entry.is_dir || entry.is_link) &&
      std::find(own_.begin(), own_.end(), normalize_path(path)) != own_.end())
    return {ExclusionReason::own_data()};
  return judge_entry(path, entry, rules);
}

IoResult<DirState> Scanner::dir_state(std::string_view dir) { return state_of(normalize_path(dir)); }

// dir must be normalised already, as it is the cache key. An error, a NotDirectory or a state
// handed down from an excluded parent is not stored and is worked out again at the next call.
IoResult<DirState> Scanner::state_of(const std::string& dir) {
  if (auto it = cache_.find(dir); it != cache_.end()) return it->second;
  DirState state;
  // The recursion ends here. The root is neither judged nor checked for markers: it is Included
  // whenever it can be listed.
  if (dir == root_) {
    DirListing listing;
    if (auto ec = load_dir(lister_, dir, {}, listing)) return std::unexpected(io(ec));
    state.kind = DirState::Kind::Included;
    state.rules = std::move(listing.rules);
    cache_.emplace(dir, state);
    return state;
  }
  auto parent = parent_of(dir);
  if (!parent || has_dotdot(dir) || !starts_with_path(dir, root_)) return DirState{};
  auto up = state_of(*parent);
  if (!up) return up;
  // An excluded parent's state is handed on unchanged, so `at` keeps naming the outermost excluded
  // folder: for web/node_modules/left-pad it is web/node_modules.
  if (up->kind != DirState::Kind::Included) return up;
  std::optional<EntryInfo> entry;
  if (auto ec = entry_info(lister_, dir, entry)) return std::unexpected(io(ec));
  // A link is let through to be judged, so that a path behind it comes out as excluded at the link
  // and not as missing.
  if (!entry || !(entry->is_dir || entry->is_link)) return DirState{};
  Judgement j = judge(dir, *entry, *up->rules);
  if (j.excluded) {
    state.kind = DirState::Kind::Excluded;
    state.reason = std::move(j.excluded);
    state.at = dir;
  } else {
    DirListing listing;
    if (auto ec = load_dir(lister_, dir, stacks_of(*up->rules), listing)) {
      // The folder went away between the lookup and the listing, which counts as nothing there,
      // not as an error.
      if (ec == std::errc::no_such_file_or_directory) return DirState{};
      return std::unexpected(io(ec));
    }
    // Decided without looking at j.reincluded, so a rule such as `!moved/` cannot bring back a
    // folder that holds the own-data marker.
    if (marks_own_data(listing.entries)) {
      state.kind = DirState::Kind::Excluded;
      state.reason = ExclusionReason::own_data();
      state.at = dir;
    } else if (auto sig = signature_in(dir, listing.entries); sig && !j.reincluded) {
      // A signature such as CACHEDIR.TAG gives way to a rule that brings the folder back, as
      // `!kept/` does in the tests.
      state.kind = DirState::Kind::Excluded;
      state.reason = std::move(sig);
      state.at = dir;
    } else {
      state.kind = DirState::Kind::Included;
      state.rules = std::move(listing.rules);
    }
  }
  cache_.emplace(dir, state);
  return state;
}

IoResult<Verdict> Scanner::classify(std::string_view raw) {
  std::string path = normalize_path(raw);
  if (path == root_) return Verdict{Verdict::Kind::SyncedDir, {}, {}};
  auto parent = parent_of(path);
  // A ".." component could lead anywhere: such a path is never inside the root.
  if (!parent || has_dotdot(path) || !starts_with_path(path, root_)) return std::unexpected(outside_root());
  auto up = state_of(*parent);
  if (!up) return std::unexpected(up.error());
  if (up->kind == DirState::Kind::NotDirectory) return Verdict{};
  if (up->kind == DirState::Kind::Excluded) return Verdict{Verdict::Kind::Excluded, up->reason, up->at};
  std::optional<EntryInfo> entry;
  if (auto ec = entry_info(lister_, path, entry)) return std::unexpected(io(ec));
  // FIFOs, sockets and devices are not files to sync.
  if (!entry || entry->is_special) return Verdict{};
  if (entry->is_dir) {
    // A folder's verdict also depends on what it holds, so the parent's rules alone would not
    // settle it.
    auto own = state_of(path);
    if (!own) return std::unexpected(own.error());
    switch (own->kind) {
      case DirState::Kind::Included: return Verdict{Verdict::Kind::SyncedDir, {}, {}};
      case DirState::Kind::NotDirectory: return Verdict{};
      case DirState::Kind::Excluded: return Verdict{Verdict::Kind::Excluded, own->reason, own->at};
    }
  }
  Judgement j = judge(path, *entry, *up->rules);
  if (j.excluded) return Verdict{Verdict::Kind::Excluded, std::move(j.excluded), path};
  return Verdict{Verdict::Kind::SyncedFile, {}, {}};
}

IoResult<Verdict> Scanner::classify_name(std::string_view raw) {
  auto seen = classify(raw);
  if (!seen || seen->kind != Verdict::Kind::Missing) return seen;
  // The path and the missing folders above it, innermost first, up to the
  // nearest folder whose state is known.
  std::vector<std::string> missing{normalize_path(raw)};
  // For repo/a/b/new.txt with only repo there, missing becomes new.txt, b, a and rules those of
  // repo. The search ends at the root at the latest, whose state is either Included or an error.
  std::shared_ptr<const DirRules> rules;
  while (!rules) {
    auto parent = parent_of(missing.back());
    if (!parent || !starts_with_path(*parent, root_)) return std::unexpected(outside_root());
    auto up = state_of(*parent);
    if (!up) return std::unexpected(up.error());
    if (up->kind == DirState::Kind::Excluded) return Verdict{Verdict::Kind::Excluded, up->reason, up->at};
    if (up->kind == DirState::Kind::Included) rules = up->rules;
    else missing.push_back(*parent);
  }
  // Runs from the outermost folder inwards, since the rules of one are built on those of the one
  // above. Index 0 is the path itself, judged as a file.
  for (size_t i = missing.size(); i-- > 0;) {
    const std::string& path = missing[i];
    const bool is_dir = i > 0;
    std::string name(last_name(path));
    Judgement j = judge(path, EntryInfo::make(name, is_dir, false), *rules);
    if (j.excluded) return Verdict{Verdict::Kind::Excluded, std::move(j.excluded), path};
    if (is_dir) {
      // An empty folder of that name: no rule files, no project markers.
      ListedDir empty;
      empty.project_mask = project_mask(name, {});
      rules = finish_dir(path, std::move(empty), stacks_of(*rules)).rules;
    }
  }
  return Verdict{Verdict::Kind::SyncedFile, {}, {}};
}

void Scanner::walk(std::string_view start_raw, const WalkSink& sink) {
  std::string start = trim_trailing(start_raw);
  std::string n = normalize_path(start);
  auto unreadable = [&](IoError e) {
    WalkEvent ev;
    ev.kind = WalkEvent::Kind::Unreadable;
    ev.path = start;
    ev.error = std::move(e);
    sink(ev);
  };
  DirListing listing;
  if (n == root_) {
    if (auto ec = load_dir(lister_, start, {}, listing)) return unreadable(io(ec));
  } else {
    auto parent = parent_of(n);
    if (!parent || has_dotdot(n) || !starts_with_path(n, root_)) return;
    auto up = state_of(*parent);
    if (!up) return unreadable(up.error());
    // An excluded or missing start yields no events, whereas a root that cannot be listed yields
    // one Unreadable event.
    if (up->kind != DirState::Kind::Included) return;
    auto own = state_of(n);
    if (!own) return unreadable(own.error());
    if (own->kind != DirState::Kind::Included) return;
    // A cached state keeps rules but not entries, so the folder is listed here. The caller's
    // spelling in start carries over into the event paths.
    if (auto ec = load_dir(lister_, start, stacks_of(*up->rules), listing)) return unreadable(io(ec));
  }
  ListingAhead ahead(lister_, ListingAhead::default_workers());
  walk_dir(start, listing, ahead, sink);
}

void Scanner::walk_dir(const std::string& dir, const DirListing& listing, ListingAhead& ahead, const WalkSink& sink) {
  // The child's path is built in one buffer per level: dir, "/", the name.
  std::string child = join(dir, "");
  const size_t stem = child.size();
  auto child_of = [&](const EntryInfo& e) -> const std::string& {
    // Cuts back to the stem and appends the name. The next call overwrites the buffer, so a path
    // needed for longer must be copied.
    child.resize(stem);
    child.append(e.name);
    return child;
  };
  // The directories are judged first (judging reads nothing from disk), so
  // that the ones to enter are known and can be listed ahead of the walk.
  const auto& entries = listing.entries;
  std::vector<size_t> dirs;
  std::vector<Judgement> dir_judged;
  std::vector<size_t> to_enter;
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntryInfo& e = entries[i];
    if (e.is_special || !e.is_dir) continue;
    dirs.push_back(i);
    dir_judged.push_back(judge(child_of(e), e, *listing.rules));
    if (dir_judged.back().included()) to_enter.push_back(i);
  }
  size_t asked = 0, entered = 0, next_dir = 0;
  auto ask_ahead = [&] {
    // The window moves with the walk: of 40 folders to enter, 32 are asked for at first, then one
    // more as each is entered, until all 40 are.
    for (; asked < to_enter.size() && asked < entered + kListAhead; ++asked) ahead.request(child_of(entries[to_enter[asked]]));
  };
  ask_ahead();
  Judgement file_judged;
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntryInfo& e = entries[i];
    if (e.is_special) continue;
    // dirs is in ascending order, so next_dir keeps pace with i and a folder's earlier judgement
    // is reused. Files and links are judged now, into one object that the next of them overwrites.
    Judgement& j = next_dir < dirs.size() && dirs[next_dir] == i
                       ? dir_judged[next_dir++]
                       : (file_judged = judge(child_of(e), e, *listing.rules));
    WalkEvent ev;
    if (j.excluded) {
      ev.path = child_of(e);
      ev.kind = WalkEvent::Kind::Excluded;
      ev.reason = std::move(j.excluded);
      ev.size = e.size;
      ev.is_dir = e.is_dir;
      sink(ev);
    } else if (e.is_dir) {
      ++entered;
      ask_ahead();
      // Copied after ask_ahead, which writes other names into the child buffer.
      std::string sub_dir = child_of(e);
      ListedDir listed;
      if (auto ec = ahead.take(sub_dir, listed)) {
        ev.path = sub_dir;
        ev.kind = WalkEvent::Kind::Unreadable;
        ev.error = io(ec);
        sink(ev);
        continue;
      }
      // Whatever the rules say, a folder carrying the own-data marker is the program's.
      std::optional<ExclusionReason> sig =
          marks_own_data(listed.entries) ? ExclusionReason::own_data() : signature_in(sub_dir, listed.entries);
      // The same precedence as in state_of: a rule that brings the folder back beats a signature
      // but not the own-data marker.
      if (sig && (!j.reincluded || sig->kind == ExclusionReason::Kind::OwnData)) {
        ev.path = sub_dir;
        ev.kind = WalkEvent::Kind::Excluded;
        ev.reason = std::move(sig);
        ev.is_dir = true;
        sink(ev);
        continue;
      }
      DirListing sub = finish_dir(sub_dir, std::move(listed), stacks_of(*listing.rules));
      walk_dir(sub_dir, sub, ahead, sink);
    } else {
      ev.path = child_of(e);
      ev.kind = WalkEvent::Kind::File;
      ev.size = e.size;
      ev.modified = e.modified;
      sink(ev);
    }
  }
}

void Scanner::forget(std::string_view dir_raw) {
  std::string dir = normalize_path(dir_raw);
  // The loop stops at the first key not below dir, so it relies on the map's order placing dir's
  // descendants right after it. Plain string order would not do: `a-x` sorts between `a` and
  // `a/b`.
  auto it = cache_.lower_bound(dir);
  while (it != cache_.end() && starts_with_path(it->first, dir)) it = cache_.erase(it);
}

void Scanner::forget_changed(std::string_view raw) {
  std::string path = normalize_path(raw);
  forget(path);
  auto parent = parent_of(path);
  std::string_view name = last_name(path);
  if (parent && !name.empty() && affects_rules(name)) forget(*parent);
  auto comps = components(path);
  size_t k = comps.size();
  // Git applies this file to the whole repository, so the folder three levels up is forgotten: for
  // repo/.git/info/exclude that is repo.
  if (k >= 3 && comps[k - 3] == ".git" && comps[k - 2] == "info" && comps[k - 1] == "exclude") {
    std::string up = path;
    for (int i = 0; i < 3; ++i) {
      auto p = parent_of(up);
      if (!p) return;
      up = *p;
    }
    forget(up);
  }
}

void walk(std::string_view root, const WalkSink& sink) {
  Scanner s{std::string(root)};
  s.walk(root, sink);
}

IoResult<Explanation> explain(std::string_view root, std::string_view path) {
  Scanner s{std::string(root)};
  auto v = s.classify(path);
  if (!v) return std::unexpected(v.error());
  switch (v->kind) {
    case Verdict::Kind::SyncedFile:
    case Verdict::Kind::SyncedDir: return Explanation{Explanation::Kind::Synced, {}, {}};
    case Verdict::Kind::Excluded: return Explanation{Explanation::Kind::Excluded, v->reason, v->at};
    case Verdict::Kind::Missing: break;
  }
  return Explanation{};
}

DirSize measure_dir(std::string_view dir, platform::DirLister& lister) {
  DirSize total;
  std::vector<std::string> stack{trim_trailing(dir)};
  std::vector<platform::ListedEntry> entries;
  while (!stack.empty()) {
    std::string d = std::move(stack.back());
    stack.pop_back();
    // A folder that cannot be listed adds nothing, and the rest is still summed.
    if (lister.list(d, entries)) continue;
    for (auto& e : entries) {
      switch (e.kind) {
        case platform::EntryKind::Dir: stack.push_back(join(d, e.name)); break;
        case platform::EntryKind::File:
          total.bytes += e.size;
          ++total.files;
          break;
        default: break;
      }
    }
  }
  return total;
}

}  // namespace kr::scan
