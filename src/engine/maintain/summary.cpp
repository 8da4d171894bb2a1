/*
 * Works out how the branch and commit of each repository here stand against other devices'
 * reports, and moves the local branch on once the other commit's files are in place.
 * summarize_repos folds the database rows into a fingerprint and stops early while it is unchanged
 * and the deadline lies ahead. Otherwise decide settles the simple cases by comparing strings,
 * reuses a cached verdict, or lets compute question git, which runs follow_check before
 * git::follow. Verdicts, fetch times and device names persist in SummaryState; decide pulls its
 * deadline forward, so summarize_repos has to set that first.
 */
#include "engine/maintain/summary.h"

#include <algorithm>
#include <cstdint>

#include "common/json.h"
#include "engine/git/git.h"
#include "engine/git/head.h"
#include "engine/state/keys.h"
#include "platform/dir_listing.h"
#include "scan/scanner.h"

namespace kr::engine {

namespace {

// The longest an unchanged fingerprint can put off the next full pass. The pass reads heads
// through git rather than from the rows, so it also notices what the rows do not show yet.
constexpr Duration kRecheck = Duration::seconds(30);
// Ancestry between two fixed commits does not change, and a new commit on either side alters the
// pair fingerprint and retires the verdict early. The hour spares git calls without delaying
// passes, whose deadline is at most kRecheck away.
constexpr Duration kLongValidity = Duration::seconds(3600);

// Folds A to Z alone; all other bytes, those of non-ASCII letters included, must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Each piece length-prefixed, so no two different inputs give one text.
void add(std::string& fp, std::string_view s) {
  // "ab" then "c" gives "2:ab1:c", while "a" then "bc" gives "1:a2:bc".
  fp += std::to_string(s.size());
  fp += ':';
  fp += s;
}
// The sign keeps a missing value ("-") apart from an empty one ("+0:").
void add_opt(std::string& fp, const std::optional<std::string>& s) {
  if (!s) {
    fp += '-';
    return;
  }
  fp += '+';
  add(fp, *s);
}

// Serves as a change signal inside both fingerprints. A query that fails counts as an empty inbox.
int64_t inbox_count(state::StateDb& db) {
  auto st = db.prepare("SELECT COUNT(*) FROM inbox");
  if (!st) return 0;
  auto n = state::query_count(*st);
  return n ? *n : 0;
}

// An empty rel is the repository at the root itself, so base comes back without a trailing slash.
std::string join(const std::string& base, std::string_view rel) {
  if (rel.empty()) return base;
  std::string out = base;
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

struct Decision {
  DeviceState state;
  std::string note;
};

Decision held(std::string note) { return {DeviceState::Held, std::move(note)}; }
// A git error becomes an ordinary held verdict: its text is shown, and git is asked again when
// that verdict expires.
Decision git_failure(const git::GitError& e) { return held("git: " + e.text); }

// Whether the sync carries the file at full (absolute), by the folder's
// rules: a name with nothing there is judged as the file it would be.
bool carried(scan::Scanner& scanner, const std::string& full) {
  // A name that gets no verdict counts as not carried, which leaves it to the follow to bring.
  auto v = scanner.classify_name(full);
  return v && v->kind == scan::Verdict::Kind::SyncedFile;
}

// What a path of the commit finds here.
struct Found {
  enum class Kind : uint8_t { None, File, Other } kind = Kind::None;
  std::optional<platform::ListedEntry> file;  // File
};

// Other: something that is not a regular file, or cannot be read, is there,
// or a folder on the way to a missing path is not a folder, so that git
// would have to remove it to write the path.
Found look(const std::string& dir, const std::string& path) {
  Found f;
  std::string full = join(dir, path);
  if (platform::system_lister().stat_entry(full, f.file)) return {Found::Kind::Other, {}};
  if (f.file) {
    if (f.file->kind != platform::EntryKind::File) return {Found::Kind::Other, {}};
    f.kind = Found::Kind::File;
    return f;
  }
  // Climbs from the nearest parent to the top: for "a/b/c" it looks at "a/b", then "a". A missing
  // parent is fine, as it can be created. The slash > 0 test keeps slash - 1 from wrapping.
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    std::optional<platform::ListedEntry> up;
    if (platform::system_lister().stat_entry(join(dir, path.substr(0, slash)), up)) return {Found::Kind::Other, {}};
    if (up && up->kind != platform::EntryKind::Dir) return {Found::Kind::Other, {}};
  }
  return f;
}

// A synced path whose change has not settled here by the table: still
// queued, or the row does not describe what is on disk.
bool unsettled(state::StateDb& db, const std::string& rel, const Found& here) {
  auto queued = db.inbox_has(rel);
  // A failed lookup counts as queued, so doubt means waiting rather than following.
  if (!queued || *queued) return true;
  auto row = db.file_row(rel);
  std::optional<state::FileRow> r = row ? std::move(*row) : std::nullopt;
  // An absent file is settled when the table has no row for it or a row marked deleted.
  if (here.kind == Found::Kind::None) return r && !r->deleted;
  if (here.kind != Found::Kind::File) return true;
  // Size and time stand in for content here; follow_check hashes the file afterwards to compare it
  // with the commit.
  return !r || r->deleted || r->size != static_cast<int64_t>(here.file->size) ||
         r->modified_ns != here.file->modified_ns;
}

// When verdict is set, bring is empty.
struct FollowPlan {
  std::optional<Decision> verdict;  // set: no follow
  std::vector<std::string> bring;   // paths the follow writes or removes
};

// Every path of the commit, by what the commit does to it and whether the
// sync carries it. A carried path has arrived when its file here holds the
// commit's content, or is gone when the commit deletes it, and the table
// agrees. A path the sync does not carry is the follow's to bring: written
// when the file here is the old commit's or absent, removed when the commit
// deletes it and the file is the old commit's; anything else holds.
FollowPlan follow_check(SummaryState& s, state::StateDb& db, const std::string& key, const std::string& dir,
                        const std::string& here_head, const std::string& other_head, const std::string& name) {
  scan::Scanner scanner(s.root);
  auto diff = git::diff_paths(dir, here_head, other_head);
  if (!diff) return {git_failure(diff.error()), {}};
  struct Path {
    const git::DiffEntry* entry;
    bool carried;
    Found here;
    bool pending = false;
    size_t blob = SIZE_MAX;  // index into the hashed ids
  };
  // Each entry pointer refers into *diff, which has to outlive this list.
  std::vector<Path> paths;
  std::vector<std::string> to_hash;
  for (const auto& e : *diff) {
    if (e.special)
      return {held(name + "'s commit changes a submodule or symlink: update this repository with git"), {}};
    // The table names files from the sync root, git from the repository: key "proj" and path
    // "src/a.c" make "proj/src/a.c".
    std::string rel = key.empty() ? e.path : key + "/" + e.path;
    Path p{&e, carried(scanner, join(dir, e.path)), look(dir, e.path)};
    if (p.carried) {
      // Presence is checked before content: a path the commit writes must be a file here, and one
      // it deletes must be gone.
      p.pending = unsettled(db, rel, p.here) || (e.new_ ? p.here.kind != Found::Kind::File
                                                        : p.here.kind != Found::Kind::None);
    }
    // Pending paths need no hash, as they wait anyway. A path that is not carried is never
    // pending, so each such file gets an index, which the switch below relies on.
    if (!p.pending && p.here.kind == Found::Kind::File) {
      p.blob = to_hash.size();
      to_hash.push_back(e.path);
    }
    paths.push_back(std::move(p));
  }
  auto ids = git::hash_objects(dir, to_hash);
  if (!ids) return {git_failure(ids.error()), {}};
  // Hashes are matched to paths by position, so a differing count would pair files with the wrong
  // ids.
  if (ids->size() != to_hash.size()) return {held("git: git hash-object: unexpected output"), {}};

  uint64_t waiting = 0;
  for (Path& p : paths) {
    // The table can agree with the disk while the file still holds other content than the
    // commit's; that too is waiting.
    if (p.carried && !p.pending && p.blob != SIZE_MAX) p.pending = p.entry->new_ != (*ids)[p.blob];
    waiting += p.pending;
  }
  // Waiting is reported before the paths outside the sync are judged, so nothing is planned until
  // the carried files have all arrived.
  if (waiting > 0)
    return {Decision{DeviceState::Waiting,
                     std::to_string(waiting) + " files changed in " + name + "'s commit are still syncing"},
            {}};

  auto differs = [&](const std::string& path) {
    return held(path + " differs from both commits here, and Kestrune doesn't sync it: commit or discard it, and "
                       "this computer follows");
  };
  FollowPlan plan;
  for (const Path& p : paths) {
    if (p.carried) continue;
    const git::DiffEntry& e = *p.entry;
    switch (p.here.kind) {
      case Found::Kind::File: {
        const std::string& blob = (*ids)[p.blob];
        // Take a commit that turns content A into B: a file holding B needs nothing, one holding A
        // is brought, and one holding C stops the follow.
        if (e.new_ == blob) continue;
        if (e.old != blob) return {differs(e.path), {}};
        break;
      }
      case Found::Kind::None:
        if (!e.new_) continue;
        // A missing file is brought only when the commit adds the path. If the old commit had it,
        // its absence is a local change and holds the follow.
        if (e.old) return {differs(e.path), {}};
        break;
      case Found::Kind::Other: return {differs(e.path), {}};
    }
    plan.bring.push_back(e.path);
  }
  return plan;
}

// Expects a branch and head on this side and two differing heads, as decide has checked. The steps
// run from cheap questions to the one that changes the repository, and each early return leaves
// the branch where it was.
Decision compute(SummaryState& s, state::StateDb& db, const std::string& key, const std::string& dir,
                 const git::HeadState& here, const state::RepoThere& other, const std::string& name) {
  const std::string& branch = *here.branch;
  const std::string& here_head = *here.head;
  if (here.busy) return {DeviceState::Waiting, *here.busy};
  // The ancestry questions below need the other commit in the local object store.
  if (!git::has_commit(dir, other.head)) {
    Instant now = s.clock->now();
    auto last = s.fetch_times.find(key);
    if (last == s.fetch_times.end() || now.since(last->second) >= s.fetch_interval) {
      // Noted before the fetch runs, so a failing one also waits out the interval. The time
      // belongs to the repository, so several devices with missing commits share one fetch.
      s.fetch_times[key] = now;
      // A failed fetch is silent; one that was not run for safety says why.
      auto fetched = git::fetch(dir);
      // The reason is kept between passes because most checks within the interval do not fetch,
      // yet still have to explain the missing commit.
      if (!fetched && fetched.error().not_run) s.fetch_not_run[key] = fetched.error().text;
      else s.fetch_not_run.erase(key);
    }
    // Asked again because the fetch may have brought the commit, or may have been skipped.
    if (!git::has_commit(dir, other.head)) {
      const std::string missing = name + " is at " + other.head.substr(0, 10) + " on " + branch + ", which isn't here yet";
      if (auto why = s.fetch_not_run.find(key); why != s.fetch_not_run.end())
        return held(missing + ", and this computer does not fetch it: " + why->second);
      return held(missing + ": push it there, and this computer follows");
    }
  }
  // If the other head is an ancestor of ours, that device has nothing new for us.
  auto behind = git::is_ancestor(dir, other.head, here_head);
  if (!behind) return git_failure(behind.error());
  if (*behind) return {DeviceState::Ahead, {}};
  auto ahead = git::is_ancestor(dir, here_head, other.head);
  if (!ahead) return git_failure(ahead.error());
  // Neither head contains the other: with a shared commit A, this side has gone on to B and the
  // other to C, and no forward move joins them.
  if (!*ahead)
    return held(branch + " here and on " + name + " have different commits: merge or rebase to bring them together");
  auto staged = git::has_staged_changes(dir);
  if (!staged) return git_failure(staged.error());
  auto staged_note = [&] {
    return held(name + " committed on " + branch +
                ", and changes are staged here: commit or unstage them, and this computer follows");
  };
  // Asked before follow_check so that staged changes stop the work before files are hashed.
  if (*staged) return staged_note();
  FollowPlan plan = follow_check(s, db, key, dir, here_head, other.head, name);
  if (plan.verdict) return std::move(*plan.verdict);
  // The old head goes along because the repository can change after the checks above. A stop
  // reported here becomes a waiting or held verdict instead of a follow.
  auto moved = git::follow(dir, branch, here_head, other.head, git::follow_message(name), plan.bring);
  if (!moved) return git_failure(moved.error());
  if (*moved) {
    switch ((*moved)->kind) {
      case git::FollowStop::Kind::Busy: return {DeviceState::Waiting, (*moved)->busy};
      case git::FollowStop::Kind::Staged: return staged_note();
      case git::FollowStop::Kind::Moved:
        return {DeviceState::Waiting, branch + " changed here while Kestrune checked it: it looks again shortly"};
    }
  }
  return {DeviceState::Followed, {}};
}

// An unknown id reloads the whole map; known names stay as they are until then. If the vault gives
// no list or lacks the id, the first eight characters serve as the name and are not cached, so the
// next call asks again.
std::string device_name(SummaryState& s, maintain::MaintenanceVault& vault, const std::string& id) {
  auto it = s.device_names.find(id);
  if (it != s.device_names.end()) return it->second;
  if (auto listed = vault.devices()) {
    std::unordered_map<std::string, std::string> names;
    for (auto& d : *listed) names[d.id] = d.name;
    s.device_names = std::move(names);
    it = s.device_names.find(id);
    if (it != s.device_names.end()) return it->second;
  }
  return id.substr(0, 8);
}

RepoDevice decide(SummaryState& s, maintain::MaintenanceVault& vault, state::StateDb& db, MaintenanceSender& sender,
                  const std::string& key, const std::string& dir, const git::HeadState& here,
                  const state::RepoThere& other) {
  std::string name = device_name(s, vault, other.device);
  auto shown = [&](DeviceState st, std::string note) {
    return RepoDevice{other.branch, name, other.head, std::move(note), std::string(state_word(st))};
  };
  // A missing branch or head on this side lands here too, which makes the dereferences in compute
  // valid.
  if (!here.branch || !other.branch || *here.branch != *other.branch || !here.head)
    return shown(DeviceState::OtherBranch, {});
  if (*here.head == other.head) return shown(DeviceState::InSync, {});

  // The inbox count is part of the pair because arriving files can turn a waiting verdict into a
  // follow while both heads stay the same.
  std::string pair;
  add(pair, *here.head);
  add(pair, other.head);
  add(pair, std::to_string(inbox_count(db)));
  auto slot = std::make_pair(key, name);
  Decision d;
  bool fresh = true;
  auto cached = s.verdicts.find(slot);
  if (cached != s.verdicts.end() && cached->second.pair_fingerprint == pair &&
      s.clock->now().since(cached->second.computed_at) < s.validity(cached->second.state)) {
    d = {cached->second.state, cached->second.note};
    fresh = false;
  } else {
    d = compute(s, db, key, dir, here, other, name);
    // Stamped after compute returns, so time spent in git does not eat into the validity.
    s.verdicts[slot] = DeviceVerdict{d.state, d.note, pair, s.clock->now()};
  }

  const DeviceVerdict& v = s.verdicts[slot];
  Duration valid = s.validity(d.state);
  bool same_note = (d.state != DeviceState::Waiting && d.state != DeviceState::Held) || v.note == d.note;
  // Wakes the next pass when this verdict expires. With a loop_cap of 5 s, a waiting verdict made
  // at 100 s and reused at 103 s lowers the deadline from 133 s to 105 s.
  if (valid > Duration{} && v.state == d.state && same_note) s.deadline = std::min(s.deadline, v.computed_at + valid);

  // A verdict reused from the cache was already announced when it was made.
  if (d.state == DeviceState::Followed && fresh)
    sender.send(MaintenanceMessage{MaintenanceEvent{maintain::Followed{key, *here.branch, other.head, name}}});
  return shown(d.state, std::move(d.note));
}

}  // namespace

std::string_view state_word(DeviceState state) {
  switch (state) {
    case DeviceState::InSync: return "in sync";
    case DeviceState::Ahead: return "ahead";
    case DeviceState::OtherBranch: return "other branch";
    case DeviceState::Waiting: return "waiting";
    case DeviceState::Held: return "held";
    case DeviceState::Followed: return "in sync";
  }
  return "in sync";
}

// Zero fits the two states that decide answers without git. With a loop_cap of 10 s, waiting lasts
// 10 s and held 60 s.
Duration SummaryState::validity(DeviceState state) const {
  switch (state) {
    case DeviceState::Ahead:
    case DeviceState::Followed: return kLongValidity;
    case DeviceState::Waiting: return loop_cap;
    case DeviceState::Held: return loop_cap.times(6);
    case DeviceState::InSync:
    case DeviceState::OtherBranch: return {};
  }
  return {};
}

// The byte after the prefix must be a slash or the end: "app" holds "App/x" and "app", but not
// "apple/x".
bool path_in_repo(std::string_view repo, std::string_view path) {
  if (repo.empty()) return true;
  if (path.size() < repo.size() || !ascii_iequal(path.substr(0, repo.size()), repo)) return false;
  return path.size() == repo.size() || path[repo.size()] == '/';
}

// The caller compares this text with the last one, so equal data has to give equal text; missing
// optionals are written as null rather than left out.
std::string repos_json(const std::vector<RepoStatus>& repos) {
  json::Writer w;
  auto opt = [&](std::string_view k, const std::optional<std::string>& v) {
    w.key(k);
    if (v) w.string(*v);
    else w.null();
  };
  w.begin_array();
  for (const auto& r : repos) {
    w.begin_object();
    opt("branch", r.branch);
    opt("busy", r.busy);
    w.key("devices");
    w.begin_array();
    for (const auto& d : r.devices) {
      w.begin_object();
      opt("branch", d.branch);
      w.key("device");
      w.string(d.device);
      w.key("head");
      w.string(d.head);
      w.key("note");
      w.string(d.note);
      w.key("state");
      w.string(d.state);
      w.end_object();
    }
    w.end_array();
    opt("head", r.head);
    w.key("held");
    w.number(r.held);
    w.key("heldWhy");
    w.begin_array();
    for (const auto& why : r.held_why) w.string(why);
    w.end_array();
    w.key("repo");
    w.string(r.repo);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

namespace maintain {

// If one of the three reads fails, the pass ends with the stored status, fingerprint and deadline
// untouched.
void summarize_repos(SummaryState& s, MaintenanceVault& vault, state::StateDb& db, MaintenanceSender& sender) {
  auto here_rows = db.repos_here();
  if (!here_rows) return;
  auto there = db.repos_there();
  if (!there) return;
  auto held_rows = db.held_items();
  if (!held_rows) return;
  int64_t inbox = inbox_count(db);

  std::vector<std::string> keys;
  keys.reserve(here_rows->size());
  for (const auto& [k, _] : *here_rows) keys.push_back(k);
  // A fixed order keeps the same rows from giving a different fingerprint, and also orders the
  // JSON.
  std::sort(keys.begin(), keys.end());

  std::string fp;
  for (const auto& k : keys) {
    const auto& [branch, head] = here_rows->at(k);
    add(fp, k);
    add_opt(fp, branch);
    add(fp, head);
  }
  // Records begin with a digit, so the bar marks where one list ends and the next begins.
  fp += '|';
  for (const auto& t : *there) {
    add(fp, t.device);
    add(fp, t.repo);
    add_opt(fp, t.branch);
    add(fp, t.head);
    add(fp, std::to_string(t.at_ms));
  }
  fp += '|';
  for (const auto& [path, why] : *held_rows) {
    add(fp, path);
    add(fp, why);
  }
  fp += '|';
  add(fp, std::to_string(inbox));

  Instant now = s.clock->now();
  if (s.fingerprint && *s.fingerprint == fp && now < s.deadline) return;
  // Set before the loop because decide can only lower it.
  s.deadline = now + kRecheck;

  std::vector<RepoStatus> list;
  for (const auto& key : keys) {
    std::string dir = join(s.root, key);
    auto here = git::head(dir, s.root);
    // A repository whose head cannot be read is left out of the summary.
    if (!here) continue;
    RepoStatus r;
    r.repo = key;
    r.branch = here->branch;
    r.busy = here->busy;
    r.head = here->head;
    for (const auto& other : *there)
      if (ascii_iequal(other.repo, key)) r.devices.push_back(decide(s, vault, db, sender, key, dir, *here, other));
    for (const auto& [path, why] : *held_rows) {
      // With nested repositories a held path counts for each one that contains it.
      if (!path_in_repo(key, path)) continue;
      ++r.held;
      r.held_why.push_back(why);
    }
    // unique drops neighbouring duplicates only, hence the sort. Three paths held for one reason
    // give held 3 and a single entry here.
    std::sort(r.held_why.begin(), r.held_why.end());
    r.held_why.erase(std::unique(r.held_why.begin(), r.held_why.end()), r.held_why.end());
    list.push_back(std::move(r));
  }
  // These are the inputs as read before the loop, so rows that changed meanwhile trigger another
  // pass.
  s.fingerprint = std::move(fp);

  std::string text = repos_json(list);
  if (text != s.last_json) {
    (void)db.status_set(state::status::repos, text);
    s.last_json = std::move(text);
  }
}

}  // namespace maintain
}  // namespace kr::engine
