// A Storage that forwards to another one and lets a test inject faults and
// delays: the hook sees every call before it runs and may answer it with an
// error instead; the read hook sees how many bytes each read brought and may
// answer it with an error (a link that drops). Calls are counted per operation. A staged put is seen as
// "stage" when staged and as "put" when it is published, the moment its
// object appears.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/backend/storage.h"

namespace kr::test {

class HookedStorage final : public store::Storage {
 public:
  using Hook = std::function<std::optional<store::Error>(std::string_view op, std::string_view key)>;

  using ReadHook = std::function<std::optional<store::Error>(std::string_view key, size_t bytes)>;

  HookedStorage(std::unique_ptr<store::Storage> inner, Hook hook, ReadHook read_hook = nullptr)
      : inner_(std::move(inner)), hook_(std::move(hook)), read_hook_(std::move(read_hook)) {}

  int calls(const std::string& op) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }

  store::Result<void> put(std::string_view key, std::span<const uint8_t> bytes) override {
    if (auto e = before("put", key)) return std::unexpected(std::move(*e));
    return inner_->put(key, bytes);
  }
  store::Result<void> put_new(std::string_view key, std::span<const uint8_t> bytes) override {
    // A storage that cannot create exclusively tests, then puts, and the
    // hook sees both calls.
    if (!creates_exclusively()) return Storage::put_new(key, bytes);
    if (auto e = before("put_new", key)) return std::unexpected(std::move(*e));
    return inner_->put_new(key, bytes);
  }
  bool creates_exclusively() const override { return exclusive_ && inner_->creates_exclusively(); }
  // Stands for a storage (most S3 servers) whose put_new is not atomic.
  void set_exclusive(bool exclusive) { exclusive_ = exclusive; }
  store::Result<std::unique_ptr<store::StagedPut>> stage_put(std::string_view key,
                                                             std::span<const uint8_t> bytes) override {
    if (auto e = before("stage", key)) return std::unexpected(std::move(*e));
    auto staged = inner_->stage_put(key, bytes);
    if (!staged) return std::unexpected(std::move(staged.error()));
    return std::make_unique<Staged>(*this, std::string(key), std::move(*staged));
  }
  store::Result<store::Bytes> get(std::string_view key) override {
    if (auto e = before("get", key)) return std::unexpected(std::move(*e));
    return read(key, inner_->get(key));
  }
  store::Result<store::Bytes> get_range(std::string_view key, uint64_t offset, uint64_t length) override {
    if (auto e = before("get_range", key)) return std::unexpected(std::move(*e));
    return read(key, inner_->get_range(key, offset, length));
  }
  store::Result<bool> exists(std::string_view key) override {
    if (auto e = before("exists", key)) return std::unexpected(std::move(*e));
    return inner_->exists(key);
  }
  store::Result<void> remove(std::string_view key) override {
    if (auto e = before("remove", key)) return std::unexpected(std::move(*e));
    return inner_->remove(key);
  }
  store::Result<std::vector<std::string>> list(std::string_view prefix) override {
    if (auto e = before("list", prefix)) return std::unexpected(std::move(*e));
    return inner_->list(prefix);
  }
  store::Result<std::vector<std::string>> list_dirs() override {
    if (auto e = before("list_dirs", "")) return std::unexpected(std::move(*e));
    return inner_->list_dirs();
  }
  store::Result<std::vector<std::string>> list_after(std::string_view prefix, std::string_view start) override {
    if (auto e = before("list_after", prefix)) return std::unexpected(std::move(*e));
    return inner_->list_after(prefix, start);
  }
  store::Result<std::vector<std::string>> list_leftovers() override {
    if (auto e = before("list_leftovers", "")) return std::unexpected(std::move(*e));
    return inner_->list_leftovers();
  }
  store::Result<bool> remove_leftover(std::string_view path) override {
    if (auto e = before("remove_leftover", path)) return std::unexpected(std::move(*e));
    return inner_->remove_leftover(path);
  }
  uint64_t link_rate() const override {
    const uint64_t set = link_rate_;
    return set ? set : inner_->link_rate();
  }
  // Stands for a storage that saw its link carry this many bytes a second.
  void set_link_rate(uint64_t bytes_per_second) { link_rate_ = bytes_per_second; }

 private:
  class Staged final : public store::StagedPut {
   public:
    Staged(HookedStorage& owner, std::string key, std::unique_ptr<store::StagedPut> inner)
        : owner_(owner), key_(std::move(key)), inner_(std::move(inner)) {}
    store::Result<void> publish() override {
      if (auto e = owner_.before("put", key_)) return std::unexpected(std::move(*e));
      return inner_->publish();
    }

   private:
    HookedStorage& owner_;
    std::string key_;
    std::unique_ptr<store::StagedPut> inner_;
  };

  std::optional<store::Error> before(std::string_view op, std::string_view key) {
    {
      std::lock_guard lock(mu_);
      ++counts_[std::string(op)];
    }
    return hook_ ? hook_(op, key) : std::nullopt;
  }

  store::Result<store::Bytes> read(std::string_view key, store::Result<store::Bytes> r) {
    if (r && read_hook_)
      if (auto e = read_hook_(key, r->size())) return std::unexpected(std::move(*e));
    return r;
  }

  std::unique_ptr<store::Storage> inner_;
  Hook hook_;
  ReadHook read_hook_;
  bool exclusive_ = true;
  std::atomic<uint64_t> link_rate_{0};
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
};

}  // namespace kr::test
