/*
 * Pins the byte formats, error kinds and error texts of the store's encryption, so a change that
 * would lock out existing vaults fails here. A master key is derived into three vault keys; a
 * chunk's content is hashed to its id under one of them, then sealed under another with that id as
 * associated data, and metadata records are bound to their storage key in the same way. A
 * passphrase or setup code goes through argon2id to a key that seals the master key or a payload.
 * Most failure tables separate damage, a wrong secret and a newer format, because callers get a
 * different error kind for each. The last test swaps the random source shared by the whole process
 * and must put it back.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/random.h"
#include "store/crypto/keys.h"
#include "store/crypto/passphrase.h"
#include "store/crypto/seal.h"

namespace kr::store::crypto {
namespace {

// Memory in KiB, passes, lanes: far below the default cost so the tests stay quick, yet above
// argon2's floor of 8 KiB per lane.
constexpr KdfCost kFast{64, 1, 1};

// Compared in full, not as a prefix, wherever a sealed object fails authentication; the same text
// covers a wrong key, wrong associated data and altered bytes, which the cipher can't tell apart.
const std::string kAuth = "authentication failed: wrong key, or the object was altered";
// Expected when an object is too short to hold the 41 bytes of overhead, or when its first byte is
// neither the current form nor one reported as newer.
const std::string kTruncated = "sealed object is truncated or of an unknown version";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sets each byte of the master key to `fill`, so equal fills give the same vault and different
// fills stand for different vaults.
VaultKeys test_keys(uint8_t fill = 7) {
  MasterKey m;
  m.bytes.fill(fill);
  return VaultKeys::derive(m);
}

TEST(VaultKeys, DerivationIsFixedForever) {
  // Every vault depends on these values: they must never change.
  MasterKey zero;
  VaultKeys k = VaultKeys::derive(zero);
  EXPECT_EQ(to_hex(k.chunk_id), "843ffc2923b77f7e3ee0d9fd8122d695a8c845de96a9f1f3596c17e768e5055f");
  EXPECT_EQ(to_hex(k.chunk), "9755334a65c15849382b4d3149641bb8616affaee0e25ccdeb32c260cd9d1f6f");
  EXPECT_EQ(to_hex(k.meta), "49dcfef8fbaffbb9fa0d537eec6553c7329bbdc03c3286f2d841cf7faed0deb8");
  // Distinct keys keep the uses apart: something sealed as metadata can't be opened as a chunk,
  // and an id reveals nothing about the encryption key.
  EXPECT_NE(k.chunk_id, k.chunk);
  EXPECT_NE(k.chunk, k.meta);
  EXPECT_NE(k.chunk_id, k.meta);

  Bytes content = bytes_of("same content");
  // Equal content in one vault must get equal ids, or repeated chunks would not be recognised;
  // another vault's key must give another id for the same content.
  EXPECT_EQ(chunk_id(test_keys(1), content), chunk_id(test_keys(1), content));
  EXPECT_NE(chunk_id(test_keys(1), content), chunk_id(test_keys(2), content));
  // Takes no vault key, so unlike a chunk id this hash is the same in every vault.
  EXPECT_EQ(content_hash({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Seal, FormatAndFreshNonce) {
  std::array<uint8_t, 32> key{};
  Bytes aad = bytes_of("settings");
  Bytes empty = seal(key, aad, {});
  // Sealing nothing leaves the fixed overhead alone: 41 bytes, the first being the format byte.
  // The size checks further down build on this number.
  ASSERT_EQ(empty.size(), 41u);
  EXPECT_EQ(empty[0], 0x01);
  auto opened = open(key, aad, empty);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_TRUE(opened->empty());

  Bytes plain = bytes_of("hello");
  Bytes a = seal(key, aad, plain), b = seal(key, aad, plain);
  EXPECT_EQ(a.size(), plain.size() + 41);
  // Key, associated data and content are the same for both, so the difference comes from the nonce
  // drawn for each call. Both must still open to the same content.
  EXPECT_NE(a, b);
  EXPECT_EQ(*open(key, aad, a), plain);
  EXPECT_EQ(*open(key, aad, b), plain);
}

TEST(Seal, AnyChangeFailsToOpen) {
  std::array<uint8_t, 32> key{}, other{};
  other[0] = 1;
  Bytes aad = bytes_of("devices/ab.json");
  Bytes good = seal(key, aad, bytes_of("a record"));

  // Every single changed byte.
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    // Flips one bit. At byte 0 this turns 0x01 into 0x21, which is above the 0x1f still reported
    // as newer below, so that byte gives the truncated text and the others fail authentication.
    bad[i] ^= 0x20;
    auto r = open(key, aad, bad);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_EQ(r.error().kind(), Error::Kind::Corrupt);
    EXPECT_EQ(r.error().text(), i == 0 ? kTruncated : kAuth) << "byte " << i;
  }
  // A first byte of a later format, whatever follows, is a newer build's
  // object, never damage.
  for (auto [newer, form] : {std::pair{good, 2}, {Bytes{2}, 2}, {Bytes(40, 0), 0x1f}}) {
    newer[0] = static_cast<uint8_t>(form);
    auto r = open(key, aad, newer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Newer);
    EXPECT_EQ(r.error().display(), "made by a newer Kestrune: update this computer");
    // Moves the error out of `r`, so this has to stay the last use of it. Added context must go in
    // front of the text and leave the advice to update intact.
    EXPECT_EQ(std::move(r.error()).context("reading journal/d/05").display(),
              "reading journal/d/05: made by a newer Kestrune: update this computer");
  }
  struct Case {
    const char* what;
    std::array<uint8_t, 32> key;
    Bytes aad;
    Bytes sealed;
    std::string error;
  };
  // `good` is 41 + 8 = 49 bytes. Cut by one it still has room for the overhead and reaches
  // authentication; 40 bytes is one below the smallest sealed object and is refused before that.
  Bytes cut(good.begin(), good.end() - 1), forty(good.begin(), good.begin() + 40), longer = good;
  longer.push_back(0);
  const Case cases[] = {
      {"wrong key", other, aad, good, kAuth},
      {"wrong associated data", key, bytes_of("devices/cd.json"), good, kAuth},
      {"no associated data", key, {}, good, kAuth},
      {"one byte short", key, aad, cut, kAuth},
      {"one byte longer", key, aad, longer, kAuth},
      {"40 bytes", key, aad, forty, kTruncated},
      {"format byte 0", key, aad, [&] { Bytes z = good; z[0] = 0; return z; }(), kTruncated},
      {"text in its place", key, aad, bytes_of(std::string(60, ' ')), kTruncated},
      {"empty", key, aad, {}, kTruncated},
  };
  for (const Case& c : cases) {
    auto r = open(c.key, c.aad, c.sealed);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
}

// The first byte inside a chunk envelope says how the rest is stored: 0 for the content as it is,
// 1 for compressed. Random and empty content gain nothing from compression and must stay raw.
TEST(ChunkEnvelope, RawOrCompressedAndVerified) {
  VaultKeys keys = test_keys();
  Bytes random64(64), zeros(1 << 20, 0), empty;
  random_bytes(random64);
  struct Case {
    const char* what;
    const Bytes* content;
    uint8_t flag;
  };
  const Case cases[] = {{"random", &random64, 0}, {"zeros", &zeros, 1}, {"empty", &empty, 0}};
  // Handed to each open_chunk_plain call in turn, so a result is compared before the next call
  // gets the same buffer.
  UninitBytes scratch;
  for (const Case& c : cases) {
    ChunkId id = chunk_id(keys, *c.content);
    Bytes sealed = seal_chunk(keys, id, *c.content);
    // Opens the outer seal by hand, with the chunk key and the id as associated data, to see the
    // flag byte that open_chunk strips.
    auto plain = open(keys.chunk, id.bytes, sealed);
    ASSERT_TRUE(plain.has_value()) << c.what;
    // Must stop the test here, since the next line reads the first byte.
    ASSERT_FALSE(plain->empty()) << c.what;
    EXPECT_EQ((*plain)[0], c.flag) << c.what;
    if (c.flag == 0) {
      // Raw storage costs one flag byte and nothing more.
      EXPECT_EQ(plain->size(), c.content->size() + 1) << c.what;
    }
    auto back = open_chunk(keys, id, sealed);
    ASSERT_TRUE(back.has_value()) << c.what << ": " << back.error().display();
    EXPECT_EQ(*back, *c.content) << c.what;
    auto direct = open_chunk_plain(keys, id, sealed, scratch);
    ASSERT_TRUE(direct.has_value()) << c.what << ": " << direct.error().display();
    EXPECT_TRUE(std::ranges::equal(direct->bytes(), *c.content)) << c.what;

    // Built in two steps, compressed in one buffer and sealed into another:
    // the same envelope but for the nonce.
    UninitBytes space(chunk_envelope_bound(c.content->size()));
    ChunkBody body = compress_chunk(*c.content, space);
    // The sealed length depends on how well the content compressed, so the output can be sized
    // only after compress_chunk has run.
    Bytes apart(body.sealed_len());
    seal_chunk_body(keys, id, *c.content, body, space, apart);
    EXPECT_EQ(apart.size(), sealed.size()) << c.what;
    // Compares the opened bodies, since the sealed bytes differ by their nonce.
    EXPECT_EQ(*open(keys.chunk, id.bytes, apart), *plain) << c.what;
  }
  // A mebibyte of zeros shrinks to under 1000 bytes, overhead included.
  EXPECT_LT(seal_chunk(keys, chunk_id(keys, zeros), zeros).size(), 1000u);

  // Two frames in one body open too, the careful way.
  Bytes two = {1}, whole = zeros;
  whole.insert(whole.end(), random64.begin(), random64.end());
  for (const Bytes* part : {&zeros, &random64}) {
    // Each part becomes a complete zstd frame of its own, appended after the single flag byte
    // already in `two`.
    Bytes frame = compress(*part);
    two.insert(two.end(), frame.begin(), frame.end());
  }
  // The id covers the joined content, because opening checks the hash of what all frames together
  // decompress to.
  ChunkId whole_id = chunk_id(keys, whole);
  Bytes sealed_two = seal(keys.chunk, whole_id.bytes, two);
  EXPECT_EQ(*open_chunk(keys, whole_id, sealed_two), whole);
  EXPECT_TRUE(std::ranges::equal(open_chunk_plain(keys, whole_id, sealed_two, scratch)->bytes(), whole));
}

TEST(ChunkEnvelope, DamagedEnvelopes) {
  VaultKeys keys = test_keys();
  Bytes content = bytes_of("the chunk's content");
  ChunkId id = chunk_id(keys, content);
  ChunkId other = chunk_id(keys, bytes_of("another chunk"));
  // Seals any body with the right key and id, so authentication passes and the failure must come
  // from the checks on the body itself.
  auto with_plain = [&](Bytes plain, const ChunkId& under) { return seal(keys.chunk, under.bytes, plain); };
  Bytes raw = {0};
  raw.insert(raw.end(), content.begin(), content.end());
  Bytes flag2 = raw;
  flag2[0] = 2;
  Bytes not_zstd = {1, 'n', 'o', 't', ' ', 'z', 's', 't', 'd'};
  // One byte over the largest chunk. The zeros compress to very little, so the limit has to be
  // enforced on the decompressed size, not on the size of the envelope.
  Bytes too_long = compress(Bytes(kMaxChunkLen + 1));
  too_long.insert(too_long.begin(), 1);
  struct Case {
    const char* what;
    Bytes sealed;
    ChunkId open_as;
    std::string error;  // prefix
  };
  // The first case fails authentication, since the id is the associated data. The others
  // authenticate and fail one step later each: the flag, the decompression, its size limit, and
  // last the hash. In the final case the envelope is sealed and opened under the same id, so only
  // hashing the content shows that it belongs to another.
  const Case cases[] = {
      {"opened under another id", seal_chunk(keys, id, content), other, kAuth},
      {"empty envelope", with_plain({}, id), id, "chunk " + id.hex() + ": unknown envelope"},
      {"flag 2", with_plain(flag2, id), id, "chunk " + id.hex() + ": unknown envelope"},
      {"flag 1, not zstd", with_plain(not_zstd, id), id, "chunk " + id.hex() + ": "},
      {"flag 1, longer than any chunk", with_plain(too_long, id), id,
       "chunk " + id.hex() + ": the data decompresses to more than 8388608 bytes"},
      {"content of another id", with_plain(raw, other), other,
       "chunk " + other.hex() + ": content does not match its id"},
  };
  UninitBytes scratch;
  for (const Case& c : cases) {
    auto r = open_chunk(keys, c.open_as, c.sealed);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), Error::Kind::Corrupt) << c.what;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.what << ": " << r.error().text();
    auto direct = open_chunk_plain(keys, c.open_as, c.sealed, scratch);
    ASSERT_FALSE(direct.has_value()) << c.what;
    // Both ways of opening must agree on the text, so callers can switch between them without
    // changing what is reported.
    EXPECT_EQ(direct.error().text(), r.error().text()) << c.what;
  }
}

TEST(MetaEnvelope, BoundToItsKey) {
  VaultKeys keys = test_keys();
  Bytes record = bytes_of(R"({"keep_days":30})");
  Bytes sealed = seal_meta(keys, "settings", record);
  EXPECT_EQ(*open_meta(keys, "settings", sealed), record);
  // The record is intact and the vault is right, but the storage key differs: a record copied to
  // another place must not open there.
  auto moved = open_meta(keys, "index/dev/00000000000000000001", sealed);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), kAuth);
  auto other_vault = open_meta(test_keys(8), "settings", sealed);
  ASSERT_FALSE(other_vault.has_value());
  EXPECT_EQ(other_vault.error().text(), kAuth);

  // Sealed with the right key and name but never compressed, so it authenticates and then fails to
  // decompress. The error must name the record.
  Bytes not_zstd = seal(keys.meta, as_bytes("settings"), bytes_of("plain json"));
  auto bad = open_meta(keys, "settings", not_zstd);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("settings: ")) << bad.error().text();
}

TEST(Decompress, HugeDeclaredSizeAndTruncation) {
  // A frame header declaring 2^40 bytes of content, followed by nothing
  // valid: the decoder must fail without reserving that much.
  Bytes frame = {0x28, 0xb5, 0x2f, 0xfd, 0xc0, 0x50};
  // The size field is eight bytes with the lowest first, so a 1 at index 5 means 256^5 = 2^40.
  for (int i = 0; i < 8; ++i) frame.push_back(i == 5 ? 1 : 0);
  EXPECT_FALSE(decompress(frame).has_value());

  Bytes data(100000);
  // Half random, half zeros: one part that can't shrink and one that shrinks well.
  random_bytes(std::span(data).first(50000));
  Bytes packed = compress(data);
  EXPECT_EQ(*decompress(packed), data);
  // Loses the end of the last frame; a partial result must not be returned as if it were whole.
  Bytes cut(packed.begin(), packed.end() - 3);
  EXPECT_FALSE(decompress(cut).has_value());
  Bytes two = packed;
  two.insert(two.end(), packed.begin(), packed.end());
  auto both = decompress(two);
  ASSERT_TRUE(both.has_value());
  // Frames placed end to end decompress to their contents joined, which chunk bodies with two
  // frames rely on.
  EXPECT_EQ(both->size(), 2 * data.size());
  EXPECT_TRUE(decompress({})->empty());

  // A few bytes that inflate past the limit are refused, whether a frame
  // declares its size or only the frames together exceed it.
  Bytes frame_of_zeros = compress(Bytes(1 << 20));
  Bytes bomb = frame_of_zeros;
  bomb.insert(bomb.end(), frame_of_zeros.begin(), frame_of_zeros.end());
  // The limit is inclusive: output of exactly 2 MiB is accepted.
  EXPECT_EQ(decompress(bomb, 2 << 20)->size(), size_t{2} << 20);
  // One byte under 1 MiB is already exceeded by the first frame; one byte under 2 MiB lets the
  // first frame through and is exceeded by the second, so the limit must count across frames.
  for (size_t limit : {(size_t{1} << 20) - 1, (size_t{2} << 20) - 1}) {
    auto over = decompress(bomb, limit);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "the data decompresses to more than " + std::to_string(limit) + " bytes");
  }
}

// The vault's identity, bound to the wrapped key as associated data.
const std::string kRepo = "0123456789abcdef0123456789abcdef";

TEST(WrappedKey, RoundTripAndJsonForm) {
  MasterKey master = MasterKey::random();
  WrappedKey w = wrap_master_key(master, "correct horse", kRepo, kFast);
  EXPECT_EQ(w.kdf, "argon2id");
  EXPECT_EQ(w.salt.size(), 32u);
  // Hexadecimal, two characters a byte: 2 * (41 bytes of overhead + 32 bytes of master key) = 146.
  // The salt's 32 characters are 16 bytes.
  EXPECT_EQ(w.sealed.size(), 146u);
  // Wrapping the same key under the same passphrase again must draw a new salt.
  EXPECT_NE(w.salt, wrap_master_key(master, "correct horse", kRepo, kFast).salt);

  std::string text = w.to_json();
  // Pins field names, order, indentation and the lack of a final newline.
  EXPECT_EQ(text, "{\n  \"kdf\": \"argon2id\",\n  \"m_kib\": 64,\n  \"t\": 1,\n  \"p\": 1,\n  \"salt\": \"" + w.salt +
                      "\",\n  \"sealed\": \"" + w.sealed + "\"\n}");
  auto back = json::from_json<WrappedKey>(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  auto opened = unwrap_master_key(*back, "correct horse", kRepo);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(*opened, master);

  // The same fields by position, in the order to_json writes them, so reordering the fields would
  // break this form.
  auto array_form = json::from_json<WrappedKey>(R"(["argon2id",64,1,1,")" + w.salt + R"(",")" + w.sealed + R"("])");
  ASSERT_TRUE(array_form.has_value()) << array_form.error();
  EXPECT_TRUE(unwrap_master_key(*array_form, "correct horse", kRepo).has_value());
  auto missing = json::from_json<WrappedKey>(R"({"kdf":"argon2id","m_kib":64,"t":1,"p":1,"salt":"00"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `sealed`");

  // Other reasonable costs, several lanes: still open.
  WrappedKey lanes = wrap_master_key(master, "pw", kRepo, {256, 2, 4});
  // The costs travel inside the wrapped key, so unwrapping needs no cost argument.
  EXPECT_EQ(*unwrap_master_key(lanes, "pw", kRepo), master);
}

// Keys made with one lane take a faster implementation than the others; the
// key must be the reference implementation's to the bit, or no vault made
// before would open.
TEST(PassphraseKey, EqualsTheReferenceImplementation) {
  const Bytes salt = bytes_of("sixteen byte slt");
  struct Case {
    std::string secret;
    uint32_t m_kib, t, p;
  };
  // 8 KiB is the least argon2 allows for one lane. 1027 is not a multiple of 4, so argon2 works
  // with 1024 blocks while still hashing the requested 1027 into the start state. The empty secret
  // is an edge case, and the last row has two lanes to cover the other implementation.
  for (const Case& c : std::vector<Case>{{"pw", 8, 1, 1},
                                          {"a longer passphrase with spaces", 1027, 2, 1},
                                          {"", 64, 3, 1},
                                          {"pw", 64, 1, 2}}) {
    SCOPED_TRACE(c.secret + " " + std::to_string(c.m_kib) + "/" + std::to_string(c.t) + "/" + std::to_string(c.p));
    std::array<uint8_t, 32> expected{};
    // The reference takes passes before memory; derive_passphrase_key takes memory first. Swapping
    // them would compare keys of different costs.
    ASSERT_EQ(argon2id_hash_raw(c.t, c.m_kib, c.p, c.secret.data(), c.secret.size(), salt.data(), salt.size(),
                                expected.data(), expected.size()),
              ARGON2_OK);
    auto key = derive_passphrase_key(bytes_of(c.secret), salt, c.m_kib, c.t, c.p);
    ASSERT_TRUE(key);
    EXPECT_EQ(to_hex(*key), to_hex(expected));
  }
  // The default cost, pinned.
  auto key = derive_passphrase_key(bytes_of("pw"), salt, kDefaultCost.m_kib, kDefaultCost.t, kDefaultCost.p);
  ASSERT_TRUE(key);
  std::array<uint8_t, 32> expected{};
  // The costs are written out rather than taken from kDefaultCost, so changing the default makes
  // this test fail.
  ASSERT_EQ(argon2id_hash_raw(3, 65536, 1, "pw", 2, salt.data(), salt.size(), expected.data(), expected.size()),
            ARGON2_OK);
  EXPECT_EQ(to_hex(*key), to_hex(expected));
}

TEST(WrappedKey, FailuresTable) {
  MasterKey master = MasterKey::random();
  const WrappedKey good = wrap_master_key(master, "pw", kRepo, kFast);
  WrappedKey wrong_length = good;
  {
    auto salt = from_hex(good.salt);
    auto key = derive_passphrase_key(as_bytes("pw"), *salt, 64, 1, 1);
    // Uses the same salt, costs and vault as `good`, so the seal opens and only the length check
    // on the 31 bytes can refuse it.
    wrong_length.sealed = to_hex(seal(*key, as_bytes(kRepo), Bytes(31, 1)));
  }
  struct Case {
    const char* what;
    WrappedKey key;
    std::string passphrase;
    std::string repo;
    Error::Kind kind;
    std::string text;  // prefix for Corrupt
  };
  // Changes a copy of `good`, so each case differs from a working key in what its lambda touches.
  auto edit = [&](auto f) {
    WrappedKey k = good;
    f(k);
    return k;
  };
  // What parses but fails authentication counts as a wrong passphrase: 100 hex characters are 50
  // bytes, enough for the overhead, so the cut key lands there. Unusable fields are Corrupt. Nine
  // lanes need 8 * 9 = 72 KiB, more than the 64 given; the 2^24 lanes case raises the memory to
  // the maximum so that the memory check doesn't answer first. The "memory times passes" case has
  // values accepted one by one and refused for their product. Writing "02" over the first two
  // digits changes the format byte.
  const Case cases[] = {
      {"wrong passphrase", good, "pW", kRepo, Error::Kind::WrongPassphrase, ""},
      {"other vault", good, "pw", "ffffffffffffffffffffffffffffffff", Error::Kind::WrongPassphrase, ""},
      {"sealed cut short", edit([](WrappedKey& k) { k.sealed.resize(100); }), "pw", kRepo,
       Error::Kind::WrongPassphrase, ""},
      {"kdf case", edit([](WrappedKey& k) { k.kdf = "Argon2id"; }), "pw", kRepo, Error::Kind::Corrupt,
       "unknown key derivation Argon2id"},
      {"salt not hex", edit([](WrappedKey& k) { k.salt[3] = 'z'; }), "pw", kRepo, Error::Kind::Corrupt,
       "invalid character 'z' at position 3"},
      {"sealed odd", edit([](WrappedKey& k) { k.sealed.pop_back(); }), "pw", kRepo, Error::Kind::Corrupt,
       "odd number of digits"},
      {"t 0", edit([](WrappedKey& k) { k.t = 0; }), "pw", kRepo, Error::Kind::Corrupt, "Time cost is too small"},
      {"m 4", edit([](WrappedKey& k) { k.m_kib = 4; }), "pw", kRepo, Error::Kind::Corrupt, "Memory cost is too small"},
      {"m below 8 per lane", edit([](WrappedKey& k) { k.m_kib = 64, k.p = 9; }), "pw", kRepo, Error::Kind::Corrupt,
       "Memory cost is too small"},
      {"p 0", edit([](WrappedKey& k) { k.p = 0; }), "pw", kRepo, Error::Kind::Corrupt, "Too few lanes"},
      {"p 2^24", edit([](WrappedKey& k) { k.m_kib = UINT32_MAX, k.p = 1u << 24; }), "pw", kRepo,
       Error::Kind::Corrupt, "Too many lanes"},
      {"short salt", edit([](WrappedKey& k) { k.salt = "00"; }), "pw", kRepo, Error::Kind::Corrupt,
       "Salt is too short"},
      // Costs from storage that would exhaust the computer.
      {"1 TiB", edit([](WrappedKey& k) { k.m_kib = 1u << 30; }), "pw", kRepo, Error::Kind::Corrupt, "argon2id memory"},
      {"many passes", edit([](WrappedKey& k) { k.t = 1000000; }), "pw", kRepo, Error::Kind::Corrupt,
       "argon2id pass count"},
      {"many lanes", edit([](WrappedKey& k) { k.m_kib = 1u << 20, k.p = 4096; }), "pw", kRepo, Error::Kind::Corrupt,
       "argon2id lane count"},
      {"memory times passes", edit([](WrappedKey& k) { k.m_kib = 4u << 20, k.t = 60; }), "pw", kRepo,
       Error::Kind::Corrupt, "argon2id costs"},
      {"wrong length", wrong_length, "pw", kRepo, Error::Kind::Corrupt, "master key has the wrong length"},
      {"sealed in a newer form", edit([](WrappedKey& k) { k.sealed.replace(0, 2, "02"); }), "pw", kRepo,
       Error::Kind::Newer, "this vault's key"},
  };
  for (const Case& c : cases) {
    // Excessive costs have to be refused before the derivation starts, or the 1 TiB case would try
    // to reserve that memory.
    auto r = unwrap_master_key(c.key, c.passphrase, c.repo);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().display();
    // An empty expected text matches anything, so the wrong-passphrase rows check the kind alone.
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << c.what << ": " << r.error().text();
    // Nothing secret ever reaches an error text.
    EXPECT_EQ(r.error().display().find(c.passphrase), std::string::npos) << c.what;
  }
}

TEST(CodeSeal, RoundTripAndFailures) {
  Bytes code = bytes_of("ABCD-EFGH"), aad = bytes_of("kestrune setup 1"), plain = bytes_of("setup payload");
  Bytes sealed = seal_with_code(code, aad, plain, kFast);
  // 16 bytes, then an ordinary sealed object with its 41 bytes of overhead. The costs are not
  // stored, so opening must be given the same ones.
  EXPECT_EQ(sealed.size(), 16 + 41 + plain.size());
  EXPECT_EQ(*open_with_code(code, aad, sealed, kFast), plain);

  auto too_short = open_with_code(code, aad, Bytes(15, 0), kFast);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().kind(), Error::Kind::Corrupt);
  EXPECT_EQ(too_short.error().text(), "too short");
  // From 16 bytes on, a short input is reported like a wrong code: 16 leaves an empty sealed
  // object, 40 leaves 24 bytes, and 56 leaves 40, one below the minimum.
  for (size_t n : {16u, 40u, 56u}) {
    auto r = open_with_code(code, aad, Bytes(n, 1), kFast);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().kind(), Error::Kind::WrongPassphrase) << n;
  }
  EXPECT_EQ(open_with_code(bytes_of("ABCD-EFGX"), aad, sealed, kFast).error().kind(), Error::Kind::WrongPassphrase);
  EXPECT_EQ(open_with_code(code, bytes_of("other"), sealed, kFast).error().kind(), Error::Kind::WrongPassphrase);
  Bytes newer = sealed;
  // Index 16 is the format byte of the sealed object, just after the leading 16 bytes.
  newer[16] = 2;
  EXPECT_EQ(open_with_code(code, aad, newer, kFast).error().kind(), Error::Kind::Newer);
}

// The texts a crash report carries for the store's broken invariants.
TEST(FatalTexts, BrokenInvariantsSayWhatWasExpected) {
  // Returns the text of the FatalError the action throws, or a fixed text when it throws none,
  // which then fails the comparison. Other exceptions pass through.
  auto fatal_text = [](auto&& action) -> std::string {
    try {
      action();
    } catch (const FatalError& e) {
      return e.what();
    }
    return "no fatal error";
  };
  // Returns the source it replaces. Both texts are collected while the failing source is in place
  // and compared after the real one is back.
  RandomSource real = set_random_source([](std::span<uint8_t>) { return false; });
  std::string no_random = fatal_text([] { (void)MasterKey::random(); });
  std::string no_nonce = fatal_text([] { (void)seal_meta(test_keys(), "settings", bytes_of("{}")); });
  set_random_source(real);
  EXPECT_EQ(no_random, "the OS random number generator is available");
  EXPECT_EQ(no_nonce, "the OS random number generator is available");
  // 1 KiB is below argon2's minimum. Costs chosen by the program itself are a broken invariant and
  // fatal, while the same kind of bad cost read from storage is an ordinary Corrupt error in the
  // table above.
  EXPECT_EQ(fatal_text([] { (void)wrap_master_key(MasterKey{}, "pw", "repo", KdfCost{1, 1, 1}); }), "valid parameters");
  // Also shows that the real random source is working again.
  EXPECT_NE(MasterKey::random(), MasterKey::random());
}

}  // namespace
}  // namespace kr::store::crypto
