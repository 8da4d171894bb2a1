// How many cores this process can keep busy, for sizing pools of workers.
#pragma once

#include <cstddef>

namespace kr::platform {

// The processors the calling thread's affinity mask allows, lowered to the
// CPU quota of the process's control group when it has one; at least 1.
size_t usable_cores();

}  // namespace kr::platform
