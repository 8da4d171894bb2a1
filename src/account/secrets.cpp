/*
 * Keeps a folder's master key and optional storage keys in a sealed file. save writes them as
 * JSON, seals the text through the platform's data protection and stores it as a private file;
 * load takes the same steps backwards. The plaintext buffers of both are wiped once used.
 * secrets_path puts the file beside the folder's state database, and narrow_saved_secrets tightens
 * the permissions of the files and directories concerned.
 */
#include "account/secrets.h"

#include <cstdio>

#include "common/error.h"
#include "common/json.h"
#include "common/utf8.h"
#include "engine/lib/location.h"
#include "platform/data_protection.h"
#include "common/hex.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/private_file.h"

namespace kr::account {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// An odd length is reported before any bad character. Positions in the error are byte offsets, not
// character counts.
AppResult<std::vector<uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(AppError("Odd number of digits"));
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0) {
      size_t len = 1;
      code_point_at(text, i, len);
      std::string shown = len == 1 && static_cast<unsigned char>(text[i]) >= 0x80 ? "\uFFFD"
                                                                                   : std::string(text.substr(i, len));
      return std::unexpected(AppError("Invalid character '" + shown + "' at position " + std::to_string(i)));
    }
  }
  std::vector<uint8_t> bytes(text.size() / 2);
  // Two digits make a byte, high half first: "a3" gives 10 * 16 + 3 = 163.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  return bytes;
}

AppResult<store::crypto::MasterKey> decode_master_key(std::string_view text, std::string_view damaged_text) {
  auto damaged = [&](AppError cause) { return std::unexpected(std::move(cause).context(std::string(damaged_text))); };
  // Lets odd lengths through so that decode_hex can name that fault. Whatever passes both has
  // exactly 64 digits, hence the 32 bytes that the copy into the key relies on.
  if (text.size() % 2 == 0 && text.size() != 64) return damaged(AppError("Invalid string length"));
  auto bytes = decode_hex(text);
  if (!bytes) return damaged(std::move(bytes.error()));
  store::crypto::MasterKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  // The vector would otherwise leave a second copy of the key in freed memory.
  store::crypto::wipe(*bytes);
  return key;
}

namespace {

void wipe_bytes(std::vector<uint8_t>& bytes) { store::crypto::wipe(bytes); }

}  // namespace

// Goes down through arrays and objects, since a secret may sit at any depth of a parsed document.
void wipe_value(json::Value& v) {
  wipe_text(v.text);
  for (json::Value& item : v.items) wipe_value(item);
  for (auto& [k, item] : v.members) wipe_value(item);
}

void wipe_text(std::string& text) {
  store::crypto::wipe(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
}

// Covers the unknown members in extra too, as they came out of the same sealed file.
Secrets::~Secrets() {
  wipe_text(master_key);
  if (s3_access_key_id) wipe_text(*s3_access_key_id);
  if (s3_secret_access_key) wipe_text(*s3_secret_access_key);
  for (auto& [name, value] : extra.members) wipe_value(value);
}

// Without storage keys both fields stay unset, and storage_credentials then gives nullopt.
Secrets Secrets::make(const store::crypto::MasterKey& key, const std::optional<store::S3Credentials>& keys) {
  Secrets s;
  s.master_key = to_hex(key.bytes);
  if (keys) {
    s.s3_access_key_id = keys->access_key_id;
    s.s3_secret_access_key = keys->secret_access_key;
  }
  return s;
}

// Needs both halves; one without the other counts as no credentials.
std::optional<store::S3Credentials> Secrets::storage_credentials() const {
  if (!s3_access_key_id || !s3_secret_access_key) return std::nullopt;
  return store::S3Credentials{*s3_access_key_id, *s3_secret_access_key};
}

AppResult<store::crypto::MasterKey> Secrets::master_key_bytes() const { return decode_master_key(master_key, "saved master key is damaged"); }

// Members that from_json didn't recognize are written back, so loading and saving doesn't drop
// them.
std::string Secrets::to_json() const {
  json::Writer w;
  w.begin_object();
  w.field("master_key", master_key);
  w.field("s3_access_key_id", s3_access_key_id);
  w.field("s3_secret_access_key", s3_secret_access_key);
  w.extra(extra);
  w.end_object();
  return w.take();
}

AppResult<Secrets> Secrets::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(AppError(std::move(parsed.error())));
  // The order matters: the numbers given to req and opt below are positions in this list.
  static constexpr std::string_view names[] = {"master_key", "s3_access_key_id", "s3_secret_access_key"};
  // KR_TRY returns early on an error. Inside a lambda it leaves only the lambda, so the parsed
  // document is wiped after a failed read as well.
  auto read = [&]() -> json::Read<Secrets> {
    json::Fields f = KR_TRY(json::Fields::bind(*parsed, "Secrets", names));
    Secrets s;
    s.master_key = KR_TRY(f.req<std::string>(0));
    s.s3_access_key_id = KR_TRY(f.opt<std::string>(1));
    s.s3_secret_access_key = KR_TRY(f.opt<std::string>(2));
    s.extra = f.extra();
    return s;
  }();
  wipe_value(*parsed);
  if (!read) return std::unexpected(AppError(std::move(read.error())));
  return std::move(*read);
}

namespace {
// secrets_path gives no path when there is nowhere to keep one.
AppError no_data_folder() {
  return AppError("there is no folder for application data: set HOME or XDG_DATA_HOME");
}
}  // namespace

AppResult<void> Secrets::save(const std::string& path) const {
  // secrets_path gives an empty path when there is no data folder, and that is reported here
  // instead of as a failed write.
  if (path.empty()) return std::unexpected(no_data_folder());
  std::string text = to_json();
  auto sealed = platform::protect(store::as_bytes(text), platform::Protect::Seal);
  // Comes before the result is checked, so the plain text is wiped even when sealing failed.
  wipe_text(text);
  if (!sealed) return std::unexpected(protection_error(sealed.error()));
  std::error_code ec = platform::write_private_file(path, *sealed);
  if (ec) return std::unexpected(AppError::os(ec).context(path));
  return {};
}

AppResult<Secrets> Secrets::load(const std::string& path) {
  if (path.empty()) return std::unexpected(no_data_folder());
  std::vector<uint8_t> sealed;
  // Any read error gets this context, a missing file being the usual one for a folder that was
  // never connected.
  if (std::error_code ec = platform::read_file(path, sealed))
    return std::unexpected(AppError::os(ec).context("no saved key at " + path + "; connect the folder first"));
  auto plain = platform::protect(sealed, platform::Protect::Open);
  if (!plain) return std::unexpected(protection_error(plain.error()));
  auto secrets = from_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // from_json has made its own copies by now, so the plain buffer can go whether or not parsing
  // succeeded.
  wipe_bytes(*plain);
  return secrets;
}

std::string secrets_path(std::string_view folder) {
  std::string path = engine::state_db_path(folder);
  if (path.empty()) return {};
  // Cuts off the 8 characters of the file name and keeps the slash, so "/x/state.db" gives
  // "/x/secrets.bin". It relies on state_db_path ending in exactly that name.
  return path.substr(0, path.size() - std::string_view("state.db").size()) + "secrets.bin";
}

// Collects the data directory, the protection key and each folder's secrets, with a directory
// ahead of the file in it. One path's failure becomes a line of the result and doesn't stop the
// rest.
std::vector<std::string> narrow_saved_secrets(const std::vector<std::string>& folders) {
  std::vector<std::string> paths;
  const std::string base = platform::local_app_data();
  if (!base.empty()) paths.push_back(base + "/Kestrune");
  if (std::string key = platform::protection_key_path(); !key.empty()) {
    paths.push_back(key.substr(0, key.rfind('/')));
    paths.push_back(key);
  }
  for (const std::string& folder : folders)
    if (std::string secrets = secrets_path(folder); !secrets.empty()) {
      paths.push_back(secrets.substr(0, secrets.rfind('/')));
      paths.push_back(secrets);
    }
  std::vector<std::string> lines;
  for (const std::string& path : paths) {
    // Stays 0 when nothing had to change, and then the path adds no line. Otherwise it holds the
    // earlier mode, which is printed as four octal digits such as 0644.
    unsigned was = 0;
    if (std::error_code e = platform::narrow_private(path, was))
      lines.push_back("couldn't keep " + path + " private: " + os_error_text(e));
    else if (was != 0)
    {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", was);
      lines.push_back("narrowed " + path + " to its user alone (it was " + mode + ")");
    }
  }
  return lines;
}

// Shared by save and load, so a failure to seal and a failure to open read alike.
AppError protection_error(std::string_view cause) {
  return AppError("data protection failed: " + std::string(cause) + " (were the secrets saved by another user?)");
}

}  // namespace kr::account
