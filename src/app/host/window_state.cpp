/*
 * Stores the window's geometry as a small JSON object, reads it back with checks, and works out
 * the largest size allowed on a monitor.
 */
#include "app/host/window_state.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "platform/private_file.h"

namespace kr::host {

std::string window_state_path(std::string_view home) {
  std::string p(home);
  // A slash is added only where it is missing. An empty home gives a path relative to the working
  // directory.
  if (!p.empty() && p.back() != '/') p += '/';
  return p + "window-state.json";
}

std::optional<WindowState> load_window_state(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto v = json::parse(text.str());
  if (!v || !v->is_object()) return std::nullopt;
  // A missing key and a value that does not read as a 32-bit integer both give nothing.
  auto number = [&](const char* key) -> std::optional<int> {
    const json::Value* n = v->find(key);
    if (!n) return std::nullopt;
    auto r = json::Codec<int32_t>::read(*n);
    if (!r) return std::nullopt;
    return *r;
  };
  auto flag = [&](const char* key, bool def) {
    const json::Value* b = v->find(key);
    return b && b->kind == json::Value::Kind::Bool ? b->boolean : def;
  };
  WindowState s;
  auto w = number("width"), h = number("height");
  // Without a positive width and height the whole state is rejected, flags included.
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  s.width = *w;
  s.height = *h;
  s.x = number("x");
  s.y = number("y");
  // One coordinate alone is useless, so both are dropped. The size and the flags still count.
  if (!s.x || !s.y) s.x = s.y = std::nullopt;
  s.maximized = flag("maximized", false);
  s.fullscreen = flag("fullscreen", false);
  s.decorated = flag("decorated", true);
  return s;
}

bool save_window_state(const std::string& path, const WindowState& s) {
  json::Writer w(true);
  w.begin_object();
  w.field("width", static_cast<int64_t>(s.width));
  w.field("height", static_cast<int64_t>(s.height));
  if (s.x && s.y) {
    w.field("x", static_cast<int64_t>(*s.x));
    w.field("y", static_cast<int64_t>(*s.y));
  }
  w.field("maximized", s.maximized);
  w.field("fullscreen", s.fullscreen);
  w.field("decorated", s.decorated);
  w.end_object();
  const std::string text = w.text() + "\n";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  return !platform::write_private_file(path, std::span<const uint8_t>(bytes, text.size()));
}

std::optional<Size> fit_to_monitor(Size window, Size monitor) {
  // Widened to 64 bits so that the multiplication cannot overflow. A 1920x1080 monitor gives
  // limits of 1824 and 993.
  const auto width_limit = static_cast<unsigned>(static_cast<uint64_t>(monitor.width) * 95 / 100);
  const auto height_limit = static_cast<unsigned>(static_cast<uint64_t>(monitor.height) * 92 / 100);
  if (window.width <= width_limit && window.height <= height_limit) return std::nullopt;
  // Each side is cut on its own, so the proportions may change: 2000x900 becomes 1824x900 on that
  // monitor.
  return Size{std::min(window.width, width_limit), std::min(window.height, height_limit)};
}

}  // namespace kr::host
