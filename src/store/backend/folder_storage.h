// A vault in a folder of the local file system or of a mounted share: one
// file per object, one folder level per '/' of a key. Writes go through a
// temporary sibling and a rename, and listings never show those siblings.
#pragma once

#include <atomic>
#include <string>
#include <system_error>

#include "store/backend/storage.h"

namespace kr::store {

class FolderStorage final : public Storage {
 public:
  // Makes a hard link `to` of `from`, never replacing; tests pass one that
  // fails as on a file system without hard links.
  using LinkFn = std::error_code (*)(const std::string& from, const std::string& to);

  // The root exactly as given: not made absolute, not tested, not created.
  explicit FolderStorage(std::string root);
  FolderStorage(std::string root, LinkFn link) : root_(std::move(root)), link_(link) {}

  Result<void> put(std::string_view key, std::span<const uint8_t> bytes) override;
  // Atomic: the finished temporary file is hard-linked to the target, which
  // fails when the target exists. Where the file system refuses hard links
  // (exFAT drives, many SMB shares) it tests, then renames, which is not
  // atomic; from the first such refusal on, creates_exclusively() says so.
  Result<void> put_new(std::string_view key, std::span<const uint8_t> bytes) override;
  bool creates_exclusively() const override { return !no_links_.load(); }
  // The temporary sibling is written and synced now; publishing renames it
  // into place and syncs the folder.
  Result<std::unique_ptr<StagedPut>> stage_put(std::string_view key, std::span<const uint8_t> bytes) override;
  Result<Bytes> get(std::string_view key) override;
  Result<void> get_into(std::string_view key, Bytes& out) override;
  Result<Bytes> get_range(std::string_view key, uint64_t offset, uint64_t length) override;
  Result<bool> exists(std::string_view key) override;
  Result<void> remove(std::string_view key) override;
  Result<std::vector<std::string>> list(std::string_view prefix) override;
  Result<std::vector<std::string>> list_dirs() override;
  Result<std::vector<std::string>> list_after(std::string_view prefix, std::string_view start) override;
  // The temporary siblings of puts that never reached their rename: regular
  // files named by temp_name anywhere below the root.
  Result<std::vector<std::string>> list_leftovers() override;
  Result<bool> remove_leftover(std::string_view path) override;

  const std::string& root() const { return root_; }

  // The temporary sibling's name for a target file name and 12 hex digits:
  // "config.json" -> "config.tmp-0123456789ab", "abc" -> "abc.tmp-0123456789ab".
  static std::string temp_name(std::string_view file_name, std::string_view digits);
  // Whether a file name is one that temp_name makes.
  static bool is_temp_name(std::string_view file_name);

 private:
  // The bytes written and synced under a temporary sibling of the target.
  struct Staged {
    std::string target, parent, temp;
  };
  class StagedFile;
  Result<std::string> path_of(std::string_view key) const;
  Result<Staged> write_temp(std::string_view key, std::span<const uint8_t> bytes) const;
  static Result<void> rename_into_place(const Staged& staged);

  std::string root_;
  LinkFn link_;
  // What the file system showed of itself, not state of any call.
  mutable std::atomic<bool> no_links_{false};
};

}  // namespace kr::store
