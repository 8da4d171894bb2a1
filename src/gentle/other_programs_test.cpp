// Gentle reading of real files against real second processes: a program that
// has the file open for writing keeps the read out, a program that opens it
// for writing during the read ends the read and is let through at once.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gentle/read.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kr::gentle {
namespace {

using Kind = GentleRead::Kind;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) >> 3);
  return s;
}

// A child running `sh -c script sh args...`, ended by its own pid if the test
// did not wait for it.
class Child {
 public:
  Child(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv_s = {"sh", "-c", script, "sh"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Waits for the child to end, at most until the deadline; true with exit 0.
  bool wait(Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// True once the system lists a lease on the file as being broken: the other
// program's open is then waiting for us.
bool wait_for_break(const fs::path& file, Clock::duration limit) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      if (line.find("LEASE") != std::string::npos && line.find("BREAKING") != std::string::npos &&
          line.find(inode) != std::string::npos)
        return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Opening for writing without waiting succeeds only when no lease is left.
bool no_lease_left(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

struct Collected {
  std::vector<size_t> blocks;
  std::string bytes;
  Sink sink() {
    return [this](std::span<const uint8_t> b) {
      blocks.push_back(b.size());
      bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
      return std::error_code{};
    };
  }
};

TEST(GentleReadFiles, CompleteInBlocksWithStartingSizeAndTime) {
  test::TempDir dir;
  struct Case {
    size_t size;
    std::vector<size_t> blocks;
  } cases[] = {{0, {}}, {5, {5}}, {block_size, {block_size}}, {block_size + 1, {block_size, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto path = dir / ("f" + std::to_string(c.size));
    test::write_text(path, pattern(c.size));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    Collected got;
    auto r = read(path.string(), got.sink());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    EXPECT_EQ(*r, GentleRead::complete(c.size, mtime));
    EXPECT_EQ(got.blocks, c.blocks);
    EXPECT_EQ(got.bytes, pattern(c.size));
    EXPECT_TRUE(no_lease_left(path));
  }
}

TEST(GentleReadFiles, WhatCannotBeReadIsAnError) {
  test::TempDir dir;
  fs::create_directory(dir / "folder");
  test::write_text(dir / "target", "x");
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::errc error;
  } cases[] = {{"missing", std::errc::no_such_file_or_directory},
               {"folder", std::errc::is_a_directory},
               {"link", std::errc::too_many_symbolic_link_levels},
               {"fifo", std::errc::operation_not_supported}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collected got;
    auto r = read((dir / c.name).string(), got.sink());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::make_error_code(c.error)) << r.error().message();
    EXPECT_TRUE(got.blocks.empty());
  }
}

// A program that only opened the file for writing (shared, as a log's
// writer does) is told apart from one holding it exclusively, and once the
// caller asks, the file is read without a lease.
TEST(GentleReadFiles, FileOpenForWritingByAnotherProgramWaitsOrIsReadWithoutALease) {
  test::TempDir dir;
  auto path = dir / "busy.txt";
  auto ready = dir / "ready";
  test::write_text(path, "in use");
  Child writer("exec 3>>\"$1\"; : > \"$2\"; exec sleep 60", {path.string(), ready.string()});
  ASSERT_TRUE(writer.started());
  auto deadline = Clock::now() + 10s;
  while (!fs::exists(ready) && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(fs::exists(ready));

  Collected got;
  auto r = read(path.string(), got.sink());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->kind, Kind::Writing);
  EXPECT_TRUE(got.blocks.empty());

  // The file must have been still for a moment before it is read so.
  std::this_thread::sleep_for(kSettledFor + 100ms);
  r = read(platform::system_lease_fs(), path.string(), got.sink(), WhileWritten::Read);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->kind, Kind::Complete);
  EXPECT_EQ(got.bytes, "in use");
}

TEST(GentleReadFiles, ProgramOpeningForWritingDuringTheReadEndsItAndIsReleasedAtOnce) {
  struct Case {
    const char* name;
    const char* script;
    std::string after;  // the file once the other program went on
  } cases[] = {{"append", "printf more >> \"$1\"", pattern(3 * block_size) + "more"},
               {"truncate", ": > \"$1\"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto path = dir / "doc.bin";
    test::write_text(path, pattern(3 * block_size));
    std::unique_ptr<Child> other;
    Clock::time_point started;
    bool break_seen = false;
    Collected got;
    auto r = read(path.string(), [&](std::span<const uint8_t> b) {
      got.blocks.push_back(b.size());
      if (!other) {
        started = Clock::now();
        other = std::make_unique<Child>(c.script, std::vector<std::string>{path.string()});
        break_seen = wait_for_break(path, 10s);
      }
      return std::error_code{};
    });
    ASSERT_TRUE(other && other->started());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(break_seen);
    EXPECT_EQ(r->kind, Kind::Needed);
    EXPECT_EQ(got.blocks.size(), 1u) << "the read stops at the first block after the break";
    // The system would let the other program wait up to its lease-break time
    // (45 s by default); it must go on as soon as the read closed the file,
    // whatever a slow machine adds to that.
    ASSERT_TRUE(other->wait(40s));
    EXPECT_LT(Clock::now() - started, 30s);
    EXPECT_EQ(test::read_text(path), c.after);
  }
}

TEST(GentleReadFiles, TimeChangedUnderTheLeaseIsChanged) {
  test::TempDir dir;
  auto path = dir / "a.txt";
  test::write_text(path, pattern(block_size + 7));
  auto r = read(path.string(), [&](std::span<const uint8_t>) {
    // Setting the time does not open the file, so the lease does not break.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return std::error_code{};
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->kind, Kind::Changed);
}

// The real files, except that no lease can be had, as for another user's file.
class NoLeaseFs : public platform::SystemLeaseFs {
 public:
  std::expected<platform::Lease, std::error_code> take_lease(Handle) override {
    return platform::Lease::Unavailable;
  }
};

TEST(GentleReadFiles, WithoutALeaseTheFileIsStillReadAndChecked) {
  test::TempDir dir;
  auto path = dir / "other-user.txt";
  test::write_text(path, pattern(block_size + 100));
  NoLeaseFs no_lease;

  Collected got;
  auto r = read(no_lease, path.string(), got.sink());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->kind, Kind::Complete);
  EXPECT_EQ(got.bytes, pattern(block_size + 100));

  // Without a lease nothing stops a writer; appending while reading shows at
  // the end, even though the read reached the new end.
  got = {};
  r = read(no_lease, path.string(), [&](std::span<const uint8_t> b) {
    if (got.blocks.empty()) {
      std::ofstream(path, std::ios::binary | std::ios::app) << "appended";
    }
    return got.sink()(b);
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->kind, Kind::Changed);
  EXPECT_EQ(got.bytes, pattern(block_size + 100) + "appended");
}

}  // namespace
}  // namespace kr::gentle
