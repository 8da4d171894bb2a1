// Writing files below a chosen folder without ever being led out of it: the
// folders on the way are opened one name at a time and never through a
// symbolic link, and files are created without following a link at their
// own name.
//
//   Dir dir;
//   open_dir_beneath("/dest", {"a", "b"}, true, dir);   // /dest/a/b, made if missing
//   OutFile f;
//   OutFile::create_new_at(dir, ".tmp-name", f);
//   f.write(bytes); f.set_modified_ns(ns); f.close();
//   rename_at(dir, ".tmp-name", "file.txt");
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace kr::platform {

// An open folder; closed when dropped.
class Dir {
 public:
  Dir() = default;
  ~Dir();
  Dir(Dir&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  int fd() const { return fd_; }

 private:
  friend std::error_code open_dir_beneath(const std::string&, std::span<const std::string>, bool, Dir&);
  int fd_ = -1;
};

// Opens base (which may itself be reached through links: it is the caller's
// choice), then each name below it in turn. A name that is a symbolic link
// gives too_many_symbolic_link_levels, one that is something other than a
// folder not_a_directory; with create, a missing folder is made.
std::error_code open_dir_beneath(const std::string& base, std::span<const std::string> names, bool create, Dir& out);

enum class NameKind { Missing, File, Folder, Link, Other };

// What the name inside dir is, without following a link.
std::error_code name_kind_at(const Dir& dir, const std::string& name, NameKind& kind);

// The same, with the size and last-write time (nanoseconds since the Unix
// epoch) of what is there; Missing with zeros when nothing is.
struct NameInfo {
  NameKind kind = NameKind::Missing;
  int64_t size = 0;
  int64_t modified_ns = 0;
  // Which file it is, and when its content or metadata last changed: an edit
  // that keeps size and last-write time still moves the change time.
  uint64_t inode = 0;
  int64_t changed_ns = 0;
};
std::error_code name_info_at(const Dir& dir, const std::string& name, NameInfo& info);
// The same for a path, without following a link at its end.
std::error_code path_info(const std::string& path, NameInfo& info);

// Opens a regular file inside dir for reading, without following a link and
// without waiting (a FIFO never blocks the open), and tells what it is: the
// descriptor is the caller's to close (LeaseFs::close), and what it holds
// stays that file whatever happens to its name since.
std::error_code open_read_at(const Dir& dir, const std::string& name, int& fd, NameInfo& info);

// Reads up to into.size() bytes at offset without moving the file's
// position; fewer only at the end of the file.
std::expected<size_t, std::error_code> read_at(int fd, uint64_t offset, std::span<uint8_t> into);

// The names inside an open folder, in the file system's own order.
std::error_code list_names_at(const Dir& dir, std::vector<std::string>& names);

// A file open for writing from its start; closed (without a check) when
// dropped unless close() was called. Whole aligned blocks of zeros are
// skipped rather than written, so they stay holes where the file system
// keeps them (a sparse image takes its data, not its size); the file starts
// empty, so a skipped block reads as zeros, and its size is set at
// set_modified_ns or close.
class OutFile {
 public:
  OutFile() = default;
  ~OutFile();
  OutFile(OutFile&& o) noexcept : fd_(o.fd_), pos_(o.pos_), end_(o.end_) { o.fd_ = -1; }
  OutFile& operator=(OutFile&& o) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  // Creates or truncates the file at path; a symbolic link at that name is
  // refused, never followed.
  static std::error_code create(const std::string& path, OutFile& out);
  // Creates a file that must not exist yet inside dir.
  static std::error_code create_new_at(const Dir& dir, const std::string& name, OutFile& out);
  // Opens a regular file inside dir (a link at the name is refused) to write
  // on after its first `keep` bytes: what lies beyond them is cut off.
  static std::error_code continue_at(const Dir& dir, const std::string& name, uint64_t keep, OutFile& out);

  std::error_code write(std::span<const uint8_t> bytes);
  // Sets the last-write time only (the access time stays); the file has its
  // whole size from here.
  std::error_code set_modified_ns(int64_t ns);
  std::error_code close();

 private:
  std::error_code put(const uint8_t* data, size_t n, uint64_t at);
  // A skipped block at the end still counts toward the size.
  std::error_code extend();

  int fd_ = -1;
  uint64_t pos_ = 0;  // where the next write goes
  uint64_t end_ = 0;  // how far the file reaches on disk
};

// Renames inside one folder, replacing a file at `to` (a link there is
// replaced itself, not followed).
std::error_code rename_at(const Dir& dir, const std::string& from, const std::string& to);
// The same, failing with file_exists when something is at `to` (checked by
// the kernel with the rename, so a racing creation is never replaced).
std::error_code rename_no_replace_at(const Dir& dir, const std::string& from, const std::string& to);
// Swaps what two names inside dir hold, in one step: neither name is ever
// missing and nothing is replaced. Fails with operation_not_supported (or
// invalid_argument) where the file system cannot.
std::error_code exchange_at(const Dir& dir, const std::string& a, const std::string& b);
std::error_code remove_at(const Dir& dir, const std::string& name);
// Renames between two open folders, failing with file_exists when `to`
// already exists (checked by the kernel, so a racing creation stays).
std::error_code rename_no_replace_at(const Dir& from_dir, const std::string& from, const Dir& to_dir,
                                     const std::string& to);
// Renames between two open folders with no check: whatever is at `to` is
// replaced. Only for file systems that refuse the checked forms above.
std::error_code rename_at(const Dir& from_dir, const std::string& from, const Dir& to_dir, const std::string& to);
// Gives the file at `from` a second name `to`, failing with file_exists when
// something is there (checked by the kernel). Some file systems have no hard
// links: operation_not_permitted or operation_not_supported then.
std::error_code link_at(const Dir& from_dir, const std::string& from, const Dir& to_dir, const std::string& to);
// Gives the file `to` what this computer set on the file `from`, both inside
// dir and neither followed through a link: its permission bits (without
// set-user and set-group ids), and its user extended attributes as far as
// the file system has them. An error only when the bits could not be set.
std::error_code keep_attributes_at(const Dir& dir, const std::string& from, const std::string& to);
// Removes an empty folder inside dir; a link at that name is not followed.
std::error_code remove_dir_at(const Dir& dir, const std::string& name);
std::error_code remove_file(const std::string& path);

// The content of a plain file inside dir, handed to `sink` in pieces; a link
// at the name is not followed (too_many_symbolic_link_levels), and anything
// other than a file fails with invalid_argument.
std::error_code read_file_at(const Dir& dir, const std::string& name,
                             const std::function<void(std::span<const uint8_t>)>& sink);

// The last-write time of a file in nanoseconds since the Unix epoch.
std::error_code modified_ns(const std::string& path, int64_t& ns);

}  // namespace kr::platform
