/*
 * Answers window_shown with the flag's current value as JSON text and every other name with an
 * error, ignoring the arguments.
 */
#include "app/host/standin.h"

#include <string>

namespace kr::host {

void standin_dispatch(const std::atomic<bool>& window_shown, std::string_view name, std::string_view,
                      ui::Reply reply) {
  if (name == "window_shown") return reply(ui::Answer(window_shown.load() ? "true" : "false"));
  reply(std::unexpected("Command " + std::string(name) + " not found"));
}

}  // namespace kr::host
