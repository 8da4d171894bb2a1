// The folder watcher: the cost of watching a tree at start (one watch and one
// listing per folder), and how many files per second can be created with
// every creation reaching the receiver (the creating included).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/watch/watcher.h"
#include "support/figure.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int main() {
  fs::path dir = fs::temp_directory_path() / ("kestrune-bench-watch-" + std::to_string(::getpid()));
  const int per_top = kr::bench::sized(100, 5);
  const int folders = 40 * per_top;
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < per_top; ++j) fs::create_directories(dir / std::to_string(i) / std::to_string(j));

  auto [tx, rx] = kr::make_channel<kr::engine::WatchEvent>();
  auto t0 = std::chrono::steady_clock::now();
  auto watcher = kr::engine::Watcher::start(dir.string(), std::move(tx));
  if (!watcher) return 1;
  kr::bench::figure("watch_start_us_per_folder", kr::bench::seconds_since(t0) / (folders + 40) * 1e6, "us");

  const int files = kr::bench::sized(20000, 400);
  int created = 0;
  t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < files; ++k) {
    int fd = ::open((dir / std::to_string(k % 40) / std::to_string(k % per_top) / std::to_string(k)).c_str(),
                    O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    ::close(fd);
  }
  while (created < files) {
    auto e = rx.receive_for(5s);
    if (!e) break;
    if (e->kind == kr::engine::WatchKind::Created) ++created;
  }
  double s = kr::bench::seconds_since(t0);
  if (created < files) std::printf("only %d of %d creations arrived\n", created, files);
  kr::bench::figure("watch_created_files_per_s", created / s, "files/s");
  watcher->stop();
  fs::remove_all(dir);
}
