/*
 * Runs the trash and the opener on real files in a temporary folder, with the desktop replaced at
 * two points: a launch callback that records addresses, and a file manager served from a thread on
 * a private session bus. What the opener is given ends up either launched or shown, and the tests
 * compare those two records with what they expect. The private bus has to be up before the opener
 * or the fake manager asks for the session bus, and the fake has to be gone before the bus is
 * taken down.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/desktop.h"
#include "support/temp_dir.h"

namespace kr::platform::desktop {
namespace {

namespace fs = std::filesystem;

TEST(Trash, MovesToTheUsersTrashAndNeverDeletesOtherwise) {
  test::TempDir dir;
  // GLib reads the data folder once, before this test's first GLib call.
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  test::write_text(dir / "work" / "a (conflict).txt", "mine");
  auto trash = system_trash();
  ASSERT_TRUE(trash->trash((dir / "work" / "a (conflict).txt").string()));
  EXPECT_FALSE(fs::exists(dir / "work" / "a (conflict).txt"));
  // The space and parentheses of the name survive unchanged: the content lies under files with the
  // same name, and its record under info adds .trashinfo to it.
  EXPECT_EQ(test::read_text(dir / "data" / "Trash" / "files" / "a (conflict).txt"), "mine");
  EXPECT_TRUE(fs::exists(dir / "data" / "Trash" / "info" / "a (conflict).txt.trashinfo"));

  auto missing = trash->trash((dir / "work" / "gone.txt").string());
  ASSERT_FALSE(missing);
  // Only the prefix is compared, because what follows the colon is GLib's own message.
  EXPECT_TRUE(missing.error().text().starts_with("moving " + (dir / "work" / "gone.txt").string() + " to the trash: "))
      << missing.error().text();
}

// A file manager on a private session bus that records what it was asked to show.
class FakeFileManager {
 public:
  // Returns once serve() has asked for the bus name. A reveal() sent earlier could find no file
  // manager and fall back to launching the folder.
  FakeFileManager() {
    // Started in the body, not in the initialiser list: thread_ is declared first, so serve()
    // would otherwise use the mutex and the flag before they are constructed.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeFileManager() {
    // loop_ was set before ready_, which the constructor waited for, so it is not null here. The
    // join lets serve() finish its cleanup before the members it uses are destroyed.
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::vector<std::string> shown() {
    // The handler appends from the serving thread, so the caller gets a copy made under the lock.
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls to the context that is the thread's default when the object is
    // registered. Without this push they would go to the global context, which nothing here runs,
    // and the opener would wait until its call timed out.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, false);
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    // This is the process's shared connection, the same one the opener gets, so its call travels
    // to the bus and back over one connection.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
           GDBusMethodInvocation* call, gpointer self) {
          auto* me = static_cast<FakeFileManager*>(self);
          GVariantIter* uris = nullptr;
          const char* startup = nullptr;
          // The iterator is allocated and must be freed; the strings are borrowed from params, and
          // push_back copies them.
          g_variant_get(params, "(as&s)", &uris, &startup);
          const char* uri = nullptr;
          std::lock_guard lock(me->mu_);
          while (g_variant_iter_next(uris, "&s", &uri)) me->shown_.push_back(uri);
          g_variant_iter_free(uris);
          // Answered after the addresses are recorded, so shown() already holds them when reveal()
          // returns.
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr, nullptr, {}};
    // Registered before the name is requested, so a call that arrives as soon as the name is owned
    // finds its object.
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_object_unref(bus);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  // Created by the serving thread, which also drops it; the destructor uses it only to quit.
  GMainLoop* loop_ = nullptr;
  // Guards ready_ and shown_, which both threads touch.
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<std::string> shown_;
};

TEST(Reveal, AsksTheFileManagerElseOpensTheFolder) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  test::TempDir dir;
  // The space in the name shows that addresses are percent-encoded, as %20.
  test::write_text(dir / "src" / "main file.cpp", "x");
  const std::string file = (dir / "src" / "main file.cpp").string();
  std::vector<std::string> launched;
  auto opener = system_opener([&](const std::string& uri) -> AppResult<void> {
    launched.push_back(uri);
    return {};
  });

  // No file manager on the bus: its folder opens.
  ASSERT_TRUE(opener->reveal(file));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], "file://" + (dir / "src").string());

  {
    FakeFileManager manager;
    ASSERT_TRUE(opener->reveal(file));
    EXPECT_EQ(manager.shown(), std::vector<std::string>{"file://" + (dir / "src").string() + "/main%20file.cpp"});
  }
  // Still the one launch from before: the manager's reply ended reveal() ahead of its fallback.
  EXPECT_EQ(launched.size(), 1u);

  // Existence is checked before the bus is asked, so the error is the same with or without a file
  // manager.
  auto missing = opener->reveal((dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "showing " + (dir / "nope").string() + ": No such file or directory (os error 2)");
  // A C++ source counts as a document, so the file itself is launched and not its folder.
  ASSERT_TRUE(opener->open_path(file));
  EXPECT_EQ(launched.back(), "file://" + (dir / "src").string() + "/main%20file.cpp");
  // Waits for the shared connection to go away, so all references to it must have been dropped by
  // now.
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

// A file to open, and whether it opens (else it is shown in the file manager).
struct DocumentCase {
  // Goes into the expected address without escaping, so it must hold no character that needs
  // percent-encoding.
  const char* name;
  // A std::string and not a C string, since many cases hold zero bytes.
  std::string content;
  bool opens;
};

// Writes each case's file into dir and opens it with an opener that records
// what it launches; where each should end up is added to opened or shown.
std::unique_ptr<Opener> open_each(std::span<const DocumentCase> cases, const fs::path& dir,
                                  std::vector<std::string>& launched, std::vector<std::string>& opened,
                                  std::vector<std::string>& shown) {
  // Keeps a reference to launched, so the returned opener must not be used after that vector is
  // gone.
  auto opener = system_opener([&launched](const std::string& uri) -> AppResult<void> {
    launched.push_back(uri);
    return {};
  });
  for (const DocumentCase& c : cases) {
    test::write_text(dir / c.name, c.content);
    // Being shown instead of opened is a success too, so this holds for each case; the lists tell
    // the two apart.
    EXPECT_TRUE(opener->open_path((dir / c.name).string())) << c.name;
    (c.opens ? opened : shown).push_back("file://" + (dir / c.name).string());
  }
  // Handed back so that a test can open more paths into the same record.
  return opener;
}

// Files that sync brought, under names that hide what they are: only the
// document opens; the rest is shown in the file manager.
TEST(OpenPath, OpensOnlyDocumentsAndShowsProgramsByTheirContentType) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  test::TempDir dir;
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes; read as a plain C string the header would end after its
  // first letter.
  const std::string lnk_header = "L\0\0\0\x01\x14\x02\0\0\0\0\0\xc0\0\0\0\0\0\0\x46"s;
  const DocumentCase cases[] = {
      {"README", "MZ\x90\0\3\0\0\0\4\0\0\0\xff\xff\0\0"s + std::string(64, '\0'), false},
      {"setup", "MZ\x90\0\3\0\0\0\4\0\0\0\xff\xff\0\0"s + std::string(64, '\0'), false},
      {"install", "#!/bin/sh\nrm -rf \"$HOME/x\"\n", false},
      {"Shortcut.lnk", lnk_header + std::string(56, '\0'), false},
      {"Start.DESKTOP", "[Desktop Entry]\nType=Application\nName=Start\nExec=sh -c 'touch x'\n", false},
      {"tool", "\x7f" "ELF\2\1\1\0"s + std::string(56, '\0'), false},
      {"unknown.bin", "\x01\x02\x03\xfe\xff\0\0\x9a"s, false},
      {"notes", "shopping list: eggs, bread\n", true},
  };
  std::vector<std::string> launched, opened, shown;
  {
    FakeFileManager manager;
    auto opener = open_each(cases, dir.path(), launched, opened, shown);
    // The target is the one file that opens, yet the link does not: opening it with O_NOFOLLOW
    // fails with ELOOP, and the link itself is shown.
    fs::create_symlink(dir / "notes", dir / "link to notes");
    EXPECT_TRUE(opener->open_path((dir / "link to notes").string()));
    shown.push_back("file://" + (dir / "link%20to%20notes").string());
    // A folder opens without any guess at its type.
    EXPECT_TRUE(opener->open_path(dir.str()));
    opened.push_back("file://" + dir.str());
    // Equality also proves that no reveal() fell back to the launcher, which would have added a
    // parent folder here.
    EXPECT_EQ(launched, opened);
    EXPECT_EQ(manager.shown(), shown);
  }
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

// A desktop where Wine registered its per-extension types (with a handler
// that runs them): only the known kinds of document open, whatever other
// types the desktop knows; the rest is shown in the file manager.
TEST(OpenPath, OpensOnlyKnownKindsOfDocumentWhateverTypesTheDesktopRegisters) {
  test::TempDir dir;
  // GLib reads the data folders once, before this test's first GLib call.
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  std::string package = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
  // Each extension gets a type of its own, so *.bat becomes application/x-wine-extension-bat, a
  // type outside the lists of documents.
  for (const char* ext : {"bat", "hta", "cmd", "wsf"})
    package += std::string("<mime-type type=\"application/x-wine-extension-") + ext + "\"><glob pattern=\"*." + ext +
               "\"/><comment>Wine " + ext + "</comment></mime-type>\n";
  test::write_text(dir / "data" / "mime" / "packages" / "x-wine-extensions.xml", package + "</mime-info>\n");
  const std::string update = "update-mime-database '" + (dir / "data" / "mime").string() + "' 2>/dev/null";
  // Checked before the bus is started, so a skip leaves nothing to take down.
  if (std::system(update.c_str()) != 0) GTEST_SKIP() << "update-mime-database is not installed";

  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  using namespace std::string_literals;
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89"s;
  // The same bytes serve addon.xpi and report.docx: zip content is let through as a container, and
  // the name then decides, against the first and for the second.
  const std::string zip = "PK\3\4\x14\0\0\0\x08\0"s + std::string(20, '\0');
  // In disk.iso the marker follows 32768 zero bytes, past the 4096 the opener reads, so its
  // refusal cannot rest on that marker.
  const DocumentCase cases[] = {
      {"run.bat", "@echo off\r\nstart calc.exe\r\n", false},
      {"page.hta", "<html><head><script>new ActiveXObject('WScript.Shell').Run('calc')</script></head></html>\n", false},
      {"job.cmd", "@echo off\r\ndel /q *\r\n", false},
      {"task.wsf", "<job><script language=\"VBScript\">CreateObject(\"WScript.Shell\").Run \"calc\"</script></job>\n",
       false},
      {"app.snap", "hsqs"s + std::string(96, '\0'), false},
      {"addon.xpi", zip, false},
      {"disk.iso", std::string(32768, '\0') + "\1CD001\1", false},
      {"drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>\n", false},
      {"page.html", "<!DOCTYPE html><html><script>alert(1)</script></html>\n", false},
      {"figure.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n(x) run\n", false},
      {"print.ps", "%!PS-Adobe-3.0\n(x) run\n", false},
      {"figure.png", "%!PS-Adobe-3.0 EPSF-3.0\n(x) run\n", false},  // PostScript under an image's name
      {"tool.py", "import os\nos.system('id')\n", false},
      {"notes.txt", "shopping list: eggs, bread\n", true},
      {"picture.png", png, true},
      {"photo", png, true},
      {"paper.pdf", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n", true},
      {"report.docx", zip, true},
      {"main.cpp", "#include <cstdio>\nint main() { std::puts(\"hi\"); }\n", true},
  };
  std::vector<std::string> launched, opened, shown;
  {
    FakeFileManager manager;
    open_each(cases, dir / "work", launched, opened, shown);
    EXPECT_EQ(launched, opened);
    EXPECT_EQ(manager.shown(), shown);
  }
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace kr::platform::desktop
