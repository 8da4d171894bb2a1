/*
 * Puts into words why a path does not sync and holds the fixed tables behind the built-in
 * judgements. signature_in decides from which names stand together in a directory's listing, and
 * reads from disk only to confirm a CACHEDIR.TAG. is_clutter and suspect_kind work on a single
 * file's name, the latter on its size too. A decision travels as an ExclusionReason, whose kind
 * and payload text() turns into one line.
 */
#include "scan/reasons.h"

#include <algorithm>

#include "platform/dir_listing.h"

namespace kr::scan {

// signature_in takes these rows by fixed index, so moving or inserting a row means changing its
// indices as well. The build.ninja label names two files because that check needs both.
const std::array<SignatureCheck, 7> SIGNATURES = {{
    {"CACHEDIR.TAG", "CACHEDIR.TAG"},
    {"CMakeCache.txt", "CMakeCache.txt"},
    {"pyvenv.cfg", "pyvenv.cfg"},
    {"conda-meta", "conda-meta/"},
    {"meson-private", "meson-private/"},
    {"build.ninja", "build.ninja + .ninja_log"},
    {"config.status", "config.status"},
}};

// Whole names only: .coverage is clutter, while a settings file such as .coveragerc matches none
// of the clutter tables.
const std::array<std::string_view, 23> CLUTTER_NAMES = {
    "Thumbs.db",         "ehthumbs.db",      "ehthumbs_vista.db",
    "desktop.ini",       ".DS_Store",        ".directory",
    ".dropbox",          ".dropbox.attr",    ".eslintcache",
    ".stylelintcache",   ".yarn-integrity",  ".node_repl_history",
    ".coverage",         ".phpunit.result.cache", ".php-cs-fixer.cache",
    ".php_cs.cache",     ".ninja_log",       ".ninja_deps",
    ".terraform.tfstate.lock.info", ".hugo_build.lock", "erl_crash.dump",
    ".flutter-plugins",  ".flutter-plugins-dependencies",
};

const std::array<std::string_view, 18> CLUTTER_SUFFIXES = {
    ".swp", ".swo", ".un~", ".vsidx", ".tmp", ".temp", ".crdownload", ".part", "___jb_tmp___",
    "___jb_old___", ".tsbuildinfo", ".pyc", ".pyo", "$py.class", ".xcuserstate", ".VC.db", ".VC.opendb",
    ".stackdump",
};

// The declared size must equal the number of entries: a spare slot would be an empty string_view,
// every name starts with that, and is_clutter would then answer true for every file.
const std::array<std::string_view, 17> CLUTTER_PREFIXES = {
    "~$",          ".~lock.",         ".#",         "npm-debug.log",      "yarn-debug.log", "yarn-error.log",
    "pnpm-debug.log", ".pnpm-debug.log", "lerna-debug.log", ".coverage.", "hs_err_pid",     "replay_pid",
    "mono_crash.", ".metro-health-check", "._",       ".fuse_hidden",       ".nfs",
};

const std::array<std::string_view, 16> BINARY_EXTENSIONS = {
    "exe", "dll", "obj", "lib", "a", "o", "so", "pdb", "ilk", "dmp", "etl", "nettrace", "mdmp", "etlx", "dylib", "hprof",
};

std::string ExclusionReason::text() const {
  switch (kind) {
    case Kind::GitDatabase: return "git's own database; history lives on the git remote";
    case Kind::Signature: return "contains " + payload + ", which marks the directory as generated";
    case Kind::GeneratedAnywhere: return payload + " is generated wherever it appears";
    case Kind::ProjectOutput: return "output of the " + payload + " project next to it";
    case Kind::Clutter: return "OS or editor clutter";
    case Kind::Gitignore: return "matches `" + payload + "` in .gitignore";
    case Kind::Kestruneignore: return "matches `" + payload + "` in .kestruneignore";
    case Kind::Link: return "links are not followed";
    case Kind::OwnData: return "Kestrune's own data";
  }
  return {};
}

namespace {

const EntryInfo* find(std::span<const EntryInfo> entries, std::string_view name) {
  for (const EntryInfo& e : entries)
    if (equals_folded(e.name_text, name)) return &e;
  return nullptr;
}

bool has(std::span<const EntryInfo> entries, std::string_view name) { return find(entries, name) != nullptr; }

bool cachedir_tag_holds(const std::string& dir, const EntryInfo& tag) {
  // Opened by the name the listing shows, so that a tag in any letter case counts.
  std::string head;
  // The limit is the 43 bytes of the line itself, so text after it is ignored, while a shorter
  // file leaves a shorter head and fails the comparison. A tag that cannot be read counts as
  // absent.
  if (platform::read_regular_file(dir, tag.name, CACHEDIR_TAG_LINE.size(), false, head)) return false;
  return head == CACHEDIR_TAG_LINE;
}

}  // namespace

std::optional<ExclusionReason> signature_in(const std::string& dir, std::span<const EntryInfo> entries) {
  if (const EntryInfo* tag = find(entries, "CACHEDIR.TAG"); tag && cachedir_tag_holds(dir, *tag))
    return ExclusionReason::signature(SIGNATURES[0].name);
  auto present = [&](std::string_view n) { return has(entries, n); };
  // From here on names alone decide. A source file beside the generated one, such as
  // CMakeLists.txt next to CMakeCache.txt, points to an in-source build, whose directory also
  // holds work that must still sync.
  if (present("CMakeCache.txt") && !present("CMakeLists.txt")) return ExclusionReason::signature(SIGNATURES[1].name);
  if (present("pyvenv.cfg") && !present("pyproject.toml") && !present("setup.py"))
    return ExclusionReason::signature(SIGNATURES[2].name);
  if (present("conda-meta") && !present("environment.yml") && !present("pixi.toml"))
    return ExclusionReason::signature(SIGNATURES[3].name);
  if (present("meson-private") && !present("meson.build")) return ExclusionReason::signature(SIGNATURES[4].name);
  if (present("build.ninja") && present(".ninja_log") && !present("CMakeLists.txt") && !present("meson.build"))
    return ExclusionReason::signature(SIGNATURES[5].name);
  if (present("config.status") && !present("configure.ac") && !present("configure.in"))
    return ExclusionReason::signature(SIGNATURES[6].name);
  return std::nullopt;
}

bool is_clutter(std::string_view name) {
  for (std::string_view n : CLUTTER_NAMES)
    if (equals_folded(name, n)) return true;
  for (std::string_view s : CLUTTER_SUFFIXES)
    if (ends_with_folded(name, s)) return true;
  // Unlike the two loops above, this one compares exact bytes: npm-debug.log.1 is clutter,
  // NPM-debug.log is not.
  for (std::string_view p : CLUTTER_PREFIXES)
    if (name.starts_with(p)) return true;
  return false;
}

std::optional<std::string_view> suspect_kind(std::string_view name, uint64_t size) {
  // Size goes first, so a dll of exactly 104857600 bytes is reported as large, not binary.
  if (size >= LARGE_FILE_BYTES) return "large";
  if (auto ext = extension_of(name)) {
    std::string lower = lower_ascii(*ext);
    if (std::find(BINARY_EXTENSIONS.begin(), BINARY_EXTENSIONS.end(), lower) != BINARY_EXTENSIONS.end())
      return "binary";
  }
  return std::nullopt;
}

}  // namespace kr::scan
