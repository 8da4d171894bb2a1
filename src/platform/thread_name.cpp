#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace kr::platform {

namespace {

// Fixed storage, so that a signal handler can read it: no allocation, and
// the initial-exec model makes the access a plain load.
[[gnu::tls_model("initial-exec")]] thread_local char full_name[kThreadNameMax + 1];
[[gnu::tls_model("initial-exec")]] thread_local size_t full_length = 0;

// The longest prefix of at most max bytes that does not end inside a UTF-8
// sequence.
size_t cut(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

void set_thread_name(std::string_view name) {
  size_t n = cut(name, kThreadNameMax);
  std::memcpy(full_name, name.data(), n);
  full_name[n] = 0;
  full_length = n;
  std::string system_name(name.substr(0, cut(name, 15)));
  ::pthread_setname_np(::pthread_self(), system_name.c_str());
}

std::string thread_name() { return std::string(full_name, full_length); }

size_t copy_thread_name(char* out, size_t capacity) noexcept {
  if (capacity == 0) return 0;
  size_t n = cut(std::string_view(full_name, full_length), capacity - 1);
  std::memcpy(out, full_name, n);
  out[n] = 0;
  return n;
}

}  // namespace kr::platform
