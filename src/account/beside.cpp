/*
 * Works out, from one vault's location text, where neighbouring vaults lie, then opens storage to
 * see what is there. The location helpers only cut and join strings and touch no storage.
 * probe_vault, vault_beside and vaults_beside add the secrets saved for a tied folder, and
 * join_with_passphrase acts on the VaultProbe they hand over, creating a vault first when the
 * probe saw none. S3 queries are split off before a path is cut and put back afterwards, so a
 * derived location keeps the region or endpoint its neighbour names.
 */
#include "account/beside.h"

#include "account/secrets.h"
#include "common/error.h"
#include "common/utf8.h"
#include "store/repo/vault.h"

namespace kr::account {

namespace {

// Only the display text survives this conversion. Code that must tell one error kind from another
// has to do so before calling it.
AppError store_error(const store::Error& e) { return AppError(e.display()); }

AppError not_syncing(std::string_view folder) {
  return AppError(std::string(folder) + " isn't syncing with a vault");
}

// load answers on two levels: an error is passed on by KR_TRY, while success with nothing inside
// means the folder is not tied and becomes an error here.
AppResult<Connection> load_tied(std::string_view folder) {
  auto conn = KR_TRY(load(folder));
  if (!conn) return std::unexpected(not_syncing(folder));
  return std::move(*conn);
}

bool is_s3(std::string_view location) { return location.starts_with("s3://"); }

// Strips every trailing character found in chars, so the result may be empty. It is a view into s
// and lives only as long as that text.
std::string_view without_trailing(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// An S3 location's path (bucket and prefix, trailing "/" removed) and its
// query with the "?" ("" when there is none).
struct S3Parts {
  std::string_view path;
  std::string_view query;
};
S3Parts s3_parts(std::string_view location) {
  std::string_view rest = location.substr(5);
  size_t q = rest.find('?');
  if (q == std::string_view::npos) return {without_trailing(rest, "/"), {}};
  return {without_trailing(rest.substr(0, q), "/"), rest.substr(q)};
}

// A folder location without its trailing "/"; the root stays "/".
std::string_view folder_path(std::string_view location) {
  // "/" strips down to nothing, so its first character is given back; an empty location stays
  // empty.
  std::string_view path = without_trailing(location, "/");
  return path.empty() && !location.empty() ? location.substr(0, 1) : path;
}

// The last component of a location below its parent.
std::string_view last_component(std::string_view location) {
  std::string_view path = is_s3(location) ? s3_parts(location).path : folder_path(location);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string candidate_location(std::string_view parent, std::string_view name) {
  if (is_s3(parent)) {
    S3Parts p = s3_parts(parent);
    return "s3://" + std::string(p.path) + "/" + std::string(name) + std::string(p.query);
  }
  std::string_view path = folder_path(parent);
  return std::string(path) + (path.ends_with('/') ? "" : "/") + std::string(name);
}

// The display name of a folder vault beside another: one folder name.
std::string folder_name_part(std::string_view name) {
  // Bytes of 0x80 and above pass unchanged, which keeps UTF-8 names whole. The cast to unsigned
  // char matters for that: as signed values they would count as below 0x20.
  std::string out(trim_white_space(name));
  for (char& c : out)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '-';
  return out.empty() ? "folder" : out;
}

// A vault at a bucket's root keeps its own objects at the top of the bucket:
// a vault beside it under one of those names would lie among its keys.
bool among_root_vaults_keys(std::string_view location, std::string_view name) {
  // A "/" left in the trimmed path means the vault has a prefix of its own, so names beside it
  // cannot meet its objects. Folder vaults are exempt too.
  if (!is_s3(location) || s3_parts(location).path.find('/') != std::string_view::npos) return false;
  static constexpr std::string_view kLayout[] = {"config.json", "keys",  "devices", "settings",
                                                 "journal",     "index", "packs",   "gc"};
  for (std::string_view own : kLayout)
    if (name == own) return true;
  return false;
}

}  // namespace

std::string vault_name(std::string_view location) {
  std::string_view rest = location;
  if (is_s3(location)) {
    rest = location.substr(5);
    rest = rest.substr(0, rest.find('?'));
    if (rest.empty()) return {};
  }
  // Both slash kinds count as separators here, unlike in folder_path. A location of slashes only
  // yields an empty name.
  rest = without_trailing(rest, "/\\");
  size_t cut = rest.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
}

std::string slug(std::string_view name) {
  std::string_view trimmed = trim_white_space(name);
  std::string out;
  bool dash = false;
  size_t length = 0;
  for (size_t i = 0; i < trimmed.size(); i += length) {
    char32_t c = code_point_at(trimmed, i, length);
    bool kept = (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z');
    // A dropped character only sets a flag; the "-" is written when the next kept one arrives. So
    // "Holiday, 2024!" becomes "holiday-2024", with one dash for the run and none at the end.
    if (!kept) {
      dash = true;
      continue;
    }
    if (dash && !out.empty()) out += '-';
    dash = false;
    out += c >= U'A' && c <= U'Z' ? static_cast<char>(c - U'A' + U'a') : static_cast<char>(c);
  }
  return out.empty() ? "folder" : out;
}

std::string sibling_location(std::string_view location, std::string_view name) {
  if (is_s3(location)) {
    S3Parts p = s3_parts(location);
    bool in_prefix = p.path.find('/') != std::string_view::npos;
    return "s3://" + std::string(p.path) + (in_prefix ? "-" : "/") + slug(name) + std::string(p.query);
  }
  return std::string(folder_path(location)) + " (" + folder_name_part(name) + ")";
}

std::string parent_location(std::string_view location) {
  if (is_s3(location)) {
    S3Parts p = s3_parts(location);
    size_t cut = p.path.rfind('/');
    std::string_view parent = cut == std::string_view::npos ? p.path : p.path.substr(0, cut);
    return "s3://" + std::string(parent) + std::string(p.query);
  }
  std::string_view path = folder_path(location);
  size_t cut = path.rfind('/');
  // With no slash there is nothing to cut, so the path is its own parent. A cut at 0 keeps the
  // slash: "/work" gives "/".
  if (cut == std::string_view::npos) return std::string(path);
  return std::string(cut == 0 ? path.substr(0, 1) : path.substr(0, cut));
}

bool lies_beside(std::string_view location, std::string_view candidate) {
  if (is_s3(location) != is_s3(candidate) || candidate == location) return false;
  std::string parent = parent_location(location);
  // Parents are compared with their queries, so an S3 candidate with another region or endpoint
  // does not count as beside.
  if (candidate == parent || parent_location(candidate) != parent) return false;
  std::string_view name = last_component(candidate);
  if (name.empty() || name == "." || name == "..") return false;
  if (among_root_vaults_keys(location, name)) return false;
  // The component must be exactly what the listing would name below parent.
  return candidate_location(parent, name) == candidate;
}

AppResult<VaultProbe> probe_vault(std::string_view folder, std::string_view location) {
  Secrets secrets = KR_TRY(Secrets::load(secrets_path(folder)));
  VaultTarget target{std::string(location), secrets.storage_credentials()};
  auto storage = KR_TRY(open_backend(target));
  auto there = storage->exists(store::kConfigKey);
  if (!there) return std::unexpected(store_error(there.error()));
  // The key is decoded even when no vault was found, because join_with_passphrase needs it to
  // create one.
  store::crypto::MasterKey key = KR_TRY(secrets.master_key_bytes());
  return VaultProbe{std::move(target), std::move(key), *there};
}

AppResult<VaultProbe> vault_beside(std::string_view folder, std::string_view name) {
  Connection conn = KR_TRY(load_tied(folder));
  std::string location = sibling_location(conn.location, name);
  // lies_beside would refuse such a name as well; testing first gives the user a message that says
  // why. At the root of a bucket, "Packs" becomes the slug "packs" and is refused.
  if (among_root_vaults_keys(conn.location, last_component(location)))
    return std::unexpected(AppError("a vault for \"" + std::string(name) + "\" would lie among the objects of the vault at " +
                                    conn.location + ": give the folder another name, or keep its vault elsewhere"));
  // The name is made into one component; a location that left the parent
  // would be a fault here, not the user's choice.
  if (!lies_beside(conn.location, location))
    return std::unexpected(AppError("\"" + std::string(name) + "\" doesn't name a vault beside " + conn.location));
  return probe_vault(folder, location);
}

AppResult<std::vector<std::string>> vaults_beside(std::string_view folder,
                                                  std::vector<std::pair<std::string, std::string>>* unread) {
  Connection conn = KR_TRY(load_tied(folder));
  conn.vault.reset();
  Secrets secrets = KR_TRY(Secrets::load(secrets_path(folder)));
  const std::optional<store::S3Credentials> keys = secrets.storage_credentials();
  const std::string parent = parent_location(conn.location);
  auto parent_storage = KR_TRY(open_backend(VaultTarget{parent, keys}));
  auto names = parent_storage->list_dirs();
  if (!names) return std::unexpected(store_error(names.error()));
  parent_storage.reset();

  std::vector<std::string> found;
  std::optional<store::crypto::MasterKey> key;
  for (const std::string& name : *names) {
    std::string candidate = candidate_location(parent, name);
    if (candidate == conn.location) continue;
    auto note = [&](std::string why) {
      if (unread) unread->emplace_back(candidate, std::move(why));
    };
    auto storage = open_backend(VaultTarget{candidate, keys});
    if (!storage) {
      note(storage.error().text());
      continue;
    }
    auto there = (*storage)->exists(store::kConfigKey);
    if (!there) note(there.error().display());
    if (!there || !*there) continue;
    // Decoded once, at the first candidate that holds a vault. A damaged key therefore ends the
    // whole call, but goes unnoticed when no candidate has a vault.
    if (!key) key = KR_TRY(secrets.master_key_bytes());
    // Vault::open is handed its key by move, so each candidate gets a copy and the original stays
    // for the next.
    store::crypto::MasterKey attempt = *key;
    auto vault = store::Vault::open(std::move(*storage), std::move(attempt));
    if (vault) found.push_back(candidate);
    else if (vault.error() != store::Error::Kind::WrongPassphrase) note(vault.error().display());
  }
  return found;
}

AppResult<std::string> join_with_passphrase(const VaultProbe& probe, std::string_view from, std::string_view new_folder,
                                            const std::optional<std::string>& passphrase,
                                            const std::optional<std::string>& device_name, const Seams& seams) {
  // The passphrase matters only when a vault must be created; for an existing one it is ignored
  // and the saved key alone is used.
  if (!probe.exists) {
    if (!passphrase || passphrase->empty()) return std::unexpected(AppError("enter the vault passphrase"));
    Connection conn = KR_TRY(load_tied(from));
    conn.vault.reset();
    Secrets secrets = KR_TRY(Secrets::load(secrets_path(from)));
    {
      // The passphrase is tried on from's own vault before anything is created, so a mistyped one
      // cannot become the new vault's. The block closes that vault again before the new storage is
      // opened.
      auto own = KR_TRY(open_backend(VaultTarget{conn.location, secrets.storage_credentials()}));
      auto opened = store::Vault::open_with_passphrase(std::move(own), *passphrase);
      if (!opened && opened.error() == store::Error::Kind::WrongPassphrase)
        return std::unexpected(AppError("that isn't the passphrase of " + std::string(from) + "'s vault"));
      if (!opened) return std::unexpected(store_error(opened.error()));
    }
    auto storage = KR_TRY(seams.open_storage ? seams.open_storage(probe.target) : open_backend(probe.target));
    store::crypto::MasterKey key = probe.master_key;
    auto created = store::Vault::create(std::move(storage), std::move(key), *passphrase, seams.cost);
    if (!created) return std::unexpected(store_error(created.error()));
  }
  auto id = connect(new_folder, probe.target, Credential::master_key(probe.master_key), device_name, seams);
  // An AppError is compared by its text here, so this must stay the exact display text of the
  // store's wrong-passphrase error, or the clearer message is lost.
  if (!id && id.error().text() == store::Error::wrong_passphrase().display())
    return std::unexpected(AppError(probe.target.location +
                                    " holds a vault made with another key: add it with its own passphrase instead"));
  return id;
}

}  // namespace kr::account
