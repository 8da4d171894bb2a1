// What every benchmark shares: a steady clock, deterministic data, and the
// figure line that bench/run collects ("name: value unit").
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kr::bench {

// A short run (KESTRUNE_BENCH_SHORT=1, as the test command runs every
// benchmark once) does a tiny share of the work: it shows that the benchmark
// runs through and prints every figure, and its figures mean nothing.
inline bool short_run() {
  const char* v = std::getenv("KESTRUNE_BENCH_SHORT");
  return v && *v && std::string_view(v) != "0";
}

// The full amount of work, or the short run's.
template <class T>
T sized(T full, T in_short) {
  return short_run() ? in_short : full;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline void figure(const char* name, double value, const char* unit) {
  std::printf("%s: %.2f %s\n", name, value, unit);
  std::fflush(stdout);
}

// A figure this run cannot measure, and why: bench/run counts it as left out
// rather than missing.
inline void left_out(const char* name, const std::string& why) {
  std::printf("left out: %s (%s)\n", name, why.c_str());
  std::fflush(stdout);
}

// Deterministic pseudo-random bytes (xorshift64).
inline void fill_random(std::vector<uint8_t>& out, uint64_t seed = 0x9E3779B97F4A7C15ull) {
  uint64_t x = seed;
  size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    for (int k = 0; k < 8; ++k) out[i + k] = static_cast<uint8_t>(x >> (8 * k));
  }
  for (; i < out.size(); ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out[i] = static_cast<uint8_t>(x);
  }
}

// Peak resident set size of this process in MiB.
inline double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace kr::bench
