// Skipped when KESTRUNE_S3_ENDPOINT is not set.
#include <cstdlib>

#include "common/hex.h"
#include "common/random.h"
#include "store/backend/s3_storage.h"
#include "sleeping_writer.h"

namespace kr::test {
namespace {

// An unset variable reads as empty, because a std::string must not be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(SleepingWriter, S3Vault) {
  if (env("KESTRUNE_S3_ENDPOINT").empty()) GTEST_SKIP() << "KESTRUNE_S3_ENDPOINT is not set";
  // The random part keeps runs that share a bucket apart.
  const std::string base = "s3://" + env("KESTRUNE_S3_BUCKET") + "/sleep-" + to_hex(random_array<6>()) + "/";
  sleeping_writers_lose_nothing([&](const std::string& name) -> std::unique_ptr<store::Storage> {
    // The case name goes before the query, as in "case3?endpoint=...".
    auto storage = store::backend::open(base + name + "?endpoint=" + env("KESTRUNE_S3_ENDPOINT"),
                                        store::S3Credentials{env("KESTRUNE_S3_ACCESS_KEY"), env("KESTRUNE_S3_SECRET_KEY")});
    // EXPECT, since ASSERT's bare return does not compile in a lambda that returns a value.
    EXPECT_TRUE(storage) << storage.error().display();
    return storage ? std::move(*storage) : nullptr;
  });
}

}  // namespace
}  // namespace kr::test
