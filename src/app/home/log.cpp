#include "app/home/log.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "app/home/config.h"
#include "app/home/escape.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "platform/own_files.h"
#include "platform/private_file.h"

namespace kr::diag {

namespace {

std::mutex& log_lock() {
  static std::mutex m;
  return m;
}

bool is_crockford(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U');
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Secret keys may hold "/" and "+", so the credentials reach up to the last
// "@" before the query; a path holding "@" loses more than its credentials.
bool ends_authority(char c) {
  return c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || static_cast<unsigned char>(c) <= 0x20;
}

// "s3://key:secret@bucket/p" -> "s3://bucket/p", for every "://" in the text.
std::string drop_credentials(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t scheme = text.find("://", i);
    if (scheme == std::string_view::npos) break;
    size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(i, start - i));
    i = at == std::string_view::npos ? start : start + at + 1;
  }
  out.append(text.substr(i));
  return out;
}

// The hexadecimal digits of "KESTRUNE-SETUP-1:..." texts.
std::string drop_setup_texts(std::string_view text) {
  constexpr std::string_view header = "KESTRUNE-SETUP-1:";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    if (rest.size() > header.size() && std::equal(header.begin(), header.end(), rest.begin(), [](char a, char b) {
          return a == (b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : b);
        }) && is_hex(rest[header.size()])) {
      size_t j = i + header.size();
      while (j < text.size() && is_hex(text[j])) ++j;
      out.append(header);
      out.append("(hidden)");
      i = j;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Recovery keys as they are written: 11 groups of 5 characters joined by "-".
std::string drop_recovery_keys(std::string_view text) {
  constexpr size_t kLength = 65;
  auto is_key_at = [&](size_t i) {
    if (text.size() - i < kLength) return false;
    if (i > 0 && (is_crockford(text[i - 1]) || text[i - 1] == '-')) return false;
    if (i + kLength < text.size() && (is_crockford(text[i + kLength]) || text[i + kLength] == '-')) return false;
    for (size_t k = 0; k < kLength; ++k) {
      bool dash = k % 6 == 5;
      if (dash ? text[i + k] != '-' : !is_crockford(text[i + k])) return false;
    }
    return true;
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (is_key_at(i)) {
      out += "(hidden recovery key)";
      i += kLength;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Log lines are kept in the logs folder, the crash reports' folder.
std::string log_path(const std::string& dir) { return dir + "/kestrune.log"; }

bool is_logged(const engine::Event& event) {
  using namespace engine::events;
  return event.as<Skipped>() || event.as<Uploaded>() || event.as<UploadRetry>() || event.as<Received>() ||
         event.as<Conflict>() || event.as<Merged>() || event.as<Compacted>() || event.as<Held>() ||
         event.as<Followed>() || event.as<Cleanup>() || event.as<ErrorEvent>();
}

}  // namespace

std::string without_secrets(std::string_view text) {
  return drop_recovery_keys(drop_setup_texts(drop_credentials(text)));
}

std::string log_safe(std::string_view text) {
  std::string clean = without_secrets(text);
  std::string out;
  out.reserve(clean.size());
  escape_controls(out, clean);
  return out;
}

std::string logs_dir() {
  std::string path = config::config_path();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "logs";
  return path.substr(0, slash + 1) + "logs";
}

void log(std::string_view message) noexcept {
  try {
    std::string text = log_safe(message);
    std::string dir = logs_dir();
    std::string path = log_path(dir);
    std::lock_guard lock(log_lock());
    std::error_code e;
    uint64_t size = std::filesystem::file_size(path, e);
    if (!e && size > kLogLimit) std::filesystem::rename(path, dir + "/kestrune.1.log", e);
    (void)platform::make_private_dir(dir);
    int64_t now = std::max<int64_t>(now_ms(), 0);
    std::string line = time_text(now);
    line.reserve(line.size() + text.size() + 2);
    line += ' ';
    line += text;
    line += '\n';
    (void)platform::append_file(path, line);
  } catch (...) {
    // A line that cannot even be built (no memory) is lost like one that
    // cannot be written.
  }
}

void log_engine_line(const std::string& root, const engine::Event& event) {
  if (!is_logged(event)) return;
  engine::EventLogEntry entry = event.log_entry();
  std::string line = "[" + utf8_lossy(root) + "]";
  for (std::string_view part : {entry.kind, entry.path, std::string_view(entry.detail)}) {
    if (part.empty()) continue;
    line += ' ';
    line += part;
  }
  log(line);
}

engine::EventCallback engine_callback(std::string root) {
  return [root = std::move(root)](const engine::Event& event) { log_engine_line(root, event); };
}

}  // namespace kr::diag
