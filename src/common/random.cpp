/*
 * Fills spans from getrandom through a replaceable atomic function pointer; a source that reports
 * failure ends in fatal, so random_bytes has no error for its callers to handle.
 */
#include "common/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "common/error.h"

namespace kr {

namespace {

bool system_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::atomic<RandomSource> source{system_random};

}  // namespace

RandomSource set_random_source(RandomSource replacement) {
  // Null puts system_random back, so random_bytes never calls a null pointer.
  return source.exchange(replacement ? replacement : system_random);
}

void random_bytes(std::span<uint8_t> out) {
  if (!source.load()(out)) fatal("the OS random number generator is available");
}

}  // namespace kr
