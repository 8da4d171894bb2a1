// One scenario on any vault location: a writer killed between storing its
// packs and publishing their index segments leaves packs that nothing names.
// The collector judges them on its own clock alone: first seen, condemned
// once they stayed unindexed for the grace, deleted a grace after that. A
// pack whose index segment arrives meanwhile is named again, a pack stored
// later is kept for its own two graces, and indexed packs and keys that
// are no pack's stay.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "common/time_text.h"
#include "store/crypto/seal.h"
#include "store/gc/gc.h"
#include "store/pack/pack.h"
#include "store/repo/vault.h"

namespace kr::test {

inline void unindexed_packs_are_collected_after_their_age(std::unique_ptr<store::Storage> storage) {
  using namespace store;
  auto created = Vault::create_fresh(std::move(storage), "pass", crypto::KdfCost{64, 1, 1});
  ASSERT_TRUE(created) << created.error().display();
  const Vault& vault = *created;

  auto store_pack = [&](uint8_t fill) {
    pack::OpenPack open;
    const Bytes content(1000, fill);
    const ChunkId id = crypto::chunk_id(vault.keys, content);
    open.append(id, crypto::seal_chunk(vault.keys, id, content));
    std::string name = pack::new_name();
    pack::PackObject object = pack::finish(std::move(open), vault.keys, pack::key(name));
    EXPECT_TRUE(vault.storage->put(pack::key(name), object.bytes));
    return std::pair{name, object};
  };
  const auto [indexed, indexed_object] = store_pack(1);
  ASSERT_TRUE(vault.put_index_segment(
      model::index_key("d", 1), pack::IndexSegment{indexed, indexed_object.bytes.size(), indexed_object.entries, 0}));
  const std::string killed_a = store_pack(2).first, killed_b = store_pack(3).first;
  const auto [slow, slow_object] = store_pack(5);
  // A key that is no pack's: killed_b's name under a prefix that is not its own.
  std::string other_prefix = killed_b.substr(0, 2);
  other_prefix[0] = other_prefix[0] == '0' ? '1' : '0';
  const std::string foreign = "packs/" + other_prefix + "/" + killed_b;
  ASSERT_TRUE(vault.storage->put(foreign, as_bytes("not a pack of this name")));

  gc::GcOptions options;
  std::unordered_map<std::string, int64_t> seen;
  auto collect = [&](int64_t at) {
    auto stats = vault.gc(options, seen, "collector", at);
    EXPECT_TRUE(stats) << stats.error().display();
    return stats ? stats->unindexed_condemned : UINT64_MAX;
  };
  auto there = [&](const std::string& key) { return vault.storage->exists(key).value_or(false); };
  auto marked = [&](const std::string& name) { return there(gc::condemned_key(name)); };
  const int64_t grace = options.grace.count(), minute = 60'000;

  // The storage's own dates do not count: a collector whose clock runs days
  // ahead of the storage's only notes the packs on its first sight.
  const int64_t t0 = now_ms() + 3 * grace;
  EXPECT_EQ(collect(t0), 0u);
  EXPECT_EQ(collect(t0 + grace - minute), 0u);
  for (const std::string& name : {indexed, killed_a, killed_b, slow}) EXPECT_TRUE(there(pack::key(name))) << name;
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& e) { return gc::is_pack_name(e.first); }),
            3);  // the unindexed packs

  const std::string young = store_pack(6).first;
  EXPECT_EQ(collect(t0 + grace + minute), 3u);
  for (const std::string& name : {killed_a, killed_b, slow}) EXPECT_TRUE(marked(name) && there(pack::key(name))) << name;
  EXPECT_FALSE(marked(young));

  // The slow writer's index segment arrives: its pack is named again.
  ASSERT_TRUE(vault.put_index_segment(model::index_key("d", 2),
                                      pack::IndexSegment{slow, slow_object.bytes.size(), slow_object.entries, 0}));
  EXPECT_EQ(collect(t0 + 2 * grace), 0u);
  EXPECT_FALSE(marked(slow));
  for (const std::string& name : {killed_a, killed_b}) EXPECT_TRUE(there(pack::key(name))) << name;

  EXPECT_EQ(collect(t0 + 2 * grace + 2 * minute), 1u);  // the young one, a grace after its first sight
  for (const std::string& name : {killed_a, killed_b}) {
    EXPECT_FALSE(there(pack::key(name))) << name;
    EXPECT_FALSE(marked(name)) << name;
  }
  EXPECT_TRUE(marked(young) && there(pack::key(young)));
  for (const std::string& key : {pack::key(indexed), pack::key(slow), foreign}) EXPECT_TRUE(there(key)) << key;
  EXPECT_FALSE(seen.contains(killed_a));
  EXPECT_FALSE(seen.contains(slow));
}

}  // namespace kr::test
