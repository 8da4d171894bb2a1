#include "store/backend/storage.h"

namespace kr::store {

namespace {

// The bytes kept until their turn, then put as one call.
class PutAtPublish final : public StagedPut {
 public:
  PutAtPublish(Storage& storage, std::string_view key, std::span<const uint8_t> bytes)
      : storage_(storage), key_(key), bytes_(bytes.begin(), bytes.end()) {}
  Result<void> publish() override { return storage_.put(key_, bytes_); }

 private:
  Storage& storage_;
  std::string key_;
  Bytes bytes_;
};

}  // namespace

Result<std::unique_ptr<StagedPut>> Storage::stage_put(std::string_view key, std::span<const uint8_t> bytes) {
  return std::make_unique<PutAtPublish>(*this, key, bytes);
}

}  // namespace kr::store
