// The number of sealing workers changes nothing a vault or another device can
// see: two devices store the same files, one sealing on its own thread and
// one on eight workers, and their packs hold the same chunks at the same
// offsets, their journals the same records, and both restore to the same
// bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/blake3.h"
#include "store/backend/folder_storage.h"
#include "store/repo/vault.h"
#include "store/restore/restore.h"
#include "store/writer/writer.h"
#include "support/temp_dir.h"
#include "two_devices.h"

namespace kr::test {
namespace {

using namespace store;

// Words with a little noise: compresses well, still cuts into many chunks.
Bytes text_content(size_t n, uint64_t seed) {
  static const char* words[] = {"vault ", "chunk ", "pack ", "seal ", "journal\n", "index ", "restore "};
  Bytes noise = pseudo_random(n / 16 + 1, seed);
  Bytes out;
  out.reserve(n + 16);
  for (size_t i = 0; out.size() < n; ++i) {
    std::string_view w = words[(i + noise[i % noise.size()]) % 7];
    out.insert(out.end(), w.begin(), w.end());
    if (i % 13 == 0) out.push_back(noise[i % noise.size()]);
  }
  out.resize(n);
  return out;
}

// How a file reaches the writer: a buffer it borrows, a stream, or content it
// keeps while the next files are handed over.
enum class Given { buffer, stream, owned };

struct File {
  std::string path;
  Bytes content;
  Given given = Given::owned;
};

void store_files(const std::shared_ptr<const Vault>& vault, const std::string& device, size_t workers,
                 const std::vector<File>& files) {
  WriterOptions options;
  options.workers = workers;
  auto w = Writer::create(vault, device, {}, options);
  ASSERT_TRUE(w) << w.error().display();
  std::vector<UploadReport> taken;
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    CapturedFile c;
    c.path = f.path;
    c.size = f.content.size();
    c.modified_ns = 1700000000000000000 + int64_t(i);
    c.hash = blake3::hash(f.content);
    c.vv = VersionVector({{"same", i + 1}});
    c.at_ms = 1000 + int64_t(i);
    std::string text(f.content.begin(), f.content.end());
    std::istringstream in(text);
    if (f.given == Given::owned) {
      auto added = (*w)->add_owned_file(c, f.content);
      ASSERT_TRUE(added) << added.error().display();
    } else {
      auto added = (*w)->add_file(c, f.given == Given::stream ? FileContent::stream(in) : FileContent::buffer(f.content));
      ASSERT_TRUE(added) << added.error().display();
    }
    if (i == 2) {
      ASSERT_TRUE((*w)->commit());
      // Once these batches are stored, later packs are built in their
      // buffers, which still hold the old packs' bytes.
      const uint64_t last = (*w)->next_seq() - 1;
      auto stored = [&] {
        return std::ranges::any_of(taken, [&](const UploadReport& r) {
          auto* done = std::get_if<UploadReport::Committed>(&r.value);
          return done && done->seq == last;
        });
      };
      auto until = std::chrono::steady_clock::now() + 120s;
      while (!stored() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
        for (UploadReport& r : (*w)->take_reports()) taken.push_back(std::move(r));
      }
    }
  }
  auto reports = (*w)->finish(120s);
  ASSERT_TRUE(reports) << reports.error().display();
  taken.insert(taken.end(), reports->begin(), reports->end());
  EXPECT_GE(taken.size(), 3u);
  for (const auto& r : taken) EXPECT_TRUE(std::holds_alternative<UploadReport::Committed>(r.value));
}

TEST(SealWorkers, OneOrEightStoreTheSame) {
  TempDir dir;
  auto created = Vault::create_fresh(std::make_unique<FolderStorage>((dir / "vault").string()), "pw",
                                     crypto::KdfCost{64, 1, 1});
  ASSERT_TRUE(created) << created.error().display();
  auto vault = std::make_shared<const Vault>(std::move(*created));

  Bytes random = pseudo_random(20u << 20, 1);  // passes 16 MiB: a pack closes inside the file
  Bytes text = text_content(6u << 20, 2);
  Bytes mixed(text.begin(), text.begin() + (3u << 20));
  Bytes tail = pseudo_random(2u << 20, 3);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  const std::vector<File> files = {
      {"random.bin", random},
      {"notes.txt", text, Given::stream},
      {"empty", {}},
      {"again/random.bin", random, Given::buffer},  // every chunk known
      {"mixed.bin", mixed},                         // known text, then new random
      {"small.txt", text_content(1000, 4)},
      {"more.txt", text_content(3u << 20, 5)},
      {"again/mixed.bin", mixed},
      {"again/notes.txt", text, Given::stream},
      {"later.bin", pseudo_random(18u << 20, 6)},  // fills the open pack: the next is a used buffer
  };
  store_files(vault, "one", 1, files);
  store_files(vault, "eight", 8, files);

  auto index_one = vault->read_index_after("one", 0), index_eight = vault->read_index_after("eight", 0);
  ASSERT_TRUE(index_one && index_eight);
  ASSERT_EQ(index_one->size(), index_eight->size());
  EXPECT_GE(index_one->size(), 3u);
  for (size_t i = 0; i < index_one->size(); ++i) {
    const auto& [seq1, one] = (*index_one)[i];
    const auto& [seq8, eight] = (*index_eight)[i];
    EXPECT_EQ(seq1, seq8);
    EXPECT_EQ(one.entries, eight.entries) << "pack " << i;
    EXPECT_EQ(one.pack_len, eight.pack_len);
    EXPECT_NE(one.pack, eight.pack);
  }

  auto journal_one = vault->read_journal_after("one", 0), journal_eight = vault->read_journal_after("eight", 0);
  ASSERT_TRUE(journal_one && journal_eight);
  ASSERT_EQ(journal_one->size(), journal_eight->size());
  for (size_t i = 0; i < journal_one->size(); ++i) {
    EXPECT_EQ((*journal_one)[i].seq, (*journal_eight)[i].seq);
    std::vector<FileVersion> a = (*journal_one)[i].files, b = (*journal_eight)[i].files;
    for (FileVersion& v : b) v.author = "one";
    EXPECT_EQ(a, b) << "segment " << i;
  }

  auto scan = vault->scan_index();
  ASSERT_TRUE(scan) << scan.error().display();
  for (const char* device : {"one", "eight"}) {
    std::vector<const FileVersion*> versions;
    for (const FileVersion& v : scan->versions)
      if (v.author == device) versions.push_back(&v);
    ASSERT_EQ(versions.size(), files.size());
    std::atomic<bool> stop{false};
    fs::path out = dir / device;
    auto summary = restore::restore_all(*vault, *scan, versions, out.string(), false, {}, stop);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->restored, files.size());
    for (const File& f : files)
      EXPECT_EQ(bytes_of(out / f.path), std::string(f.content.begin(), f.content.end())) << device << " " << f.path;
  }
}

}  // namespace
}  // namespace kr::test
