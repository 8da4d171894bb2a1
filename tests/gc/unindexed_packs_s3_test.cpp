// Skipped when KESTRUNE_S3_ENDPOINT is not set.
#include <cstdlib>

#include "common/hex.h"
#include "common/random.h"
#include "store/backend/s3_storage.h"
#include "unindexed_packs.h"

namespace kr::test {
namespace {

// Gives an empty string for an unset variable, so the test can check with empty() and skip.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(UnindexedPacks, S3Vault) {
  if (env("KESTRUNE_S3_ENDPOINT").empty()) GTEST_SKIP() << "KESTRUNE_S3_ENDPOINT is not set";
  // A random part in each run's location keeps its vault apart from what earlier runs left in the
  // bucket.
  const std::string location = "s3://" + env("KESTRUNE_S3_BUCKET") + "/gc-" + to_hex(random_array<6>()) +
                               "/vault?endpoint=" + env("KESTRUNE_S3_ENDPOINT");
  auto storage = store::backend::open(location, store::S3Credentials{env("KESTRUNE_S3_ACCESS_KEY"),
                                                                     env("KESTRUNE_S3_SECRET_KEY")});
  // A failed open ends the test here, before the result is dereferenced below.
  ASSERT_TRUE(storage) << storage.error().display();
  unindexed_packs_are_collected_after_their_age(std::move(*storage));
}

}  // namespace
}  // namespace kr::test
