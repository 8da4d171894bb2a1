#include "store/backend/storage.h"

namespace kr::store::backend {

// The S3 storage is not part of this build yet.
Result<std::unique_ptr<Storage>> build_s3(S3Location) {
  return std::unexpected(Error::backend("s3:// locations are not supported by this build yet"));
}

}  // namespace kr::store::backend
