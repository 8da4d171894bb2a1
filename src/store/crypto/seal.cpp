/*
 * Encrypts and authenticates byte strings with XChaCha20-Poly1305 and builds chunk and metadata
 * envelopes on top. A sealed object is a version byte, a random nonce, the ciphertext and a tag.
 * Metadata is compressed and then sealed under its own subkey; a chunk also carries an encrypted
 * flag byte saying whether its body is compressed, and is bound to its id. Opening runs the other
 * way: form, authentication, decompression under a size limit, and for chunks a final comparison
 * of the content with the id. Compression contexts are kept per thread, so threads do not share
 * them.
 */
#include "store/crypto/seal.h"

#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "common/random.h"

namespace kr::store::crypto {

namespace {

// Comes before the libsodium calls in each sealing and opening path. Threads arriving during the
// first call wait until the library is ready.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) fatal("encrypting to memory");
  });
}

Error truncated() { return Error::corrupt("sealed object is truncated or of an unknown version"); }

// The first byte is the format: a higher one is a newer build's object,
// whatever its length, and says so rather than "damaged".
std::optional<Error> unreadable(std::span<const uint8_t> sealed) {
  // A byte above kNewestSealForm is no known newer form and falls through to the damaged case.
  if (!sealed.empty() && sealed[0] > kSealVersion && sealed[0] <= kNewestSealForm) return Error::newer();
  // The shortest object accepted has an empty plaintext: 1 version byte, 24 of nonce and 16 of
  // tag, 41 in all. An empty span stops at the length test, before sealed[0] is read. The openers
  // rely on this when they subtract kTagLen from the body's size.
  if (sealed.size() <= kSealOverhead - 1 || sealed[0] != kSealVersion) return truncated();
  return std::nullopt;
}
Error forged() { return Error::corrupt("authentication failed: wrong key, or the object was altered"); }

}  // namespace

// buf holds the version byte, room for the nonce, the plaintext from offset
// 25 and room for the tag; it is sealed in place.
static void seal_in_place(std::span<const uint8_t, 32> key, std::span<const uint8_t> aad, Bytes& buf) {
  ensure_sodium();
  buf[0] = kSealVersion;
  // Drawn anew for each seal, because a nonce must not repeat under the same key; 24 bytes are
  // enough to pick it at random.
  random_bytes(std::span(buf).subspan(1, kNonceLen));
  uint8_t* body = buf.data() + 1 + kNonceLen;
  // A 32-byte plaintext comes in a 73-byte buffer: ciphertext at 25 to 56, tag at 57 to 72. A
  // buffer shorter than kSealOverhead would make this wrap around.
  size_t plain_len = buf.size() - kSealOverhead;
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(body, &written, body, plain_len, aad.data(), aad.size(), nullptr,
                                                 buf.data() + 1, key.data()) != 0 ||
      written != plain_len + kTagLen)
    fatal("encrypting to memory");
}

Bytes seal(std::span<const uint8_t, 32> key, std::span<const uint8_t> aad, std::span<const uint8_t> plain) {
  Bytes out(kSealOverhead + plain.size());
  std::copy(plain.begin(), plain.end(), out.begin() + 1 + kNonceLen);
  seal_in_place(key, aad, out);
  return out;
}

Result<Bytes> open(std::span<const uint8_t, 32> key, std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  ensure_sodium();
  if (auto e = unreadable(sealed)) return std::unexpected(std::move(*e));
  const uint8_t* nonce = sealed.data() + 1;
  std::span<const uint8_t> body = sealed.subspan(1 + kNonceLen);
  // Cannot go below zero, as unreadable() has made sure that the tag is there.
  Bytes out(body.size() - kTagLen);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, body.data(), body.size(), aad.data(),
                                                 aad.size(), nonce, key.data()) != 0)
    return std::unexpected(forged());
  out.resize(written);
  return out;
}

namespace {

// One compression context per thread: making one per call costs more than
// compressing a small record.
ZSTD_CCtx* compressor() {
  // Freed when the thread ends. Creation may fail and leave null, which compress_into checks.
  thread_local std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  return ctx.get();
}

size_t compress_into(std::span<const uint8_t> data, uint8_t* out, size_t capacity) {
  ZSTD_CCtx* ctx = compressor();
  // The largest size_t counts as an error for ZSTD_isError, so callers need one test for both
  // kinds of failure.
  if (!ctx) return static_cast<size_t>(-1);
  return ZSTD_compressCCtx(ctx, out, capacity, data.data(), data.size(), kZstdLevel);
}

}  // namespace

Bytes compress(std::span<const uint8_t> data) {
  Bytes out(ZSTD_compressBound(data.size()));
  size_t n = compress_into(data, out.data(), out.size());
  if (ZSTD_isError(n)) fatal("compressing to memory");
  out.resize(n);
  return out;
}

// Decodes as a stream and counts the bytes really produced, so the limit holds whatever the frame
// header claims. Empty input gives empty output.
std::expected<Bytes, std::string> decompress(std::span<const uint8_t> stream, size_t limit) {
  auto too_long = [&] {
    return std::unexpected("the data decompresses to more than " + std::to_string(limit) + " bytes");
  };
  Bytes out;
  unsigned long long declared = ZSTD_getFrameContentSize(stream.data(), stream.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > limit)
    return too_long();
  // The declared size is only a hint for the first allocation. Capping it at kMaxReserve keeps a
  // false header from claiming much memory; the loop grows the buffer as real data arrives.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > 0)
    out.resize(static_cast<size_t>(std::min<unsigned long long>(declared, kMaxReserve)));

  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) fatal("decompressing in memory");
  ZSTD_inBuffer in{stream.data(), stream.size(), 0};
  size_t used = 0;
  size_t pending = 0;  // non-zero while a frame is unfinished
  const size_t step = ZSTD_DStreamOutSize();
  // pending is 0 at the end of a frame, so input left over starts another frame, whose output is
  // appended.
  while (in.pos < in.size || pending != 0) {
    if (out.size() - used < step) out.resize(std::max(out.size() * 2, used + step));
    // One byte of room beyond the limit tells a stream at the limit from one past it.
    size_t room = out.size() - used;
    // With limit 100 and used 95, room becomes 6: a stream that fills it brings used to 101 and is
    // refused below. used never exceeds limit here, so the subtraction cannot wrap.
    if (limit - used < room) room = limit - used + 1;
    ZSTD_outBuffer o{out.data() + used, room, 0};
    pending = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(pending)) return std::unexpected(std::string(ZSTD_getErrorName(pending)));
    used += o.pos;
    if (used > limit) return too_long();
    // With the input used up and output room to spare, another round could make no progress and
    // the loop would not end. A full output buffer is different: the decoder may still hold data
    // to hand over.
    if (in.pos == in.size && pending != 0 && o.pos < o.size)
      return std::unexpected(std::string("the compressed data ends in the middle of a frame"));
  }
  out.resize(used);
  return out;
}

namespace {

constexpr size_t kBodyAt = 1 + kNonceLen + 1;  // after the version, the nonce and the flag byte

}  // namespace

// Covers the worst case of both forms, raw or compressed, plus the flag byte, since the choice is
// made only after compressing.
size_t chunk_envelope_bound(size_t chunk_len) {
  return kSealOverhead + 1 + std::max(chunk_len, ZSTD_compressBound(chunk_len));
}

// Writes the compressed bytes where the envelope needs them, leaving room for version, nonce and
// flag in front and the tag behind, so that sealing need not move them.
ChunkBody compress_chunk(std::span<const uint8_t> chunk, std::span<uint8_t> space) {
  size_t n = chunk.size();
  if (space.size() < chunk_envelope_bound(n)) fatal("room for a chunk envelope");
  // For 1024 bytes the threshold below is 1024 - 32 = 992: a result of 991 is kept, 992 is not.
  // Under 32 bytes n / 32 is 0, so saving a single byte is enough.
  size_t c = compress_into(chunk, space.data() + kBodyAt, space.size() - kBodyAt - kTagLen);
  // Compression only pays when it saves more than about 3 %.
  if (!ZSTD_isError(c) && c < n - n / 32) return ChunkBody{true, c};
  // Also taken when compression fails, so that is no error for the caller, and for an empty chunk.
  // Whatever was written to space is then ignored.
  return ChunkBody{false, n};
}

// chunk, body and space must be those of one compress_chunk call, with space untouched since. out
// may be the same buffer as space, as in seal_chunk, or a separate one.
void seal_chunk_body(const VaultKeys& keys, const ChunkId& id, std::span<const uint8_t> chunk, const ChunkBody& body,
                     std::span<uint8_t> space, std::span<uint8_t> out) {
  if (out.size() < body.sealed_len()) fatal("room for a chunk envelope");
  ensure_sodium();
  uint8_t* plain;
  if (body.compressed) {
    plain = space.data() + kBodyAt - 1;
    *plain = 1;
  } else {
    plain = out.data() + kBodyAt - 1;
    *plain = 0;
    // When out is also space, this overwrites the rejected compressed bytes, which are no longer
    // needed.
    std::copy(chunk.begin(), chunk.end(), out.begin() + kBodyAt);
  }
  out[0] = kSealVersion;
  random_bytes(out.subspan(1, kNonceLen));
  unsigned long long written = 0;
  // The flag is encrypted along with the body, hence 1 + body.len. The id is associated data, so
  // an envelope stored under another chunk's id fails to open.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kBodyAt - 1, &written, plain, 1 + body.len, id.bytes.data(),
                                                 id.bytes.size(), nullptr, out.data() + 1, keys.chunk.data()) != 0 ||
      written != 1 + body.len + kTagLen)
    fatal("encrypting to memory");
}

Bytes seal_chunk(const VaultKeys& keys, const ChunkId& id, std::span<const uint8_t> chunk) {
  // One buffer for everything: the envelope is built where it is sealed.
  Bytes buf(chunk_envelope_bound(chunk.size()));
  ChunkBody body = compress_chunk(chunk, buf);
  seal_chunk_body(keys, id, chunk, body, buf, buf);
  // Cuts off the worst-case room that was not used.
  buf.resize(body.sealed_len());
  return buf;
}

Result<Bytes> open_chunk(const VaultKeys& keys, const ChunkId& id, std::span<const uint8_t> sealed) {
  Bytes plain = KR_TRY(open(keys.chunk, id.bytes, sealed));
  // Only 0 (raw) and 1 (compressed) are known flags; an empty plaintext lacks even the flag.
  if (plain.empty() || plain[0] > 1) return std::unexpected(Error::corrupt("chunk " + id.hex() + ": unknown envelope"));
  Bytes content;
  if (plain[0] == 1) {
    auto d = decompress(std::span(plain).subspan(1), kMaxChunkLen);
    if (!d) return std::unexpected(Error::corrupt("chunk " + id.hex() + ": " + d.error()));
    content = std::move(*d);
  } else {
    plain.erase(plain.begin());
    content = std::move(plain);
  }
  // Authentication covers the envelope; this also proves that the decoded content is what the id
  // names under this vault's key.
  if (chunk_id(keys, content) != id)
    return std::unexpected(Error::corrupt("chunk " + id.hex() + ": content does not match its id"));
  return content;
}

namespace {

ZSTD_DCtx* decompressor() {
  thread_local std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  return ctx.get();
}

// Decrypts a sealed object into out (resized to the plaintext's length).
Result<void> open_into(std::span<const uint8_t, 32> key, std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                       UninitBytes& out) {
  ensure_sodium();
  if (auto e = unreadable(sealed)) return std::unexpected(std::move(*e));
  std::span<const uint8_t> body = sealed.subspan(1 + kNonceLen);
  // Resizing the caller's buffer lets its storage be used again for the next object.
  out.resize(body.size() - kTagLen);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, body.data(), body.size(), aad.data(),
                                                 aad.size(), sealed.data() + 1, key.data()) != 0)
    return std::unexpected(forged());
  out.resize(written);
  return {};
}

}  // namespace

// Like open_chunk, but spares copies. After a compressed chunk scratch stays with the caller for
// reuse; a raw chunk takes its storage away and leaves it empty, so its contents must not be
// relied on afterwards.
Result<PlainChunk> open_chunk_plain(const VaultKeys& keys, const ChunkId& id, std::span<const uint8_t> sealed,
                                    UninitBytes& scratch) {
  auto unknown = [&] { return std::unexpected(Error::corrupt("chunk " + id.hex() + ": unknown envelope")); };
  // Each successful return goes through this check, so no content leaves without matching its id.
  auto verified = [&](PlainChunk plain) -> Result<PlainChunk> {
    if (chunk_id(keys, plain.bytes()) != id)
      return std::unexpected(Error::corrupt("chunk " + id.hex() + ": content does not match its id"));
    return plain;
  };
  PlainChunk out;
  KR_CHECK(open_into(keys.chunk, id.bytes, sealed, scratch));
  if (scratch.empty() || scratch[0] > 1) return unknown();
  std::span<const uint8_t> body = std::span<const uint8_t>(scratch).subspan(1);
  if (scratch[0] == 0) {
    // Raw: the decrypted buffer itself is the result.
    out.buffer = std::exchange(scratch, {});
    // Skips the flag byte by offset, where open_chunk shifts the whole content down by one.
    out.at = 1;
    return verified(std::move(out));
  }
  unsigned long long declared = ZSTD_getFrameContentSize(body.data(), body.size());
  ZSTD_DCtx* ctx = decompressor();
  // The one-shot decoder needs a buffer of the full size up front, so the declared size must be
  // known and within the limit before anything is allocated. A missing context also leads to the
  // streaming way below.
  if (ctx && declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared <= kMaxChunkLen) {
    out.buffer.resize(static_cast<size_t>(declared));
    size_t n = ZSTD_decompressDCtx(ctx, out.buffer.data(), out.buffer.size(), body.data(), body.size());
    if (!ZSTD_isError(n) && n == declared) return verified(std::move(out));
  }
  // Anything unusual (no declared size, several frames, a damaged stream)
  // goes the careful way, which also names what is wrong.
  auto d = decompress(body, kMaxChunkLen);
  if (!d) return std::unexpected(Error::corrupt("chunk " + id.hex() + ": " + d.error()));
  out.buffer.assign(d->begin(), d->end());
  return verified(std::move(out));
}

// Compression comes first, as ciphertext no longer compresses. The aad ties the record to its
// name, so opening needs the same string.
Bytes seal_meta(const VaultKeys& keys, std::string_view aad, std::span<const uint8_t> record) {
  return seal(keys.meta, as_bytes(aad), compress(record));
}

Result<Bytes> open_meta(const VaultKeys& keys, std::string_view aad, std::span<const uint8_t> sealed) {
  Bytes packed = KR_TRY(open(keys.meta, as_bytes(aad), sealed));
  // Only bytes that passed authentication reach the decompressor.
  auto d = decompress(packed);
  if (!d) return std::unexpected(Error::corrupt(std::string(aad) + ": " + d.error()));
  return std::move(*d);
}

}  // namespace kr::store::crypto
