// One scenario on any vault location: a writer killed between storing its
// packs and publishing their index segments leaves packs that nothing names.
// The collector keeps them while a live writer could still be about to name
// them and removes them once they are older than that; indexed packs, packs
// a marker holds and keys that are no pack's stay.
#pragma once

#include <gtest/gtest.h>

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
  const std::string held = store_pack(4).first;
  ASSERT_TRUE(vault.put_record(gc::condemned_key(held), gc::Condemned{held, 0, "other"}));
  const std::string foreign = "packs/" + killed_a.substr(0, 2) + "/" + killed_b;
  ASSERT_TRUE(vault.storage->put(foreign, as_bytes("not a pack of this name")));

  gc::GcOptions options;
  options.grace = std::chrono::hours(24 * 1000);  // the marker's pack is not this test's
  std::unordered_map<std::string, int64_t> seen;
  auto collect = [&](int64_t now) {
    auto stats = vault.gc(options, seen, "collector", now);
    EXPECT_TRUE(stats) << stats.error().display();
    return stats ? stats->unindexed_removed : UINT64_MAX;
  };
  auto there = [&](const std::string& key) { return vault.storage->exists(key).value_or(false); };

  // Just stored: a live writer may be about to publish the index segments.
  const int64_t now = now_ms();
  EXPECT_EQ(collect(now), 0u);
  EXPECT_EQ(collect(now + options.leftover_age.count() - 60'000), 0u);
  for (const std::string& name : {indexed, killed_a, killed_b, held}) EXPECT_TRUE(there(pack::key(name))) << name;

  EXPECT_EQ(collect(now + options.leftover_age.count() + 60'000), 2u);
  EXPECT_FALSE(there(pack::key(killed_a)));
  EXPECT_FALSE(there(pack::key(killed_b)));
  for (const std::string& key : {pack::key(indexed), pack::key(held), foreign}) EXPECT_TRUE(there(key)) << key;
  EXPECT_TRUE(there(gc::condemned_key(held)));
}

}  // namespace kr::test
