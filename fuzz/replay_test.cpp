// Every seed and every input that once found a fault, run through its
// target: a fault comes back as a sanitizer report, an exception or an abort.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "fuzz/targets.h"

namespace kr::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzReplay, SeedsAndPastFindingsRunCleanly) {
  for (const Target& t : targets()) {
    int seeds = 0;
    for (const char* kind : {"corpus", "findings"}) {
      fs::path dir = fs::path(KESTRUNE_FUZZ_DIR) / kind / std::string(t.name);
      if (!fs::is_directory(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::vector<uint8_t> input = read_file(e.path());
        EXPECT_NO_THROW(t.run(input)) << e.path();
        seeds += kind == std::string_view("corpus");
      }
    }
    EXPECT_GT(seeds, 0) << "no seeds for " << t.name;
  }
}

}  // namespace
}  // namespace kr::fuzz
