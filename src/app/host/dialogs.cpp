/*
 * Carries a file dialog from the page's JSON request to its JSON answer. read_dialog_options
 * checks the request and fills DialogOptions, a Dialogs object's ask() hands the chosen paths to a
 * callback, and dialog_answer turns those paths into JSON. An empty list of paths means Cancel
 * throughout. Two implementations sit behind ask(): one shows a GTK chooser and answers later, the
 * other answers at once from successive lines of a file.
 */
#include "app/host/dialogs.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "common/json.h"

namespace kr::host {

// An option of the wrong type is refused even where the mode ignores it: a save request with
// "multiple":"yes" fails although a save never uses that value. Keys not looked up here pass
// unnoticed.
std::expected<DialogOptions, std::string> read_dialog_options(bool save, std::string_view args_json) {
  auto v = json::parse(args_json);
  if (!v || !v->is_object()) return std::unexpected(std::string("the dialog's options are not an object"));
  DialogOptions o;
  o.save = save;
  auto text = [&](const char* key) -> std::expected<std::string, std::string> {
    const json::Value* t = v->find(key);
    // An absent key and an explicit null both mean the default, so the page may send either.
    if (!t || t->is_null()) return std::string();
    if (!t->is_string()) return std::unexpected(std::string("the dialog's ") + key + " is not a text");
    return t->text;
  };
  auto flag = [&](const char* key) -> std::expected<bool, std::string> {
    const json::Value* b = v->find(key);
    if (!b || b->is_null()) return false;
    if (b->kind != json::Value::Kind::Bool) return std::unexpected(std::string("the dialog's ") + key + " is not a boolean");
    return b->boolean;
  };
  auto title = text("title");
  auto default_path = text("defaultPath");
  auto directory = flag("directory");
  auto multiple = flag("multiple");
  for (auto* e : {&title, &default_path})
    if (!*e) return std::unexpected(e->error());
  for (auto* e : {&directory, &multiple})
    if (!*e) return std::unexpected(e->error());
  o.title = *title;
  // Only the options of the chosen mode are copied. A save therefore keeps multiple at false, and
  // dialog_answer gives it a single path, not a list.
  if (save) {
    o.default_path = *default_path;
  } else {
    o.directory = *directory;
    o.multiple = *multiple;
  }
  if (const json::Value* filters = v->find("filters"); filters && !filters->is_null()) {
    if (!filters->is_array()) return std::unexpected(std::string("the dialog's filters are not a list"));
    for (const auto& f : filters->items) {
      const json::Value* name = f.find("name");
      const json::Value* exts = f.find("extensions");
      if (!f.is_object() || !name || !name->is_string() || !exts || !exts->is_array())
        return std::unexpected(std::string("a dialog filter needs a name and extensions"));
      DialogOptions::Filter filter{name->text, {}};
      for (const auto& e : exts->items) {
        if (!e.is_string()) return std::unexpected(std::string("a dialog filter's extension is not a text"));
        filter.extensions.push_back(e.text);
      }
      o.filters.push_back(std::move(filter));
    }
  }
  return o;
}

std::string dialog_answer(const DialogOptions& options, const std::vector<std::string>& chosen) {
  if (chosen.empty()) return "null";
  json::Writer w;
  // The shape follows the option, not the number of paths: with multiple set, one chosen file
  // still gives ["/a"]. Cancel is null in both cases.
  if (options.multiple) {
    w.begin_array();
    for (const auto& p : chosen) w.string(p);
    w.end_array();
  } else {
    w.string(chosen.front());
  }
  return w.take();
}

// Each call reads the file again from its start. An empty line, an index past the end and a file
// that can't be opened all give the same empty text.
std::string answer_line(const std::string& path, size_t index) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  for (size_t i = 0; std::getline(in, line); ++i) {
    if (i != index) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  return {};
}

namespace {

class NativeDialogs : public Dialogs {
 public:
  explicit NativeDialogs(GtkWindow* parent) : parent_(parent) {}

  void ask(const DialogOptions& o, std::function<void(std::vector<std::string>)> done) override {
    // Save wins over directory if both are set.
    GtkFileChooserAction action = o.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), parent_,
                                                               action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), true);
    gtk_file_chooser_set_select_multiple(chooser, !o.save && o.multiple);
    if (o.save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, true);
      if (!o.default_path.empty()) {
        std::filesystem::path proposed(o.default_path);
        // "/home/me/a.txt" opens /home/me and proposes a.txt; a bare "a.txt" proposes just the
        // name and leaves the folder to GTK.
        if (proposed.has_parent_path() && proposed.is_absolute())
          gtk_file_chooser_set_current_folder(chooser, proposed.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, proposed.filename().c_str());
      }
    }
    // Filters match file names by pattern, so a folder chooser gets none.
    if (!o.directory) {
      for (const auto& f : o.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        // The chooser takes over the filter's floating reference, so there is nothing to release
        // here.
        gtk_file_chooser_add_filter(chooser, filter);
      }
    }
    // ask() returns before the user answers, so the callback moves to the heap and travels as the
    // signal's data. The options are not kept: the handler must not refer to them.
    auto* pending = new std::function<void(std::vector<std::string>)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                       // Takes the callback back from the raw pointer and frees it when the
                       // handler ends. This relies on a single response per dialog.
                       std::unique_ptr<std::function<void(std::vector<std::string>)>> done(
                           static_cast<std::function<void(std::vector<std::string>)>*>(data));
                       std::vector<std::string> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // The list and its strings belong to the caller: each name is copied
                         // before both are freed.
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* f = files; f; f = f->next) chosen.emplace_back(static_cast<char*>(f->data));
                         g_slist_free_full(files, g_free);
                       }
                       // Drops the reference that gtk_file_chooser_native_new gave to ask(). It
                       // has to come after the names are read from the dialog.
                       g_object_unref(d);
                       (*done)(std::move(chosen));
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

 private:
  GtkWindow* parent_;
};

class AnswerFileDialogs : public Dialogs {
 public:
  explicit AnswerFileDialogs(std::string path) : path_(std::move(path)) {}

  // The callback runs before ask() returns. Each call uses up one line, an empty one included, so
  // a cancelled dialog also moves on to the next answer.
  void ask(const DialogOptions&, std::function<void(std::vector<std::string>)> done) override {
    std::string line = answer_line(path_, next_++);
    std::vector<std::string> chosen;
    if (!line.empty()) chosen.push_back(std::move(line));
    done(std::move(chosen));
  }

 private:
  std::string path_;
  size_t next_ = 0;
};

}  // namespace

std::unique_ptr<Dialogs> native_dialogs(GtkWindow* parent) { return std::make_unique<NativeDialogs>(parent); }

std::unique_ptr<Dialogs> answer_file_dialogs(std::string path) {
  return std::make_unique<AnswerFileDialogs>(std::move(path));
}

}  // namespace kr::host
