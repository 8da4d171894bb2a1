// The install step's signer: writes "<file>.sig", the detached Ed25519ph
// signature (over the file's SHA-512, streamed once) that an installed copy
// checks against the publisher key it was built with. The file must name
// one version in its release notes (common/release_note.h), which the
// signature then covers; the version is printed.
//
//   kestrune-sign KEY_FILE FILE
//
// KEY_FILE holds the publisher's 32-byte Ed25519 seed as 64 hexadecimal
// digits (surrounding white space allowed). The key never leaves this
// process: it is neither printed nor written anywhere.
#include <sodium.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "common/release_note.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/out_file.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "kestrune-sign: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: kestrune-sign KEY_FILE FILE");
  const std::string key_path = argv[1], path = argv[2];
  if (sodium_init() < 0) return fail("libsodium failed to initialise");

  std::vector<uint8_t> key_text;
  if (std::error_code ec = kr::platform::read_small_regular_file(key_path, 4096, key_text))
    return fail("reading the signing key " + key_path + ": " + ec.message());
  std::array<uint8_t, crypto_sign_SEEDBYTES> seed{};
  const bool read = kr::from_hex_into(
      kr::trim_space(std::string_view(reinterpret_cast<const char*>(key_text.data()), key_text.size())), seed);
  sodium_memzero(key_text.data(), key_text.size());
  if (!read) return fail("the signing key " + key_path + " isn't 64 hexadecimal digits");
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  sodium_memzero(seed.data(), seed.size());

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    sodium_memzero(sk.data(), sk.size());
    return fail("reading " + path + ": cannot open it");
  }
  crypto_sign_ed25519ph_state ph;
  crypto_sign_ed25519ph_init(&ph);
  kr::ReleaseNoteScanner notes;
  std::vector<uint8_t> buf(65'536);
  while (in) {
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) {
      std::span<const uint8_t> piece(buf.data(), static_cast<size_t>(in.gcount()));
      crypto_sign_ed25519ph_update(&ph, piece.data(), piece.size());
      notes.feed(piece);
    }
  }
  if (!in.eof()) {
    sodium_memzero(sk.data(), sk.size());
    return fail("reading " + path + ": it could not be read to its end");
  }
  // A file that names no version, or several, would be refused as an update.
  if (notes.versions().size() != 1) {
    sodium_memzero(sk.data(), sk.size());
    return fail(path + (notes.versions().empty() ? " names no version of its own" : " names more than one version"));
  }
  std::array<uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_ed25519ph_final_create(&ph, signature.data(), nullptr, sk.data());
  sodium_memzero(sk.data(), sk.size());

  // Through a sibling and a rename: a failed run leaves no half signature.
  const std::string sig_path = path + ".sig", partial = sig_path + ".part";
  if (std::error_code ec = kr::platform::write_file(partial, signature, true)) {
    (void)kr::platform::remove_file(partial);
    return fail("writing " + partial + ": " + ec.message());
  }
  if (std::error_code ec = kr::platform::rename_replace(partial, sig_path)) {
    (void)kr::platform::remove_file(partial);
    return fail("moving " + partial + " into place: " + ec.message());
  }
  std::printf("signed %s, version %s\n", path.c_str(), notes.versions().front().c_str());
  return 0;
}
