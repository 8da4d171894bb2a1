// S3 storage against the local server that tests/servers/s3.sh starts; every
// test skips when KESTRUNE_S3_ENDPOINT is not set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/hex.h"
#include "common/random.h"
#include "store/backend/s3_storage.h"
#include "support/misbehaving_proxy.h"
#include "support/storage_contract.h"

namespace kr::store {
namespace {

// An unset variable reads as empty, so callers treat unset and set to nothing alike.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool have_server() { return !env_or_empty("KESTRUNE_S3_ENDPOINT").empty(); }

// Six random bytes give 12 hexadecimal digits, which keep tests and repeated runs apart in the one
// bucket they share; nothing here empties it between runs.
std::string fresh_prefix(const std::string& what) { return "t-" + what + "-" + to_hex(random_array<6>()); }

// Without a given pair the test server's own pair is filled in, so the result has credentials
// either way. A test that wants the storage to look elsewhere for them must reset the field.
S3Location location(std::string prefix, std::optional<S3Credentials> credentials = {}) {
  S3Location loc;
  loc.bucket = env_or_empty("KESTRUNE_S3_BUCKET");
  loc.prefix = std::move(prefix);
  loc.endpoint = env_or_empty("KESTRUNE_S3_ENDPOINT");
  loc.credentials = credentials ? std::move(credentials)
                                : S3Credentials{env_or_empty("KESTRUNE_S3_ACCESS_KEY"), env_or_empty("KESTRUNE_S3_SECRET_KEY")};
  return loc;
}

// The environment a storage without a stored pair sees.
s3::EnvLookup fake_env(std::map<std::string, std::string> vars) {
  // The lookup owns its map, so it stays valid after the caller's variables are gone. A name that
  // isn't in the map gives nullopt, not an empty string.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::unique_ptr<S3Storage> open_at(std::string prefix, std::optional<S3Credentials> credentials = {},
                                   S3Options options = {}) {
  // An empty environment stands in when the test gives none, so AWS variables set on the machine
  // running the tests can't change the outcome.
  if (!options.env) options.env = fake_env({});
  auto s = S3Storage::open(location(std::move(prefix), std::move(credentials)), std::move(options));
  EXPECT_TRUE(s.has_value()) << s.error().display();
  return s ? std::move(*s) : nullptr;
}

std::unique_ptr<Storage> make_s3_storage() {
  if (!have_server()) {
    // GTEST_SKIP contains a return without a value, which this function's return type doesn't
    // allow, hence the void lambda. That return leaves only the lambda, so the null pointer has to
    // be returned separately.
    [] { GTEST_SKIP() << "KESTRUNE_S3_ENDPOINT is not set (tests/servers/s3.sh starts the server)"; }();
    return nullptr;
  }
  return open_at(fresh_prefix("contract"));
}

class S3StorageTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps gtest from running the test body, so the tests below can assume a
    // server.
    if (!have_server()) GTEST_SKIP() << "KESTRUNE_S3_ENDPOINT is not set (tests/servers/s3.sh starts the server)";
  }
};

TEST_F(S3StorageTest, ThePrefixIsTheRootInsideTheBucket) {
  std::string prefix = fresh_prefix("root");
  auto vault = open_at(prefix);
  // With an empty prefix this storage sees the bucket's full keys, and so shows where the other
  // one really put its object.
  auto bucket = open_at("");
  ASSERT_TRUE(vault->put("config.json", as_bytes("{}")).has_value());
  auto got = bucket->get(prefix + "/config.json");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(as_text(*got), "{}");
  EXPECT_EQ(bucket->list(prefix + "/").value(), std::vector<std::string>{prefix + "/config.json"});
  // A nested prefix sees only its own part of the listing.
  auto nested = open_at(prefix + "/a/b");
  ASSERT_TRUE(nested->put("x/y", as_bytes("1")).has_value());
  // This key begins with the text "a/b" but lies outside the folder "a/b/". A listing that matched
  // the prefix without its closing slash would wrongly include it.
  ASSERT_TRUE(vault->put("a/bc/z", as_bytes("2")).has_value());
  EXPECT_EQ(nested->list("").value(), std::vector<std::string>{"x/y"});
  EXPECT_EQ(nested->list_dirs().value(), std::vector<std::string>{"x"});
  EXPECT_EQ(vault->list_dirs().value(), std::vector<std::string>{"a"});
}

TEST_F(S3StorageTest, FolderMarkersAreNeverKeys) {
  std::string prefix = fresh_prefix("marker");
  auto vault = open_at(prefix);
  // An empty object whose key ends in a slash is how some S3 tools represent a folder. It must not
  // turn up among the keys listed below.
  ASSERT_TRUE(vault->put("journal/", {}).has_value());
  ASSERT_TRUE(vault->put("journal/d1/00000000000000000005", as_bytes("5")).has_value());
  ASSERT_TRUE(vault->put("journal/d1/00000000000000000006", as_bytes("6")).has_value());
  EXPECT_EQ(vault->list("journal/").value(),
            (std::vector<std::string>{"journal/d1/00000000000000000005", "journal/d1/00000000000000000006"}));
  EXPECT_EQ(vault->list_after("journal/d1/", "journal/d1/00000000000000000005").value(),
            std::vector<std::string>{"journal/d1/00000000000000000006"});
  EXPECT_EQ(vault->list_dirs().value(), std::vector<std::string>{"journal"});
}

TEST_F(S3StorageTest, ListingsPagePastAThousandKeys) {
  auto vault = open_at(fresh_prefix("paging"));
  // S3 returns at most 1000 keys per listing request, so 1100 keys need a second page.
  constexpr int kCount = 1100;
  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      // Each fetch-and-increment hands a number to exactly one thread, and a thread stops once its
      // number reaches kCount. Failures are only counted here and asserted after the join.
      for (int i; (i = next++) < kCount;) {
        char key[32];
        // Padding to five digits makes text order the same as number order, which the checks on
        // the first and last key rely on.
        std::snprintf(key, sizeof key, "packs/%05d", i);
        if (!vault->put(key, as_bytes(key)).has_value()) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  auto all = vault->list("packs/");
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->size(), size_t{kCount});
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end()));
  EXPECT_EQ(all->front(), "packs/00000");
  EXPECT_EQ(all->back(), "packs/01099");
  auto after = vault->list_after("packs/", "packs/00099");
  ASSERT_TRUE(after.has_value());
  // Keys 00100 to 01099 remain, exactly 1000: the start key itself is left out, and the result
  // just fills one page.
  ASSERT_EQ(after->size(), size_t{1000});
  EXPECT_EQ(after->front(), "packs/00100");
}

// The access key is right and only the secret is wrong, so the requests reach the server and are
// refused there. The secret must not appear in the message, as messages may end up on a screen or
// in a log.
TEST_F(S3StorageTest, AWrongSecretIsABackendErrorThatHidesTheSecret) {
  const std::string secret = "not-the-secret-0Zq9";
  auto vault = open_at(fresh_prefix("secret"), S3Credentials{env_or_empty("KESTRUNE_S3_ACCESS_KEY"), secret});
  auto put = vault->put("config.json", as_bytes("{}"));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind(), Error::Kind::Backend);
  EXPECT_EQ(put.error().display().find(secret), std::string::npos) << put.error().display();
  auto get = vault->get("config.json");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().kind(), Error::Kind::Backend);
  EXPECT_EQ(get.error().display().find(secret), std::string::npos) << get.error().display();
  EXPECT_FALSE(vault->list("").has_value());
}

TEST_F(S3StorageTest, AMissingBucketFailsTheFirstRequestNotTheOpening) {
  auto loc = location("");
  // The random ending makes it all but impossible that the bucket exists. Opening has to succeed
  // all the same, since the error is expected from the requests.
  loc.bucket = "kestrune-no-such-bucket-" + to_hex(random_array<4>());
  auto s = S3Storage::open(loc, {.sleep = {}, .env = fake_env({})});
  ASSERT_TRUE(s.has_value());
  for (auto r : {(*s)->get("config.json").error(), (*s)->put("config.json", as_bytes("{}")).error(),
                 (*s)->list("").error()})
    EXPECT_EQ(r.kind(), Error::Kind::Backend) << r.display();
}

TEST_F(S3StorageTest, CredentialSources) {
  std::string id = env_or_empty("KESTRUNE_S3_ACCESS_KEY"), secret = env_or_empty("KESTRUNE_S3_SECRET_KEY");
  // The stored pair wins over whatever the environment holds.
  auto stored = open_at(fresh_prefix("cred"), S3Credentials{id, secret},
                        {.sleep = {}, .env = fake_env({{"AWS_ACCESS_KEY_ID", "AKWRONG"}, {"AWS_SECRET_ACCESS_KEY", "wrong"}})});
  EXPECT_TRUE(stored->put("a", as_bytes("a")).has_value());
  // Without one, the environment's pair is used.
  S3Options options{.sleep = {}, .env = fake_env({{"AWS_ACCESS_KEY_ID", id}, {"AWS_SECRET_ACCESS_KEY", secret}})};
  auto loc = location(fresh_prefix("cred"));
  // location() has filled in the test server's pair; without this reset the environment would
  // never be consulted.
  loc.credentials.reset();
  auto from_env = S3Storage::open(loc, options);
  ASSERT_TRUE(from_env.has_value());
  auto put = (*from_env)->put("a", as_bytes("a"));
  EXPECT_TRUE(put.has_value()) << put.error().display();
}

// Through a proxy: what a network on the move does between here and the
// storage.
std::unique_ptr<S3Storage> open_through(const test::MisbehavingProxy& proxy, const std::string& prefix,
                                        S3Options options = {}) {
  if (!options.env) options.env = fake_env({});
  S3Location loc = location(prefix);
  // Only the endpoint differs from a direct storage. Bucket and prefix are the same, so a test can
  // use open_at with the same prefix to see what really arrived.
  loc.endpoint = proxy.endpoint();
  auto s = S3Storage::open(std::move(loc), std::move(options));
  EXPECT_TRUE(s.has_value()) << s.error().display();
  return s ? std::move(*s) : nullptr;
}

// Behind a captive portal (plain http) that answers everything with 200 and
// a sign-in page, or with a 302 to one, nothing counts as stored, present or
// read, and the error says to sign in; after the sign-in all goes through.
TEST_F(S3StorageTest, ACaptivePortalsAnswersNeverCount) {
  test::MisbehavingProxy proxy(env_or_empty("KESTRUNE_S3_ENDPOINT"));
  const std::string prefix = fresh_prefix("portal");
  auto s = open_through(proxy, prefix);
  // This object is stored while the proxy still passes everything on, so the failing get further
  // down can't be explained by a missing key.
  ASSERT_TRUE(s->put("journal/d/00000000000000000001", as_bytes("sealed")));
  for (auto mode : {test::MisbehavingProxy::Mode::Portal200, test::MisbehavingProxy::Mode::Portal302}) {
    proxy.set_mode(mode);
    for (const Error& e : {s->put("journal/d/00000000000000000002", as_bytes("sealed")).error(),
                           s->exists("config.json").error(), s->get("journal/d/00000000000000000001").error(),
                           s->list("journal/").error()}) {
      EXPECT_EQ(e.kind(), Error::Kind::Backend);
      EXPECT_TRUE(e.display().ends_with(": the network answers with a sign-in page: sign in to it")) << e.display();
    }
  }
  proxy.set_mode(test::MisbehavingProxy::Mode::Pass);
  auto direct = open_at(prefix);
  // Asked around the proxy, the server confirms that the put answered by the portal never arrived.
  EXPECT_FALSE(direct->exists("journal/d/00000000000000000002").value());
  ASSERT_TRUE(s->put("journal/d/00000000000000000002", as_bytes("sealed")));
  EXPECT_TRUE(direct->exists("journal/d/00000000000000000002").value());
}

// A pack larger than what the link carries between two drops goes up in
// parts that each get through, and leaves no upload behind.
TEST_F(S3StorageTest, ABigPutGetsThroughALinkThatDrops) {
  test::MisbehavingProxy proxy(env_or_empty("KESTRUNE_S3_ENDPOINT"));
  proxy.set_rate(8u << 20);
  // At 8 MiB a second, 1.5 seconds carry about 12 MiB, so the 21 MiB below can't go up in one
  // piece between two drops.
  proxy.set_cut_after(std::chrono::milliseconds(1500));
  const std::string prefix = fresh_prefix("drops");
  S3Options options;
  // Waits between attempts return at once, which keeps the test short.
  options.sleep = [](std::chrono::milliseconds) {};
  auto s = open_through(proxy, prefix, std::move(options));
  Bytes big(21u << 20);
  // The cast keeps bits 13 to 20 of the product, which depend on the low 21 bits of i. The pattern
  // thus repeats every 2 MiB, and data displaced by less than that fails the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  auto put = s->put("packs/ab/abcdef", big);
  ASSERT_TRUE(put) << put.error().display();
  auto direct = open_at(prefix);
  auto got = direct->get("packs/ab/abcdef");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == big);
  // Sending the whole pack again after every drop would add up quickly; the limit of 63 MiB leaves
  // room for repeated parts only.
  EXPECT_LT(proxy.bytes_up(), 3 * big.size());
  EXPECT_TRUE(direct->list_leftovers().value().empty());
}

// An upload in parts cut short (the process gave up or died) is found by the
// next start as a leftover and abandoned; the storage that is still going on
// with one does not count it.
TEST_F(S3StorageTest, UploadsInPartsLeftBehindAreFoundAndAbandoned) {
  test::MisbehavingProxy proxy(env_or_empty("KESTRUNE_S3_ENDPOINT"));
  const std::string prefix = fresh_prefix("leftover");
  S3Options options;
  options.sleep = [](std::chrono::milliseconds) {};
  auto s = open_through(proxy, prefix, std::move(options));
  Bytes big(11u << 20, 7);
  std::atomic<bool> done{false};
  // The cut has to come while the put is running, so it is made from a second thread that watches
  // how much has gone up. The limit of 6 MiB lies well before the end of the 11 MiB.
  std::thread cutter([&] {
    // once the first part is up, the link goes to a portal
    while (!done && proxy.bytes_up() < (6u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    proxy.set_mode(test::MisbehavingProxy::Mode::Portal200);
  });
  // Slowed to 16 MiB a second, the last 5 MiB take about 0.3 seconds, which gives the cutter's 5
  // ms polling ample time to act.
  proxy.set_rate(16u << 20);
  EXPECT_FALSE(s->put("packs/cd/cdef", big));
  // Should the put fail before 6 MiB are up, this flag ends the cutter's loop; otherwise join
  // would wait forever.
  done = true;
  cutter.join();
  // This must follow the join, since the cutter sets the portal mode as its last step and could
  // otherwise undo it.
  proxy.set_mode(test::MisbehavingProxy::Mode::Pass);
  EXPECT_TRUE(s->list_leftovers().value().empty());
  auto next_start = open_at(prefix);
  auto leftovers = next_start->list_leftovers();
  ASSERT_TRUE(leftovers) << leftovers.error().display();
  ASSERT_EQ(leftovers->size(), 1u);
  EXPECT_TRUE((*leftovers)[0].starts_with("packs/cd/cdef?uploadId=")) << (*leftovers)[0];
  // A leftover is named by its key and upload id together, and the listed name is passed back
  // unchanged to remove it.
  EXPECT_TRUE(next_start->remove_leftover((*leftovers)[0]).value());
  EXPECT_TRUE(next_start->list_leftovers().value().empty());
  // The storage that was cut short starts its next put anew.
  ASSERT_TRUE(s->put("packs/cd/cdef", big));
  EXPECT_TRUE(next_start->get("packs/cd/cdef").value() == big);
}

}  // namespace
}  // namespace kr::store

namespace kr::test {
// Runs the shared storage contract against S3, with a fresh prefix from the factory on each call.
// It stands in kr::test because gtest wants a suite instantiated in the namespace of its fixture.
INSTANTIATE_TEST_SUITE_P(S3, StorageContract, testing::Values(&kr::store::make_s3_storage),
                         [](const auto&) { return std::string("s3"); });
}
