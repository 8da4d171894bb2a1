/*
 * Runs the scenario's twelve cases on local folders, case0 to case11, each reopened by path inside
 * one temporary directory.
 */
#include "store/backend/folder_storage.h"
#include "support/temp_dir.h"
#include "sleeping_writer.h"

namespace kr::test {
namespace {

TEST(SleepingWriter, FolderVault) {
  TempDir dir;
  sleeping_writers_lose_nothing(
      [&](const std::string& name) { return std::make_unique<store::FolderStorage>((dir / name).string()); });
}

}  // namespace
}  // namespace kr::test
