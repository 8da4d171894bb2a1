#include "engine/sync/apply.h"

#include <filesystem>

#include "common/blake3.h"
#include "engine/sync/disk_abilities.h"
#include "engine/sync/inbox.h"
#include "engine/sync/paths.h"
#include "gentle/read.h"
#include "platform/dir.h"
#include "platform/lease.h"
#include "platform/out_file.h"
#include "store/restore/restore.h"

namespace kr::engine::sync {

namespace {

struct Split {
  std::vector<std::string> parents;
  std::string name;
};

Split split(std::string_view rel) {
  Split s;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) break;
    if (slash > start) s.parents.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  s.name = std::string(rel.substr(start));
  return s;
}

std::string join(const std::string& root, const std::vector<std::string>& parents, std::string_view name) {
  std::filesystem::path p(root);
  for (const auto& c : parents) p /= c;
  if (!name.empty()) p /= std::string(name);
  return p.string();
}

// Opens the target's folder below root, folders made when missing; a link
// or a file on the way is refused.
std::error_code open_parent(const std::string& root, const Split& s, bool create, platform::Dir& dir) {
  return platform::open_dir_beneath(root, s.parents, create, dir);
}

// Why a rename or a removal failed: what the disk itself says (read-only,
// full, a file too large) as it is, anything else as another program's doing.
std::string failed_because(std::error_code ec) {
  if (ec == std::errc::read_only_file_system || ec == std::errc::no_space_on_device ||
      ec == std::errc::file_too_large || ec == std::error_code(EDQUOT, std::generic_category()))
    return ec.message();
  return std::string(reason::kInUse);
}

std::string temp_name(const std::string& target) {
  return std::filesystem::path(store::restore::temp_path(target)).filename().string();
}

// Copies a local file with the wanted hash into the open temporary file.
bool copy_local(const std::string& abs, const blake3::Digest& want, platform::LeaseFs& files, platform::OutFile& out) {
  blake3::Hasher h;
  std::error_code write_error;
  auto r = gentle::read(files, abs, [&](std::span<const uint8_t> block) {
    h.update(block);
    write_error = out.write(block);
    return write_error;
  });
  return r && r->is_complete() && !write_error && h.finalize() == want;
}

DiskEntry entry_of(const platform::NameInfo& info) {
  DiskEntry e;
  switch (info.kind) {
    case platform::NameKind::Missing: return e;
    case platform::NameKind::File: e.kind = DiskEntry::Kind::File; break;
    case platform::NameKind::Folder: e.kind = DiskEntry::Kind::Folder; break;
    default: e.kind = DiskEntry::Kind::Other; break;
  }
  e.size = info.size;
  e.modified_ns = info.modified_ns;
  e.inode = info.inode;
  e.changed_ns = info.changed_ns;
  return e;
}

// What the name inside the checked folder holds, links not followed.
std::expected<DiskEntry, std::error_code> entry_at(const platform::Dir& dir, const std::string& name) {
  platform::NameInfo info;
  if (std::error_code ec = platform::name_info_at(dir, name, info)) return std::unexpected(ec);
  return entry_of(info);
}

// Whether the file now at `name` (taken out of the target's place) is what
// the caller decided on: the same file, unchanged, and open for writing in
// no other program. A file without a lease here (another user's) is judged
// by its stamps and content alone.
bool came_out_as_expected(const platform::Dir& dir, const std::string& name, const Expect& expect, bool& in_use) {
  in_use = false;
  if (expect.any) return true;
  platform::LeaseFs& files = platform::system_lease_fs();
  int fd = -1;
  platform::NameInfo info;
  if (std::error_code ec = platform::open_read_at(dir, name, fd, info)) {
    // Nothing came out where nothing was expected.
    return expect.absent && ec == std::errc::no_such_file_or_directory;
  }
  bool ok = expect.still(entry_of(info));
  if (ok) {
    auto lease = files.take_lease(fd);
    if (lease && *lease == platform::Lease::Held) {
      in_use = true;
      ok = false;
    }
  }
  if (ok && expect.hash) {
    blake3::Hasher h;
    std::vector<uint8_t> block(256 * 1024);
    for (;;) {
      auto n = files.read(fd, block);
      if (!n) {
        ok = false;
        break;
      }
      if (*n == 0) break;
      h.update({block.data(), *n});
    }
    ok = ok && h.finalize() == *expect.hash;
    if (files.lease_broken(fd)) {
      in_use = true;
      ok = false;
    }
  }
  files.close(fd);
  return ok;
}

// Replaces the target by the finished temporary file when the target is
// still what the caller decided on. Everything happens inside the folder that
// was opened and checked, so a folder on the way swapped for a link since
// cannot lead the rename elsewhere. `known` is what the temporary file was
// seen to hold, when the caller looked already. `can` is what the folder's
// file system was found to do: where it refuses the swap or the checked
// rename, the forms it has stand in for them (disk_abilities.h).
WriteOutcome finish(DiskAbilities& can, const platform::Dir& dir, const std::string& tmp, const std::string& name,
                    const Expect& expect, std::optional<DiskEntry> known = std::nullopt) {
  auto give_up = [&](WriteOutcome w) {
    (void)platform::remove_at(dir, tmp);
    return w;
  };
  // Renaming keeps size and time, and no one else writes to the temporary
  // name, so this is what the target holds the moment it is renamed.
  auto written = known ? std::expected<DiskEntry, std::error_code>(*known) : entry_at(dir, tmp);
  if (!written || written->kind != DiskEntry::Kind::File)
    return give_up(WriteOutcome::failed(written ? std::string("the written file vanished") : written.error().message()));
  WriteOutcome done = WriteOutcome::done();
  done.written = *written;
  // The rename moved the file's change time: the one it has now under its
  // name is what tells a later edit that keeps size and time.
  auto placed = [&]() -> WriteOutcome {
    auto e = entry_at(dir, name);
    done.written.changed_ns = e && e->inode == written->inode ? e->changed_ns : 0;
    return done;
  };
  // Where nothing was, the rename itself refuses a name taken since, so only
  // a decision on something there looks at it first.
  const bool replaces = expect.any || !expect.absent;
  std::optional<DiskEntry> now;
  if (replaces) {
    auto e = entry_at(dir, name);
    if (!e || !expect.holds(*e)) return give_up(WriteOutcome::retry(reason::kChanging));
    now = *e;
  }
  if (!replaces || now->kind == DiskEntry::Kind::Missing) {
    // Where nothing was, nothing is replaced: a file made there since stays.
    std::error_code ec = place_new(can, dir, tmp, dir, name);
    if (ec == std::errc::file_exists) return give_up(WriteOutcome::retry(reason::kChanging));
    if (ec) return give_up(WriteOutcome::retry(failed_because(ec)));
    return placed();
  }
  // What this computer set on the file it replaces stays: its permission
  // bits (a private file stays private, a script runs) and its user
  // attributes. Never a wider file than the one replaced: without the bits,
  // nothing is replaced.
  if (now->kind == DiskEntry::Kind::File && platform::keep_attributes_at(dir, name, tmp))
    return give_up(WriteOutcome::retry(reason::kChanging));
  // The new file and the target swap names, so the target is never gone
  // and what was at its name stays to be looked at under the temporary one.
  std::error_code ec = swap(can, dir, tmp, name);
  if (ec == std::errc::operation_not_supported) {
    // A file system without the swap: the target moves aside first.
    std::string aside = temp_name(name);
    if (std::error_code moved = move_to_fresh(can, dir, name, aside))
      return give_up(WriteOutcome::retry(moved == std::errc::no_such_file_or_directory ? std::string(reason::kChanging)
                                                                                      : failed_because(moved)));
    bool in_use = false;
    if (came_out_as_expected(dir, aside, expect, in_use) && !place_new(can, dir, tmp, dir, name)) {
      (void)platform::remove_at(dir, aside);
      return placed();
    }
    // Back to its name; where another file took it meanwhile, beside it
    // under a name of its own (a temporary name would be swept at the next
    // start).
    if (place_new(can, dir, aside, dir, name))
      (void)place_new(can, dir, aside, dir, kept_beside(can, name, aside));
    return give_up(WriteOutcome::retry(in_use ? reason::kInUse : reason::kChanging));
  }
  if (ec) return give_up(WriteOutcome::retry(failed_because(ec)));
  bool in_use = false;
  if (came_out_as_expected(dir, tmp, expect, in_use)) {
    (void)platform::remove_at(dir, tmp);
    return placed();
  }
  // Changed since it was looked at, or open for writing: it goes back to
  // its name, and the new file leaves. What cannot be dropped stays beside
  // the target under a name of its own (a temporary name would be swept at
  // the next start).
  const std::string kept = kept_beside(can, name, tmp);
  if (platform::exchange_at(dir, tmp, name)) {
    (void)place_new(can, dir, tmp, dir, kept);
    return WriteOutcome::failed("the file changed while it was replaced; it is kept as " + kept);
  }
  // The new file is dropped unless another program opened it in the moment
  // it had the name.
  Expect ours = Expect::of(*written);
  ours.changed_ns = 0;
  bool ours_in_use = false;
  if (came_out_as_expected(dir, tmp, ours, ours_in_use)) (void)platform::remove_at(dir, tmp);
  else (void)place_new(can, dir, tmp, dir, kept);
  return WriteOutcome::retry(in_use ? reason::kInUse : reason::kChanging);
}

}  // namespace

bool leads_through_link(const std::string& root, std::string_view rel, FolderNames* names) {
  Split s = split(rel);
  std::string folder;
  for (const std::string& c : s.parents) folder += (folder.empty() ? "" : "/") + c;
  if (names && names->link_free(folder)) return false;
  std::string at = root;
  for (const std::string& c : s.parents) {
    at = (std::filesystem::path(at) / c).string();
    auto e = disk_entry(at);
    if (!e) return false;  // unreadable: the write itself decides
    if (e->kind == DiskEntry::Kind::Missing) break;
    if (e->kind != DiskEntry::Kind::Folder) return true;
  }
  if (names) names->note_link_free(std::move(folder));
  return false;
}

WriteOutcome write_version(const std::string& root, std::string_view rel, const store::FileVersion& version,
                           const Expect& expect, const std::vector<state::LiveFile>& candidates,
                           platform::LeaseFs& files, store::restore::Reader& reader,
                           const std::atomic<bool>* stop) {
  Split s = split(rel);
  platform::Dir dir;
  if (std::error_code ec = open_parent(root, s, true, dir)) return WriteOutcome::failed(ec.message());
  std::string target = join(root, s.parents, s.name);
  std::string tmp = temp_name(target);

  blake3::Digest want = hash_from_hex(version.hash);
  bool served = false;
  for (const state::LiveFile& c : candidates) {
    std::string abs = local_path(root, c.path);
    auto e = disk_entry(abs);
    if (!e || e->kind != DiskEntry::Kind::File || e->size != c.size || e->modified_ns != c.modified_ns) continue;
    platform::OutFile out;
    if (std::error_code ec = platform::OutFile::create_new_at(dir, tmp, out)) {
      (void)platform::remove_at(dir, tmp);
      return WriteOutcome::failed(ec.message());
    }
    if (copy_local(abs, want, files, out)) {
      if (version.modified_ns > 0) (void)out.set_modified_ns(version.modified_ns);
      if (!out.close()) {
        served = true;
        break;
      }
    }
    out = platform::OutFile();
    (void)platform::remove_at(dir, tmp);
  }
  if (!served) {
    store::restore::WriteFrom from;
    from.stop = stop;
    if (version.size > kResumableBytes) {
      // The version's own partial file, which an earlier try may have begun;
      // those of other versions of this file are wanted no more.
      tmp = store::restore::partial_name(s.name, version.hash);
      std::vector<std::string> names;
      if (!platform::list_names_at(dir, names))
        for (const std::string& n : names)
          if (n != tmp && store::restore::is_partial_of(n, s.name)) (void)platform::remove_at(dir, n);
      from.resume = true;
      // The file it replaces holds what an edit left alone.
      from.files.push_back({&dir, s.name});
    }
    if (auto r = store::restore::write_version_at(reader, version, dir, tmp, target, from); !r) {
      if (r.error() == store::Error::Kind::Stopped) return WriteOutcome::retry(reason::kStopping);
      return WriteOutcome::failed(r.error().display());
    }
  }
  return finish(DiskAbilities::of(root), dir, tmp, s.name, expect);
}

std::optional<WriteOutcome> place_written(const std::string& root, std::string_view rel, const std::string& tmp,
                                          const Expect& expect, FolderNames* names) {
  Split s = split(rel);
  platform::Dir own;
  const platform::Dir* dir = names ? names->opened(root, s.parents) : nullptr;
  if (!dir) {
    if (open_parent(root, s, false, own)) return std::nullopt;
    dir = &own;
  }
  auto there = entry_at(*dir, tmp);
  if (!there || there->kind != DiskEntry::Kind::File) return std::nullopt;
  return finish(DiskAbilities::of(root), *dir, tmp, s.name, expect, *there);
}

namespace {

WriteOutcome write_through_temp(const std::string& root, std::string_view rel, std::span<const uint8_t> bytes,
                                int64_t modified_ns, bool create, const Expect& expect) {
  Split s = split(rel);
  platform::Dir dir;
  if (std::error_code ec = open_parent(root, s, create, dir)) return WriteOutcome::failed(ec.message());
  std::string target = join(root, s.parents, s.name);
  std::string tmp = temp_name(target);
  platform::OutFile out;
  std::error_code ec = platform::OutFile::create_new_at(dir, tmp, out);
  if (!ec) ec = out.write(bytes);
  if (!ec && modified_ns > 0) ec = out.set_modified_ns(modified_ns);
  if (!ec) ec = out.close();
  if (ec) {
    out = platform::OutFile();
    (void)platform::remove_at(dir, tmp);
    return WriteOutcome::failed(ec.message());
  }
  return finish(DiskAbilities::of(root), dir, tmp, s.name, expect);
}

}  // namespace

WriteOutcome write_content(const std::string& root, std::string_view rel, std::span<const uint8_t> bytes,
                           int64_t modified_ns, const Expect& expect) {
  return write_through_temp(root, rel, bytes, modified_ns, true, expect);
}

WriteOutcome write_bytes(const std::string& root, std::string_view rel, std::span<const uint8_t> bytes,
                         const Expect& expect) {
  return write_through_temp(root, rel, bytes, 0, false, expect);
}

WriteOutcome delete_file(const std::string& root, std::string_view rel, const Expect& expect) {
  Split s = split(rel);
  platform::Dir dir;
  if (std::error_code ec = open_parent(root, s, false, dir)) {
    // A folder on the way that is gone takes the file with it.
    if (ec == std::errc::no_such_file_or_directory) return WriteOutcome::done();
    return WriteOutcome::retry(reason::kInUse);
  }
  auto now = entry_at(dir, s.name);
  if (!now || !expect.holds(*now)) return WriteOutcome::retry(reason::kChanging);
  // Nothing there is what was decided on: a file made there since stays.
  if (now->kind == DiskEntry::Kind::Missing) return WriteOutcome::done();
  // The file moves aside and is removed only once it proves to be the one
  // looked at: an edit or a save that landed in between goes back.
  DiskAbilities& can = DiskAbilities::of(root);
  std::string aside = temp_name(join(root, s.parents, s.name));
  if (std::error_code ec = move_to_fresh(can, dir, s.name, aside)) {
    if (ec == std::errc::no_such_file_or_directory) return WriteOutcome::done();
    return WriteOutcome::retry(failed_because(ec));
  }
  bool in_use = false;
  if (!came_out_as_expected(dir, aside, expect, in_use)) {
    if (place_new(can, dir, aside, dir, s.name)) {
      // Another file took the name meanwhile: this one stays beside it under
      // a name of its own (a temporary name would be swept at the next start).
      std::string kept = kept_beside(can, s.name, aside);
      (void)place_new(can, dir, aside, dir, kept);
      return WriteOutcome::retry(reason::kChanging);
    }
    return WriteOutcome::retry(in_use ? reason::kInUse : reason::kChanging);
  }
  if (std::error_code ec = platform::remove_at(dir, aside); ec && ec != std::errc::no_such_file_or_directory)
    return WriteOutcome::retry(failed_because(ec));
  dir = platform::Dir();
  // Folders emptied by the delete go too; the first one that still holds
  // something (or cannot be removed) ends the climb. Each is removed from
  // inside its own parent, opened without following links.
  for (size_t n = s.parents.size(); n > 0; --n) {
    std::span<const std::string> above(s.parents.data(), n - 1);
    platform::Dir parent;
    if (platform::open_dir_beneath(root, above, false, parent)) break;
    if (platform::remove_dir_at(parent, s.parents[n - 1])) break;
  }
  return WriteOutcome::done();
}

bool is_temp_sibling(std::string_view name) { return store::restore::is_temp_name(name); }

bool is_partial_sibling(std::string_view name) { return store::restore::is_partial_name(name); }

std::error_code remove_temp_sibling(const std::string& root, std::string_view rel) {
  Split s = split(rel);
  if (!is_temp_sibling(s.name) && !is_partial_sibling(s.name)) return std::make_error_code(std::errc::invalid_argument);
  platform::Dir dir;
  if (std::error_code ec = open_parent(root, s, false, dir)) return ec;
  platform::NameKind kind;
  if (std::error_code ec = platform::name_kind_at(dir, s.name, kind)) return ec;
  if (kind != platform::NameKind::File) return std::make_error_code(std::errc::invalid_argument);
  return platform::remove_at(dir, s.name);
}

WriteOutcome move_aside(const std::string& root, std::string_view from, std::string_view to) {
  Split a = split(from), b = split(to);
  platform::Dir da, db;
  if (open_parent(root, a, false, da) || open_parent(root, b, true, db)) return WriteOutcome::retry(reason::kInUse);
  // A name the disk cannot hold is said as such: it is no passing lock.
  if (std::error_code ec = place_new(DiskAbilities::of(root), da, a.name, db, b.name, false))
    return WriteOutcome::retry(ec == std::errc::filename_too_long ? ec.message() : failed_because(ec));
  return WriteOutcome::done();
}

}  // namespace kr::engine::sync
