// An incoming version or deletion meets a local change made at the worst
// moment: right before the apply's rename or unlink, by an edit that keeps
// size and time, or in a file another program holds open for appending. The
// local change is never lost: it stays in place or as a conflict copy, and
// both computers end the same.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/time_text.h"
#include "two_devices.h"

namespace kr::test {
namespace {

namespace fs = std::filesystem;

// A change made by "another program" right before this process renames or
// unlinks a name whose last component is `name`; it runs once.
struct BeforeCall {
  std::mutex m;
  std::string name;
  std::function<void()> action;
  bool fired = false;
};
BeforeCall before_call;

bool names(const char* path, const std::string& name) {
  if (!path) return false;
  std::string_view p(path);
  size_t slash = p.rfind('/');
  return (slash == std::string_view::npos ? p : p.substr(slash + 1)) == name;
}

void maybe_fire(const char* a, const char* b) {
  std::function<void()> act;
  {
    std::lock_guard lock(before_call.m);
    if (!before_call.action || !(names(a, before_call.name) || names(b, before_call.name))) return;
    act = std::move(before_call.action);
    before_call.action = nullptr;
    before_call.fired = true;
  }
  act();
}

}  // namespace
}  // namespace kr::test

// The program's own calls pass through these first.
extern "C" int renameat(int od, const char* o, int nd, const char* n) {
  kr::test::maybe_fire(o, n);
  return static_cast<int>(::syscall(SYS_renameat, od, o, nd, n));
}
extern "C" int renameat2(int od, const char* o, int nd, const char* n, unsigned flags) {
  kr::test::maybe_fire(o, n);
  return static_cast<int>(::syscall(SYS_renameat2, od, o, nd, n, flags));
}
extern "C" int unlinkat(int d, const char* p, int flags) {
  kr::test::maybe_fire(p, nullptr);
  return static_cast<int>(::syscall(SYS_unlinkat, d, p, flags));
}

namespace kr::test {
namespace {

using Folder = FolderVault;

// Whether some file below root holds exactly text.
bool holds(const fs::path& root, const std::string& text) {
  for (const auto& [rel, bytes] : contents(root))
    if (bytes == text) return true;
  return false;
}

// Rounds of exchange until both computers are done: nothing in either
// inbox, every row uploaded. An item put back waits on the wall clock, which
// the tests do not move: a round starts once the earliest is due.
void exchange_until_done(TwoComputers& c) {
  auto busy = [](Computer& m) {
    auto rows = m.h.engine->db().unuploaded_paths();
    auto st = m.h.engine->db().cached("SELECT COUNT(*) FROM inbox");
    return !rows || !rows->empty() || !st || *state::query_count(*st) > 0;
  };
  auto due_ms = [](Computer& m) -> int64_t {
    auto st = m.h.engine->db().cached("SELECT COALESCE(MIN(not_before_ms), 0) FROM inbox");
    return st ? *state::query_count(*st) : 0;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 3 || ((busy(c.a) || busy(c.b)) && std::chrono::steady_clock::now() < until);
       ++round) {
    int64_t due = std::max(due_ms(c.a), due_ms(c.b));
    while (now_ms() < due && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (Computer* m : {&c.a, &c.b}) {
      m->h.run_for(engine::Duration::seconds(62));
      (void)m->h.wait_uploaded(std::chrono::seconds(2));
    }
    c.a.receive();
    c.b.receive();
  }
  EXPECT_FALSE(busy(c.a) || busy(c.b)) << "still busy after 30 s";
}

// notes.txt synced on both computers.
void synced_notes(TwoComputers& c) {
  c.start();
  c.new_on_both("notes.txt", "first words\n");
}

void edit_keeping_size_and_time(const fs::path& p, const std::string& text) {
  auto was = fs::last_write_time(p);
  ASSERT_EQ(fs::file_size(p), text.size());
  write_text(p, text);
  fs::last_write_time(p, was);
}

TEST(ApplyWindow, ALocalChangeAtTheWorstMomentIsKept) {
  enum class When { BeforeTheCall, BeforeTheReceive };
  struct Case {
    const char* name;
    bool incoming_deletion;
    When when;
    std::function<void(TwoComputers&)> change;  // leaves "edited on b\n"-like text at b's notes.txt
    std::string text;
  };
  const std::string text = "edited on b\n";  // as long as "first words\n"
  auto in_place = [text](TwoComputers& c) { write_text(c.b.root / "notes.txt", text); };
  auto by_rename = [text](TwoComputers& c) {
    write_text(c.t / "saved.txt", text);
    fs::rename(c.t / "saved.txt", c.b.root / "notes.txt");
  };
  auto same_stamps = [text](TwoComputers& c) { edit_keeping_size_and_time(c.b.root / "notes.txt", text); };
  // A time of whole seconds (a FAT drive's), on a row written before rows
  // knew the file's inode and change time: only the content can tell.
  auto coarse_stamps = [text](TwoComputers& c) {
    fs::path p = c.b.root / "notes.txt";
    fs::last_write_time(p, std::chrono::floor<std::chrono::seconds>(fs::last_write_time(p)));
    c.b.touched("notes.txt");
    c.b.settle();
    ASSERT_TRUE(c.b.h.engine->db().execute_batch("UPDATE files SET inode = 0, changed_ns = 0"));
    edit_keeping_size_and_time(p, text);
  };
  const Case cases[] = {
      {"an edit in place right before the replace", false, When::BeforeTheCall, in_place, text},
      {"a save by rename right before the replace", false, When::BeforeTheCall, by_rename, text},
      {"an edit keeping size and time, then an incoming edit", false, When::BeforeTheReceive, same_stamps, text},
      {"an edit keeping a whole-second time, then an incoming edit", false, When::BeforeTheReceive, coarse_stamps,
       text},
      {"an edit in place right before the delete", true, When::BeforeTheCall, in_place, text},
      {"a save by rename right before the delete", true, When::BeforeTheCall, by_rename, text},
      {"an edit keeping size and time, then an incoming delete", true, When::BeforeTheReceive, same_stamps, text},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Folder f;
    TwoComputers c(f.make);
    synced_notes(c);
    if (HasFatalFailure()) return;
    if (k.when == When::BeforeTheReceive) k.change(c);
    if (HasFatalFailure()) return;

    if (k.incoming_deletion) fs::remove(c.a.root / "notes.txt");
    else write_text(c.a.root / "notes.txt", "a's new words, longer\n");
    c.a.touched("notes.txt", k.incoming_deletion ? engine::WatchKind::Removed : engine::WatchKind::Modified);
    c.a.settle();

    if (k.when == When::BeforeTheCall) {
      std::lock_guard lock(before_call.m);
      before_call.name = "notes.txt";
      before_call.fired = false;
      before_call.action = [&] { k.change(c); };
    }
    c.b.receive();
    if (k.when == When::BeforeTheCall) {
      std::lock_guard lock(before_call.m);
      EXPECT_TRUE(before_call.fired);
      before_call.action = nullptr;
    }
    EXPECT_TRUE(holds(c.b.root, k.text)) << "lost right after the apply";
    c.b.touched("notes.txt");
    exchange_until_done(c);
    EXPECT_TRUE(holds(c.b.root, k.text));
    EXPECT_TRUE(holds(c.a.root, k.text));
    if (!k.incoming_deletion) {
      EXPECT_TRUE(holds(c.b.root, "a's new words, longer\n"));
    }
    EXPECT_EQ(digests(c.a.root), digests(c.b.root));
  }
}

// A log another program holds open for appending is left alone while it is
// open: the line it appends lands in the file under its name, and reaches
// the other computer once the log is closed.
TEST(ApplyWindow, ALogHeldOpenForAppendingIsNotReplacedUnderItsWriter) {
  Folder f;
  TwoComputers c(f.make);
  c.start();
  c.new_on_both("run.log", "line 1\n");
  if (HasFatalFailure()) return;

  int log = ::open((c.b.root / "run.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log, 0);
  write_text(c.a.root / "run.log", "line 1\nfrom a\n");
  c.a.touched("run.log");
  c.a.settle();
  c.b.receive();
  c.b.receive();
  EXPECT_TRUE(c.b.h.has("deferred", "run.log"));
  ASSERT_EQ(::write(log, "line 2\n", 7), 7);
  ::close(log);
  EXPECT_EQ(read_text(c.b.root / "run.log"), "line 1\nline 2\n");

  c.b.touched("run.log");
  exchange_until_done(c);
  EXPECT_TRUE(holds(c.a.root, "line 1\nline 2\n"));
  EXPECT_TRUE(holds(c.a.root, "line 1\nfrom a\n"));
  EXPECT_EQ(digests(c.a.root), digests(c.b.root));
}

}  // namespace
}  // namespace kr::test

namespace kr::test {
namespace {

// A folder and a file at one name end the same on both computers: a folder
// replaced by a file arrives as the file, and turned back into a folder it
// leaves no conflict copy; a file turned into a folder while
// the other computer's edit of it downloads ends as the folder on both, with
// the edit kept as a conflict copy.
TEST(ApplyWindow, AFileAndAFolderAtOneNameEndTheSameOnBoth) {
  {
    SCOPED_TRACE("a folder replaced by a file");
    Folder f;
    TwoComputers c(f.make);
    c.start();
    c.new_on_both("x/f.txt", "inside x\n");
    if (HasFatalFailure()) return;
    fs::remove_all(c.a.root / "x");
    c.a.touched("x", engine::WatchKind::Removed);
    write_text(c.a.root / "x", "x is a file now\n");
    c.a.touched("x", engine::WatchKind::Created);
    c.a.settle();
    c.b.receive();
    EXPECT_EQ(read_text(c.b.root / "x"), "x is a file now\n");
    EXPECT_EQ(digests(c.a.root), digests(c.b.root));

    // And back into a folder: nobody changed the file x on b, so no
    // conflict copy of it is left anywhere.
    fs::remove(c.a.root / "x");
    c.a.touched("x", engine::WatchKind::Removed);
    write_text(c.a.root / "x/f.txt", "inside x again\n");
    c.a.touched("x", engine::WatchKind::Created);
    c.a.touched("x/f.txt", engine::WatchKind::Created);
    c.a.settle();
    c.b.receive();
    c.exchange();
    const std::map<std::string, std::string> want{{"x/f.txt", "inside x again\n"}};
    EXPECT_EQ(contents(c.a.root), want);
    EXPECT_EQ(contents(c.b.root), want);
    EXPECT_TRUE(c.b.h.of_kind("conflict").empty());
  }
  {
    SCOPED_TRACE("a file turned into a folder during a download");
    Folder f;
    TwoComputers c(f.make);
    synced_notes(c);
    if (HasFatalFailure()) return;
    write_text(c.a.root / "notes.txt", "a's new words, longer\n");
    c.a.touched("notes.txt");
    c.a.settle();
    {
      std::lock_guard lock(before_call.m);
      before_call.name = "notes.txt";
      before_call.fired = false;
      before_call.action = [&] {
        fs::remove(c.b.root / "notes.txt");
        write_text(c.b.root / "notes.txt/inside.txt", "a folder on b\n");
      };
    }
    c.b.receive();
    {
      std::lock_guard lock(before_call.m);
      EXPECT_TRUE(before_call.fired);
      before_call.action = nullptr;
    }
    c.b.touched("notes.txt", engine::WatchKind::Created);
    c.b.touched("notes.txt/inside.txt", engine::WatchKind::Created);
    exchange_until_done(c);
    EXPECT_EQ(read_text(c.a.root / "notes.txt/inside.txt"), "a folder on b\n");
    EXPECT_TRUE(holds(c.a.root, "a's new words, longer\n"));
    EXPECT_EQ(digests(c.a.root), digests(c.b.root));
  }
}

}  // namespace
}  // namespace kr::test
