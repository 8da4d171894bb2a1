/*
 * Builds one GTK window around one WebKit view and ties their signals to static callbacks that get
 * the MainWindow as their data pointer. The constructor makes the window and its dialogs, then the
 * view, then restores the saved geometry, and loads the page last, once the scheme, the bridge and
 * the policy callbacks are in place. From then on serve sends out page files, decide judges
 * navigations, and message takes script calls and answers them on the main loop, while emit
 * carries events to the page. The normal geometry gathered by configure is what save_state writes,
 * and hide calls that before the window disappears.
 */
#include "app/host/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include "app/home/config.h"
#include "app/home/log.h"
#include "app/ui/assets.h"
#include "app/ui/bridge.h"
#include "app/ui/gate.h"

extern "C" GResource* kr_icon_get_resource(void);

namespace kr::host {

namespace {

// The size and place of the window while it is neither maximised nor full
// screen, kept from its configure events so a maximised window saves the
// size it returns to.
struct Normal {
  int width = 0, height = 0, x = 0, y = 0;
  // False until the first configure event in the normal state. Until then the zeros above are no
  // real geometry and save_state must not use them.
  bool placed = false;
};

}  // namespace

// The signal callbacks, nested in the class so that they can reach its private fields. Each
// connection holds a plain pointer to the MainWindow, so the object must stay at its address for
// as long as the window and the view can send signals.
struct MainWindow::Glue {
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ui::PageFile> file;
    // A missing address, an address outside the program's own page and a file that ui::serve does
    // not find all leave the result empty, and so end in the same "not found" error below.
    if (uri && ui::is_own_page(self->context_, uri))
      file = ui::serve(*self->context_.assets, webkit_uri_scheme_request_get_path(request),
                       self->context_.security_policy);
    if (!file) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // g_bytes_new copies the content. WebKit may read the stream after this function has returned,
    // when the local file is already gone.
    GBytes* bytes = g_bytes_new(file->bytes.data(), file->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
    if (file->security_policy)
      soup_message_headers_append(headers, "Content-Security-Policy", file->security_policy->c_str());
    // The response takes over the headers here, which is why they are not released with the
    // response, stream and bytes below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    // Returning false leaves other decisions, such as those about a response, to WebKit's default
    // handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return false;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    ui::LinkAction verdict;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      verdict = ui::new_window(target);
    } else {
      // Only a primary-button click with Ctrl or Shift held counts as modified. A navigation
      // started by script or keyboard has no mouse button 1 and is judged as a plain one, whatever
      // keys are down.
      const guint mods = webkit_navigation_action_get_modifiers(action);
      const bool modified = webkit_navigation_action_get_mouse_button(action) == 1 &&
                            (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
      verdict = ui::navigation(self->context_, target, modified);
    }
    if (verdict == ui::LinkAction::Allow) {
      webkit_policy_decision_use(decision);
      return true;
    }
    // Returning true tells WebKit that the decision is settled here, so it has to be used or
    // ignored on every path. OpenInBrowser also ignores it: the link leaves for the browser while
    // the view stays on its page.
    webkit_policy_decision_ignore(decision);
    if (verdict == ui::LinkAction::OpenInBrowser) {
      if (auto r = self->opener_->open_uri(target); !r) diag::log(r.error().text());
    } else {
      diag::log("refused the page's navigation to " + target);
    }
    return true;
  }

  // Every message gets one reply: the envelope as a JavaScript string, sent
  // from the main loop whichever thread answered.
  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    JSCContext* js = jsc_value_get_context(value);
    // The answer may come long after this callback has returned, so the context and the reply each
    // get a reference of their own. The main-loop step below releases both after it has returned
    // the value.
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    ui::Reply answer = ui::exactly_once([js, reply](std::string envelope) {
      on_main_loop([js, reply, envelope = std::move(envelope)] {
        JSCValue* text = jsc_value_new_string(js, envelope.c_str());
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });

    // The view's current address is checked before the message is even parsed, so a page that is
    // not accepted gets an error and reaches neither a command nor a dialog.
    const char* uri = webkit_web_view_get_uri(self->view_);
    if (!uri || !ui::accepts_commands(self->context_, self->context_.window.label, uri)) {
      answer(std::unexpected(std::string("commands are taken only from Kestrune's own page")));
      return true;
    }
    // A message that is not a string is read as empty text, so it takes the same path through
    // read_request as any other input. The converted string belongs to this function and is freed
    // once read.
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto request = ui::read_request(raw ? raw : "");
    g_free(raw);
    if (!request) {
      answer(std::unexpected(request.error()));
      return true;
    }
    if (request->kind == ui::Request::Kind::Invoke) {
      // The reply moves into the handler, which may answer later and from another thread. It must
      // not be used here afterwards, hence the immediate return.
      self->commands_(request->name, request->args_json, std::move(answer));
      return true;
    }
    if (request->name != "open" && request->name != "save") {
      answer(std::unexpected("no dialog named " + request->name));
      return true;
    }
    // The two dialogs share one option reader. The flag is true for "save" and false for "open",
    // the only names left at this point.
    auto options = read_dialog_options(request->name == "save", request->args_json);
    if (!options) {
      answer(std::unexpected(options.error()));
      return true;
    }
    // The callback keeps its own copy of the options because the local ones end with this
    // function, and dialog_answer needs them to shape the chosen paths into a reply.
    self->dialogs_->ask(*options, [answer = std::move(answer), o = *options](std::vector<std::string> chosen) {
      answer(ui::Answer(dialog_answer(o, chosen)));
    });
    return true;
  }

  static gboolean close(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    // Hiding comes first because it saves the geometry, and because on_close is promised a window
    // that is already hidden. Returning true then stops GTK's default handler, which would destroy
    // the window.
    self->hide();
    if (self->options_.on_close) self->options_.on_close();
    return true;  // closing only hides
  }

  static gboolean configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    // Sizes reported while maximised or full screen are skipped. A 900x600 window that is
    // maximised to 1920x1040 therefore keeps 900x600 as its normal size. Without a GdkWindow the
    // state counts as normal.
    if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) return false;
    auto* normal = static_cast<Normal*>(g_object_get_data(G_OBJECT(widget), "kr-normal"));
    gtk_window_get_size(GTK_WINDOW(widget), &normal->width, &normal->height);
    gtk_window_get_position(GTK_WINDOW(widget), &normal->x, &normal->y);
    normal->placed = true;
    (void)self;
    // False lets GTK go on with its own handling of the event, which the window's layout depends
    // on.
    return false;
  }

  // Hands the existing view to the automation session. WebKit accepts it only because build_view
  // created it with "is-controlled-by-automation" set.
  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<MainWindow*>(data)->view_;
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.identity.product_name.c_str());
    webkit_application_info_set_version(info, 0, 1, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session drives the window's own view: a new one would be blank.
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), self);
  }

  // Returning null refuses to make a second web view, so a page that asks for a new window gets
  // none. Where such a link goes is settled in decide.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // The page's questions ("Stop syncing …?") in a box of the program's own,
  // titled with its name rather than the page's address.
  static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    // Other kinds, such as a prompt for text, are left to WebKit's own dialog by returning false.
    if (!confirm && type != WEBKIT_SCRIPT_DIALOG_ALERT) return false;
    // The page's text is passed as an argument to "%s", so a percent sign in it is shown as it is
    // and never read as a format.
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(self->window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), self->context_.identity.product_name.c_str());
    // Runs a nested main loop until the box is answered, so other callbacks and queued main-loop
    // work can run before this line returns.
    const int response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // Only OK confirms. Closing the box or pressing Escape gives a different response and counts
    // as Cancel.
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    return true;
  }
};

namespace {

constexpr const char* kIconResource = "/app/kestrune/icon/kestrune.png";
// The size window managers draw a window's icon at when they ask for none.
constexpr int kIconSize = 32;

// The logo, at its own size and at the usual icon size, so that task
// switchers and title bars each find theirs without scaling it themselves.
void set_icon(GtkWindow* window) {
  GError* error = nullptr;
  GdkPixbuf* logo = nullptr;
  // Opening and decoding share one error variable, as decoding is tried only when opening
  // succeeded. Either failure leaves logo null and is logged below, and the window simply goes
  // without an icon.
  if (GInputStream* in = g_resource_open_stream(kr_icon_get_resource(), kIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, &error)) {
    logo = gdk_pixbuf_new_from_stream(in, nullptr, &error);
    g_object_unref(in);
  }
  if (!logo) {
    diag::log(std::string("the window has no icon: ") + (error ? error->message : "the logo is missing"));
    if (error) g_error_free(error);
    return;
  }
  GList* icons = g_list_append(nullptr, logo);
  // If scaling fails, the list holds only the full-size logo, which is still a usable icon.
  if (GdkPixbuf* small = gdk_pixbuf_scale_simple(logo, kIconSize, kIconSize, GDK_INTERP_HYPER))
    icons = g_list_append(icons, small);
  gtk_window_set_icon_list(window, icons);
  // The window keeps its own references to the pictures, so both the list and the references made
  // here are released.
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

// The context is kept as a reference and the application as a plain pointer, so both must outlive
// this object. The options, the command handler and the opener are held by the object itself.
MainWindow::MainWindow(GtkApplication* app, const ui::AppContext& context, MainWindowOptions options,
                       CommandHandler commands, std::shared_ptr<platform::desktop::Opener> opener)
    : app_(app), context_(context), options_(std::move(options)), commands_(std::move(commands)),
      opener_(std::move(opener)) {
  const ui::WindowConfig& w = context_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_application(GTK_WINDOW(window_), app_);
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  set_icon(GTK_WINDOW(window_));
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
  // The default for a first start. restore_state switches it off when a position was saved.
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // Attached before configure-event is connected, because that callback and save_state use the
  // pointer without a check. The window owns the record and deletes it at its own end.
  g_object_set_data_full(G_OBJECT(window_), "kr-normal", new Normal, [](gpointer p) { delete static_cast<Normal*>(p); });
  g_signal_connect(window_, "delete-event", G_CALLBACK(Glue::close), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(Glue::configure), this);

  // An answers file counts only together with automation. Otherwise the native dialogs are used,
  // and they need window_ as their parent, so this has to follow its creation.
  if (options_.automation && !options_.dialog_answers.empty())
    dialogs_ = answer_file_dialogs(options_.dialog_answers);
  else
    dialogs_ = native_dialogs(GTK_WINDOW(window_));

  build_view();
  restore_state();
  webkit_web_view_load_uri(view_, context_.page_url.c_str());
}

// Destroying the window takes the view with it, as its child. The geometry is not saved here, so
// hide or save_state must have run before if it is to be kept.
MainWindow::~MainWindow() {
  if (window_) gtk_widget_destroy(window_);
}

void MainWindow::build_view() {
  // The web view's data and cache in folders of the program's own, which
  // never sync (config::own_folders).
  const std::string data_dir = config::webview_data_folder(), cache_dir = config::webview_cache_folder();
  // An empty folder name is passed as null, which makes WebKit fall back to its default location.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
      cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web, context_.scheme.c_str(), Glue::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Custom schemes start without these rights. Secure makes WebKit treat the page like one served
  // over HTTPS, and CORS-enabled lets requests to the scheme take part in cross-origin checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, context_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, context_.scheme.c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web, true);
    g_signal_connect(web, "automation-started", G_CALLBACK(Glue::automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // The part after "::" limits the callback to messages of this one handler.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + ui::kBridgeHandler).c_str(),
                   G_CALLBACK(Glue::message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, ui::kBridgeHandler, nullptr);
  const std::string allowed = context_.origin + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* bridge =
      webkit_user_script_new(ui::bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, context_.development);
  webkit_settings_set_enable_javascript(settings, true);

  // The context, the content manager and the automation flag can be set only while the view is
  // constructed, so everything above has to be ready by now.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation",
                                       static_cast<gboolean>(options_.automation), nullptr));
  // The view holds its own references to these three, so the local ones are dropped.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Glue::decide), this);
  g_signal_connect(view_, "create", G_CALLBACK(Glue::create), this);
  // Under automation the driver answers the page's questions itself.
  if (!options_.automation) g_signal_connect(view_, "script-dialog", G_CALLBACK(Glue::script_dialog), this);
  // Files dropped on the window are refused: the page takes no drops.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  // The container takes over the new view's floating reference. view_ is therefore a plain pointer
  // that is valid only as long as the window is.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // show() shows only the window itself, so without this line the window would come up empty.
  gtk_widget_show(GTK_WIDGET(view_));
}

void MainWindow::restore_state() {
  auto state = load_window_state(options_.state_path);
  if (!state) return;
  gtk_window_set_default_size(GTK_WINDOW(window_), state->width, state->height);
  // A position needs both coordinates. Centring is turned off before the move so that it does not
  // override the saved place.
  if (state->x && state->y) {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
    gtk_window_move(GTK_WINDOW(window_), *state->x, *state->y);
  }
  gtk_window_set_decorated(GTK_WINDOW(window_), state->decorated);
  // Applied after the normal size is set, so that leaving the maximised or full-screen state has
  // that size to return to.
  if (state->maximized) gtk_window_maximize(GTK_WINDOW(window_));
  if (state->fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
}

void MainWindow::save_state() {
  WindowState s;
  auto* normal = static_cast<Normal*>(g_object_get_data(G_OBJECT(window_), "kr-normal"));
  // Without a recorded normal geometry only the current size is saved. x and y stay empty, and the
  // next start centres the window.
  if (normal->placed) {
    s.width = normal->width;
    s.height = normal->height;
    s.x = normal->x;
    s.y = normal->y;
  } else {
    gtk_window_get_size(GTK_WINDOW(window_), &s.width, &s.height);
  }
  GdkWindow* gdk = gtk_widget_get_window(window_);
  const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  s.maximized = gtk_window_is_maximized(GTK_WINDOW(window_));
  s.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  s.decorated = gtk_window_get_decorated(GTK_WINDOW(window_));
  if (!save_window_state(options_.state_path, s)) diag::log("saving the window's size and position failed");
}

void MainWindow::show() {
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::hide() {
  // The geometry is read while the window is still on screen. Hiding it a second time saves
  // nothing and leaves the earlier state file alone.
  if (gtk_widget_get_visible(window_)) save_state();
  gtk_widget_hide(window_);
}

bool MainWindow::visible() const { return gtk_widget_get_visible(window_); }

void MainWindow::fit() {
  // Realizing creates the GdkWindow without showing the window, so the monitor can be looked up
  // and the size fitted before the first show.
  gtk_widget_realize(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  // The frame extents include the title bar and borders where the window manager draws them, so
  // the larger of the two measures is compared with the limits.
  width = std::max(width, frame.width);
  height = std::max(height, frame.height);
  // GTK works in logical pixels and fit_to_monitor in physical ones, so sizes are multiplied by
  // the scale and divided again below. At scale 2, a window 1000 wide in an area 960 wide becomes
  // 2000 against 1920, is cut to 1824 and ends as 912.
  auto fitted = fit_to_monitor({static_cast<unsigned>(width * scale), static_cast<unsigned>(height * scale)},
                               {static_cast<unsigned>(area.width * scale), static_cast<unsigned>(area.height * scale)});
  // A window that already fits is neither resized nor moved.
  if (!fitted) return;
  const int w = static_cast<int>(fitted->width) / scale, h = static_cast<int>(fitted->height) / scale;
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  // Half of the space left over goes on each side, counted from the work area's own corner, which
  // need not be at zero. A width of 912 in an area of 960 starts 24 pixels in.
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

void MainWindow::emit(std::string_view event, std::string_view payload_json) {
  const std::string script = ui::event_script(event, payload_json);
  // The length -1 means that the script ends at its null byte. No callback is given, so the result
  // of the script is not reported. Unlike the replies in message, this call does not move to the
  // main loop, so it must be made from there.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kr::host
