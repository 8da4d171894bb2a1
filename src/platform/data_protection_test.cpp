/*
 * Exercises sealing and opening against real key files in temporary folders, passing an explicit
 * key path so that the user's own key is not used. The tests cover the round trip and tampering,
 * key files that must be refused or narrowed, and several threads creating the first key at once.
 * Each test starts without a key file and lets its first seal make one, so the order of steps
 * inside a test matters.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kr::platform {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// lstat does not follow links, so the mode reported is that of the path itself.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(DataProtection, SealedBytesOpenOnlyWithTheirKeyFileAndUnchanged) {
  test::TempDir t;
  std::string key = (t / "a/protection/user.key").string();
  std::string other = (t / "b/protection/user.key").string();
  // With an empty umask, the exact 0600 and 0700 below must come from the code under test. The
  // umask belongs to the whole process, so it is restored right after the seal.
  mode_t old_mask = ::umask(0);
  auto sealed = protect_with(key, bytes_of("secret text"), Protect::Seal);
  ::umask(old_mask);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(fs::path(key).parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key), 32u);
  // 11 bytes of text plus 41 of overhead: 1 format, 24 nonce, 16 tag.
  EXPECT_EQ(sealed->size(), 11u + 41u);

  auto opened = protect_with(key, *sealed, Protect::Open);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, bytes_of("secret text"));

  // The key is made once: a second seal uses it again.
  std::string first_key = test::read_text(key);
  ASSERT_TRUE(protect_with(key, bytes_of("x"), Protect::Seal));
  EXPECT_EQ(test::read_text(key), first_key);

  // Every changed byte fails: format, nonce, ciphertext, tag; so does a cut.
  for (size_t at : {size_t{0}, size_t{5}, size_t{30}, sealed->size() - 1}) {
    // In the 52 sealed bytes, offset 0 is the format, 5 lies in the nonce (1 to 24), 30 in the
    // ciphertext (25 to 35) and 51 in the tag.
    std::vector<uint8_t> changed = *sealed;
    changed[at] ^= 0x01;
    EXPECT_FALSE(protect_with(key, changed, Protect::Open)) << at;
  }
  // 20 bytes is below the 41-byte minimum, so the length check refuses it before decryption.
  EXPECT_FALSE(protect_with(key, std::span(*sealed).first(20), Protect::Open));

  // Another user's key (another key file) does not open it, and opening
  // never creates a key.
  auto foreign = protect_with(other, *sealed, Protect::Open);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("No such file or directory (os error 2)"), std::string::npos) << foreign.error();
  EXPECT_FALSE(fs::exists(other));
  ASSERT_TRUE(protect_with(other, bytes_of("y"), Protect::Seal));
  // The other key file now exists, so the failure comes from decryption and no longer from a
  // missing file.
  EXPECT_EQ(protect_with(other, *sealed, Protect::Open).error(), "the sealed data does not open with this user's key");
}

TEST(DataProtection, KeyFilesThatAreNotThisUsersOwnAreRefused) {
  test::TempDir t;
  std::string key = (t / "protection/user.key").string();
  ASSERT_TRUE(protect_with(key, bytes_of("x"), Protect::Seal));
  // The valid key is moved aside, so the cases can link to it or copy it while its usual path is
  // free.
  fs::rename(key, key + ".real");

  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error_part;
  };
  // Each case puts something different at the key path. A folder can be opened for reading, so it
  // is the file-type check that refuses it; the link already fails in open. Giving a file to
  // another owner takes root, so without root that case expects no error text.
  const std::vector<Case> cases = {
      {"link", [&] { fs::create_symlink(key + ".real", key); }, "Too many levels of symbolic links"},
      {"short", [&] { test::write_text(key, "short"); }, "is damaged: it holds 5 bytes, not 32"},
      {"folder", [&] { fs::create_directory(key); }, "is not a plain file"},
      {"other owner",
       [&] {
         fs::copy_file(key + ".real", key);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(key.c_str(), 4242, 4242), 0);
         }
       },
       ::geteuid() == 0 ? "belongs to another user" : ""},
  };
  for (const Case& c : cases) {
    c.make();
    // Sealing is tried as well as opening because only sealing may create a key, and it must not
    // do so over a refused file.
    for (Protect how : {Protect::Seal, Protect::Open}) {
      auto r = protect_with(key, bytes_of("x"), how);
      if (c.error_part.empty()) continue;  // not root: no file of another user can be made
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
    }
    // Whatever stood there is left alone.
    EXPECT_TRUE(fs::exists(fs::symlink_status(key))) << c.what;
    EXPECT_TRUE(fs::exists(key + ".real"));
    fs::remove_all(key);
  }

  // A key file readable by others is narrowed to this user.
  fs::copy_file(key + ".real", key);
  fs::permissions(key, fs::perms(0644));
  EXPECT_TRUE(protect_with(key, bytes_of("x"), Protect::Seal));
  EXPECT_EQ(mode_of(key), 0600u);
}

// Each result is opened with the one key file left at the end, so a thread that had sealed under a
// key that lost the race would fail here.
TEST(DataProtection, RacingFirstSealsEndWithOneKey) {
  test::TempDir t;
  std::string key = (t / "protection/user.key").string();
  constexpr int kThreads = 8;
  // Sized up front so that each thread writes only its own element and the vector does not
  // reallocate.
  std::vector<Protected> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { sealed[i] = protect_with(key, bytes_of("text " + std::to_string(i)), Protect::Seal); });
  for (auto& th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(sealed[i]) << sealed[i].error();
    auto opened = protect_with(key, *sealed[i], Protect::Open);
    ASSERT_TRUE(opened) << i << ": " << opened.error();
    EXPECT_EQ(*opened, bytes_of("text " + std::to_string(i)));
  }
  // No temporary sibling is left behind.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(fs::path(key).parent_path())) entries += e.path() != key;
  EXPECT_EQ(entries, 0);
}

}  // namespace
}  // namespace kr::platform
