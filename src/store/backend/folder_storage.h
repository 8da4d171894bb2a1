// A vault in a folder of the local file system or of a mounted share: one
// file per object, one folder level per '/' of a key. Writes go through a
// temporary sibling and a rename, and listings never show those siblings.
#pragma once

#include <string>

#include "store/backend/storage.h"

namespace kr::store {

class FolderStorage final : public Storage {
 public:
  // The root exactly as given: not made absolute, not tested, not created.
  explicit FolderStorage(std::string root) : root_(std::move(root)) {}

  Result<void> put(std::string_view key, std::span<const uint8_t> bytes) override;
  // Atomic: the finished temporary file is hard-linked to the target, which
  // fails when the target exists.
  Result<void> put_new(std::string_view key, std::span<const uint8_t> bytes) override;
  bool creates_exclusively() const override { return true; }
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
};

}  // namespace kr::store
