// Tying a folder to a folder vault with its passphrase (mostly the Argon2id
// unwrap at the default costs: 64 MiB, 3 passes, 1 lane), and loading the tie
// again with the saved key, which derives no key.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "account/connection.h"
#include "support/figure.h"

namespace {

std::string temp_folder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

}  // namespace

int main() {
  using namespace kr::account;
  std::string dir = temp_folder();
  ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  std::string folder = dir + "/folder";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(dir + "/vault");
  VaultTarget target{dir + "/vault", std::nullopt};
  auto created = create_vault(target, "a bench passphrase");
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().text().c_str());
    return 1;
  }

  std::vector<double> connect_ms, load_ms;
  for (int i = 0; i < kr::bench::sized(7, 1); ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto tied = connect(folder, target, Credential::passphrase("a bench passphrase"), "bench");
    connect_ms.push_back(kr::bench::seconds_since(t0) * 1000);
    if (!tied) {
      std::fprintf(stderr, "%s\n", tied.error().text().c_str());
      return 1;
    }
  }
  for (int i = 0; i < kr::bench::sized(21, 3); ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto conn = load(folder);
    load_ms.push_back(kr::bench::seconds_since(t0) * 1000);
    if (!conn || !*conn) return 1;
  }
  kr::bench::figure("connect_ms", median(connect_ms), "ms");
  kr::bench::figure("load_ms", median(load_ms), "ms");

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
