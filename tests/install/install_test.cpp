// `cmake --install` with a publisher signing key: the installed program is
// marked as installed and carries a signature that its own check accepts,
// until one byte of it changes.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "app/update/publisher.h"
#include "app/update/service.h"
#include "common/hex.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs the install step as a child process, with the key's path handed over in the environment.
// When the process can't be run, the failure is recorded here and a default ProcessResult comes
// back, so callers still check exit_code and the error text.
kr::platform::ProcessResult install(const fs::path& prefix, const fs::path& key) {
  kr::platform::ProcessSpec spec;
  spec.argv = {KESTRUNE_CMAKE, "--install", KESTRUNE_BUILD_DIR, "--prefix", prefix.string()};
  // CMake puts an inherited DESTDIR in front of the prefix, and the files would then land where
  // the tests don't look.
  spec.env = {{"KESTRUNE_SIGNING_KEY", key.string()}, {"DESTDIR", ""}};
  spec.timeout = std::chrono::minutes(5);
  auto r = kr::platform::run_process(spec);
  if (!r) ADD_FAILURE() << "cmake could not be run: " << r.error().message();
  return r ? *r : kr::platform::ProcessResult{};
}

TEST(Install, TheInstalledProgramIsMarkedAndSignedUntilOneByteChanges) {
  ASSERT_GE(sodium_init(), 0);
  kr::test::TempDir dir;
  std::array<uint8_t, crypto_sign_SEEDBYTES> seed{};
  randombytes_buf(seed.data(), seed.size());
  kr::update::PublisherKey pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // The pair is derived from the seed, so the key file needs only the seed's 32 bytes as 64
  // hexadecimal digits, while the public half stays here for the checks.
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  // The space in the name shows that the path survives the install step in one piece.
  const fs::path key = dir / "publisher key.txt";
  std::ofstream(key) << kr::to_hex(seed) << "\n";

  const fs::path prefix = dir / "installed";
  auto r = install(prefix, key);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const fs::path exe = prefix / "bin" / "kestrune";
  EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / kr::update::kInstalledMarker));
  // An Ed25519 signature is 64 bytes, so the file holds it raw; as hexadecimal it would be 128.
  EXPECT_EQ(fs::file_size(exe.string() + ".sig"), 64u);
  // The program's icon where the desktop's icon theme looks for it.
  for (const char* size : {"32x32", "128x128"})
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor" / size / "apps/kestrune.png")) << size;

  // The version the program names inside its signed bytes, read as an
  // updating computer reads it.
  kr::update::FileCheck own = *kr::update::check_file(exe.string(), {}, pk);
  EXPECT_EQ(own.releases, std::vector<std::string>{KESTRUNE_VERSION});

  // What the installed program checks about itself at start.
  kr::update::Program program;
  program.version = "0.1.1";
  program.publisher = pk;
  program.executable = exe.string();
  EXPECT_EQ(kr::update::unavailable_reason(program), std::nullopt);

  {
    // Opening for both reading and writing keeps the content; out alone would empty the file. The
    // enclosing block closes the stream, which flushes the byte before the next check.
    std::fstream f(exe, std::ios::in | std::ios::out | std::ios::binary);
    const auto middle = static_cast<std::streamoff>(fs::file_size(exe) / 2);
    f.seekg(middle);
    const char c = static_cast<char>(f.get());
    // The read moved the position one past the middle, and a file stream needs a seek between
    // reading and writing.
    f.seekp(middle);
    // Flipping the lowest bit gives a different byte whatever was there, and the length stays the
    // same.
    f.put(static_cast<char>(c ^ 0x01));
  }
  EXPECT_EQ(kr::update::unavailable_reason(program),
            "this Kestrune isn't validly signed: not validly signed by this program's publisher");
}

TEST(Install, TheSignerSignsOnlyAFileThatNamesOneVersion) {
  kr::test::TempDir dir;
  std::array<uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  const fs::path key = dir / "key.txt";
  std::ofstream(key) << kr::to_hex(seed) << "\n";
  struct Case {
    std::string content;
    std::string said;  // on stdout when signed, else on stderr
    bool signs;
  };
  const Case cases[] = {
      {"an installer\nKESTRUNE-RELEASE-VERSION=1.2.3\n", "version 1.2.3", true},
      {"an old installer that names nothing\n", "names no version of its own", false},
      {"KESTRUNE-RELEASE-VERSION=1.2.3\nKESTRUNE-RELEASE-VERSION=0.9.0\n", "names more than one version", false},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / "setup";
    // All cases share one file name, so the signature from the first case would otherwise still be
    // there when the second expects none.
    fs::remove(file.string() + ".sig");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    kr::platform::ProcessSpec spec;
    spec.argv = {KESTRUNE_SIGN, key.string(), file.string()};
    auto r = kr::platform::run_process(spec);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code == 0, c.signs) << c.content;
    EXPECT_NE((c.signs ? r->out : r->err).find(c.said), std::string::npos) << r->out << r->err;
    EXPECT_EQ(fs::exists(file.string() + ".sig"), c.signs);
  }
}

// The key file can be read but holds no hexadecimal seed. The install has to report failure, and
// neither the marker nor a signature may be left that would make the program look properly
// installed.
TEST(Install, ASigningKeyThatIsNoKeyFailsTheInstallAndMarksNothing) {
  kr::test::TempDir dir;
  const fs::path key = dir / "key.txt", prefix = dir / "installed";
  std::ofstream(key) << "not a key\n";
  auto r = install(prefix, key);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("isn't 64 hexadecimal digits"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(prefix / "bin" / kr::update::kInstalledMarker));
  EXPECT_FALSE(fs::exists(prefix / "bin" / "kestrune.sig"));
}

}  // namespace
