// The page's files compiled into the executable as a GResource (stored
// compressed, decompressed on each read).
#pragma once

#include <memory>

#include "app/ui/assets.h"

namespace kr::host {

std::shared_ptr<const ui::Assets> embedded_page();

}  // namespace kr::host
