#include "platform/thread_name.h"

#include <pthread.h>

namespace kr::platform {

void name_current_thread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace kr::platform
