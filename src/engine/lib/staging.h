// Where capture keeps a file's content while it reads it: nothing but the
// hash (no vault), a buffer (up to 32 MiB) or a staging file. A hasher sees
// every byte, so the content is read from disk exactly once. A staging file
// keeps the file's runs of zeros as holes: a sparse image takes its data in
// staging, not its size.
#pragma once

#include <cstdint>
#include <expected>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/blake3.h"
#include "platform/out_file.h"

namespace kr::engine {

inline constexpr uint64_t kMemoryCaptureLimit = 33554432;

class StagingTarget {
 public:
  enum class Kind { HashOnly, Memory, Staged };

  static StagingTarget hash_only();
  static StagingTarget memory(uint64_t capacity);
  // A new file "{16 hex digits}.stage" in dir (dir created when missing);
  // fails when the file exists.
  static std::expected<StagingTarget, std::error_code> staged(const std::string& dir);

  StagingTarget(StagingTarget&&) noexcept;
  StagingTarget& operator=(StagingTarget&&) noexcept;
  // A staging file is deleted.
  ~StagingTarget();

  // The sink of gentle reading.
  std::error_code write(std::span<const uint8_t> block);

  Kind kind() const { return kind_; }
  blake3::Digest hash() const { return hasher_.finalize(); }
  std::span<const uint8_t> bytes() const { return buffer_; }
  // The bytes read into memory, moved out; the target holds none after.
  std::vector<uint8_t> take_bytes() { return std::exchange(buffer_, {}); }
  const std::string& file_path() const { return file_path_; }
  // The staging file positioned at its start; null when that fails or for
  // the other kinds.
  std::fstream* rewound();

 private:
  StagingTarget() = default;
  void release();

  Kind kind_ = Kind::HashOnly;
  blake3::Hasher hasher_;
  std::vector<uint8_t> buffer_;
  std::string file_path_;
  platform::OutFile out_;  // written while the file is read
  std::unique_ptr<std::fstream> file_;  // read back once it is complete
};

}  // namespace kr::engine
