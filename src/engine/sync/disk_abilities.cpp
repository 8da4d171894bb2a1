/*
 * Swaps and places files by name with the strongest one-step call the disk takes. What a disk
 * turns down is remembered per root in DiskAbilities, so the same call is not tried there again.
 * Placing a file then falls back from a rename that refuses to replace, to a hard link, to a look
 * followed by a plain rename; a swap has no fallback and reports that it is not supported.
 */
#include "engine/sync/disk_abilities.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "engine/sync/paths.h"
#include "platform/fs.h"
#include "store/restore/restore.h"

namespace kr::engine::sync {

// Entries are held by pointer and never removed, so the returned reference stays good while other
// roots are added. The name limit is asked for once per root.
DiskAbilities& DiskAbilities::of(const std::string& root) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<DiskAbilities>> known;
  std::lock_guard lock(m);
  auto& at = known[root];
  if (!at) {
    at = std::make_unique<DiskAbilities>();
    at->set_name_max(platform::name_max(root));
  }
  return *at;
}

// Cuts the 12 hex digits out of a temporary name, after the 5 characters of ".~kr-":
// ".~kr-0123456789ab.tmp" gives "0123456789ab". `tmp` must therefore have that form.
std::string kept_beside(const DiskAbilities& can, const std::string& name, const std::string& tmp) {
  return kept_name(name, tmp.substr(5, 12), can.name_max());
}

// Tells a call the disk does not take from one that failed this time. Only the former may switch
// an ability off, since that lasts for later calls too.
bool refused_form(const std::error_code& ec) {
  return ec == std::errc::invalid_argument || ec == std::errc::operation_not_supported ||
         ec == std::errc::function_not_supported;
}

namespace {

// Links are refused as EPERM by FAT-like file systems.
bool refused_link(const std::error_code& ec) { return refused_form(ec) || ec == std::errc::operation_not_permitted; }

std::string fresh_name() { return std::filesystem::path(store::restore::temp_path("x")).filename().string(); }

}  // namespace

std::error_code swap(DiskAbilities& can, const platform::Dir& dir, const std::string& a, const std::string& b) {
  if (can.swaps()) {
    std::error_code ec = platform::exchange_at(dir, a, b);
    if (!refused_form(ec)) return ec;
    can.no_swap();
  }
  return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code move_to_fresh(DiskAbilities& can, const platform::Dir& dir, const std::string& from,
                              const std::string& fresh) {
  if (can.renames_no_replace()) {
    std::error_code ec = platform::rename_no_replace_at(dir, from, dir, fresh);
    if (!refused_form(ec)) return ec;
    can.no_rename_no_replace();
  }
  // A plain rename replaces what it finds, so `fresh` must be a name nobody else uses.
  return platform::rename_at(dir, from, dir, fresh);
}

// Never falls through on an ordinary error such as file_exists: that goes back to the caller and
// the ability stays on. `ours` says that no other program uses `from`; the calls to itself pass
// true, so they go no deeper.
std::error_code place_new(DiskAbilities& can, const platform::Dir& from_dir, const std::string& from,
                          const platform::Dir& to_dir, const std::string& to, bool ours) {
  if (can.renames_no_replace()) {
    std::error_code ec = platform::rename_no_replace_at(from_dir, from, to_dir, to);
    if (!refused_form(ec)) return ec;
    can.no_rename_no_replace();
  }
  if (!ours) {
    // Between the link and the removal another program may save a new file
    // at `from`: this one leaves that name first, for one nobody else uses.
    std::string fresh = fresh_name();
    if (std::error_code ec = move_to_fresh(can, from_dir, from, fresh)) return ec;
    std::error_code ec = place_new(can, from_dir, fresh, to_dir, to, true);
    if (!ec) return {};
    // `to` could not be had, so the file goes back to `from`, or under a kept name if that was
    // taken meanwhile. The caller still gets the first error.
    if (place_new(can, from_dir, fresh, from_dir, from, true))
      (void)place_new(can, from_dir, fresh, from_dir, kept_beside(can, from, fresh), true);
    return ec;
  }
  if (can.links()) {
    // A link fails when `to` exists, so nothing is replaced.
    std::error_code ec = platform::link_at(from_dir, from, to_dir, to);
    if (!ec) {
      // Left over, the temporary name is swept at the next start.
      (void)platform::remove_at(from_dir, from);
      return {};
    }
    if (!refused_link(ec)) return ec;
    can.no_links();
  }
  platform::NameInfo there;
  if (std::error_code ec = platform::name_info_at(to_dir, to, there)) return ec;
  if (there.kind != platform::NameKind::Missing) return std::make_error_code(std::errc::file_exists);
  return platform::rename_at(from_dir, from, to_dir, to);
}

}  // namespace kr::engine::sync
