#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/error.h"

namespace kr {

void random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("the operating system's random generator failed: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace kr
