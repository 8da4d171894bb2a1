#include "fuzz/targets.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "account/recovery.h"
#include "account/setup.h"
#include "app/commands/app_state.h"
#include "app/commands/handoff.h"
#include "app/commands/table.h"
#include "app/home/config.h"
#include "app/update/check.h"
#include "app/update/manifest.h"
#include "app/update/version.h"
#include "common/json.h"
#include "engine/sync/paths.h"
#include "scan/ignore_matcher.h"
#include "scan/rules.h"
#include "store/backend/storage.h"
#include "store/crypto/chunk_id.h"
#include "store/crypto/passphrase.h"
#include "store/crypto/seal.h"
#include "store/gc/gc.h"
#include "store/pack/pack.h"
#include "store/repo/journal.h"
#include "store/repo/records.h"
#include "store/restore/restore.h"

namespace kr::fuzz {

namespace {

std::string_view text_of(std::span<const uint8_t> in) { return {reinterpret_cast<const char*>(in.data()), in.size()}; }

// What parses must write out as something that parses to the same form.
template <class T>
void round_trip(std::string_view text) {
  auto first = json::from_json<T>(text);
  if (!first) return;
  std::string written = json::to_json(*first);
  auto second = json::from_json<T>(written);
  if (!second) violated("a record written out does not read back: " + second.error());
  if (json::to_json(*second) != written) violated("a record read back is not the one written");
}

void run_json(std::span<const uint8_t> in) { (void)json::parse(text_of(in)); }

// The first byte chooses the record, the rest is its JSON text.
void run_records(std::span<const uint8_t> in) {
  if (in.empty()) return;
  std::string_view text = text_of(in.subspan(1));
  switch (in[0] % 12) {
    case 0: return round_trip<store::model::Config>(text);
    case 1: return round_trip<store::crypto::WrappedKey>(text);
    case 2: return round_trip<store::DeviceInfo>(text);
    case 3: return round_trip<store::VaultSettings>(text);
    case 4: return round_trip<store::JournalSegment>(text);
    case 5: return round_trip<store::Checkpoint>(text);
    case 6: return round_trip<store::pack::IndexSegment>(text);
    case 7: return round_trip<store::gc::Condemned>(text);
    case 8: return round_trip<store::FileVersion>(text);
    case 9: return round_trip<store::VersionVector>(text);
    case 10: return round_trip<std::vector<store::pack::Entry>>(text);
    default: return round_trip<store::Replaced>(text);
  }
}

const store::crypto::VaultKeys& fixed_keys() {
  static const store::crypto::VaultKeys keys = [] {
    store::crypto::MasterKey m;
    m.bytes.fill(7);
    return store::crypto::VaultKeys::derive(m);
  }();
  return keys;
}

// The input as the plaintext of a chunk envelope, sealed here so that the
// flag, the decompression and the id check are what is tried.
void run_chunk_envelope(std::span<const uint8_t> in) {
  const auto& keys = fixed_keys();
  store::ChunkId id{};
  id.bytes[0] = 1;
  store::Bytes sealed = store::crypto::seal(keys.chunk, id.bytes, in);
  auto plain = store::crypto::open_chunk(keys, id, sealed);
  if (plain && plain->size() > store::crypto::kMaxChunkLen) violated("a chunk opened beyond the largest chunk");
}

// Metadata envelopes inflate to 1 GiB at most; a small limit keeps the runs
// fast and shows the same decoder paths.
void run_zstd(std::span<const uint8_t> in) {
  constexpr size_t limit = 1u << 20;
  auto out = store::crypto::decompress(in, limit);
  if (out && out->size() > limit) violated("decompressed beyond its limit");
}

// Location texts, without opening anything: S3 locations are only parsed.
void run_location(std::span<const uint8_t> in) {
  std::string_view text = text_of(in);
  if (text.starts_with("s3://")) {
    (void)store::backend::parse_s3_location(text.substr(5));
    return;
  }
  (void)store::backend::open(text);
}

// A rule file, then a few paths matched against it (one of them the first
// line of the input, so that patterns meet the texts they were made for).
// A match costs path length times pattern length; the first line is cut to
// the longest path the scanner hands over, as a 64 KiB path against its own
// 64 KiB pattern only measures that product.
void run_ignore_rules(std::span<const uint8_t> in) {
  constexpr size_t kLongestPath = 4096;
  std::string_view text = text_of(in);
  (void)scan::parse_ignore_text(text);
  scan::IgnoreMatcher::Builder builder("/r", true);
  builder.add_file_text(text);
  auto matcher = builder.build();
  std::string first(text.substr(0, std::min(text.find('\n'), kLongestPath)));
  for (const std::string& p : {"/r/" + first, std::string("/r/a/b.txt"), std::string("/r/.git"), "/r/" + first + "/x"}) {
    (void)matcher->matched(p, false);
    (void)matcher->matched(p, true);
  }
}

// Paths other devices put into the vault.
void run_vault_path(std::span<const uint8_t> in) {
  std::string_view text = text_of(in);
  auto parts = store::restore::safe_components(text);
  if (parts)
    for (const std::string& p : *parts)
      if (p.empty() || p == "." || p == ".." || p.find_first_of("/\\") != std::string::npos)
        violated("a safe path has an unsafe component");
  (void)engine::sync::check_safe_path(text);
}

void run_recovery_key(std::span<const uint8_t> in) {
  auto key = recovery::parse(text_of(in));
  if (key && recovery::parse(recovery::format(*key)).value_or(store::crypto::MasterKey{}) != *key)
    violated("a recovery key read does not read back from its own text");
}

void run_app_json(std::span<const uint8_t> in) {
  auto config = config::parse(text_of(in));
  if (!config) return;
  auto again = config::parse(config::to_text(*config));
  if (!again || !(*again == *config)) violated("app.json written out does not read back the same");
}

// Code seals are opened at the cheapest Argon2id cost: the cost is the
// opener's, not the text's, so the same paths run.
constexpr store::crypto::KdfCost kCheapCost{64, 1, 1};
constexpr std::string_view kSetupCode = "7K2M-Q9XH-4RTA";

commands::AppState& idle_app() {
  static commands::AppState app({}, 1);
  return app;
}

// A folder of our own for files a target writes, removed when the program ends.
struct ScratchDir {
  std::string path = (std::filesystem::temp_directory_path() / "kestrune-fuzz-XXXXXX").string();
  ScratchDir() {
    if (!::mkdtemp(path.data())) violated("no scratch folder for the fuzz target");
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void check_bundle(const setup::Bundle& b) {
  auto again = setup::Bundle::from_json(b.to_json());
  if (!again) violated("a setup bundle written out does not read back: " + again.error());
  if (again->to_json() != b.to_json()) violated("a setup bundle read back is not the one written");
}

// The first byte chooses what the rest is: a pasted setup text opened with a
// code, the bundle's JSON that a sealed text carries, or a setup file's
// content, from which the text is taken as the setup file command takes it.
void run_setup_text(std::span<const uint8_t> in) {
  if (in.empty()) return;
  std::string_view rest = text_of(in.subspan(1));
  account::Seams seams;
  seams.cost = kCheapCost;
  switch (in[0] % 3) {
    case 0: {
      (void)setup::normalize_code(rest);
      auto bundle = setup::open(rest, kSetupCode, seams);
      if (bundle) check_bundle(*bundle);
      return;
    }
    case 1: {
      auto bundle = setup::Bundle::from_json(rest);
      if (bundle) check_bundle(*bundle);
      return;
    }
    default: {
      static const ScratchDir scratch;
      static const std::string file = scratch.path + "/setup.txt";
      {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
      }
      auto text = commands::read_setup_file(idle_app(), file);
      if (!text) return;
      if (!text->starts_with("KESTRUNE-SETUP-") || rest.find(*text) == std::string_view::npos)
        violated("the text taken from a setup file is not a piece of it from its header on");
      (void)setup::open(*text, kSetupCode, seams);
    }
  }
}

// The update feed's document, then the offered version as the update check
// reads it: its canonical text is made of the grammar's characters only (it
// becomes part of a file name), reads back as itself, and orders consistently.
void run_update_feed(std::span<const uint8_t> in) {
  auto manifest = update::parse_manifest(text_of(in));
  if (!manifest) return;
  std::string_view offered = manifest->version;
  while (offered.starts_with('v')) offered.remove_prefix(1);
  auto version = update::parse_version(offered);
  if (!version) return;
  std::string text = version->text();
  if (text.empty() || text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-") !=
                          std::string::npos)
    violated("a version's text holds a character outside the grammar: " + text);
  std::string name = update::installer_name(text);
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    violated("an installer name leaves its folder: " + name);
  auto again = update::parse_version(text);
  if (!again) violated("a version's own text does not read back: " + again.error());
  if (again->text() != text || update::compare_versions(*again, *version) != 0)
    violated("a version read back from its text is another version");
  for (std::string_view other : {"0.0.0", "1.2.3", "1.2.3-beta.1", "1.2.3-beta.1+exp.7", "18446744073709551615.0.0"}) {
    update::Version o = *update::parse_version(other);
    int ab = update::compare_versions(*version, o), ba = update::compare_versions(o, *version);
    if ((ab > 0) != (ba < 0) || (ab == 0) != (ba == 0)) violated("versions ordered one way and not the other");
  }
}

// A command's name on the first line, its JSON arguments after: the inputs
// are taken as the dispatcher takes them and no body runs. A failure names
// the key and the command in its own form, and never carries a value given
// (passphrases and keys arrive as arguments).
void run_command_args(std::span<const uint8_t> in) {
  std::string_view text = text_of(in);
  size_t line = text.find('\n');
  std::string_view name = text.substr(0, line);
  std::string_view args = line == std::string_view::npos ? std::string_view() : text.substr(line + 1);
  std::span<const commands::Command> table = commands::command_table();
  const commands::Command* command = &table[name.size() % table.size()];
  for (const commands::Command& c : table)
    if (c.name == name) command = &c;
  auto failure = commands::take_inputs(*command, idle_app(), commands::Call(command->name, args));
  if (!failure) return;
  if (!failure->starts_with("invalid args `") ||
      failure->find("` for command `" + std::string(command->name) + "`: ") == std::string::npos)
    violated("an argument failure not in its form: " + *failure);
  if (failure->find("SECRET") != std::string::npos) violated("an argument failure shows a value: " + *failure);
}

constexpr std::string_view kJsonWords[] = {"{", "}", "[", "]", ",", ":", "\"", "\\u0000", "\\ud800", "true", "false",
                                           "null", "-0", "1e999", "18446744073709551616", "-9223372036854775809",
                                           "0.5", "\"\":"};
constexpr std::string_view kRecordWords[] = {
    "\"format\":", "\"repo_id\":", "\"chunk_min\":", "\"created_ms\":", "\"kdf\":\"argon2id\"", "\"m_kib\":",
    "\"salt\":", "\"sealed\":", "\"name\":", "\"platform\":", "\"registered_ms\":", "\"seen_ms\":",
    "\"keep_days\":", "\"device\":", "\"seq\":", "\"files\":", "\"repos\":", "\"replaced\":", "\"entries\":",
    "\"pack\":", "\"pack_len\":", "\"at_ms\":", "\"id\":", "\"offset\":", "\"len\":", "\"by\":", "\"path\":",
    "\"size\":", "\"modified_ns\":", "\"hash\":", "\"chunks\":", "\"deleted\":", "\"vv\":", "\"author\":",
    "\"git\":", "\"repo\":", "\"branch\":", "\"head\":", "\"version\":", "\"replaced_ms\":", "{", "}", "[", "]",
    ",", "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\""};
constexpr std::string_view kZstdWords[] = {"\x28\xb5\x2f\xfd", "\x50\x2a\x4d\x18", "\x00\x00\x00\x00",
                                           "\xff\xff\xff\xff"};
constexpr std::string_view kLocationWords[] = {"s3://", "file://", "?", "&", "=", "region=", "endpoint=", "http://",
                                               "https://", "/", "%", "%2F", "..", "@", ":"};
constexpr std::string_view kRuleWords[] = {"*", "**", "/", "!", "#", "\\", "[", "]", "[!", "[^", "-", "{", "}",
                                           ",", "?", "\n", "\r\n", "**/", "/**", "\xef\xbb\xbf", "a-z]"};
constexpr std::string_view kPathWords[] = {"/", "\\", "..", ".", "C:", "\\\\", "\\\\?\\", "CON", "NUL", ":", "\0",
                                           ".~kr-", ".tmp", " ", "."};
constexpr std::string_view kRecoveryWords[] = {"-", " ", "I", "L", "O", "U", "0123456789ABCDEFGHJKMNPQRSTVWXYZ"};
constexpr std::string_view kAppJsonWords[] = {"{", "}", "[", "]", "\"folders\":", "\"path\":", "\"paused\":",
                                              "\"start_at_login\":", "\"auto_update\":", "true", "false", "null",
                                              ",", ":"};
constexpr std::string_view kSetupWords[] = {
    "KESTRUNE-SETUP-1:", "KESTRUNE-SETUP-", "\r\n\r\n", "\n\n", "\xe2\x80\xa8", "\xc2\xa0", "\xe3\x80\x80",
    "{\"from\":", "\"folders\":[", "\"name\":", "\"path\":", "\"location\":", "\"access_key_id\":",
    "\"secret_access_key\":", "\"master_key\":", "null", "{", "}", "[", "]", ",", "0123456789abcdef", "ff"};
constexpr std::string_view kFeedWords[] = {
    "{", "}", "\"version\":", "\"url\":", "\"sha256\":", "\"size\":", "\"published\":", "\"notes\":", "\"v",
    "1.2.3", "-", "+", ".", "0", "00", "18446744073709551616", "alpha", "-0", "https://", "\"\"", ","};
constexpr std::string_view kArgWords[] = {
    "{", "}", "[", "]", ",", ":", "null", "true", "false", "-0", "1e3", "0.5", "4294967296", "18446744073709551616",
    "\"SECRET\"", "\"folder\":", "\"path\":", "\"text\":", "\"passphrase\":", "\"storage\":",
    "\"kind\":\"s3\"", "\"kind\":\"folder\"", "\"bucket\":", "\"secretAccessKey\":", "\"accessKeyId\":",
    "\"folders\":", "\"index\":", "\"keepDays\":", "\"limit\":", "\"on\":", "\"recoveryKey\":",
    "\"deviceName\":", "\"location\":", "add_folder\n", "setup_join\n", "set_vault_settings\n"};

constexpr Target kTargets[] = {
    {"json", "the strict JSON reader", run_json, kJsonWords},
    {"records", "the vault's JSON records, written out and read back", run_records, kRecordWords},
    {"chunk_envelope", "opening a chunk envelope: flag, decompression, id", run_chunk_envelope, kZstdWords},
    {"zstd", "the decompression of envelopes, with a limit", run_zstd, kZstdWords},
    {"location", "vault location texts", run_location, kLocationWords},
    {"ignore_rules", "rule files and matching against them", run_ignore_rules, kRuleWords},
    {"vault_path", "file paths from the vault", run_vault_path, kPathWords},
    {"recovery_key", "a recovery key typed in", run_recovery_key, kRecoveryWords},
    {"app_json", "app.json", run_app_json, kAppJsonWords},
    {"setup_text", "setup texts, their bundle and setup files", run_setup_text, kSetupWords},
    {"update_feed", "the update feed's document and its version", run_update_feed, kFeedWords},
    {"command_args", "the arguments of every command of the page", run_command_args, kArgWords},
};

}  // namespace

std::span<const Target> targets() { return kTargets; }

const Target* find_target(std::string_view name) {
  for (const Target& t : kTargets)
    if (t.name == name) return &t;
  return nullptr;
}

void violated(std::string_view what) {
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace kr::fuzz
