// Where the user's own folders are on this system.
#pragma once

#include <string>

namespace kr::platform {

// The user's home folder: $HOME when it is an absolute path, else the home
// that the user database gives this user when it is an existing folder the
// user owns; empty when neither gives one.
std::string home_folder();

// The home that the user database gives this user, whatever $HOME says: the
// one that programs such as ssh read their own files from. Empty when there
// is none.
std::string account_home();

// Per-user application data: $XDG_DATA_HOME when it is an absolute path, else
// home_folder()/.local/share, else private_data_folder(); empty when none of
// them gives one. Nothing is created.
std::string local_app_data();

// The data folder used when the environment names none: never a name in the
// shared temporary folder, which another user could create first. It is the
// user's runtime folder ($XDG_RUNTIME_DIR) when that is a real folder owned by
// the user with mode 0700; empty otherwise. Nothing is created.
std::string private_data_folder();

}  // namespace kr::platform
