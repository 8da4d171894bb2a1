// The shell's services that command bodies call, behind interfaces: the host
// puts the real ones into AppState at setup, tests their own. A service left
// empty behaves as in a copy that has none: start at sign-in belongs to an
// installed copy only, and without the update service no update is ever
// ready.
#pragma once

#include "app/commands/results.h"
#include "common/app_error.h"

namespace kr::commands {

// Starting the program when the user signs in.
class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether this is an installed copy (only an installed copy starts at sign-in).
  virtual bool installed() = 0;
  // Whether start at sign-in is set up for this copy.
  virtual bool is_enabled() = 0;
  // Sets it up or removes it; does nothing for a copy that is not installed.
  virtual AppResult<void> apply(bool on) = 0;
};

// The self-update service.
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // A copy of the current state, taken under the service's own lock.
  virtual UpdateStatus status() = 0;
  // Asks for a look at the feed now; does not wait for it.
  virtual void check_now() = 0;
  // Hands over to the downloaded installer and quits the program;
  // "no update is ready" when none is.
  virtual AppResult<void> install() = 0;
};

}  // namespace kr::commands
