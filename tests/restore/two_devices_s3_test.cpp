// The same scenario with the vault in the local S3 server; skipped when
// KESTRUNE_S3_ENDPOINT is not set.
#include <cstdlib>

#include "common/hex.h"
#include "common/random.h"
#include "two_devices.h"

namespace kr::test {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(RestoreTwoDevices, S3Vault) {
  if (env("KESTRUNE_S3_ENDPOINT").empty()) GTEST_SKIP() << "KESTRUNE_S3_ENDPOINT is not set";
  const std::string location = "s3://" + env("KESTRUNE_S3_BUCKET") + "/restore-" + to_hex(random_array<6>()) +
                               "/vault?endpoint=" + env("KESTRUNE_S3_ENDPOINT");
  const store::S3Credentials keys{env("KESTRUNE_S3_ACCESS_KEY"), env("KESTRUNE_S3_SECRET_KEY")};
  restore_on_another_device([&]() -> std::unique_ptr<store::Storage> {
    auto s = store::backend::open(location, keys);
    EXPECT_TRUE(s) << s.error().display();
    return s ? std::move(*s) : nullptr;
  });
}

}  // namespace
}  // namespace kr::test
