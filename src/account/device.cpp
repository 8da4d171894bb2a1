/*
 * Makes device ids and picks a default device name. default_device_name collects the candidates
 * and choose_device_name takes the first usable one, reading no environment itself, so its result
 * depends on its arguments alone.
 */
#include "account/device.h"

#include <cstdlib>

#include "common/hex.h"
#include "common/random.h"
#include "common/utf8.h"
#include "platform/host.h"

namespace kr::account {

namespace {

// Copies the value, since a later setenv may invalidate getenv's pointer. A variable set to
// nothing gives an empty string, not nullopt; usable() rejects both.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool usable(const std::optional<std::string>& name) { return name && !name->empty() && is_valid_utf8(*name); }

}  // namespace

std::string new_device_id() { return to_hex(random_array<8>()); }

std::string choose_device_name(const std::optional<std::string>& computername,
                               const std::optional<std::string>& hostname, const std::string& system_name) {
  if (usable(computername)) return *computername;
  if (usable(hostname)) return *hostname;
  if (usable(system_name)) return system_name;
  return "this computer";
}

std::string default_device_name() {
  return choose_device_name(env("COMPUTERNAME"), env("HOSTNAME"), platform::host_name());
}

}  // namespace kr::account
