// The native open and save dialogs the page may open, and the stand-in that
// answers them from a file when a test drives the window from outside.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/bridge.h"

typedef struct _GtkWindow GtkWindow;

namespace kr::host {

struct DialogOptions {
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot: "txt"
  };
  bool save = false;
  std::string title;
  bool directory = false;   // open only
  bool multiple = false;    // open only
  std::string default_path; // save only: a name, or a path whose folder is proposed
  std::vector<Filter> filters;
};

// The page's options object of dialog.open / dialog.save.
std::expected<DialogOptions, std::string> read_dialog_options(bool save, std::string_view args_json);

// The page's answer: a path, a list of paths (multiple), or null for Cancel.
std::string dialog_answer(const DialogOptions& options, const std::vector<std::string>& chosen);

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Calls `done` once, on the main loop, with the chosen paths (none: cancelled).
  virtual void ask(const DialogOptions& options, std::function<void(std::vector<std::string>)> done) = 0;
};

// GtkFileChooserNative, modal to `parent`.
std::unique_ptr<Dialogs> native_dialogs(GtkWindow* parent);

// Each dialog takes the next line of the file as its answer: a path, or an
// empty line (or no line left) for Cancel.
std::unique_ptr<Dialogs> answer_file_dialogs(std::string path);

// Line `index` (0-based) of the file; an empty text when there is none.
std::string answer_line(const std::string& path, size_t index);

}  // namespace kr::host
