// The program's one log, "kestrune.log" in the logs folder of the application
// home: one line per message, the time text, a blank and the message, no
// levels. Above 2 MiB the file becomes "kestrune.1.log" before the next line,
// so one older generation remains. Lines about one folder start with its path
// in square brackets ("[/home/me/Code] engine starting").
//
// Never hand it a passphrase, master key, storage secret or setup code. As a
// last line of defence the writer removes the credentials of "scheme://user:
// pass@host" texts, the digits of setup texts and recovery keys; and it
// escapes line breaks and other control characters, so that a value (a file
// name can hold a line feed) never starts a forged line.
#pragma once

#include <string>
#include <string_view>

#include "engine/lib/event.h"

namespace kr::diag {

// Appends one line. Never fails and never throws; a line can be lost (disk
// full, folder not writable) without anyone being told. Callable from any
// thread, while holding any other lock: the log's own lock is the innermost.
void log(std::string_view message) noexcept;

// The folder "logs" beside "app.json" ("logs" in the current folder when the
// home is the current folder). Creates nothing.
std::string logs_dir();

// The log's size limit: a larger file is moved aside before the next line.
inline constexpr uint64_t kLogLimit = 2'097'152;

// The text with the credentials of "scheme://user:pass@host" texts, the
// digits of setup texts and recovery keys removed; nothing else changes.
std::string without_secrets(std::string_view text);

// The message as it is written: secrets removed, control characters escaped
// ("\n", "\r", "\t", "\x1b", "\u0085"), bytes that are not UTF-8 as "\xff".
std::string log_safe(std::string_view text);

// The engine event callback of one folder: the kinds worth a log line
// ("skipped", "uploaded", "upload-retry", "received", "conflict", "merged",
// "compacted", "held", "followed", "cleanup", "error") become
// "[{root}] {kind} {path} {detail}" with the empty parts left out; the others
// are only in the folder's own activity log.
void log_engine_line(const std::string& root, const engine::Event& event);

// log_engine_line bound to a copy of the folder root, for Engine::open.
engine::EventCallback engine_callback(std::string root);

}  // namespace kr::diag
