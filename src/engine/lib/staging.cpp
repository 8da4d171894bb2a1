/*
 * Takes a file's content block by block, hashes it on the way and keeps it nowhere, in memory or
 * in a private staging file. A factory function picks the kind, write feeds the blocks, and
 * rewound closes the finished staging file and opens it for reading, so all writes come before it.
 * A path that is not empty means that this object owns the file and deletes it on destruction or
 * when assigned over; a move therefore clears the path of its source.
 */
#include "engine/lib/staging.h"

#include <chrono>
#include <filesystem>

#include "common/hex.h"
#include "platform/host.h"
#include "platform/private_file.h"
#include "platform/process.h"

namespace kr::engine {

namespace {

// 16 hex digits from the time and the process id: unique enough for one
// process, and an existing name is refused rather than reused.
std::string stage_name() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 counts as 0. The values are 128 bits wide because the loop shifts by
  // up to 120, which would be undefined on a 64-bit type.
  unsigned __int128 t = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  unsigned __int128 pid = static_cast<unsigned __int128>(platform::process_id());
  uint8_t material[32];
  for (int i = 0; i < 16; ++i) {
    material[i] = static_cast<uint8_t>(t >> (8 * i));
    material[16 + i] = static_cast<uint8_t>(pid >> (8 * i));
  }
  auto digest = blake3::hash(material);
  return to_hex(std::span<const uint8_t>(digest.data(), 8)) + ".stage";
}

}  // namespace

StagingTarget StagingTarget::hash_only() { return StagingTarget(); }

StagingTarget StagingTarget::memory(uint64_t capacity) {
  StagingTarget t;
  t.kind_ = Kind::Memory;
  // The capacity is room set aside, not a limit: longer content makes the buffer grow into a new
  // block, which the huge page request was not made for.
  t.buffer_.reserve(capacity);
  platform::prefer_huge_pages(t.buffer_.data(), t.buffer_.capacity());
  return t;
}

std::expected<StagingTarget, std::error_code> StagingTarget::staged(const std::string& dir) {
  // Copies of the user's files, private whatever the files' own modes.
  if (std::error_code ec = platform::make_private_dir(dir)) return std::unexpected(ec);
  StagingTarget t;
  t.kind_ = Kind::Staged;
  t.file_path_ = dir + "/" + stage_name();
  if (std::error_code ec = platform::create_private_file(t.file_path_)) {
    // The path is cleared before the return, or t's destructor would delete the file that already
    // had this name.
    t.file_path_.clear();
    return std::unexpected(ec);
  }
  if (std::error_code ec = platform::OutFile::create(t.file_path_, t.out_)) {
    std::error_code ignored;
    std::filesystem::remove(t.file_path_, ignored);
    t.file_path_.clear();
    return std::unexpected(ec);
  }
  return t;
}

StagingTarget::StagingTarget(StagingTarget&& o) noexcept
    : kind_(o.kind_),
      hasher_(std::move(o.hasher_)),
      buffer_(std::move(o.buffer_)),
      file_path_(std::move(o.file_path_)),
      out_(std::move(o.out_)),
      file_(std::move(o.file_)) {
  // A moved-from string may keep its text, and then both objects would delete the file.
  o.file_path_.clear();
}

StagingTarget& StagingTarget::operator=(StagingTarget&& o) noexcept {
  if (this != &o) {
    // The file held so far is deleted before its path is overwritten. The self check above keeps
    // an object from deleting its own content.
    release();
    kind_ = o.kind_;
    hasher_ = std::move(o.hasher_);
    buffer_ = std::move(o.buffer_);
    file_path_ = std::move(o.file_path_);
    out_ = std::move(o.out_);
    file_ = std::move(o.file_);
    o.file_path_.clear();
  }
  return *this;
}

StagingTarget::~StagingTarget() { release(); }

void StagingTarget::release() {
  // Both handles are let go before the removal, since some systems do not delete an open file. A
  // failed removal is ignored, as this runs in the destructor.
  out_ = platform::OutFile();
  file_.reset();
  if (!file_path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(file_path_, ec);
    file_path_.clear();
  }
}

std::error_code StagingTarget::write(std::span<const uint8_t> block) {
  // The hash takes the block first, so after a failed write it covers bytes the file may lack, and
  // the target has to be given up.
  hasher_.update(block);
  switch (kind_) {
    case Kind::HashOnly: break;
    case Kind::Memory: buffer_.insert(buffer_.end(), block.begin(), block.end()); break;
    case Kind::Staged:
      if (std::error_code ec = out_.write(block)) return ec;
      break;
  }
  return {};
}

std::fstream* StagingTarget::rewound() {
  if (kind_ != Kind::Staged || file_path_.empty()) return nullptr;
  if (!file_) {
    // Closing sets the size a run of zeros at the end left short.
    if (out_.close()) return nullptr;
    file_ = std::make_unique<std::fstream>(file_path_, std::ios::in | std::ios::binary);
    if (!file_->is_open()) {
      file_.reset();
      return nullptr;
    }
  }
  // An earlier read to the end leaves the end and fail flags set, and seekg would do nothing while
  // the fail flag stands.
  file_->clear();
  file_->seekg(0);
  return *file_ ? file_.get() : nullptr;
}

}  // namespace kr::engine
