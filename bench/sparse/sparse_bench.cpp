// A sparse disk image (2 GiB, 3 MiB of data) made on one computer: what its
// copy takes on the other computer's disk once it arrived, and after a
// restore from the history, in MiB of blocks; and how long it took to arrive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "engine/lib/engine_impl.h"
#include "store/repo/scan.h"
#include "store/restore/reader.h"
#include "store/restore/restore.h"
#include "support/figure.h"
#include "../../tests/support/engine_harness.h"
#include "../../tests/support/temp_dir.h"

using namespace kr;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// Measures the space allocated, not the file's length: st_blocks counts units of 512 bytes and
// holes add nothing, so 6144 blocks are 3 MiB. A failed stat gives -1.
double blocks_mib(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return -1;
  return double(st.st_blocks) * 512 / double(kMiB);
}

bool write_image(const fs::path& p, uint64_t size) {
  std::vector<uint8_t> extent(kMiB);
  bench::fill_random(extent);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  // For 2048 MiB the extents start at 0, at 1024 MiB plus 4321 bytes and at 2046 MiB. The middle
  // one is off any block boundary, and the last leaves a hole of 1 MiB at the end.
  for (uint64_t at : {uint64_t{0}, size / 2 + 4321, size - 2 * kMiB})
    ok &= ::pwrite(fd, extent.data(), extent.size(), static_cast<off_t>(at)) == ssize_t(kMiB);
  // The last write ends 1 MiB short of the size, so this call extends the file without writing
  // data.
  ok &= ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main() {
  const uint64_t size = bench::sized<uint64_t>(2048, 64) * kMiB;
  test::TempDir t;
  fs::path a_root = t / "a", b_root = t / "b";
  fs::create_directories(a_root);
  fs::create_directories(b_root);
  if (!write_image(a_root / "disk.img", size)) return 1;
  // With holes the image takes little more than its 3 MiB; without them it would take its full
  // length, at least 64 MiB, so 16 separates the two cases.
  if (blocks_mib(a_root / "disk.img") > 16) {
    bench::left_out("sparse_image_received_mib", "this file system keeps no holes");
    bench::left_out("sparse_image_restored_mib", "this file system keeps no holes");
    bench::left_out("sparse_image_arrival_s", "this file system keeps no holes");
    return 0;
  }
  auto vault = test::make_folder_vault(t / "vault");
  if (!vault) return 1;
  test::EngineHarness a, b;
  if (!a.start(a_root, t / "state-a" / "state.db", vault, "dev-a")) return 1;
  if (!b.start(b_root, t / "state-b" / "state.db", vault, "dev-b")) return 1;

  auto t0 = std::chrono::steady_clock::now();
  // The order matters: the first engine must capture and upload the image before the second one's
  // clock is run on to fetch it.
  a.touched(a_root / "disk.img", engine::WatchKind::Created);
  a.run_for(engine::Duration::seconds(62));
  if (!a.wait_uploaded(std::chrono::seconds(600))) return 1;
  b.run_for(engine::Duration::seconds(35));
  const double arrival = bench::seconds_since(t0);
  // Existence is tested first because this form of file_size throws for a missing file. The length
  // includes the holes.
  if (!fs::exists(b_root / "disk.img") || fs::file_size(b_root / "disk.img") != size) {
    std::fprintf(stderr, "the image did not arrive\n");
    return 1;
  }
  bench::figure("sparse_image_received_mib", blocks_mib(b_root / "disk.img"), "MiB");

  auto scan = vault->scan_index();
  if (!scan) return 1;
  auto current = store::model::current_version_list(scan->versions);
  // Only one file was ever synced, so exactly one current version is expected, and begin() below
  // is valid.
  if (current.size() != 1) return 1;
  // Points into the scan's versions, so scan must outlive both this pointer and the reader.
  const store::FileVersion* image = current.begin()->second;
  store::restore::Reader reader(*vault, *scan, std::vector<const store::FileVersion*>{image});
  if (!store::restore::write_version(reader, *image, (t / "restored").string(), "disk.img")) return 1;
  bench::figure("sparse_image_restored_mib", blocks_mib(t / "restored" / "disk.img"), "MiB");
  bench::figure("sparse_image_arrival_s", arrival, "s");
  // Both engines stop while their folders still exist: t was declared before them and is destroyed
  // after them.
  a.engine->shutdown();
  b.engine->shutdown();
  return 0;
}
