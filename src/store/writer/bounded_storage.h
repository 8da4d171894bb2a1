// A storage whose every call ends within a time limit, for a thread that
// must not hang with the storage (a folder vault on a network mount that
// stopped answering): a call that overruns is abandoned as call_bounded does
// and fails with Io "storage did not answer within N s", so that the caller
// tries again on its next pass; while it has not returned, every call on the
// inner storage (the writer's included) fails at once with kNoAnswer.
//
//   auto bounded = std::make_unique<BoundedStorage>(std::shared_ptr<Storage>(vault, vault->storage.get()));
//
// The limit of a call is CallLimits::for_bytes of what it moves (the bytes
// written, the range read, and for a whole object the largest one the vault
// holds (a pack) under "packs/" and kLargestRecord elsewhere) at the rate
// the storage last saw its link carry.
#pragma once

#include <atomic>
#include <memory>

#include "store/backend/storage.h"
#include "store/writer/upload.h"

namespace kr::store {

class BoundedStorage final : public Storage {
 public:
  // What a whole-object read that is not a pack is given time for.
  static constexpr uint64_t kLargestRecord = 4u << 20;

  // `inner` is shared with the calls: one that is abandoned keeps it alive.
  explicit BoundedStorage(std::shared_ptr<Storage> inner, CallLimits limits = {})
      : inner_(std::move(inner)), limits_(limits) {}

  Result<void> put(std::string_view key, std::span<const uint8_t> bytes) override;
  Result<void> put_new(std::string_view key, std::span<const uint8_t> bytes) override;
  bool creates_exclusively() const override { return inner_->creates_exclusively(); }
  Result<Bytes> get(std::string_view key) override;
  Result<Bytes> get_range(std::string_view key, uint64_t offset, uint64_t length) override;
  Result<bool> exists(std::string_view key) override;
  Result<void> remove(std::string_view key) override;
  Result<std::vector<std::string>> list(std::string_view prefix) override;
  Result<std::vector<std::string>> list_dirs() override;
  Result<std::vector<std::string>> list_after(std::string_view prefix, std::string_view start) override;
  Result<std::vector<std::string>> list_leftovers() override;
  Result<bool> remove_leftover(std::string_view path) override;
  uint64_t link_rate() const override { return inner_->link_rate(); }

 private:
  template <class T>
  Result<T> run(std::function<Result<T>(Storage&)> call, uint64_t bytes);

  std::shared_ptr<Storage> inner_;
  CallLimits limits_;
  std::atomic<bool> never_stopped_{false};
};

}  // namespace kr::store
