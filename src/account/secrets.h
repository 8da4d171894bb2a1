// The saved secrets of a folder tied to a vault: the master key and the
// storage key pair, kept in "secrets.bin" beside the folder's state database.
//
// The file holds the compact JSON text, sealed for this user by the
// data-protection layer (no header of its own):
//
//   {"master_key":"<64 hex digits>","s3_access_key_id":null,"s3_secret_access_key":null}
//
// Both key fields are written, null when the folder was tied without a key
// pair. Reading takes the keys in any order, ignores unknown ones, requires
// master_key and refuses a key given twice. The file is replaced through a
// temporary sibling and a rename, readable by this user alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "common/json.h"
#include "store/backend/storage.h"
#include "store/crypto/keys.h"

namespace kr::account {

// Overwrites the text's bytes in a way the compiler may not drop.
void wipe_text(std::string& text);

// Every decoded text of a parsed JSON tree, which may hold keys.
void wipe_value(json::Value& v);

// Hexadecimal digits of either case, two to a byte; otherwise "Odd number of
// digits" or "Invalid character 'x' at position n" (n counts bytes from 0).
AppResult<std::vector<uint8_t>> decode_hex(std::string_view text);

// Exactly 64 hexadecimal digits of either case, as the 32 bytes of a master
// key; otherwise damaged_text with the decoder's cause ("Odd number of
// digits", "Invalid string length", "Invalid character 'x' at position n").
AppResult<store::crypto::MasterKey> decode_master_key(std::string_view text, std::string_view damaged_text);

struct Secrets {
  std::string master_key;  // 64 lower-case hexadecimal digits when written by us
  std::optional<std::string> s3_access_key_id;
  std::optional<std::string> s3_secret_access_key;
  // A newer build's members, written back unchanged; they may be secrets too,
  // so they are wiped with the rest.
  json::Extra extra;

  Secrets() = default;
  Secrets(const Secrets&) = default;
  Secrets(Secrets&&) = default;
  Secrets& operator=(const Secrets&) = default;
  Secrets& operator=(Secrets&&) = default;
  ~Secrets();

  // The key as hex and the pair, both fields or neither.
  static Secrets make(const store::crypto::MasterKey& key, const std::optional<store::S3Credentials>& keys);

  // Present only when both key fields are.
  std::optional<store::S3Credentials> storage_credentials() const;
  // "saved master key is damaged", with the decoder's cause.
  AppResult<store::crypto::MasterKey> master_key_bytes() const;

  std::string to_json() const;
  // The JSON reader's message on failure.
  static AppResult<Secrets> from_json(std::string_view text);

  // Sealed and written: an error names the path, then the cause. An empty
  // path (no folder for application data) is refused.
  AppResult<void> save(const std::string& path) const;
  // "no saved key at {path}; connect the folder first" when the file cannot
  // be read, the data-protection error when it does not open; an empty path
  // is refused.
  static AppResult<Secrets> load(const std::string& path);
};

// The file "secrets.bin" beside the folder's "state.db"; the empty text when
// this user has no folder for application data (never a name in the current
// folder).
std::string secrets_path(std::string_view folder);

// At every start, whether or not a folder runs: the local data folder, its
// protection key and every folder's state folder and "secrets.bin" are
// narrowed to their user alone (a restore from a backup may have widened
// them). Returns one line for the log for each one narrowed or that could
// not be checked.
std::vector<std::string> narrow_saved_secrets(const std::vector<std::string>& folders);

// The data-protection layer's failure as the user reads it.
AppError protection_error(std::string_view cause);

}  // namespace kr::account
