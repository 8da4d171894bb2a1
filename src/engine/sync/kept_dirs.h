// Folder handles that passes keep open beyond one step, counted for the whole
// process. Every synced folder's engine runs in this one process, beside its
// databases, watcher and connections, so a count per pass would let a few
// passes at once reach the process's limit of open files.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <system_error>

#include "platform/out_file.h"

namespace kr::engine::sync {

class HandleBudget {
 public:
  explicit HandleBudget(size_t size) : size_(size) {}
  HandleBudget(const HandleBudget&) = delete;
  HandleBudget& operator=(const HandleBudget&) = delete;

  // One handle more is kept; false when as many as the budget allows are.
  bool take();
  void give_back();
  size_t kept() const { return kept_.load(); }
  size_t size() const { return size_; }

 private:
  const size_t size_;
  std::atomic<size_t> kept_{0};
};

// The folders that passes keep open to place their files in.
HandleBudget& pass_folders();
// The folders that the write lanes' temporary files are in, kept until each
// is placed or removed.
HandleBudget& lane_folders();

// A folder handle kept against a budget, given back when it is closed.
class KeptDir {
 public:
  KeptDir() = default;
  ~KeptDir() { reset(); }
  KeptDir(KeptDir&& o) noexcept;
  KeptDir& operator=(KeptDir&& o) noexcept;
  KeptDir(const KeptDir&) = delete;
  KeptDir& operator=(const KeptDir&) = delete;

  // The folder at names below root, opened as platform::open_dir_beneath
  // does, without making any; resource_unavailable_try_again when the budget
  // is spent.
  static std::error_code open(HandleBudget& budget, const std::string& root, std::span<const std::string> names,
                              KeptDir& out);

  const platform::Dir& dir() const { return dir_; }
  void reset();

 private:
  HandleBudget* budget_ = nullptr;
  platform::Dir dir_;
};

}  // namespace kr::engine::sync
