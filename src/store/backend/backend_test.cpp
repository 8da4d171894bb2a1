/*
 * Exercises storage from the location text down to the files on disk. Location strings are parsed
 * and opened, errors are compared by kind and exact wording, and a shared contract suite runs
 * against folder stores made by a factory. The fixture tests then cover what is special to
 * folders: temporary files, staged writes, racing creators, links, and keys that point outside the
 * root. They reach the files both through the storage and directly, so that leftovers hidden from
 * listings still show up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include "store/backend/folder_storage.h"
#include "store/backend/storage.h"
#include "support/file_size_limit.h"
#include "support/storage_contract.h"
#include "support/temp_dir.h"

namespace kr::store {
namespace {

using kr::test::TempDir;

TEST(Location, S3TextTable) {
  struct Case {
    const char* text;  // after "s3://"
    const char* bucket;
    const char* prefix;
    const char* region;
    const char* endpoint;  // nullptr: none
    const char* error;     // nullptr: parses
  };
  // The first ? ends the path and starts the options, so a later one stays part of its value.
  // Outer slashes of the prefix are trimmed and inner ones kept: "//photos/2024//" becomes
  // "photos/2024", but "a//b" stays. Empty options between & signs are skipped, a repeated option
  // takes the last value, and values are not percent-decoded. An empty region= replaces the
  // default instead of falling back to it. The bucket is checked before the options, so "?bad"
  // reports the missing bucket.
  const Case cases[] = {
      {"my-bucket", "my-bucket", "", "us-east-1", nullptr, nullptr},
      {"my-bucket//photos/2024//?region=eu-west-1", "my-bucket", "photos/2024", "eu-west-1", nullptr, nullptr},
      {"b/a//b", "b", "a//b", "us-east-1", nullptr, nullptr},
      {"", nullptr, nullptr, nullptr, nullptr, "storage: an s3:// location needs a bucket name"},
      {"/photos", nullptr, nullptr, nullptr, nullptr, "storage: an s3:// location needs a bucket name"},
      {"?region=eu-west-1", nullptr, nullptr, nullptr, nullptr, "storage: an s3:// location needs a bucket name"},
      {"?bad", nullptr, nullptr, nullptr, nullptr, "storage: an s3:// location needs a bucket name"},
      {"b?region=x&&endpoint=e&", "b", "", "x", "e", nullptr},
      {"b?endpoint=http://127.0.0.1:9000/x?y", "b", "", "us-east-1", "http://127.0.0.1:9000/x?y", nullptr},
      {"b?region", nullptr, nullptr, nullptr, nullptr, "storage: unknown s3:// option `region`"},
      {"b?Region=x", nullptr, nullptr, nullptr, nullptr, "storage: unknown s3:// option `Region=x`"},
      {"b/pre?fix", nullptr, nullptr, nullptr, nullptr, "storage: unknown s3:// option `fix`"},
      {"b?region=a&region=c", "b", "", "c", nullptr, nullptr},
      {"b?region=", "b", "", "", nullptr, nullptr},
      {"b?region=%41", "b", "", "%41", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto loc = backend::parse_s3_location(c.text);
    if (c.error) {
      ASSERT_FALSE(loc.has_value()) << c.text;
      EXPECT_EQ(loc.error().display(), c.error) << c.text;
      EXPECT_EQ(loc.error().kind(), Error::Kind::Backend);
      // The other columns are null in an error row, and comparing a string with a null pointer is
      // undefined, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(loc.has_value()) << c.text << ": " << loc.error().display();
    EXPECT_EQ(loc->bucket, c.bucket) << c.text;
    EXPECT_EQ(loc->prefix, c.prefix) << c.text;
    EXPECT_EQ(loc->region, c.region) << c.text;
    EXPECT_EQ(loc->endpoint.has_value(), c.endpoint != nullptr) << c.text;
    if (c.endpoint) {
      EXPECT_EQ(*loc->endpoint, c.endpoint) << c.text;
    }
  }
}

TEST(Location, FolderTexts) {
  struct Case {
    const char* text;
    const char* root;
  };
  const Case cases[] = {{"S3://b", "S3://b"},
                        {"s3:/b", "s3:/b"},
                        {"file://D:/vaults/home", "D:/vaults/home"},
                        {"/srv/vault", "/srv/vault"}};
  for (const Case& c : cases) {
    auto s = backend::open(c.text);
    ASSERT_TRUE(s.has_value()) << c.text;
    // The cast gives null if open chose another backend.
    auto* folder = dynamic_cast<FolderStorage*>(s->get());
    ASSERT_NE(folder, nullptr) << c.text;
    EXPECT_EQ(folder->root(), c.root);
  }
  for (const char* empty : {"", "file://"}) {
    auto s = backend::open(empty);
    ASSERT_FALSE(s.has_value()) << '"' << empty << '"';
    EXPECT_EQ(s.error().display(), "storage: a folder location needs a path");
  }
  // Credentials are passed beside the location text and carried along in the parsed result.
  auto credentials = backend::parse_s3_location("b", S3Credentials{"AK", "SK"});
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->credentials->access_key_id, "AK");
}

TEST(StoreError, TextsAndIoConversion) {
  EXPECT_EQ(Error::backend("x").display(), "storage: x");
  EXPECT_EQ(Error::not_found("keys/check").display(), "keys/check not found in the repository");
  EXPECT_EQ(Error::corrupt("settings: bad").display(), "repository data is damaged or not ours: settings: bad");
  EXPECT_EQ(Error::wrong_passphrase().display(), "wrong passphrase");
  EXPECT_EQ(Error::already_exists().display(), "a repository already exists there");
  EXPECT_EQ(Error::stopped().display(), "the uploader has stopped");
  EXPECT_EQ(Error::stopped().debug(), "Stopped");
  EXPECT_EQ(Error::not_found("k").debug(), "NotFound(\"k\")");
  // Context goes in front of the whole text, so the inner "storage: " stays.
  EXPECT_EQ(Error::backend("x").context("opening v").display(), "opening v: storage: x");

  // A missing file becomes NotFound, other codes such as permission_denied stay Io. The system's
  // message takes the place of the key, which is why the text says "not found" in two ways.
  auto nf = Error::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(nf.kind(), Error::Kind::NotFound);
  EXPECT_EQ(nf.display(), "No such file or directory not found in the repository");
  EXPECT_EQ(Error::from_io(std::make_error_code(std::errc::permission_denied)).kind(), Error::Kind::Io);
}

// Each call gives a new, empty store, so contract tests cannot see one another's keys.
std::unique_ptr<Storage> make_folder_storage() {
  // Each test's folder stays until the process ends; the root does not exist
  // yet, so the first put must create it.
  static std::vector<std::unique_ptr<TempDir>> dirs;
  dirs.push_back(std::make_unique<TempDir>());
  return std::make_unique<FolderStorage>((dirs.back()->path() / "vault").string());
}

}  // namespace
}  // namespace kr::store

namespace kr::test {
// The parameter is the factory, not a store, so that each test can make its own. The instantiation
// stands in the namespace of the suite; the factory, though in an unnamed namespace, can still be
// named from here within the same source file.
INSTANTIATE_TEST_SUITE_P(Folder, StorageContract, testing::Values(&kr::store::make_folder_storage),
                         [](const auto&) { return std::string("folder"); });
}

namespace kr::store {
namespace {

class FolderStorageTest : public testing::Test {
 protected:
  // Must be declared before storage, whose initializer uses its path. Members are destroyed in
  // reverse order, so the folder also outlives the storage.
  TempDir dir;
  FolderStorage storage{(dir.path() / "vault").string()};
  // Gives the path on disk for a key; an empty key gives the root itself.
  std::filesystem::path at(const std::string& rel) { return dir.path() / "vault" / rel; }
};

TEST_F(FolderStorageTest, PutCreatesTheFolderAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(storage.put("config.json", as_bytes("{}")).has_value());
  std::vector<std::string> names;
  // Reads the directory itself, because storage.list leaves temporary names out and would hide a
  // leftover.
  for (auto& e : std::filesystem::directory_iterator(at(""))) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST_F(FolderStorageTest, StagedPutsLeaveNoTemporaryFile) {
  auto names_in = [&](const std::string& rel) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(at(rel))) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so names are sorted before comparing.
    std::sort(names.begin(), names.end());
    return names;
  };
  auto kept = storage.stage_put("index/A/1", as_bytes("one"));
  auto dropped = storage.stage_put("index/A/2", as_bytes("two"));
  ASSERT_TRUE(kept && dropped);
  // Written and waiting beside the target, under names no listing shows.
  EXPECT_EQ(names_in("index/A").size(), 2u);
  ASSERT_TRUE((*kept)->publish().has_value());
  // A staged write can be published once; a second attempt is an error.
  EXPECT_FALSE((*kept)->publish().has_value());
  // Destroying a staged write that was not published removes its temporary file, so only "1"
  // remains.
  dropped->reset();
  EXPECT_EQ(names_in("index/A"), std::vector<std::string>{"1"});
}

// A write cut short ("file too large" past 4 KiB here) fails the put or the
// staging, and its temporary file goes at once; what was there stays.
TEST_F(FolderStorageTest, AFailedWriteLeavesNoTemporaryFile) {
  ASSERT_TRUE(storage.put("packs/ab/p", as_bytes("old")).has_value());
  // 64 KiB is sixteen times the limit set below, so neither write can finish.
  std::string big(64 * 1024, 'x');
  // The results are carried out of the block so that the checks, which may write output of their
  // own, run after the limit object is gone.
  std::optional<Result<void>> put;
  std::optional<Result<std::unique_ptr<StagedPut>>> staged;
  {
    test::FileSizeLimit small_files(4096);
    ASSERT_TRUE(small_files.ok());
    put.emplace(storage.put("packs/ab/p", as_bytes(big)));
    staged.emplace(storage.stage_put("packs/ab/q", as_bytes(big)));
  }
  ASSERT_TRUE(put && staged);
  EXPECT_FALSE(put->has_value());
  EXPECT_FALSE(staged->has_value());
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(at("packs/ab"))) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"p"});
  // The old content survives only if the new bytes go to a temporary file first; writing in place
  // would already have overwritten it.
  EXPECT_EQ(as_text(*storage.get("packs/ab/p")), "old");
}

TEST_F(FolderStorageTest, PutNewCreatesOnlyOnceAlsoWhenRacing) {
  ASSERT_TRUE(storage.put_new("keys/a", as_bytes("first")).has_value());
  auto again = storage.put_new("keys/a", as_bytes("second"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), Error::Kind::AlreadyExists);
  EXPECT_EQ(kr::test::read_text(at("keys/a")), "first");

  constexpr int kWriters = 8;
  std::atomic<int> won{0}, lost{0};
  // Holds the writers back until all of them exist, so that their calls overlap instead of running
  // one by one.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto r = storage.put_new("config.json", as_bytes("writer " + std::to_string(i)));
      // A failure of another kind is counted on neither side, so it shows up as fewer than 7
      // losers.
      if (r) ++won;
      else if (r.error().kind() == Error::Kind::AlreadyExists) ++lost;
    });
  go = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), kWriters - 1);
  // Which writer wins is left open.
  EXPECT_TRUE(kr::test::read_text(at("config.json")).starts_with("writer "));
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(at(""))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The losers must also have cleaned up; "keys" comes from the first half of the test.
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "keys"}));
}

TEST_F(FolderStorageTest, TemporaryNames) {
  // The last extension is replaced by ".tmp-" and the tag, so config.json becomes
  // config.tmp-0123456789ab. A name without an extension is kept whole, and so is .hidden, whose
  // leading dot does not start an extension.
  EXPECT_EQ(FolderStorage::temp_name("config.json", "0123456789ab"), "config.tmp-0123456789ab");
  EXPECT_EQ(FolderStorage::temp_name("00000000000000000009.checkpoint", "0123456789ab"),
            "00000000000000000009.tmp-0123456789ab");
  EXPECT_EQ(FolderStorage::temp_name("abc", "0123456789ab"), "abc.tmp-0123456789ab");
  EXPECT_EQ(FolderStorage::temp_name(".hidden", "0123456789ab"), ".hidden.tmp-0123456789ab");
}

TEST_F(FolderStorageTest, TemporaryFilesAndFoldersAreNotListed) {
  // Written by hand to stand for what an interrupted write could leave behind.
  kr::test::write_text(at("packs/3f/abc.tmp-0123456789ab"), "partial");
  kr::test::write_text(at("packs/3f/abc"), "whole");
  // A folder is not a key: an empty one adds nothing to the listing, and exists answers false for
  // it.
  std::filesystem::create_directories(at("packs/40"));
  EXPECT_EQ(storage.list("packs/").value(), std::vector<std::string>{"packs/3f/abc"});
  EXPECT_FALSE(storage.exists("packs/40").value());
}

TEST_F(FolderStorageTest, RangePastTheEndIsIoWithoutAllocating) {
  kr::test::write_text(at("p"), std::string(100, 'x'));
  // Bytes 95 to 104 are asked for but the file ends after 100. The five that exist are not
  // returned as a partial result.
  auto r = storage.get_range("p", 95, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_EQ(r.error().display(), "failed to fill whole buffer");
  EXPECT_TRUE(r.error().is_short_read());
  // The length has to be compared with the file before a buffer is reserved, since no allocation
  // of this size can succeed.
  auto huge = storage.get_range("p", 0, UINT64_MAX);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().display(), "failed to fill whole buffer");
}

TEST_F(FolderStorageTest, KeysOutsideTheRootAreRefused) {
  // Lies just outside the root, where "../secret" would reach it, so a put or remove that got
  // through would show at the end.
  kr::test::write_text(dir.path() / "secret", "s");
  // "a/../../secret" climbs out only after going down one level. "./x" would stay inside and is
  // refused all the same.
  for (const char* key : {"../secret", "a/../../secret", "/etc/passwd", "./x", ""}) {
    auto r = storage.get(key);
    ASSERT_FALSE(r.has_value()) << key;
    // The kind is Backend, so a refused key cannot be mistaken for a missing one.
    EXPECT_EQ(r.error().kind(), Error::Kind::Backend) << key;
    EXPECT_FALSE(storage.put(key, as_bytes("x")).has_value()) << key;
    EXPECT_FALSE(storage.remove(key).has_value()) << key;
    // An error would become true here and fail, so exists has to answer a plain false for a
    // refused key.
    EXPECT_FALSE(storage.exists(key).value_or(true)) << key;
  }
  // The explicit length keeps the NUL byte in the key; from the bare literal the view would end
  // after "a".
  EXPECT_FALSE(storage.get(std::string_view("a\0b", 3)).has_value());
  EXPECT_FALSE(storage.list("../").has_value());
  EXPECT_EQ(kr::test::read_text(dir.path() / "secret"), "s");
}

TEST_F(FolderStorageTest, ListDirsSkipsFilesAndLinks) {
  // Created in reverse order to show that the result is sorted.
  std::filesystem::create_directories(at("b"));
  std::filesystem::create_directories(at("a"));
  kr::test::write_text(at("config.json"), "{}");
  std::filesystem::create_directory_symlink(at("a"), at("link"));
  EXPECT_EQ(storage.list_dirs().value(), (std::vector<std::string>{"a", "b"}));
  // A missing root is reported as NotFound, not as an empty list.
  FolderStorage missing((dir.path() / "none").string());
  auto r = missing.list_dirs();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::NotFound);
}

TEST_F(FolderStorageTest, UnreadableFoldersAreErrorsNotEmptiness) {
  // A folder that exists but cannot be read (here a link that loops, which
  // binds root too) must not make a live vault look empty.
  std::filesystem::create_directories(at("journal"));
  // The link points to itself, so resolving it fails for every user.
  std::filesystem::create_directory_symlink(at("journal/d1"), at("journal/d1"));
  auto r = storage.list("journal/d1/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  // Answering false would claim that the key is absent although the folder could not be looked
  // into.
  auto e = storage.exists("journal/d1/00000000000000000001");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), Error::Kind::Io);
}

TEST_F(FolderStorageTest, LinksAreListedAsKeysNeverFollowed) {
  kr::test::write_text(dir.path() / "outside/x", "x");
  kr::test::write_text(at("packs/a"), "a");
  std::filesystem::create_directory_symlink(dir.path() / "outside", at("packs/out"));
  // The link shows up as the key packs/out, while packs/out/x does not appear, so a listing stays
  // inside the root.
  EXPECT_EQ(storage.list("packs/").value(), (std::vector<std::string>{"packs/a", "packs/out"}));
}

}  // namespace
}  // namespace kr::store
