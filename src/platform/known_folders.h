// Where per-user application data lives on this system.
#pragma once

#include <string>

namespace kr::platform {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; empty
// when neither can be found.
std::string local_app_data();

// The system's temporary folder ($TMPDIR when absolute, else /tmp).
std::string temp_folder();

}  // namespace kr::platform
