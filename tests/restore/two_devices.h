// One scenario on any vault location: device A writes three versions of an
// empty, a small and a large file through its Writer; device B opens the
// vault with the passphrase alone and restores every version, then copies
// the whole folder out, once completely and once stopped part-way.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "common/blake3.h"
#include "common/hex.h"
#include "platform/out_file.h"
#include "store/repo/scan.h"
#include "store/repo/vault.h"
#include "store/restore/restore.h"
#include "store/writer/writer.h"
#include "support/pseudo_random.h"
#include "support/temp_dir.h"

namespace kr::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline int64_t mtime_of(const fs::path& p) {
  int64_t ns = 0;
  EXPECT_FALSE(platform::modified_ns(p.string(), ns)) << p;
  return ns;
}

inline std::string bytes_of(const fs::path& p) { return read_text(p); }

// open_storage gives a fresh Storage on the same location each call.
template <class OpenStorage>
void restore_on_another_device(OpenStorage&& open_storage) {
  using namespace store;
  TempDir work;
  auto created = Vault::create_fresh(open_storage(), "correct horse", crypto::KdfCost{64, 1, 1});
  ASSERT_TRUE(created) << created.error().display();
  auto vault_a = std::make_shared<const Vault>(std::move(*created));

  // (path, version number) -> content and time
  std::map<std::pair<std::string, uint64_t>, std::pair<Bytes, int64_t>> originals;
  {
    auto writer = Writer::create(vault_a, "device-a", {});
    ASSERT_TRUE(writer) << writer.error().display();
    for (uint64_t n = 1; n <= 3; ++n) {
      const std::vector<std::pair<std::string, Bytes>> files = {
          {"empty.txt", {}},
          {"notes/small.txt", pseudo_random(300 + n, n)},
          {"media/large.bin", pseudo_random((9u << 20) + n * 4096, 10 + n)},
      };
      for (const auto& [path, content] : files) {
        CapturedFile c;
        c.path = path;
        c.size = content.size();
        c.modified_ns = 1700000000000000000 + int64_t(n) * 1000000007 + int64_t(path.size());
        c.hash = blake3::hash(content);
        c.vv = VersionVector({{"device-a", n}});
        c.at_ms = 1000 * int64_t(n);
        auto added = (*writer)->add_file(c, FileContent::buffer(content));
        ASSERT_TRUE(added) << added.error().display();
        originals[{path, n}] = {content, c.modified_ns};
      }
      ASSERT_TRUE((*writer)->commit());
    }
    auto reports = (*writer)->finish(120s);
    ASSERT_TRUE(reports) << reports.error().display();
    for (const UploadReport& r : *reports)
      ASSERT_TRUE(std::holds_alternative<UploadReport::Committed>(r.value));
  }

  auto opened = Vault::open_with_passphrase(open_storage(), "correct horse");
  ASSERT_TRUE(opened) << opened.error().display();
  const Vault& vault_b = *opened;
  auto scan = vault_b.scan_index();
  ASSERT_TRUE(scan) << scan.error().display();
  ASSERT_EQ(scan->versions.size(), originals.size());

  // every version, one reader per version as the command layer does it
  fs::path each = work / "each";
  fs::create_directories(each);
  for (const FileVersion& v : scan->versions) {
    uint64_t n = v.vv.get("device-a");
    const auto& [content, mtime] = originals.at({v.path, n});
    restore::Reader reader(vault_b, *scan, {&v});
    std::string name = std::to_string(n) + "-" + fs::path(v.path).filename().string();
    std::string target = (each / name).string();
    auto written = restore::write_version(reader, v, each.string(), name);
    ASSERT_TRUE(written) << v.path << ": " << written.error().display();
    EXPECT_EQ(bytes_of(target), std::string(content.begin(), content.end())) << v.path << " " << n;
    EXPECT_EQ(mtime_of(target), mtime) << v.path << " " << n;
  }

  // the whole folder as it is now: the third version of each file
  auto current = model::current_version_list(scan->versions);
  ASSERT_EQ(current.size(), 3u);
  std::vector<const FileVersion*> chosen;
  for (const auto& [path, v] : current) chosen.push_back(v);
  std::atomic<bool> stop{false};
  fs::path copy = work / "copy";
  auto summary = restore::restore_all(vault_b, *scan, chosen, copy.string(), false, {}, stop);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->restored, 3u);
  EXPECT_FALSE(summary->stopped);
  uint64_t bytes = 0;
  for (const std::string path : {"empty.txt", "notes/small.txt", "media/large.bin"}) {
    const auto& [content, mtime] = originals.at({path, 3});
    bytes += content.size();
    EXPECT_EQ(bytes_of(copy / path), std::string(content.begin(), content.end())) << path;
    EXPECT_EQ(mtime_of(copy / path), mtime) << path;
  }
  EXPECT_EQ(summary->bytes, bytes);
  EXPECT_GT(summary->fetched, 0u);

  // stopped after the second file: only complete files, no temporary one
  fs::path part = work / "part";
  int done = 0;
  auto stopped = restore::restore_all(
      vault_b, *scan, chosen, part.string(), false, [&](const FileVersion&) { stop = ++done == 2; }, stop);
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->restored, 2u);
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(part)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string rel = e.path().lexically_relative(part).string();
    const auto& content = originals.at({rel, 3}).first;
    EXPECT_EQ(bytes_of(e.path()), std::string(content.begin(), content.end())) << rel;
  }
  EXPECT_EQ(files, 2);
}

}  // namespace kr::test
