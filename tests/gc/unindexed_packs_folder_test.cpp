/*
 * Runs the unindexed-pack scenario once, on a vault folder inside a temporary directory made for
 * this test.
 */
#include "store/backend/folder_storage.h"
#include "support/temp_dir.h"
#include "unindexed_packs.h"

namespace kr::test {
namespace {

TEST(UnindexedPacks, FolderVault) {
  TempDir dir;
  unindexed_packs_are_collected_after_their_age(std::make_unique<store::FolderStorage>((dir / "vault").string()));
}

}  // namespace
}  // namespace kr::test
