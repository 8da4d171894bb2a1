/*
 * Pins down the pull's rules with small tables of inputs and expected results. The chunk table
 * tests feed in segments in different orders and sizes, then ask where each chunk ended up.
 * fetch_order is run against such a table, since it ranks versions by the places found there. The
 * other tests send index entries through encoding and back, and try the wait, backoff and label
 * functions around the values where their results change.
 */
#include "engine/sync/pull.h"

#include <gtest/gtest.h>

#include "engine/sync/inbox.h"

namespace kr::engine::sync {
namespace {

store::ChunkId id(uint8_t b) {
  store::ChunkId c{};
  c.bytes.fill(b);
  return c;
}

// The one chunk is always id(1), so two of these segments compete for it and only time and pack
// name decide.
store::pack::IndexSegment segment(std::string pack, int64_t at_ms, uint64_t offset) {
  return {std::move(pack), 1000, {{id(1), offset, 10}}, at_ms};
}

TEST(ChunkTableTest, NewerSegmentWinsWhateverTheReadingOrder) {
  struct Case {
    store::pack::IndexSegment first, second;
    std::string winner;
  };
  const Case cases[] = {
      {segment("aa", 2000, 1), segment("bb", 1000, 2), "aa"},
      {segment("bb", 1000, 2), segment("aa", 2000, 1), "aa"},
      {segment("aa", 1000, 1), segment("bb", 1000, 2), "bb"},  // a tie: the greater name
      {segment("bb", 1000, 2), segment("aa", 1000, 1), "bb"},
  };
  for (const Case& c : cases) {
    ChunkTable t;
    EXPECT_EQ(t.add_segment(c.first).size(), 1u);
    size_t placed = t.add_segment(c.second).size();
    EXPECT_EQ(placed, c.second.pack == c.winner ? 1u : 0u);
    ASSERT_TRUE(t.locate(id(1)));
    EXPECT_EQ(t.locate(id(1))->pack, c.winner);
    // The two packs are numbered 0 and 1 in either reading order, so the sum is 1; the pack that
    // lost the chunk must still be known.
    EXPECT_EQ(t.pack_info("aa")->order + t.pack_info("bb")->order, 1u);  // numbered as met
  }
}

// Enough chunks that most lie in the sorted array and the rest in the recent
// map when a later segment meets them: the rules hold wherever an id lies.
TEST(ChunkTableTest, ManyChunksKeepTheNewestPlaceAndTheOthers) {
  // The index itself is stored in bytes 4 to 7, which keeps the ids distinct; the mixed bytes in
  // front keep them from arriving in sorted order.
  auto nth = [](uint32_t i) {
    store::ChunkId c{};
    const uint32_t mixed = i * 2654435761u;  // spread over the key space
    for (int b = 0; b < 4; ++b) c.bytes[b] = static_cast<uint8_t>(mixed >> (8 * b));
    for (int b = 0; b < 4; ++b) c.bytes[4 + b] = static_cast<uint8_t>(i >> (8 * b));
    return c;
  };
  auto pack = [&](std::string name, int64_t at_ms, uint32_t from, uint32_t to) {
    store::pack::IndexSegment s{std::move(name), 1u << 24, {}, at_ms};
    for (uint32_t i = from; i < to; ++i) s.entries.push_back({nth(i), uint64_t{i} * 10, 7});
    return s;
  };
  ChunkTable t;
  EXPECT_EQ(t.add_segment(pack("a", 1000, 0, 20000)).size(), 20000u);
  EXPECT_EQ(t.add_segment(pack("c", 1500, 25000, 40000)).size(), 15000u);
  // Chunks 10000 to 19999 move here from a, 25000 to 29999 move from c, and the 5000 between are
  // new, so all 20000 are reported.
  EXPECT_EQ(t.add_segment(pack("b", 2000, 10000, 30000)).size(), 20000u);  // newer than both
  // Chunk 5000 already lies in a: listing it again still reports it, but must not make a one of
  // its other places.
  EXPECT_EQ(t.add_segment(pack("a", 1000, 5000, 5001)).size(), 1u);       // its own pack again
  EXPECT_EQ(t.chunk_count(), 40000u);
  struct Case {
    uint32_t id;
    std::string pack;
    std::vector<std::string> elsewhere;
  };
  const Case cases[] = {
      {0, "a", {}}, {5000, "a", {}}, {15000, "b", {"a"}}, {22000, "b", {}}, {27000, "b", {"c"}}, {39999, "c", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto at = t.locate(nth(c.id));
    ASSERT_TRUE(at);
    EXPECT_EQ(at->pack, c.pack);
    EXPECT_EQ(at->offset, uint64_t{c.id} * 10);
    std::vector<std::string> others;
    for (const auto& p : t.elsewhere(nth(c.id))) others.emplace_back(p.pack);
    EXPECT_EQ(others, c.elsewhere);
  }
  EXPECT_FALSE(t.locate(nth(40000)));
  EXPECT_EQ(t.known_chunks().chunks.size(), 40000u);
  t.clear();
  EXPECT_FALSE(t.locate(nth(0)));
  EXPECT_FALSE(t.pack_info("a"));
}

TEST(ChunkTableTest, EntriesKeptInTheStateReadBackWhole) {
  // The second offset needs more than 32 bits and its length nearly fills 32, so a field narrowed
  // on the way would show.
  const std::vector<store::pack::Entry> entries = {{id(1), 0, 5}, {id(2), (uint64_t{1} << 40) + 3, 0xfffffff0u}};
  const std::vector<uint8_t> bytes = encode_entries(entries);
  EXPECT_EQ(decode_entries(bytes), entries);
  EXPECT_EQ(decode_entries({}), std::vector<store::pack::Entry>{});
  EXPECT_FALSE(decode_entries(std::span(bytes).first(bytes.size() - 1)));  // cut short
}

TEST(ChunkTableTest, FetchOrderFollowsPacksThenDeletions) {
  ChunkTable t;
  store::pack::IndexSegment p1{"p1", 100, {{id(1), 500, 10}, {id(2), 20, 10}}, 1};
  store::pack::IndexSegment p2{"p2", 100, {{id(3), 0, 10}}, 2};
  t.add_segment(p1);
  t.add_segment(p2);
  store::FileVersion del, in_p2, late_p1, early_p1, unknown;
  del.deleted = true;
  in_p2.chunks = {id(3)};
  late_p1.chunks = {id(1)};
  early_p1.chunks = {id(2)};
  unknown.chunks = {id(9)};
  std::vector<const store::FileVersion*> given = {&del, &in_p2, &late_p1, &early_p1, &unknown};
  // The result holds indices into given: the version with no located chunk first, then p1 at
  // offset 20 before 500, then p2, and the deletion last.
  EXPECT_EQ(fetch_order(given, t), (std::vector<size_t>{4, 3, 2, 1, 0}));
}

TEST(PullScheduleTest, WaitsGrowWithQuiet) {
  Duration ten = Duration::seconds(10);
  // Each bound already belongs to the longer wait: 120 s gives three times 10 s, and 1800 s gives
  // six times.
  EXPECT_EQ(pull_wait(ten, Duration::seconds(119)), Duration::seconds(10));
  EXPECT_EQ(pull_wait(ten, Duration::seconds(120)), Duration::seconds(30));
  EXPECT_EQ(pull_wait(ten, Duration::seconds(1799)), Duration::seconds(30));
  EXPECT_EQ(pull_wait(ten, Duration::seconds(1800)), Duration::seconds(60));
}

TEST(PullScheduleTest, NamesBackoffAndLabels) {
  std::unordered_map<std::string, std::string> names = {{"0123456789abcdef", "Laptop"}};
  EXPECT_EQ(device_name(names, "0123456789abcdef"), "Laptop");
  EXPECT_EQ(device_name(names, "fedcba9876543210"), "fedcba98");
  EXPECT_EQ(device_name(names, "äöüßäöüßx"), "äöüßäöüß");  // characters, not bytes
  EXPECT_EQ(device_name(names, "short"), "short");
  EXPECT_EQ(device_names_json(names), R"({"0123456789abcdef":"Laptop"})");

  // The wait doubles from 1000 ms with each attempt; 6 attempts would give 64000 and are capped at
  // 60000, and 40 must reach the cap without overflowing.
  const std::pair<uint32_t, int64_t> waits[] = {{0, 1000}, {1, 2000}, {5, 32000}, {6, 60000}, {40, 60000}};
  for (auto [attempts, ms] : waits) EXPECT_EQ(backoff_ms(attempts), ms) << attempts;

  EXPECT_EQ(checkout_label("main", "abc"), "main");
  EXPECT_EQ(checkout_label(std::nullopt, "0123456789abcdef"), "a detached HEAD (0123456789)");
  EXPECT_EQ(checkout_label(std::nullopt, std::nullopt), "a detached HEAD ()");
}

}  // namespace
}  // namespace kr::engine::sync
