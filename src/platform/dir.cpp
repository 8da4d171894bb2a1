/*
 * Lists folders, renames and links without replacing, and tells what a path is, through direct
 * system calls whose failures come back as error codes. Both listings run through read_entries and
 * differ in whether an entry's kind must be known.
 */
#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kr::platform {

namespace {

std::error_code read_entries(const std::string& dir, bool want_kind, std::vector<NamedEntry>& out) {
  out.clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {errno, std::generic_category()};
  int dfd = ::dirfd(d);
  std::error_code failed;
  for (;;) {
    // A null from readdir means either the end or an error, and only errno tells which, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) failed = {errno, std::generic_category()};
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems leave the kind unknown; the extra look is made just then, and not for a
    // plain list of names.
    if (want_kind && e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        failed = {errno, std::generic_category()};
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(NamedEntry{e->d_name, is_dir});
  }
  ::closedir(d);
  // A listing that failed halfway is dropped, so the caller cannot take it for a complete one.
  if (failed) out.clear();
  return failed;
}

}  // namespace

std::error_code list_names(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  std::vector<NamedEntry> entries;
  if (auto e = read_entries(dir, false, entries)) return e;
  names.reserve(entries.size());
  for (NamedEntry& n : entries) names.push_back(std::move(n.name));
  return {};
}

std::error_code list_entries(const std::string& dir, std::vector<NamedEntry>& entries) {
  return read_entries(dir, true, entries);
}

std::error_code rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return {errno, std::generic_category()};
  return {};
}

std::error_code link_no_replace(const std::string& from, const std::string& to) {
  // On Linux a link at from is not followed: the new name is given to the link itself.
  if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

bool is_mount_point(const std::string& path) {
  struct stat st, up;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The parent is reached through "..", so the path needs no taking apart.
  if (::stat((path + "/..").c_str(), &up) != 0) return false;
  return st.st_dev != up.st_dev;
}

std::error_code path_kind(const std::string& path, PathKind& kind) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A dangling link ends here as well, since stat follows it. On other errors kind is left as it
    // was.
    if (errno == ENOENT || errno == ENOTDIR) {
      kind = PathKind::Missing;
      return {};
    }
    return {errno, std::generic_category()};
  }
  kind = S_ISREG(st.st_mode) ? PathKind::File : S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::Other;
  return {};
}

std::error_code folder_identity(const std::string& path, FolderIdentity& out) {
  struct stat st, up;
  if (::stat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
  // The fields of out are written after this check, so a failure leaves them untouched.
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  // "/.." is "/" itself: the top of the tree counts as mounted.
  out.mount_point = ::stat((path + "/..").c_str(), &up) == 0 &&
                    (up.st_dev != st.st_dev || (up.st_ino == st.st_ino && up.st_dev == st.st_dev));
  return {};
}

}  // namespace kr::platform
