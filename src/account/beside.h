// Vaults side by side under one parent location (vaults under one bucket
// prefix, or sub-folders of one parent folder) that share one master key and
// one passphrase, so that a tied folder's saved secrets open all of them:
//
//   auto probe = account::vault_beside(from, "Holiday 2024");   // s3://b/vaults/work-holiday-2024
//   account::join_with_passphrase(*probe, from, folder, passphrase, device_name);
//   auto others = account::vaults_beside(from);                 // the ones the saved key opens
//
// A vault beside another is always a direct child of that vault's parent
// location: a name can never lead out of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/connection.h"
#include "common/app_error.h"
#include "store/crypto/keys.h"

namespace kr::account {

// What probing a location with a tied folder's saved secrets found.
struct VaultProbe {
  VaultTarget target;              // the location, with the saved key pair when both keys are saved
  store::crypto::MasterKey master_key;  // the probing folder's saved master key
  bool exists = false;             // "config.json" is there: a vault is
};

// The display name: the last prefix segment of an S3 vault, its bucket at the
// root of a bucket, a folder vault's folder name.
std::string vault_name(std::string_view location);

// The lower-case ASCII slug of a name: letters and digits kept, every run of
// anything else one "-", none at the ends; "folder" when nothing is left.
std::string slug(std::string_view name);

// Where a vault with that display name lies beside the vault at location:
// the slug joined to an S3 prefix ("-") or below a bucket ("/"); for a
// folder vault the folder " ({name})" beside it, the name trimmed and with
// "/" and "\" (and control characters) as "-", so that it stays one folder
// name.
std::string sibling_location(std::string_view location, std::string_view name);

// The location that the vaults beside location lie in: the S3 path cut at
// its last "/" (a bucket alone stays whole) with the query kept, or the
// parent folder (a root is its own parent).
std::string parent_location(std::string_view location);

// Whether candidate is a vault location directly in the parent of location,
// other than location itself.
bool lies_beside(std::string_view location, std::string_view candidate);

// The location probed with the folder's saved secrets; the folder need not
// be loadable.
AppResult<VaultProbe> probe_vault(std::string_view folder, std::string_view location);

// The probe of the vault named `name` beside the folder's vault.
AppResult<VaultProbe> vault_beside(std::string_view folder, std::string_view name);

// The other vaults in the parent of the folder's vault that its saved master
// key opens, in listing order. One candidate that cannot be opened, holds no
// vault or takes another key is left out; only the parent's storage, its
// listing and a damaged saved key fail the call. With `unread`, each
// candidate left out for another reason than holding no vault or taking
// another key is added to it with why.
AppResult<std::vector<std::string>> vaults_beside(std::string_view folder,
                                                  std::vector<std::pair<std::string, std::string>>* unread = nullptr);

// Ties new_folder to the probed location with the saved master key. When no
// vault is there yet, one is created with that master key under the
// passphrase, which must open from's own vault, so that the new vault shares
// its passphrase too. Returns the vault id.
AppResult<std::string> join_with_passphrase(const VaultProbe& probe, std::string_view from, std::string_view new_folder,
                                            const std::optional<std::string>& passphrase,
                                            const std::optional<std::string>& device_name, const Seams& seams = {});

}  // namespace kr::account
