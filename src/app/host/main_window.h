// The window "main" with its web view: serves the page from its own scheme,
// injects the bridge, passes the page's calls through the gate to the
// commands and the dialogs, keeps the web view on the page and sends outside
// links to the browser.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/host/dialogs.h"
#include "app/host/host.h"
#include "app/host/window_state.h"
#include "app/ui/context.h"
#include "platform/desktop/desktop.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kr::host {

struct MainWindowOptions {
  bool automation = false;          // WebKitWebDriver may drive this window
  std::string dialog_answers;       // with automation: the answers file, if any
  std::string state_path;           // the saved size and position
  std::function<void()> on_close;   // the user closed the window (it is hidden already)
};

class MainWindow {
 public:
  MainWindow(GtkApplication* app, const ui::AppContext& context, MainWindowOptions options, CommandHandler commands,
             std::shared_ptr<platform::desktop::Opener> opener);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows, un-minimises and focuses the window.
  void show();
  void hide();
  bool visible() const;
  // Shrinks the window to 95% x 92% of its monitor's work area when it is
  // larger, and centres it.
  void fit();
  // Delivers an event to the page's listeners.
  void emit(std::string_view event, std::string_view payload_json);
  void save_state();

  GtkWidget* widget() const { return window_; }

 private:
  void build_view();
  void restore_state();

  GtkApplication* app_;
  const ui::AppContext& context_;
  MainWindowOptions options_;
  CommandHandler commands_;
  std::shared_ptr<platform::desktop::Opener> opener_;
  std::unique_ptr<Dialogs> dialogs_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;

  struct Glue;
  friend struct Glue;
};

}  // namespace kr::host
