// What the file system under a synced folder can do with renames, found
// once per folder: at the first refusal of a form, which is then never tried
// again there. Local disks do everything; exFAT and CIFS refuse the swap;
// NFS, 9p (virtual machines' shared folders) and FUSE without rename flags
// (sshfs) refuse every flag of renameat2, and some of them hard links too.
//
//   DiskAbilities& can = DiskAbilities::of(root);
//   std::error_code ec = place_new(can, dir, tmp, dir, "f.txt");  // never replaces
#pragma once

#include <atomic>
#include <string>
#include <system_error>

#include "platform/out_file.h"

namespace kr::engine::sync {

class DiskAbilities {
 public:
  // The one record of the folder at root, for the life of the process.
  static DiskAbilities& of(const std::string& root);

  bool swaps() const { return swaps_.load(std::memory_order_relaxed); }
  bool renames_no_replace() const { return no_replace_.load(std::memory_order_relaxed); }
  bool links() const { return links_.load(std::memory_order_relaxed); }
  void no_swap() { swaps_.store(false, std::memory_order_relaxed); }
  void no_rename_no_replace() { no_replace_.store(false, std::memory_order_relaxed); }
  void no_links() { links_.store(false, std::memory_order_relaxed); }
  // The longest file name, in bytes, that the file system takes.
  size_t name_max() const { return name_max_.load(std::memory_order_relaxed); }
  void set_name_max(size_t n) { name_max_.store(n, std::memory_order_relaxed); }

 private:
  std::atomic<bool> swaps_{true};
  std::atomic<bool> no_replace_{true};
  std::atomic<bool> links_{true};
  std::atomic<size_t> name_max_{255};
};

// The name beside `name` under which the file at the temporary name `tmp`
// is kept when it cannot go back (a temporary name would be swept at the
// next start): "name (kept <part of tmp>)", fitted to the disk's names.
std::string kept_beside(const DiskAbilities& can, const std::string& name, const std::string& tmp);

// True for the answers of a file system that lacks a rename or link form
// (as against a name that is taken, missing or in use).
bool refused_form(const std::error_code& ec);

// Swaps two names inside dir in one step; operation_not_supported (and
// nothing done) where the folder's file system cannot.
std::error_code swap(DiskAbilities& can, const platform::Dir& dir, const std::string& a, const std::string& b);

// Moves a file to a name of this program's own that nobody else makes (a
// fresh temporary name): where the checked rename is refused, a plain rename
// cannot replace anything there.
std::error_code move_to_fresh(DiskAbilities& can, const platform::Dir& dir, const std::string& from,
                              const std::string& fresh);

// Moves `from` to `to`, failing with file_exists when something is at `to`:
// the kernel's checked rename; else a hard link (which the kernel checks
// just as well) and the old name's removal; else a look right before a plain
// rename, the smallest window such a file system allows. `ours` tells that
// `from` is a temporary name of this program's own, which no other program
// replaces between the link and the removal; another file is first moved to
// a fresh name of its own, so that a save landing at `from` meanwhile stays.
std::error_code place_new(DiskAbilities& can, const platform::Dir& from_dir, const std::string& from,
                          const platform::Dir& to_dir, const std::string& to, bool ours = true);

}  // namespace kr::engine::sync
