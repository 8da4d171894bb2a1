/*
 * Tests the pack format from its bytes up to its use in a vault. The first tests need no storage:
 * they take a finished pack apart, check names and keys, and run index segments through JSON. The
 * PackVault tests store a real pack in a temporary folder, then find its chunks through an index
 * segment and through read_sealed_chunks(). Damaged entries, moved objects and a missing pack
 * cover the failing paths.
 */
#include "store/pack/pack.h"

#include <gtest/gtest.h>

#include "common/random.h"
#include "store/backend/folder_storage.h"
#include "store/crypto/seal.h"
#include "store/repo/vault.h"
#include "support/temp_dir.h"

namespace kr::store::pack {
namespace {

using kr::test::TempDir;

// A fixed master key is enough here; no vault or password is involved.
crypto::VaultKeys test_keys() {
  crypto::MasterKey m;
  m.bytes.fill(3);
  return crypto::VaultKeys::derive(m);
}

// Reads the last four bytes as a little-endian number; the object must hold at least four, or n -
// 4 wraps. The top byte is widened to unsigned before its shift, because a byte promotes to int
// and a shift by 24 could reach the sign bit.
uint32_t trailer(std::span<const uint8_t> object) {
  size_t n = object.size();
  return object[n - 4] | object[n - 3] << 8 | object[n - 2] << 16 | static_cast<uint32_t>(object[n - 1]) << 24;
}

TEST(Pack, FinishAppendsSealedTableOfContentsAndTrailer) {
  crypto::VaultKeys keys = test_keys();
  OpenPack open;
  ChunkId ids[3];
  for (int i = 0; i < 3; ++i) {
    ids[i].bytes.fill(static_cast<uint8_t>(i + 1));
    // The contents are plain filler, as append() does not look into them. Sizes 100, 200 and 300
    // put the chunks at offsets 0, 100 and 300 and the table of contents at 600.
    open.append(ids[i], Bytes(100 * (i + 1), static_cast<uint8_t>(i)));
  }
  std::string name = new_name();
  std::string pack_key = key(name);
  PackObject object = finish(std::move(open), keys, pack_key);

  ASSERT_EQ(object.entries.size(), 3u);
  EXPECT_EQ(object.entries[0], (Entry{ids[0], 0, 100}));
  EXPECT_EQ(object.entries[1], (Entry{ids[1], 100, 200}));
  EXPECT_EQ(object.entries[2], (Entry{ids[2], 300, 300}));
  uint32_t s = trailer(object.bytes);
  EXPECT_EQ(object.bytes.size(), 600 + s + 4);

  std::span<const uint8_t> toc(object.bytes.data() + 600, s);
  auto plain = crypto::open_meta(keys, pack_key + "#toc", toc);
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_EQ(as_text(*plain), toc_json(object.entries));
  // Pins the compact form and the member order id, offset, len; an id filled with byte 1 prints as
  // 01 thirty-two times.
  EXPECT_TRUE(as_text(*plain).starts_with(
      R"([{"id":"0101010101010101010101010101010101010101010101010101010101010101","offset":0,"len":100},)"));
  // The same bytes under another pack's key: only the associated data differs, and that alone must
  // make opening fail.
  auto elsewhere = crypto::open_meta(keys, key(new_name()) + "#toc", toc);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().text(), "authentication failed: wrong key, or the object was altered");
}

TEST(Pack, NamesAndKeys) {
  std::string a = new_name(), b = new_name();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(is_lower_hex(a));
  EXPECT_NE(a, b);
  EXPECT_EQ(key("3fa0c1d2e3f405162738495a6b7c8d9e"), "packs/3f/3fa0c1d2e3f405162738495a6b7c8d9e");
}

TEST(IndexSegment, JsonFormsAndRefusals) {
  // Every number sits at an edge of its type or sign: pack_len at 2^64 - 1, len at 2^32 - 1, at_ms
  // below zero. The text is already in canonical form, so writing the parsed segment must
  // reproduce it byte for byte.
  const std::string id(64, 'a');
  const std::string text = R"({"pack":"p","pack_len":18446744073709551615,"entries":[{"id":")" + id +
                           R"(","offset":0,"len":4294967295}],"at_ms":-1})";
  auto seg = json::from_json<IndexSegment>(text);
  ASSERT_TRUE(seg.has_value()) << seg.error();
  EXPECT_EQ(seg->pack_len, UINT64_MAX);
  EXPECT_EQ(seg->entries.at(0).len, UINT32_MAX);
  EXPECT_EQ(json::to_json(*seg), text);

  // Members may come in any order, the unknown member x is accepted, an entry may be an array in
  // the order id, offset, len, and upper-case id digits come back in lower case.
  auto reordered = json::from_json<IndexSegment>(
      R"({"at_ms":5,"x":{"y":[1]},"entries":[[")" + std::string(64, 'B') + R"(",7,8]],"pack_len":1,"pack":"q"})");
  ASSERT_TRUE(reordered.has_value()) << reordered.error();
  EXPECT_EQ(reordered->entries.at(0).offset, 7u);
  EXPECT_EQ(reordered->entries.at(0).id.hex(), std::string(64, 'b'));

  struct Case {
    std::string json;
    std::string error;  // substring
  };
  const std::string entry = R"({"id":")" + id + R"(","offset":0,"len":1})";
  // Each text breaks one rule. The len 4294967296 is 2^32, one more than 32 bits hold; the array
  // forms fail for having too few elements, 2 of 4 for the segment and 2 of 3 for the entry.
  const Case cases[] = {
      {R"({"pack":"p","pack_len":1,"entries":[{"id":")" + std::string(63, 'a') + R"(","offset":0,"len":1}],"at_ms":0})",
       "64 hexadecimal digits"},
      {R"({"pack":"p","pack_len":1,"entries":[]})", "missing field `at_ms`"},
      {R"({"pack":"p","pack_len":1,"entries":[{"id":")" + id + R"(","len":1}],"at_ms":0})", "missing field `offset`"},
      {R"({"pack":"p","pack_len":1,"entries":[{"id":")" + id + R"(","offset":0,"len":4294967296}],"at_ms":0})",
       "expected u32"},
      {R"({"pack":"p","pack_len":-1,"entries":[],"at_ms":0})", "`-1`"},
      {R"("segment")", "struct IndexSegment"},
      {R"({"pack":"p","pack_len":1,"entries":[7],"at_ms":0})", "struct Entry"},
      {R"(["p",1])", "struct IndexSegment with 4 elements"},
      {R"({"pack":"p","pack_len":1,"entries":[[")" + id + R"(",0]],"at_ms":0})", "struct Entry with 3 elements"},
      {R"({"pack":"p","pack":"p","pack_len":1,"entries":[],"at_ms":0})", "duplicate field `pack`"},
  };
  for (const Case& c : cases) {
    auto r = json::from_json<IndexSegment>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.json << " -> " << r.error();
  }
}

// Gives each test a new vault holding one stored pack of three chunks, with the sealed chunks kept
// aside for comparison.
class PackVault : public testing::Test {
 protected:
  void SetUp() override {
    auto v = Vault::create_fresh(std::make_unique<FolderStorage>(dir.str()), "pw", {64, 1, 1});
    ASSERT_TRUE(v.has_value()) << v.error().display();
    vault = std::make_unique<Vault>(std::move(*v));
    OpenPack open;
    for (int i = 0; i < 3; ++i) {
      // Plain sizes are 1000, 6000 and 11000 bytes, so a mixed-up length or offset cannot go
      // unnoticed.
      Bytes chunk(1000 + i * 5000);
      random_bytes(chunk);
      ChunkId id = crypto::chunk_id(vault->keys, chunk);
      Bytes sealed = crypto::seal_chunk(vault->keys, id, chunk);
      open.append(id, sealed);
      sealed_chunks.emplace_back(id, sealed);
    }
    name = new_name();
    // finish() and put() must get the same key, since the table of contents is sealed against it.
    object = finish(std::move(open), vault->keys, key(name));
    ASSERT_TRUE(vault->storage->put(key(name), object.bytes).has_value());
  }

  // Declared before the vault, so it is destroyed after it: the folder outlives the storage that
  // uses it.
  TempDir dir;
  std::unique_ptr<Vault> vault;
  std::vector<std::pair<ChunkId, Bytes>> sealed_chunks;
  std::string name;
  PackObject object;
};

TEST_F(PackVault, IndexSegmentLocatesTheSealedChunks) {
  IndexSegment seg{name, object.bytes.size(), object.entries, 1700000000000};
  const std::string seg_key = "index/00aa/00000000000000000001";
  ASSERT_TRUE(vault->put_index_segment(seg_key, seg).has_value());
  auto back = vault->get_index_segment(seg_key);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, seg);
  // The key is spelled out instead of calling key(), so that a change of the stored layout fails
  // here.
  auto stored = vault->storage->get("packs/" + back->pack.substr(0, 2) + "/" + back->pack);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), back->pack_len);
  for (const Entry& e : back->entries) {
    // Offset and length from the segment are enough to cut out a chunk; the table of contents is
    // not consulted.
    std::span<const uint8_t> sealed(stored->data() + e.offset, e.len);
    EXPECT_TRUE(crypto::open_chunk(vault->keys, e.id, sealed).has_value());
  }

  // Copied under another device's key, it no longer opens.
  ASSERT_TRUE(vault->storage->put("index/00bb/00000000000000000001", *vault->storage->get(seg_key)).has_value());
  auto moved = vault->get_index_segment("index/00bb/00000000000000000001");
  ASSERT_FALSE(moved.has_value());
  // The error names the key that was read, not the one the record was sealed for.
  EXPECT_EQ(moved.error().text(),
            "index/00bb/00000000000000000001: authentication failed: wrong key, or the object was altered");
}

TEST_F(PackVault, ReadSealedChunks) {
  auto all = vault->read_sealed_chunks(name, object.entries);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(*all, sealed_chunks);

  // Results follow the order of the request, not the order inside the pack.
  std::vector<Entry> subset = {object.entries[2], object.entries[0]};
  auto some = vault->read_sealed_chunks(name, subset);
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[0], sealed_chunks[2]);

  // Applies one change to a copy of the good entries, leaving the fixture's own list as it was.
  auto edit = [&](auto f) {
    std::vector<Entry> es = object.entries;
    f(es);
    return es;
  };
  // Only the middle entry is spoiled in each list, so the intact ones around it show that one bad
  // entry empties the whole result. In the first, the chunk would end one byte past the object.
  const std::vector<Entry> bad[] = {
      edit([&](auto& es) { es[1].offset = object.bytes.size() - es[1].len + 1; }),  // passes the end
      edit([&](auto& es) { es[1].offset = UINT64_MAX - 1; }),                      // overflows
      edit([&](auto& es) { es[1].id = es[0].id; }),                                // another id
      edit([&](auto& es) { es[1].len -= 1; }),                                     // cut short
  };
  for (const auto& es : bad) {
    auto r = vault->read_sealed_chunks(name, es);
    // A bad entry is no error but a success with an empty list; only a pack that cannot be
    // fetched, as below, gives an error.
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
  auto missing = vault->read_sealed_chunks(new_name(), object.entries);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::NotFound);
}

}  // namespace
}  // namespace kr::store::pack
