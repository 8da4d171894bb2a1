#include "app/host/standin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/time_text.h"
#include "platform/known_folders.h"

namespace kr::host {

std::string app_home() {
  if (const char* home = std::getenv("KESTRUNE_HOME")) return home;
  std::string base = platform::local_app_data();
  if (base.empty()) base = platform::private_data_folder();
  return base + "/Kestrune";
}

void log_line(std::string_view message) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string home = app_home();
  std::filesystem::path logs = std::filesystem::path(home.empty() ? "." : home) / "logs";
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  std::string line = time_text(now_ms()) + " " + std::string(message) + "\n";
  int fd = ::open((logs / "kestrune.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void standin_dispatch(const std::atomic<bool>& window_shown, std::string_view name, std::string_view,
                      ui::Reply reply) {
  if (name == "window_shown") return reply(ui::Answer(window_shown.load() ? "true" : "false"));
  reply(std::unexpected("Command " + std::string(name) + " not found"));
}

}  // namespace kr::host
