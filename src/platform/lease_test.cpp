// The system lease layer on real files: a lease is granted on one's own file,
// refused while the file is open for writing, seen as broken once someone
// wants the file, and gone after close even when a child shares the
// descriptor.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/lease.h"
#include "support/temp_dir.h"

namespace kr::platform {
namespace {

// Opening for writing without waiting succeeds only when no lease is left;
// otherwise it starts breaking the lease and fails at once.
bool open_for_writing_now(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(SystemLeaseFs, GrantedRefusedBrokenAndReleased) {
  test::TempDir dir;
  const std::string path = (dir / "f").string();
  test::write_text(path, "data");
  auto& fs = system_lease_fs();

  auto h = fs.open(path);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  ASSERT_EQ(fs.take_lease(*h), Lease::Granted);
  EXPECT_FALSE(fs.lease_broken(*h));
  EXPECT_FALSE(open_for_writing_now(path));
  EXPECT_TRUE(fs.lease_broken(*h)) << "the would-be writer broke the lease, and the process lives on";
  fs.close(*h);
  EXPECT_TRUE(open_for_writing_now(path));

  int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  h = fs.open(path);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(fs.take_lease(*h), Lease::Held);
  fs.close(*h);
  ::close(writer);
}

TEST(SystemLeaseFs, CloseReleasesTheLeaseWhileAForkedChildSharesTheDescriptor) {
  test::TempDir dir;
  const std::string path = (dir / "f").string();
  test::write_text(path, "data");
  auto& fs = system_lease_fs();
  auto h = fs.open(path);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(fs.take_lease(*h), Lease::Granted);

  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    ::close(go[1]);
    (void)!::read(go[0], &c, 1);  // holds the inherited descriptor until told to end
    ::_exit(0);
  }
  ::close(go[0]);
  fs.close(*h);
  EXPECT_TRUE(open_for_writing_now(path));
  ::close(go[1]);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace kr::platform
