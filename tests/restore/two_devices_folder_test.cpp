/*
 * Runs the two-device restore scenario on a vault in a temporary folder, reopened for each device.
 */
#include "store/backend/folder_storage.h"
#include "two_devices.h"

namespace kr::test {
namespace {

TEST(RestoreTwoDevices, FolderVault) {
  TempDir vault_dir;
  restore_on_another_device(
      [&]() -> std::unique_ptr<store::Storage> { return std::make_unique<store::FolderStorage>(vault_dir.str()); });
}

}  // namespace
}  // namespace kr::test
