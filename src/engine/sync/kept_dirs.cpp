#include "engine/sync/kept_dirs.h"

#include <utility>

namespace kr::engine::sync {

bool HandleBudget::take() {
  if (kept_.fetch_add(1) < size_) return true;
  kept_.fetch_sub(1);
  return false;
}

void HandleBudget::give_back() { kept_.fetch_sub(1); }

HandleBudget& pass_folders() {
  // As many as one pass used to keep for itself.
  static HandleBudget budget(256);
  return budget;
}

HandleBudget& lane_folders() {
  // The lanes of one pass hold a few dozen contents at once, and those of one
  // folder share its handle.
  static HandleBudget budget(128);
  return budget;
}

KeptDir::KeptDir(KeptDir&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), dir_(std::move(o.dir_)) {}

KeptDir& KeptDir::operator=(KeptDir&& o) noexcept {
  if (this != &o) {
    reset();
    budget_ = std::exchange(o.budget_, nullptr);
    dir_ = std::move(o.dir_);
  }
  return *this;
}

void KeptDir::reset() {
  dir_ = platform::Dir();
  if (budget_) std::exchange(budget_, nullptr)->give_back();
}

std::error_code KeptDir::open(HandleBudget& budget, const std::string& root, std::span<const std::string> names,
                              KeptDir& out) {
  out.reset();
  if (!budget.take()) return std::make_error_code(std::errc::resource_unavailable_try_again);
  platform::Dir dir;
  if (std::error_code ec = platform::open_dir_beneath(root, names, false, dir)) {
    budget.give_back();
    return ec;
  }
  out.budget_ = &budget;
  out.dir_ = std::move(dir);
  return {};
}

}  // namespace kr::engine::sync
