#include "store/restore/restore.h"

#include <cctype>
#include <filesystem>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/random.h"
#include "platform/out_file.h"
#include "store/repo/vault.h"

namespace kr::store::restore {

namespace {

Error unsafe(std::string_view path) {
  std::string text = "refusing to write to unsafe path ";
  json::write_string(text, path);
  return Error::corrupt(std::move(text));
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string temp_name() { return ".~kr-" + to_hex(random_array<6>()) + ".tmp"; }

Error io_error(std::error_code ec, std::string_view what, std::string_view path) {
  return Error::from_io(ec).context(std::string(what) + " " + std::string(path));
}

// Streams the chunks into the file, proves the hash, sets the time, closes.
Result<void> write_into(Reader& reader, const FileVersion& version, platform::OutFile& file, std::string_view shown) {
  blake3::Hasher hasher;
  for (const ChunkId& id : version.chunks) {
    Bytes plain = KR_TRY(read_chunk(reader, id));
    hasher.update(plain);
    if (auto ec = file.write(plain)) return std::unexpected(io_error(ec, "writing", shown));
  }
  if (to_hex(hasher.finalize()) != version.hash)
    return std::unexpected(Error::corrupt(version.path + ": content doesn't match its recorded hash"));
  if (version.modified_ns > 0)
    if (auto ec = file.set_modified_ns(version.modified_ns))
      return std::unexpected(io_error(ec, "setting the time of", shown));
  if (auto ec = file.close()) return std::unexpected(io_error(ec, "writing", shown));
  return {};
}

}  // namespace

Result<std::vector<std::string>> safe_components(std::string_view path) {
  if (path.empty() || is_separator(path.front())) return std::unexpected(unsafe(path));
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
    return std::unexpected(unsafe(path));
  std::vector<std::string> parts;
  bool first = true;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !is_separator(path[j])) ++j;
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    // A NUL would cut the name short at the file system.
    if (part == ".." || part.find('\0') != std::string_view::npos) return std::unexpected(unsafe(path));
    if (part == ".") {
      if (first) return std::unexpected(unsafe(path));
      continue;
    }
    first = false;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::unexpected(unsafe(path));
  return parts;
}

Result<std::string> safe_path(std::string_view path) {
  KR_CHECK(safe_components(path));
  return std::string(path);
}

std::string temp_path(const std::string& target) {
  return std::filesystem::path(target).replace_filename(temp_name()).string();
}

Result<void> write_version(Reader& reader, const FileVersion& version, const std::string& target) {
  platform::OutFile file;
  if (auto ec = platform::OutFile::create(target, file)) return std::unexpected(io_error(ec, "writing", target));
  Result<void> r = write_into(reader, version, file, target);
  if (!r) {
    file.close();
    platform::remove_file(target);
  }
  return r;
}

Result<Bytes> read_version(Reader& reader, const FileVersion& version) {
  Bytes out;
  out.reserve(version.size);
  for (const ChunkId& id : version.chunks) {
    Bytes plain = KR_TRY(read_chunk(reader, id));
    out.insert(out.end(), plain.begin(), plain.end());
  }
  if (to_hex(blake3::hash(out)) != version.hash)
    return std::unexpected(Error::corrupt(version.path + ": content doesn't match its recorded hash"));
  return out;
}

Result<RestoreSummary> restore_all(const Vault& vault, const IndexedScan& scan,
                                   const std::vector<const FileVersion*>& versions, const std::string& dest,
                                   bool overwrite, const Progress& progress, const std::atomic<bool>& stop) {
  std::vector<const FileVersion*> order = versions;
  sort_for_fetch(order, scan);
  Reader reader = Reader::with_plan(vault, scan, order, PackCache{});
  RestoreSummary summary;

  for (const FileVersion* v : order) {
    if (stop.load()) {
      summary.stopped = true;
      break;
    }
    std::vector<std::string> parts = KR_TRY(safe_components(v->path));
    const std::string name = std::move(parts.back());
    parts.pop_back();
    const std::string shown = (std::filesystem::path(dest) / v->path).string();

    // The folders on the way are opened name by name, never through a link,
    // so nothing lands outside dest whatever the folder tree holds.
    platform::Dir dir;
    std::error_code ec = platform::open_dir_beneath(dest, parts, false, dir);
    bool missing = ec == std::errc::no_such_file_or_directory;
    if (missing) ec = platform::open_dir_beneath(dest, parts, true, dir);
    if (ec == std::errc::too_many_symbolic_link_levels) return std::unexpected(unsafe(v->path));
    if (ec) return std::unexpected(io_error(ec, "creating the folder of", shown));

    if (!missing && !overwrite) {
      platform::EntryKind kind;
      if (auto e = platform::entry_kind_at(dir, name, kind)) return std::unexpected(io_error(e, "reading", shown));
      if (kind != platform::EntryKind::Missing) {
        ++summary.skipped;
        continue;
      }
    }

    const std::string tmp = temp_name();
    platform::OutFile file;
    if (auto e = platform::OutFile::create_new_at(dir, tmp, file)) return std::unexpected(io_error(e, "writing", shown));
    Result<void> written = write_into(reader, *v, file, shown);
    if (!written) {
      file.close();
      platform::remove_at(dir, tmp);
      return std::unexpected(std::move(written.error()));
    }
    if (auto e = platform::rename_at(dir, tmp, name)) {
      platform::remove_at(dir, tmp);
      return std::unexpected(io_error(e, "writing", shown));
    }
    if (progress) progress(*v);
    summary.bytes += v->size;
    ++summary.restored;
  }
  summary.fetched = reader.fetched();
  return summary;
}

}  // namespace kr::store::restore
