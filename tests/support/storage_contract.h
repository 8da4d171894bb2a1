// The Storage contract, written once against the interface. A test file
// instantiates it for one implementation:
//
//   INSTANTIATE_TEST_SUITE_P(Folder, StorageContract, testing::Values(&make_folder_storage));
//
// The factory returns a fresh, empty location for every test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/backend/storage.h"

namespace kr::test {

using StorageFactory = std::unique_ptr<store::Storage> (*)();

// Runs each test body against a storage that SetUp gets from the factory passed as the test
// parameter. The helpers put, get and list turn results into plain strings and lists for
// comparing; tests call storage_ directly where the error, or a call the helpers do not cover, is
// what they check.
class StorageContract : public testing::TestWithParam<StorageFactory> {
 protected:
  void SetUp() override { storage_ = GetParam()(); }

  // A failed ASSERT returns from this helper only: the test is marked failed but its body goes on.
  void put(const std::string& key, const std::string& value) {
    auto r = storage_->put(key, store::as_bytes(value));
    ASSERT_TRUE(r.has_value()) << key << ": " << r.error().display();
  }
  // A failed read comes back as the error's text in angle brackets, so the caller's comparison
  // fails and shows the reason.
  std::string get(const std::string& key) {
    auto r = storage_->get(key);
    if (!r) return "<" + r.error().debug() + ">";
    return std::string(store::as_text(*r));
  }
  // A failed listing records a failure and gives an empty list, so the caller can still compare.
  std::vector<std::string> list(const std::string& prefix) {
    auto r = storage_->list(prefix);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(std::vector<std::string>{});
  }

  std::unique_ptr<store::Storage> storage_;
};

using Keys = std::vector<std::string>;

TEST_P(StorageContract, PutGetReplaceAndDelete) {
  put("config.json", "one");
  EXPECT_EQ(get("config.json"), "one");
  put("config.json", "two");
  EXPECT_EQ(get("config.json"), "two");
  // An object of no bytes still exists: reading it succeeds with empty text and is not NotFound.
  put("empty", "");
  EXPECT_EQ(get("empty"), "");
  EXPECT_EQ(storage_->exists("config.json").value(), true);
  ASSERT_TRUE(storage_->remove("config.json").has_value());
  EXPECT_EQ(storage_->exists("config.json").value(), false);
  // A missing object is normal for delete and exists, NotFound with the key for reads.
  EXPECT_TRUE(storage_->remove("config.json").has_value());
  auto missing = storage_->get("keys/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), store::Error::Kind::NotFound);
  EXPECT_EQ(missing.error().display(), "keys/none not found in the repository");
  auto missing_range = storage_->get_range("keys/none", 0, 1);
  ASSERT_FALSE(missing_range.has_value());
  EXPECT_EQ(missing_range.error().kind(), store::Error::Kind::NotFound);

  // Into a buffer that held a longer object before: only the new one is left.
  store::Bytes buffer(store::as_bytes("a much longer object than two").begin(),
                      store::as_bytes("a much longer object than two").end());
  ASSERT_TRUE(storage_->get_into("empty", buffer).has_value());
  EXPECT_TRUE(buffer.empty());
  put("short", "two");
  ASSERT_TRUE(storage_->get_into("short", buffer).has_value());
  EXPECT_EQ(store::as_text(buffer), "two");
  auto missing_into = storage_->get_into("keys/none", buffer);
  ASSERT_FALSE(missing_into.has_value());
  EXPECT_EQ(missing_into.error().kind(), store::Error::Kind::NotFound);
}

// A staged put is seen by nobody until it is published, replaces what is
// there then, keeps its bytes whatever becomes of the caller's, and leaves
// nothing when dropped unpublished.
TEST_P(StorageContract, StagedPutsAppearOnlyWhenPublished) {
  put("index/A/1", "old");
  std::string text = "new";
  auto first = storage_->stage_put("index/A/1", store::as_bytes(text));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // Overwritten between staging and publishing, at the same length: a staged put that kept only a
  // view of the caller's bytes would later publish "xyz" where "new" is expected.
  text = "xyz";
  auto second = storage_->stage_put("index/A/2", store::as_bytes("two"));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(get("index/A/1"), "old");
  EXPECT_EQ(storage_->get("index/A/2").error().kind(), store::Error::Kind::NotFound);
  EXPECT_EQ(list("index/"), (Keys{"index/A/1"}));

  ASSERT_TRUE((*first)->publish().has_value());
  EXPECT_EQ(get("index/A/1"), "new");
  // The arrow reaches the owning pointer inside the result, so this destroys the staged put
  // without publishing it.
  second->reset();
  EXPECT_EQ(list("index/"), (Keys{"index/A/1"}));
  EXPECT_EQ(storage_->get("index/A/2").error().kind(), store::Error::Kind::NotFound);
}

TEST_P(StorageContract, Ranges) {
  std::string data;
  // The letters cycle, so a range that starts one byte off gives different text: offset 3 with
  // length 4 is "defg".
  for (int i = 0; i < 100; ++i) data += static_cast<char>('a' + i % 26);
  put("packs/3f/p", data);
  // This range ends exactly at the object's last byte, 90 + 10 = 100.
  auto tail = storage_->get_range("packs/3f/p", 90, 10);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(store::as_text(*tail), data.substr(90));
  auto mid = storage_->get_range("packs/3f/p", 3, 4);
  ASSERT_TRUE(mid.has_value());
  EXPECT_EQ(store::as_text(*mid), data.substr(3, 4));
}

TEST_P(StorageContract, ListingsAreSortedByBytesAndFilteredAsText) {
  for (const char* k : {"journal/d1/00000000000000000002", "journal/d1/00000000000000000010",
                        "journal/d1/00000000000000000007", "journal/d1/00000000000000000007.checkpoint",
                        "journal/d2/00000000000000000001", "packs/3f/aa", "packs/3fa/bb", "packs/40/cc", "config.json",
                        "devices/Zeta.json", "devices/alpha.json"})
    put(k, k);
  // Numbers padded to one width sort by bytes as they do by value, and "...07.checkpoint" follows
  // "...07" because a longer key sorts after its own prefix.
  EXPECT_EQ(list("journal/d1/"), (Keys{"journal/d1/00000000000000000002", "journal/d1/00000000000000000007",
                                       "journal/d1/00000000000000000007.checkpoint",
                                       "journal/d1/00000000000000000010"}));
  // The prefix is plain text and need not end at a slash, so "packs/3f" also matches
  // "packs/3fa/bb".
  EXPECT_EQ(list("packs/3f"), (Keys{"packs/3f/aa", "packs/3fa/bb"}));
  // Capital letters come before small ones in byte order; a locale's order could put alpha first.
  EXPECT_EQ(list("devices/"), (Keys{"devices/Zeta.json", "devices/alpha.json"}));
  // A prefix that matches nothing is a success with an empty list.
  EXPECT_EQ(list("journal/d9/"), Keys{});

  // The start key itself is left out, and the listing resumes with the next key in byte order.
  auto after = storage_->list_after("journal/d1/", "journal/d1/00000000000000000007");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, (Keys{"journal/d1/00000000000000000007.checkpoint", "journal/d1/00000000000000000010"}));
  // An empty start key leaves nothing out: all four d1 keys come back, and the d2 key stays
  // outside the prefix.
  auto all = storage_->list_after("journal/d1/", "");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4u);

  // Each top-level folder is named once however many objects it holds, and config.json, which lies
  // at the root, is not among them.
  auto dirs = storage_->list_dirs();
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(*dirs, (Keys{"devices", "journal", "packs"}));
}

TEST_P(StorageContract, KeysWithSpacesPlusAndNonAsciiRoundTrip) {
  // Characters with a meaning in URLs must come back unchanged; "%20" has to stay three characters
  // and not become a space.
  const std::string keys[] = {"files/a b+c.txt", "files/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.md", "files/x=y&z%20"};
  for (const auto& k : keys) put(k, "v:" + k);
  for (const auto& k : keys) EXPECT_EQ(get(k), "v:" + k);
  auto listed = list("files/");
  std::vector<std::string> want(std::begin(keys), std::end(keys));
  // Listings come in byte order, which is also how std::string compares, so the expected keys are
  // sorted the same way.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
}

TEST_P(StorageContract, ConcurrentCallsFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while threads run; the
    // rest outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string key = "c/" + std::to_string(t) + "/" + std::to_string(i);
        if (!storage_->put(key, store::as_bytes(key)).has_value()) ++failures;
        auto got = storage_->get(key);
        // Each thread uses keys of its own, so any other content means that concurrent calls
        // disturbed each other.
        if (!got || store::as_text(*got) != key) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 10 keys each leave 80 objects.
  EXPECT_EQ(list("c/").size(), 80u);
}

}  // namespace kr::test
