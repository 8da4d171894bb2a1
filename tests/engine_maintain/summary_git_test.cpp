// The repository summary against real repositories: two clones of one bare
// origin stand for two computers, and the rows a pull would write stand for
// what the other computer reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "common/json.h"
#include "engine/git/git.h"
#include "engine/git/synced.h"
#include "engine/maintain/summary.h"
#include "engine/state/keys.h"
#include "platform/dir_listing.h"
#include "engine_maintain/fake_vault.h"
#include "support/git_home.h"
#include "support/temp_dir.h"

namespace kr::engine {
namespace {

namespace fs = std::filesystem;

// SetUp lists this device in the vault, so rows show it as "Laptop". A device the vault doesn't
// list shows as the first 8 characters of its id, here "ffee0000" for kUnlisted.
const std::string kLaptop = "a1b2c3d4e5f60718";
const std::string kUnlisted = "ffee000011112222";

// One device's row as the summary reports it, cut down to the three fields the tests compare. The
// defaulted equality lets whole lists of rows go into one EXPECT_EQ.
struct Shown {
  std::string device, state, note;
  bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{" << s.device << ", " << s.state << ", " << s.note << "}";
}

// Clone a plays the other computer and clone b, inside the synced folder root, is the one being
// summarized. A test commits in a, puts the files in b with arrive(), announces the head with
// set_there(), then calls shown() or repos(), each of which runs one summary pass. Verdicts are
// remembered in s between passes, so a test that wants a fresh one must first advance the clock
// far enough.
class RepoSummary : public ::testing::Test {
 public:  // the follow cases set up the computers from outside
  static void SetUpTestSuite() {
    // One directory serves the whole suite and is handed to isolate_git before any SetUp runs git.
    // FollowCheck is a suite of its own and runs this again for a new directory.
    home_ = new kr::test::TempDir;
    kr::test::isolate_git(*home_);
  }
  static void TearDownTestSuite() { delete home_; }

  void SetUp() override {
    origin = tmp.str() + "/origin.git";
    a = tmp.str() + "/a/proj";
    root = tmp.str() + "/b";
    b = root + "/proj";
    fs::create_directories(tmp.path() / "a");
    fs::create_directories(root);
    git_ok(tmp.str(), {"init", "-q", "--bare", "-b", "main", origin});
    git_ok(tmp.str(), {"clone", "-q", origin, a});
    base = commit(a, "base.txt", "base\n");
    // The push must come before b is cloned: both clones then start from base, while a clone of
    // the empty origin would have no commit to compare.
    git_ok(a, {"push", "-q", "origin", "main"});
    git_ok(tmp.str(), {"clone", "-q", origin, b});
    auto opened = state::open(tmp.path() / "state" / "state.db");
    ASSERT_TRUE(opened.has_value());
    db.emplace(std::move(*opened));
    vault.device_list = {{kLaptop, "Laptop", 1, 1}};
    set_here(base);
    // The summary sends its messages into tx, and messages() reads them from rx on the same thread
    // once the pass is over.
    auto [t, r] = make_channel<MaintenanceMessage>();
    tx = std::move(t);
    rx = std::move(r);
    // The clock stands still until a test advances it, so how long a verdict lasts never depends
    // on how long git takes.
    s = std::make_unique<SummaryState>(root, Duration::seconds(10), Duration::seconds(120), clock);
  }

  // A failed git command is recorded as a test failure, but the test goes on with an empty string.
  // An expectation of "" can therefore hold after a failure, though the test as a whole still
  // fails.
  std::string git_ok(const std::string& dir, std::vector<std::string> args) {
    auto r = kr::test::run_git(dir, std::move(args));
    EXPECT_TRUE(r.ok) << r.err;
    if (!r.ok) return {};
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // Only the named file is added here, but git commits everything already staged, so files a test
  // added beforehand go into the same commit. Returns the full hash.
  std::string commit(const std::string& dir, const std::string& file, const std::string& text) {
    kr::test::write_text(fs::path(dir) / file, text);
    git_ok(dir, {"add", "--", file});
    git_ok(dir, {"commit", "-q", "-m", "edit " + file});
    return git_ok(dir, {"rev-parse", "HEAD"});
  }
  // The assertion leaves only this helper, not the calling test. Callers paste values straight
  // into the text, so those must not contain a single quote.
  void sql(const std::string& text) { ASSERT_TRUE(db->execute_batch(text).has_value()) << text; }
  void set_here(const std::string& head) {
    sql("INSERT OR REPLACE INTO repos_here VALUES ('proj', 'main', '" + head + "')");
  }
  // Announces a head only. Nothing is copied into b and no commit is fetched, so a test can
  // announce a commit before its files or its objects are there.
  void set_there(const std::string& device, const std::string& head, const std::string& branch = "main",
                 const std::string& repo = "proj") {
    sql("INSERT OR REPLACE INTO repos_there VALUES ('" + device + "', '" + repo + "', '" + branch + "', '" + head +
        "', 5)");
  }
  // What the sync does for a file of A's commit: the same bytes here, and
  // the table row the capture or apply leaves.
  void arrive(const std::string& file) {
    // copy_file makes no folders, so the file's folder must already exist in b. Without
    // overwrite_existing, a file that b already has would make the copy fail.
    fs::copy_file(fs::path(a) / file, fs::path(b) / file, fs::copy_options::overwrite_existing);
    record(file);
  }
  // Takes size and modification time from the disk as they are now, so it must follow the last
  // write to the file. The hash and version stamp are left at their defaults.
  void record(const std::string& file) {
    std::optional<platform::ListedEntry> e;
    ASSERT_FALSE(platform::system_lister().stat_entry(b + "/" + file, e));
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(db->record_capture("proj/" + file, static_cast<int64_t>(e->size), e->modified_ns, state::Hash{},
                                   state::VersionStamp{})
                    .has_value());
  }

  // Runs a full pass on every call, so two calls in a row are two passes, and the second may
  // answer from what s remembers.
  std::string repos() {
    maintain::summarize_repos(*s, vault, *db, tx);
    auto all = db->status_all();
    EXPECT_TRUE(all.has_value());
    return all && all->contains("repos") ? all->at("repos") : "";
  }
  // Reads only the first repository in the list. No repositories gives an empty vector, which
  // looks the same as a repository without devices.
  std::vector<Shown> shown() {
    auto v = json::parse(repos());
    EXPECT_TRUE(v.has_value());
    std::vector<Shown> out;
    if (!v || v->items.empty()) return out;
    for (const auto& d : v->items[0].find("devices")->items)
      out.push_back({d.find("device")->text, d.find("state")->text, d.find("note")->text});
    return out;
  }
  // Empties the channel, so each call returns just what was sent since the one before.
  std::vector<MaintenanceMessage> messages() {
    std::vector<MaintenanceMessage> out;
    while (auto m = rx.try_receive()) out.push_back(std::move(*m));
    return out;
  }
  // Names the local branch in full, so a fetch that moves only origin/main doesn't change the
  // answer.
  std::string branch_head(const std::string& dir) { return git_ok(dir, {"rev-parse", "refs/heads/main"}); }

  static kr::test::TempDir* home_;
  kr::test::TempDir tmp;
  std::string origin, a, root, b, base;
  std::optional<state::StateDb> db;
  test::FakeVault vault;
  ManualClock clock;
  MaintenanceSender tx;
  MaintenanceReceiver rx;
  // Declared last, so it is destroyed before the clock it was built with.
  std::unique_ptr<SummaryState> s;
};
kr::test::TempDir* RepoSummary::home_ = nullptr;

TEST_F(RepoSummary, FollowsACommitWhoseFilesHaveArrived) {
  kr::test::write_text(fs::path(a) / "sub/new.txt", "new\n");
  git_ok(a, {"add", "--", "sub/new.txt"});
  std::string c1 = commit(a, "base.txt", "changed\n");
  git_ok(a, {"push", "-q", "origin", "main"});
  // The folder has to be made by hand before arrive("sub/new.txt") can copy into it.
  fs::create_directories(fs::path(b) / "sub");
  arrive("base.txt");
  arrive("sub/new.txt");
  // The commit is on the origin, but b has not fetched it, so the pass below must get it before it
  // can move the branch.
  set_there(kLaptop, c1);

  EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "in sync", ""}}));
  EXPECT_EQ(branch_head(b), c1);
  EXPECT_EQ(git_ok(b, {"reflog", "-1", "--format=%gs", "refs/heads/main"}), "Kestrune: follow Laptop");
  EXPECT_EQ(git_ok(b, {"status", "--porcelain"}), "");  // the index moved with the branch
  // The follow is announced with the repository, branch, new head and the device's shown name, and
  // just once.
  auto msgs = messages();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(msgs[0].event());
  EXPECT_EQ(std::get<maintain::Followed>(*msgs[0].event()), (maintain::Followed{"proj", "main", c1, "Laptop"}));

  // The engine records the new head; both heads are equal, git is not asked.
  set_here(c1);
  std::string text = repos();
  EXPECT_EQ(text, "[{\"branch\":\"main\",\"busy\":null,\"devices\":[{\"branch\":\"main\",\"device\":\"Laptop\",\"head\":\"" +
                      c1 + "\",\"note\":\"\",\"state\":\"in sync\"}],\"head\":\"" + c1 +
                      "\",\"held\":0,\"heldWhy\":[],\"repo\":\"proj\"}]");
  EXPECT_TRUE(messages().empty());
}

TEST_F(RepoSummary, StagedChangesHoldAndAMergeInProgressWaits) {
  std::string c1 = commit(a, "base.txt", "changed\n");
  git_ok(a, {"push", "-q", "origin", "main"});
  arrive("base.txt");
  set_there(kLaptop, c1);
  // This file is not part of the other computer's commit: a staged change is enough to hold, even
  // when it doesn't touch the same paths.
  kr::test::write_text(fs::path(b) / "local.txt", "mine\n");
  git_ok(b, {"add", "--", "local.txt"});

  const std::string staged = "Laptop committed on main, and changes are staged here: commit or unstage them, and this "
                             "computer follows";
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "held", staged}}));
  EXPECT_EQ(branch_head(b), base);

  // The reset unstages local.txt but leaves it in the folder as an untracked file, which doesn't
  // stop the follow at the end.
  git_ok(b, {"reset", "-q"});
  // Within the held verdict's 60 s the same pair of commits is not judged again.
  clock.advance(Duration::seconds(31));
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "held", staged}}));

  // Git marks an unfinished merge with this file, so writing it is enough to look like one. With
  // the 30 s below, 61 s have passed since the held verdict, and it no longer answers.
  kr::test::write_text(fs::path(b) / ".git/MERGE_HEAD", c1 + "\n");
  clock.advance(Duration::seconds(30));
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "waiting", "a merge is in progress"}}));
  EXPECT_EQ(branch_head(b), base);

  fs::remove(fs::path(b) / ".git/MERGE_HEAD");
  clock.advance(Duration::seconds(31));
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "in sync", ""}}));
  EXPECT_EQ(branch_head(b), c1);
  // One message over all the passes: held and waiting rows send none.
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(RepoSummary, AMissingCommitIsFetchedAtMostOncePerInterval) {
  // Every fetch from the origin runs this upload-pack, which counts.
  std::string counter = tmp.str() + "/fetches";
  std::string script = tmp.str() + "/upload-pack";
  // Adds one line to the counter and then becomes the real upload-pack with the same arguments, so
  // fetches work as usual and the number of lines is the number of fetches. Only b is configured
  // to use it, and a push doesn't run upload-pack, so what a does is not counted.
  kr::test::write_text(script, "#!/bin/sh\necho x >> '" + counter + "'\nexec git-upload-pack \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  git_ok(b, {"config", "remote.origin.uploadpack", script});
  auto fetches = [&] {
    std::string t = kr::test::read_text(counter);
    return std::count(t.begin(), t.end(), '\n');
  };

  std::string c1 = commit(a, "base.txt", "not pushed\n");  // not on the origin yet
  arrive("base.txt");
  set_there(kLaptop, c1);
  const std::string missing = "Laptop is at " + c1.substr(0, 10) +
                              " on main, which isn't here yet: push it there, and this computer follows";
  // The fetch succeeds but can't bring a commit the origin doesn't have, so the row asks for a
  // push.
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "held", missing}}));
  EXPECT_EQ(fetches(), 1);

  clock.advance(Duration::seconds(61));  // the held verdict expired, the fetch interval did not
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "held", missing}}));
  EXPECT_EQ(fetches(), 1);

  git_ok(a, {"push", "-q", "origin", "main"});
  // 122 s have now passed since the first fetch, more than the 120 s given to SummaryState, so a
  // second one is allowed and finds the pushed commit.
  clock.advance(Duration::seconds(61));
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "in sync", ""}}));
  EXPECT_EQ(fetches(), 2);
  EXPECT_EQ(branch_head(b), c1);
}

// A fetch whose ssh would read what another computer wrote is not run, and
// the repository says why.
TEST_F(RepoSummary, AFetchThatCannotRunSafelySaysWhy) {
  const std::string tool = root + "/tools/ssh";  // in the synced folder
  // Leaves a file named "ran" if it is ever started, which the last line of the test looks for.
  kr::test::write_text(tool, "#!/bin/sh\ntouch '" + tmp.str() + "/ran'\nexit 1\n");
  fs::permissions(tool, fs::perms::owner_all);
  // Has to exist before the pass, because it is what makes root count as a synced folder. It lasts
  // until the end of the test.
  git::SyncedFolderClaim synced(root);
  git_ok(b, {"config", "core.sshCommand", tool});
  // Git needs an ssh program only for an ssh address. With the origin's plain path,
  // core.sshCommand would play no part.
  git_ok(b, {"remote", "set-url", "origin", "ssh://nowhere.invalid/origin.git"});
  std::string c1 = commit(a, "base.txt", "not here\n");
  arrive("base.txt");
  set_there(kLaptop, c1);
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "held",
                                          "Laptop is at " + c1.substr(0, 10) +
                                              " on main, which isn't here yet, and this computer does not fetch it: "
                                              "git fetch is not run in \"" + b + "\": its ssh program \"" + tool +
                                              "\" lies in a synced folder"}}));
  EXPECT_FALSE(fs::exists(tmp.str() + "/ran"));
}

// A ".git" file that sync may have brought names a git directory in the
// synced data, whose configuration runs programs: the summary never takes
// it for a repository, so git never runs there. A submodule's ".git" file,
// naming a folder inside its repository's real ".git", still counts.
TEST_F(RepoSummary, AGitFileNamingSyncedDataIsNoRepository) {
  const std::string marker = tmp.str() + "/marker";
  fs::create_directories(root + "/evil");
  fs::copy(b + "/.git", root + "/gitdir", fs::copy_options::recursive);
  // The path is relative to the folder holding the ".git" file, so from evil it leads to the
  // gitdir copy next to it.
  kr::test::write_text(root + "/evil/.git", "gitdir: ../gitdir\n");
  // Both program settings create the marker when run, so one check at the end covers either of
  // them. --file writes to exactly that configuration.
  for (auto [key, value] : {std::pair{"core.fsmonitor", "touch " + marker}, {"core.sshCommand", "touch " + marker},
                            {"remote.origin.url", std::string("ssh://127.0.0.1/nowhere.git")}})
    git_ok(root + "/gitdir", {"config", "--file", root + "/gitdir/config", key, value});
  // The submodule's way: its git directory inside the repository's own.
  fs::copy(b + "/.git", tmp.str() + "/sub-git", fs::copy_options::recursive);
  fs::create_directories(b + "/.git/modules");
  // The copy goes by way of sub-git outside the repository, because copying ".git" straight into a
  // folder inside itself would have the source grow while it is being read.
  fs::copy(tmp.str() + "/sub-git", b + "/.git/modules/sub", fs::copy_options::recursive);
  fs::create_directories(b + "/sub");
  kr::test::write_text(b + "/sub/.git", "gitdir: ../.git/modules/sub\n");

  std::string ahead = commit(a, "base.txt", "not pushed\n");
  sql("INSERT OR REPLACE INTO repos_here VALUES ('evil', 'main', '" + base + "')");
  sql("INSERT OR REPLACE INTO repos_here VALUES ('proj/sub', 'main', '" + base + "')");
  // Gives evil a device whose commit is missing here. If evil were taken for a repository, the
  // pass would have a reason to run git in it.
  set_there(kLaptop, ahead, "main", "evil");
  auto v = json::parse(repos());
  ASSERT_TRUE(v.has_value());
  std::vector<std::string> listed;
  for (const auto& r : v->items) listed.push_back(r.find("repo")->text);
  EXPECT_EQ(listed, (std::vector<std::string>{"proj", "proj/sub"}));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RepoSummary, VerdictsWithoutAFollow) {
  std::string ahead = commit(b, "base.txt", "ours\n");  // B is ahead of base
  set_here(ahead);
  std::string theirs = commit(a, "other.txt", "theirs\n");
  // Goes to the branch side, so the origin's main stays at base while the commit still becomes
  // available to b.
  git_ok(a, {"push", "-q", "origin", "main:side"});
  // With both commits present in b the histories can be compared: each has one commit the other
  // lacks, so neither side can simply move forward.
  git_ok(b, {"fetch", "-q", "origin"});
  set_there(kLaptop, base);
  set_there(kUnlisted, theirs);
  // Its head equals ours, yet the verdict is "other branch": the branch name is compared as well
  // as the commit.
  set_there("0000aaaa0000aaaa", ahead, "side", "PROJ");  // a key differing in case is the same repository
  // No repository here has this key, so the four rows inserted give three rows shown.
  sql("INSERT INTO repos_there VALUES ('1111bbbb1111bbbb', 'elsewhere', 'main', '" + base + "', 5)");
  auto rows = shown();
  ASSERT_EQ(rows.size(), 3u);
  // Sorted by character code, where digits come before capitals and capitals before small letters:
  // "0000aaaa", "Laptop", "ffee0000".
  std::sort(rows.begin(), rows.end(), [](const Shown& x, const Shown& y) { return x.device < y.device; });
  EXPECT_EQ(rows, (std::vector<Shown>{
                      {"0000aaaa", "other branch", ""},
                      {"Laptop", "ahead", ""},
                      {"ffee0000", "held",
                       "main here and on ffee0000 have different commits: merge or rebase to bring them together"}}));

  // Once the vault lists the device, its name shows.
  vault.device_list.push_back({kUnlisted, "Desk", 1, 1});
  // Names already looked up are kept in s, so the new list entry would not be read without this.
  // The 61 s then let the held verdict expire, whose note still has the old name in it.
  s->device_names.clear();
  clock.advance(Duration::seconds(61));
  rows = shown();
  EXPECT_TRUE(std::count(rows.begin(), rows.end(), Shown{"Desk", "held",
                        "main here and on Desk have different commits: merge or rebase to bring them together"}));
}

TEST_F(RepoSummary, FollowCheckWaitsForSyncAndGuardsFilesTheSyncSkips) {
  // The sync skips *.skip; git tracks them.
  kr::test::write_text(fs::path(root) / ".kestruneignore", "*.skip\n");
  kr::test::write_text(fs::path(a) / "same.skip", "v1\n");
  kr::test::write_text(fs::path(a) / "stale.skip", "v1\n");
  git_ok(a, {"add", "--", "same.skip", "stale.skip"});
  std::string c1 = commit(a, "base.txt", "one\n");
  git_ok(a, {"push", "-q", "origin", "main"});
  // Brings b to c1 with both skipped files at "v1", the version that later decides whether git may
  // replace them.
  git_ok(b, {"pull", "-q", "--ff-only"});
  set_here(c1);
  base = c1;

  kr::test::write_text(fs::path(a) / "same.skip", "v2\n");
  kr::test::write_text(fs::path(a) / "stale.skip", "v2\n");
  kr::test::write_text(fs::path(a) / "c.txt", "c\n");
  git_ok(a, {"add", "--", "same.skip", "stale.skip", "c.txt"});
  std::string c2 = commit(a, "base.txt", "two\n");
  git_ok(a, {"push", "-q", "origin", "main"});
  git_ok(b, {"fetch", "-q", "origin"});
  set_there(kLaptop, c2);
  // Copied without a table row, as the sync doesn't carry it. It already equals the new commit, so
  // it neither waits nor holds.
  fs::copy_file(fs::path(a) / "same.skip", fs::path(b) / "same.skip", fs::copy_options::overwrite_existing);
  arrive("base.txt");
  // c.txt has not arrived, and its version waits in the inbox.
  store::FileVersion v;
  v.path = "proj/c.txt";
  ASSERT_TRUE(db->queue_incoming(kLaptop, v).has_value());
  // The count is c.txt alone: base.txt has arrived, and stale.skip is not waited for because the
  // sync will never bring it.
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "waiting", "1 files changed in Laptop's commit are still syncing"}}));

  sql("DELETE FROM inbox");
  arrive("c.txt");
  // Neither "v1" nor "v2", so moving the branch would either lose this text or leave the file
  // different from the commit.
  kr::test::write_text(fs::path(b) / "stale.skip", "edited here\n");
  clock.advance(Duration::seconds(11));
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "held",
                                          "stale.skip differs from both commits here, and Kestrune doesn't sync it: "
                                          "commit or discard it, and this computer follows"}}));
  EXPECT_EQ(branch_head(b), c1);

  // Back at our commit's version: checked out with the move.
  kr::test::write_text(fs::path(b) / "stale.skip", "v1\n");
  // Passes the 60 s of the held verdict. After a waiting row, 11 s were enough.
  clock.advance(Duration::seconds(61));
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "in sync", ""}}));
  EXPECT_EQ(branch_head(b), c2);
  EXPECT_EQ(kr::test::read_text(fs::path(b) / "stale.skip"), "v2\n");
  EXPECT_EQ(git_ok(b, {"status", "--porcelain"}), "");
}

// Every path of the other computer's commit, by what the commit does to it
// and whether the sync carries it. The sync skips *.skip and out/; c.txt,
// old.txt and base.txt sync, and each case's commit starts from c1.
struct FollowCase {
  // Serves as the commit message and, with spaces turned into underscores, as the test's name.
  const char* name;
  std::function<void(RepoSummary&)> commit;      // on A, before its commit
  std::function<void(RepoSummary&)> arrived;     // on B before the first look
  std::function<void(RepoSummary&)> then;        // on B before the second look (none: one look)
  // No value means the file must not exist.
  std::map<std::string, std::optional<std::string>> files;  // on B after the follow
  std::optional<std::string> held = {};                     // the note when it must not follow
};

// Without this, a failure would print the struct's raw bytes instead of a name.
void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.name; }

class FollowCheck : public RepoSummary, public ::testing::WithParamInterface<FollowCase> {};

// Both clones start from c1, the case changes a and commits that as c2, and b has the objects but
// not yet the files. After that the test takes one of three ways: a hold that changes nothing, a
// wait followed by a follow, or a follow at the first look.
TEST_P(FollowCheck, EndsWithTheCommitExactlyOrMovesNothing) {
  const FollowCase& c = GetParam();
  kr::test::write_text(fs::path(root) / ".kestruneignore", "*.skip\nout/\n");
  for (auto [file, text] : {std::pair{"gone.skip", "v1\n"}, {"other.skip", "v1\n"}, {"c.txt", "c1\n"},
                            {"old.txt", "old\n"}}) {
    kr::test::write_text(fs::path(a) / file, text);
    git_ok(a, {"add", "--", file});
  }
  std::string c1 = commit(a, "base.txt", "one\n");
  git_ok(a, {"push", "-q", "origin", "main"});
  git_ok(b, {"pull", "-q", "--ff-only"});
  // Gives the synced files rows that match the disk. The skipped files get none, just as the sync
  // would leave them.
  for (const char* file : {"c.txt", "old.txt", "base.txt"}) record(file);
  set_here(c1);

  c.commit(*this);
  // -A stages deletions and new files too, so the case only has to change the folder.
  git_ok(a, {"add", "-A"});
  git_ok(a, {"commit", "-q", "-m", c.name});
  std::string c2 = git_ok(a, {"rev-parse", "HEAD"});
  git_ok(a, {"push", "-q", "origin", "main"});
  git_ok(b, {"fetch", "-q", "origin"});
  set_there(kLaptop, c2);
  if (c.arrived) c.arrived(*this);
  // Taken before the pass, because a held case may already have an untracked file in b. Afterwards
  // the status must be the same, not empty.
  const std::string status = git_ok(b, {"status", "--porcelain"});
  auto expect_files = [&] {
    for (const auto& [file, text] : c.files) {
      SCOPED_TRACE(file);
      // Inside the lambda this ends only the file check, not the test.
      ASSERT_EQ(fs::exists(fs::path(b) / file), text.has_value());
      if (text) {
        EXPECT_EQ(kr::test::read_text(fs::path(b) / file), *text);
      }
    }
  };

  if (c.held) {
    EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "held", *c.held}}));
    EXPECT_EQ(branch_head(b), c1);
    EXPECT_EQ(git_ok(b, {"status", "--porcelain"}), status);
    expect_files();
    return;
  }
  if (c.then) {
    // Not arrived yet: nothing moves, and git here shows nothing changed.
    EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "waiting", "1 files changed in Laptop's commit are still syncing"}}));
    EXPECT_EQ(branch_head(b), c1);
    EXPECT_EQ(git_ok(b, {"status", "--porcelain"}), "");
    c.then(*this);
    // Just past the 10 s given to SummaryState, so the pass looks at the files again.
    clock.advance(Duration::seconds(11));
  }
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "in sync", ""}}));
  EXPECT_EQ(branch_head(b), c2);
  EXPECT_EQ(git_ok(b, {"status", "--porcelain"}), "");
  expect_files();
}

// An empty {} in place of a step leaves that std::function unset, and the test skips it. Cases
// that change skipped files need no second look, since the follow itself has to write or delete
// those files. Cases that change synced files wait until the step marks them as arrived.
INSTANTIATE_TEST_SUITE_P(
    Paths, FollowCheck,
    ::testing::Values(
        FollowCase{"deletes and edits skipped files",
                   [](RepoSummary& t) {
                     fs::remove(fs::path(t.a) / "gone.skip");
                     kr::test::write_text(fs::path(t.a) / "other.skip", "v2\n");
                     kr::test::write_text(fs::path(t.a) / "base.txt", "two\n");
                   },
                   [](RepoSummary& t) { t.arrive("base.txt"); },
                   {},
                   {{"gone.skip", std::nullopt}, {"other.skip", "v2\n"}, {"base.txt", "two\n"}}},
        FollowCase{"adds skipped files",
                   [](RepoSummary& t) {
                     kr::test::write_text(fs::path(t.a) / "new.skip", "n\n");
                     kr::test::write_text(fs::path(t.a) / "out/gen.txt", "g\n");
                     kr::test::write_text(fs::path(t.a) / "base.txt", "two\n");
                   },
                   [](RepoSummary& t) { t.arrive("base.txt"); },
                   {},
                   {{"new.skip", "n\n"}, {"out/gen.txt", "g\n"}}},
        FollowCase{"adds a synced file that has not arrived",
                   [](RepoSummary& t) { kr::test::write_text(fs::path(t.a) / "added.txt", "added\n"); },
                   {},
                   [](RepoSummary& t) { t.arrive("added.txt"); },
                   {{"added.txt", "added\n"}}},
        FollowCase{"edits a synced file that has not arrived",
                   [](RepoSummary& t) { kr::test::write_text(fs::path(t.a) / "c.txt", "c2\n"); },
                   {},
                   [](RepoSummary& t) { t.arrive("c.txt"); },
                   {{"c.txt", "c2\n"}}},
        FollowCase{"deletes a synced file still here",
                   [](RepoSummary& t) { fs::remove(fs::path(t.a) / "old.txt"); },
                   {},
                   [](RepoSummary& t) {
                     // A deletion arrives in two parts, the file gone from the disk and its row
                     // marked deleted, and this step does both.
                     fs::remove(fs::path(t.b) / "old.txt");
                     t.sql("UPDATE files SET deleted = 1 WHERE path = 'proj/old.txt'");
                   },
                   {{"old.txt", std::nullopt}}},
        // git would replace the file in the way with a folder.
        FollowCase{"adds a skipped file where a file of the person lies on its way",
                   [](RepoSummary& t) { kr::test::write_text(fs::path(t.a) / "gen.skip/x.txt", "x\n"); },
                   [](RepoSummary& t) { kr::test::write_text(fs::path(t.b) / "gen.skip", "mine\n"); },
                   {},
                   {{"gen.skip", "mine\n"}},
                   "gen.skip/x.txt differs from both commits here, and Kestrune doesn't sync it: commit or "
                   "discard it, and this computer follows"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, and each must be unique. Only
      // spaces are replaced here, so a case name must avoid other punctuation.
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

TEST_F(RepoSummary, ASymlinkInTheCommitHolds) {
  // The link is never put into b, yet the row is held rather than waiting: a symlink in the commit
  // decides the verdict whatever has arrived.
  fs::create_symlink("base.txt", fs::path(a) / "link");
  git_ok(a, {"add", "--", "link"});
  std::string c1 = commit(a, "base.txt", "x\n");
  git_ok(a, {"push", "-q", "origin", "main"});
  git_ok(b, {"fetch", "-q", "origin"});
  arrive("base.txt");
  set_there(kLaptop, c1);
  EXPECT_EQ(shown(), (std::vector<Shown>{{"Laptop", "held",
                                          "Laptop's commit changes a submodule or symlink: update this repository "
                                          "with git"}}));
  EXPECT_EQ(branch_head(b), base);
}

TEST_F(RepoSummary, HeldRowsAndVanishedRepositories) {
  sql("INSERT INTO repos_here VALUES ('', 'main', '" + base + "')");  // the folder itself is no repository
  // Three of the four rows belong to proj: case is ignored, so PROJ/y counts, while projector/w
  // shares only the first letters and not the folder. Their reasons b, a, a are listed once each
  // and sorted, giving a, b.
  sql("INSERT INTO inbox (device, path, version, held) VALUES ('d', 'proj/x', '{}', 'b'), ('d', 'PROJ/y', '{}', 'a'),"
      " ('d', 'proj/z', '{}', 'a'), ('d', 'projector/w', '{}', 'c')");
  auto v = json::parse(repos());
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->items.size(), 1u);
  EXPECT_EQ(v->items[0].find("repo")->text, "proj");
  EXPECT_EQ(v->items[0].find("held")->text, "3");
  ASSERT_EQ(v->items[0].find("heldWhy")->items.size(), 2u);
  EXPECT_EQ(v->items[0].find("heldWhy")->items[0].text, "a");
  EXPECT_EQ(v->items[0].find("heldWhy")->items[1].text, "b");

  // The row in repos_here stays, so it is the missing ".git" that takes the repository off the
  // list. The status value is then an empty list, not absent.
  fs::remove_all(fs::path(b) / ".git");
  clock.advance(Duration::seconds(31));
  EXPECT_EQ(repos(), "[]");
}

}  // namespace
}  // namespace kr::engine
