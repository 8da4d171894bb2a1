// The setup text: how another computer of the same person joins the vaults
// of this one without their passphrases.
//
//   auto made = setup::create(folder_paths);          // {"KESTRUNE-SETUP-1:…", "7K2M-…-…"}
//   // on the other computer:
//   auto bundle = setup::open(pasted_text, typed_code);
//   setup::join_folder(bundle->folders[0], "/home/me/Code", std::nullopt);
//
// The text is "KESTRUNE-SETUP-1:" and the lower-case hexadecimal form of the
// Bundle's compact JSON sealed under a key derived (Argon2id) from the setup
// code: 12 characters of Crockford base32 carrying 60 random bits, shown in
// three groups of four. The Bundle carries every tied folder's location,
// storage keys and master key, so it is wiped when it is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/connection.h"
#include "common/app_error.h"
#include "common/json.h"

namespace kr::setup {

inline constexpr std::string_view kHeader = "KESTRUNE-SETUP-1:";

// One tied folder of the computer that made the text.
struct FolderSetup {
  std::string name;      // the last component of path (a root: the whole path)
  std::string path;      // as configured there
  std::string location;  // repo_location, exactly as stored there
  std::optional<std::string> access_key_id;      // both or neither
  std::optional<std::string> secret_access_key;
  std::string master_key;  // 64 lower-case hexadecimal digits

  FolderSetup() = default;
  FolderSetup(const FolderSetup&) = default;
  FolderSetup(FolderSetup&&) = default;
  FolderSetup& operator=(const FolderSetup&) = default;
  FolderSetup& operator=(FolderSetup&&) = default;
  ~FolderSetup();
};

struct Bundle {
  std::string from;  // the default device name of the computer that made it
  std::vector<FolderSetup> folders;

  // Compact, keys in the order of the fields, absent keys as null.
  std::string to_json() const;
  // The JSON reader's message on failure.
  static json::Read<Bundle> from_json(std::string_view text);
};

struct Made {
  std::string text;
  std::string code;  // shown form: XXXX-XXXX-XXXX
};

// A text for every folder of `folders` (configured paths, in order) that is
// tied to a vault. A folder without a state database is not tied; none is
// created. Fails with "no folder here syncs with a vault yet" when none is.
// The seams' cost is the code key's Argon2id cost (tests make it cheap).
AppResult<Made> create(const std::vector<std::string>& folders, const account::Seams& seams = {});

// The Bundle of a text pasted with any text before it and white space
// anywhere, opened with the code as typed.
AppResult<Bundle> open(std::string_view text, std::string_view code, const account::Seams& seams = {});

// Creates the local folder (content kept) and ties it to the setup folder's
// vault with the master key carried in the text. Returns the vault id.
AppResult<std::string> join_folder(const FolderSetup& folder, std::string_view local,
                                   const std::optional<std::string>& device_name, const account::Seams& seams = {});

// White space and "-" dropped, ASCII letters upper-cased, "I" and "L" read
// as "1" and "O" as "0". No test of length or alphabet.
std::string normalize_code(std::string_view code);

// The text without any Unicode white space.
std::string strip_whitespace(std::string_view text);

// The shown code of a 64-bit random number: its lowest 60 bits, 5 to a
// character, lowest first.
std::string code_of(uint64_t n);

}  // namespace kr::setup
