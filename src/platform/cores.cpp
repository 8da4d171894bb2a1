#include "platform/cores.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

namespace kr::platform {

namespace {

// "quota period" from cpu.max of the process's own cgroup (v2), as whole
// cores rounded up; 0 when there is no quota or it cannot be read.
size_t quota_cores() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(self, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty()) return 0;
  std::ifstream max("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
  std::string quota;
  unsigned long long period = 0;
  if (!(max >> quota >> period) || quota == "max" || period == 0) return 0;
  try {
    unsigned long long q = std::stoull(quota);
    return static_cast<size_t>((q + period - 1) / period);
  } catch (...) {
    return 0;
  }
}

}  // namespace

size_t usable_cores() {
  size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (size_t q = quota_cores(); q > 0) n = std::min(n, q);
  return std::max<size_t>(n, 1);
}

}  // namespace kr::platform
