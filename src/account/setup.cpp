/*
 * Packs the location, storage keys and master key of each tied folder into one sealed text, and on
 * another computer turns that text back into a connected folder. create reads each folder's state
 * database and secrets, writes the Bundle as JSON and seals it under a fresh random code; open
 * undoes these steps in reverse, and join_folder hands one entry to account::connect. Both sides
 * pass the code through normalize_code and use the same associated data, so a change to either can
 * stop texts already made from opening. The plain JSON and the parsed tree are wiped once they
 * have been used.
 */
#include "account/setup.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "account/device.h"
#include "account/secrets.h"
#include "common/error.h"
#include "common/hex.h"
#include "common/random.h"
#include "common/utf8.h"
#include "engine/lib/location.h"
#include "engine/state/state_db.h"
#include "store/crypto/keys.h"
#include "store/crypto/passphrase.h"

namespace kr::setup {

namespace {

// One character for each value of 5 bits. I, L, O and U are missing, so normalize_code can turn I,
// L and O into digits without altering a code made here.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Associated data of the seal: sixteen ASCII characters used for nothing else.
constexpr std::string_view kSealContext = "kestrune-setup-1";

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// "/home/me/Code/" gives "Code". For "/" nothing follows the slash, so the whole path is returned
// and only an empty path has an empty name.
std::string folder_name(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return name.empty() ? std::string(path) : std::string(name);
}

// A header of a later form, "KESTRUNE-SETUP-{n}:" with n above ours.
bool newer_header(std::string_view text) {
  constexpr std::string_view stem = "KESTRUNE-SETUP-";
  // The search goes on past a stem that does not fit, as the text may mention the name earlier. At
  // most 9 digits are read, so n cannot overflow; a longer number then shows a digit where ":" is
  // due and does not count.
  for (size_t at = text.find(stem); at != std::string_view::npos; at = text.find(stem, at + 1)) {
    size_t i = at + stem.size(), digits = i;
    uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits < 9) n = n * 10 + (text[i++] - '0');
    if (i > digits && i < text.size() && text[i] == ':' && n > 1) return true;
  }
  return false;
}

AppError state_error(const state::Error& e) { return AppError(e.display()); }

// The folder's setup entry; none when it is not tied (no database counts).
AppResult<std::optional<FolderSetup>> folder_setup(const std::string& folder) {
  std::string db_path = engine::state_db_path(folder);
  struct stat st {};
  // Only a missing file means not tied here. Any other failure of stat goes on to the open, whose
  // error is returned. A database without repo_location also counts as not tied.
  if (::stat(db_path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<FolderSetup>{};
  auto db = state::open_read_only(db_path);
  if (!db) return std::unexpected(state_error(db.error()));
  auto location = db->meta_get("repo_location");
  if (!location) return std::unexpected(state_error(location.error()));
  if (!*location) return std::optional<FolderSetup>{};

  // From here on a failure is an error and no longer "not tied", so one tied folder with lost or
  // damaged secrets fails the whole of create.
  account::Secrets secrets = KR_TRY(account::Secrets::load(account::secrets_path(folder)));
  store::crypto::MasterKey key = KR_TRY(secrets.master_key_bytes());
  FolderSetup f;
  f.name = folder_name(folder);
  f.path = folder;
  f.location = **location;
  if (secrets.s3_access_key_id && secrets.s3_secret_access_key) {
    f.access_key_id = secrets.s3_access_key_id;
    f.secret_access_key = secrets.s3_secret_access_key;
  }
  // Written anew from the decoded bytes, so the text carries lower case even where the saved
  // digits were upper case.
  f.master_key = to_hex(key.bytes);
  return std::optional<FolderSetup>(std::move(f));
}

}  // namespace

FolderSetup::~FolderSetup() {
  account::wipe_text(master_key);
  if (access_key_id) account::wipe_text(*access_key_id);
  if (secret_access_key) account::wipe_text(*secret_access_key);
}

std::string Bundle::to_json() const {
  json::Writer w;
  w.begin_object();
  w.field("from", from);
  w.key("folders");
  w.begin_array();
  for (const FolderSetup& f : folders) {
    w.begin_object();
    w.field("name", f.name);
    w.field("path", f.path);
    w.field("location", f.location);
    w.field("access_key_id", f.access_key_id);
    w.field("secret_access_key", f.secret_access_key);
    w.field("master_key", f.master_key);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

json::Read<Bundle> Bundle::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Reading is wrapped in a function so that each way out of it, early errors included, comes past
  // the wiping of the parsed tree below.
  auto read = [&]() -> json::Read<Bundle> {
    static constexpr std::string_view kBundle[] = {"from", "folders"};
    static constexpr std::string_view kFolder[] = {"name",          "path",          "location",
                                                   "access_key_id", "secret_access_key", "master_key"};
    auto fields = json::Fields::bind(*parsed, "Bundle", kBundle);
    if (!fields) return std::unexpected(std::move(fields.error()));
    Bundle b;
    auto from = fields->req<std::string>(0);
    if (!from) return std::unexpected(std::move(from.error()));
    b.from = std::move(*from);
    const json::Value* list = fields->get(1);
    if (!list) return std::unexpected(fields->missing(1));
    if (!list->is_array()) return std::unexpected(json::invalid_type(*list, "a sequence"));
    for (const json::Value& item : list->items) {
      auto f = json::Fields::bind(item, "FolderSetup", kFolder);
      if (!f) return std::unexpected(std::move(f.error()));
      FolderSetup folder;
      auto name = f->req<std::string>(0);
      auto path = f->req<std::string>(1);
      auto location = f->req<std::string>(2);
      auto id = f->opt<std::string>(3);
      auto secret = f->opt<std::string>(4);
      auto key = f->req<std::string>(5);
      // All six are read before any is judged, and the first error in this order is returned: an
      // entry without path and master_key reports the path.
      for (const std::string* e : {name ? nullptr : &name.error(), path ? nullptr : &path.error(),
                                   location ? nullptr : &location.error(), id ? nullptr : &id.error(),
                                   secret ? nullptr : &secret.error(), key ? nullptr : &key.error()})
        if (e) return std::unexpected(*e);
      folder.name = std::move(*name);
      folder.path = std::move(*path);
      folder.location = std::move(*location);
      folder.access_key_id = std::move(*id);
      folder.secret_access_key = std::move(*secret);
      folder.master_key = std::move(*key);
      b.folders.push_back(std::move(folder));
    }
    return b;
  };
  auto bundle = read();
  account::wipe_value(*parsed);
  return bundle;
}

std::string code_of(uint64_t n) {
  std::string code;
  for (int i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) code += '-';
    // For n = 33 the first character is 33 & 31 = 1 and the second 33 >> 5 = 1, which gives
    // "1100-0000-0000".
    code += kAlphabet[(n >> (5 * i)) & 31];
  }
  return code;
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Set by code_point_at for each character; the loop moves on by it, so it has to be at least 1.
  size_t length = 0;
  for (size_t i = 0; i < text.size(); i += length)
    if (!is_white_space(code_point_at(text, i, length))) out.append(text.substr(i, length));
  return out;
}

std::string normalize_code(std::string_view code) {
  std::string out;
  size_t length = 0;
  for (size_t i = 0; i < code.size(); i += length) {
    char32_t c = code_point_at(code, i, length);
    if (is_white_space(c) || c == U'-') continue;
    if (length != 1) {
      out.append(code.substr(i, length));
      continue;
    }
    char ch = code[i];
    // Upper-casing comes first so that "l" and "o" reach the swaps below too: "o1l" becomes "011".
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch == 'I' || ch == 'L') ch = '1';
    if (ch == 'O') ch = '0';
    out += ch;
  }
  return out;
}

AppResult<Made> create(const std::vector<std::string>& folders, const account::Seams& seams) {
  Bundle bundle;
  for (const std::string& folder : folders) {
    std::optional<FolderSetup> f = KR_TRY(folder_setup(folder));
    if (f) bundle.folders.push_back(std::move(*f));
  }
  if (bundle.folders.empty()) return std::unexpected(AppError("no folder here syncs with a vault yet"));
  bundle.from = account::default_device_name();

  uint8_t random[8];
  random_bytes(random);
  uint64_t n = 0;
  // random[0] ends up as the lowest byte whatever the machine's byte order. The top 4 of the 64
  // bits never reach the code.
  for (int i = 7; i >= 0; --i) n = n << 8 | random[i];
  Made made;
  made.code = code_of(n);

  std::string plain = bundle.to_json();
  // The seal is keyed with the form without hyphens, because that is all open has left of the
  // typed code after normalize_code.
  std::string code = normalize_code(made.code);
  store::Bytes sealed = store::crypto::seal_with_code(bytes_of(code), bytes_of(kSealContext), bytes_of(plain), seams.cost);
  account::wipe_text(plain);
  made.text = std::string(kHeader) + to_hex(sealed);
  return made;
}

AppResult<Bundle> open(std::string_view text, std::string_view code, const account::Seams& seams) {
  // White space goes before the search, as a line break may split the header itself. What precedes
  // the header is ignored, but all that follows it must be hexadecimal digits.
  std::string s = strip_whitespace(text);
  size_t header = s.find(kHeader);
  if (header == std::string::npos && newer_header(s))
    return std::unexpected(AppError("this setup text was " + std::string(store::kNewerText)));
  if (header == std::string::npos)
    return std::unexpected(AppError("that isn't a Kestrune setup text: copy all of it, from KESTRUNE-SETUP-1 on"));
  auto sealed = account::decode_hex(std::string_view(s).substr(header + kHeader.size()));
  if (!sealed)
    return std::unexpected(std::move(sealed.error()).context("the setup text is cut short or changed: copy all of it again"));

  std::string normalized = normalize_code(code);
  auto plain = store::crypto::open_with_code(bytes_of(normalized), bytes_of(kSealContext), *sealed, seams.cost);
  if (!plain) {
    if (plain.error() == store::Error::Kind::Newer)
      return std::unexpected(AppError("this setup text was " + std::string(store::kNewerText)));
    if (plain.error() == store::Error::Kind::WrongPassphrase)
      return std::unexpected(
          AppError("that code doesn't open this setup text: check it, or make a new one on the other computer"));
    return std::unexpected(AppError(plain.error().display()));
  }
  auto bundle = Bundle::from_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // Not earlier, since from_json reads these very bytes, and not after the error return, so that
  // the plain text of a damaged Bundle is wiped too.
  store::crypto::wipe(*plain);
  if (!bundle) return std::unexpected(AppError(std::move(bundle.error())).context("the setup text is damaged"));
  return std::move(*bundle);
}

AppResult<std::string> join_folder(const FolderSetup& folder, std::string_view local,
                                   const std::optional<std::string>& device_name, const account::Seams& seams) {
  std::error_code ec;
  std::filesystem::path dir{std::string(local)};
  std::filesystem::create_directories(dir, ec);
  // A folder that exists already passes. A file in its place is made an error here in case
  // create_directories did not report it; an error from is_directory itself is kept.
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(AppError::os(ec).context("creating " + std::string(local)));

  std::optional<store::S3Credentials> keys;
  if (folder.access_key_id && folder.secret_access_key)
    keys = store::S3Credentials{*folder.access_key_id, *folder.secret_access_key};
  // Bundle::from_json takes any text as the master key, so this is where its length and digits are
  // checked before it is used.
  store::crypto::MasterKey key = KR_TRY(account::decode_master_key(folder.master_key, "the setup text is damaged"));
  return account::connect(local, account::VaultTarget{folder.location, std::move(keys)},
                          account::Credential::master_key(key), device_name, seams);
}

}  // namespace kr::setup
