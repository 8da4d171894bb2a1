// This computer's identity inside a folder's vault: an id made once per
// folder and a name that the user may change. Both live in the folder's
// state database (meta values device_id and device_name).
#pragma once

#include <optional>
#include <string>

namespace kr::account {

// 8 random bytes as 16 lower-case hexadecimal digits.
std::string new_device_id();

// COMPUTERNAME, else HOSTNAME (each when set, not empty and valid UTF-8),
// else the host name the system reports, else "this computer".
std::string default_device_name();

// The same choice from given values (the environment's and the system's).
std::string choose_device_name(const std::optional<std::string>& computername,
                               const std::optional<std::string>& hostname, const std::string& system_name);

}  // namespace kr::account
