/*
 * Tests the parts between the web page and the program without opening a window. Asset lookup runs
 * on files held in memory, the context is built from an empty set of them, and the gate functions
 * are asked about tables of addresses taken from that context. The bridge tests feed raw messages
 * to the request reader, compare encoded answers as exact text, and collect what a reply sends in
 * a vector, so that a missing or second answer shows up as a different list.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "app/ui/assets.h"
#include "app/ui/bridge.h"
#include "common/json.h"
#include "app/ui/context.h"
#include "app/ui/gate.h"

namespace kr::ui {
namespace {

// Stands in for the real files with a map from path to content. Paths are matched exactly, without
// a leading slash, so the fallbacks seen in the tests come from serve and not from here.
class MapAssets : public Assets {
 public:
  explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<std::string> read(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> files_;
};

// Has no script-src of its own: the lookup test expects serve to add it, while the context test
// expects this text unchanged.
const std::string kPolicy = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

TEST(Serve, LookupFallsBackToRouteFilesAndThePageDocument) {
  MapAssets assets({{"index.html", "<doc>"},
                    {"assets/index-1a.js", "js"},
                    {"help.html", "<help>"},
                    {"guide/index.html", "<guide>"},
                    {"assets/logo-2b.png", "png"}});
  struct Case {
    std::string request, served, type;
  };
  const std::vector<Case> cases = {
      {"/", "index.html", "text/html"},
      {"", "index.html", "text/html"},
      {"/index.html/", "index.html", "text/html"},
      {"/settings", "index.html", "text/html"},
      {"/help", "help.html", "text/html"},
      {"/guide/", "guide/index.html", "text/html"},
      {"/assets/index-1a.js", "assets/index-1a.js", "text/javascript"},
      {"/assets/logo-2b.png", "assets/logo-2b.png", "image/png"},
  };
  // The request is streamed into each check because the table has no case names. ASSERT_TRUE comes
  // first since the lines after it read through the optional.
  for (const auto& c : cases) {
    auto file = serve(assets, c.request, kPolicy);
    ASSERT_TRUE(file) << c.request;
    EXPECT_EQ(file->path, c.served) << c.request;
    EXPECT_EQ(file->content_type, c.type) << c.request;
    // The policy belongs to documents: an HTML answer must carry one and a script or picture must
    // not, including when a route such as "/settings" falls back to index.html.
    EXPECT_EQ(file->security_policy.has_value(), c.type == "text/html") << c.request;
  }
  EXPECT_EQ(*serve(assets, "/", kPolicy)->security_policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'");
  // With no index.html to fall back on, even "/" gives nothing.
  EXPECT_FALSE(serve(MapAssets({}), "/", kPolicy));
}

// The assets are empty because these tests read only the declared values. The flag switches the
// page address between the built-in scheme and the local development server.
AppContext test_context(bool development = false) {
  return generate_context(std::make_shared<MapAssets>(std::map<std::string, std::string>{}), development);
}

TEST(Context, DeclaresTheOneWindowAndThePolicy) {
  const AppContext c = test_context();
  EXPECT_EQ(c.identity.identifier, "app.kestrune.desktop");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Kestrune");
  EXPECT_EQ(c.window.width, 1040);
  EXPECT_EQ(c.window.height, 740);
  EXPECT_EQ(c.window.min_width, 640);
  EXPECT_EQ(c.window.min_height, 420);
  EXPECT_FALSE(c.window.visible);
  EXPECT_EQ(c.security_policy, kPolicy);
  EXPECT_EQ(c.page_url, "kestrune://app/index.html");
  EXPECT_EQ(test_context(true).page_url, "http://localhost:1420/");
}

TEST(Gate, OnlyTheOwnOriginIsThePage) {
  const AppContext c = test_context();
  struct Case {
    std::string uri;
    bool own;
  };
  const std::vector<Case> cases = {
      {"kestrune://app/index.html", true},
      {"kestrune://app", true},
      {"kestrune://app/?x#y", true},
      {"kestrune://app#top", true},
      {"kestrune://app.evil/index.html", false},
      {"kestrune://app@evil/", false},
      {"kestrune://apps/", false},
      {"http://app/index.html", false},
      {"https://example.org/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& x : cases) {
    EXPECT_EQ(is_own_page(c, x.uri), x.own) << x.uri;
    EXPECT_EQ(accepts_commands(c, "main", x.uri), x.own) << x.uri;
    // The label decides by itself: even the own page gets no commands from another window.
    EXPECT_FALSE(accepts_commands(c, "other", x.uri)) << x.uri;
  }
  EXPECT_TRUE(is_own_page(test_context(true), "http://localhost:1420/settings"));
  EXPECT_FALSE(is_own_page(test_context(true), "http://localhost:14200/"));
}

TEST(Gate, NavigationStaysOnThePageAndOutsideLinksGoToTheBrowser) {
  const AppContext c = test_context();
  EXPECT_EQ(navigation(c, "kestrune://app/settings", false), LinkAction::Allow);
  EXPECT_EQ(navigation(c, "https://example.org/", false), LinkAction::Refuse);
  EXPECT_EQ(navigation(c, "https://example.org/", true), LinkAction::OpenInBrowser);
  // The modifier key only helps the listed schemes; a file address stays refused with it.
  EXPECT_EQ(navigation(c, "file:///etc/passwd", true), LinkAction::Refuse);
  struct Case {
    std::string uri;
    LinkAction action;
  };
  const std::vector<Case> windows = {
      {"https://example.org/a", LinkAction::OpenInBrowser}, {"HTTP://example.org/", LinkAction::OpenInBrowser},
      {"mailto:me@example.org", LinkAction::OpenInBrowser}, {"tel:+4912345", LinkAction::OpenInBrowser},
      {"kestrune://app/index.html", LinkAction::Refuse},     {"file:///etc/passwd", LinkAction::Refuse},
      {"javascript:alert(1)", LinkAction::Refuse},           {"http:", LinkAction::Refuse},
  };
  // "HTTP:" shows that the scheme's letter case doesn't matter, and the bare "http:" that
  // something must follow it. The own page is refused here although navigation allows it.
  for (const auto& w : windows) EXPECT_EQ(new_window(w.uri), w.action) << w.uri;
}

TEST(Bridge, ReadsRequestsAndRefusesMalformedOnes) {
  auto r = read_request(R"({"kind":"invoke","cmd":"rules","args":"{\"folder\":\"/a\"}"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, Request::Kind::Invoke);
  EXPECT_EQ(r->name, "rules");
  EXPECT_EQ(r->args_json, R"({"folder":"/a"})");
  EXPECT_EQ(read_request(R"({"kind":"dialog","cmd":"open","args":"{}"})")->kind, Request::Kind::Dialog);
  // In order: no text, a root that isn't an object, missing args, an unknown kind, args that
  // aren't a string, and a cmd that isn't one.
  for (const char* bad : {"", "[]", R"({"kind":"invoke","cmd":"x"})", R"({"kind":"other","cmd":"x","args":"{}"})",
                          R"({"kind":"invoke","cmd":"x","args":5})", R"({"kind":"invoke","cmd":1,"args":"{}"})"})
    EXPECT_FALSE(read_request(bad)) << bad;
  // Whatever the arguments hold reaches the command unchanged: its own reader
  // answers for them.
  std::string deep;
  // Ten thousand nested objects would strain a reader that descended into them. Inside the message
  // they are one JSON string, so the request reader has no depth to follow.
  for (int i = 0; i < 10000; ++i) deep += "{\"a\":";
  deep += "0" + std::string(10000, '}');
  for (const std::string& args : {std::string("[1]"), std::string("5"), std::string("\"text\""), std::string("not json"),
                                  std::string(R"({"folder":"\udc00"})"), deep}) {
    std::string message = R"({"kind":"invoke","cmd":"overview","args":)";
    // Adds the arguments as a quoted, escaped string, which is why even "not json" makes a valid
    // message. Reading must undo exactly this escaping.
    json::write_string(message, args);
    message += "}";
    auto request = read_request(message);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->args_json, args);
  }
}

TEST(Bridge, AnswersTravelAsEnvelopes) {
  EXPECT_EQ(encode_answer(Answer(R"({"a":1})")), R"({"ok":true,"value":{"a":1}})");
  // An answer without text becomes null, since an empty value would leave the envelope invalid
  // JSON.
  EXPECT_EQ(encode_answer(Answer("")), R"({"ok":true,"value":null})");
  EXPECT_EQ(encode_answer(std::unexpected(std::string("that folder is \"busy\""))),
            R"({"ok":false,"error":"that folder is \"busy\""})");
  EXPECT_EQ(event_script("window-shown", "true"), R"(window.__KESTRUNE_HOST__ && window.__KESTRUNE_HOST__.emit("window-shown", true);)");
}

TEST(Bridge, EveryCallGetsExactlyOneAnswer) {
  std::vector<std::string> sent;
  {
    Reply reply = exactly_once([&](std::string e) { sent.push_back(std::move(e)); });
    // Copies share one right to answer: the first call, through the copy, sends 1, and the later
    // call through the original sends nothing.
    Reply copy = reply;
    copy(Answer("1"));
    reply(Answer("2"));
  }
  {
    // Never called: going out of scope must itself send an error, or the page would wait for an
    // answer forever.
    Reply dropped = exactly_once([&](std::string e) { sent.push_back(std::move(e)); });
  }
  {
    // Answered later on another thread, as a pool command does.
    Reply reply = exactly_once([&](std::string e) { sent.push_back(std::move(e)); });
    // The reply is moved into the thread, so the emptied original must not send the "without an
    // answer" error as well. The join makes the vector complete before it is compared.
    std::thread([r = std::move(reply)] { r(std::unexpected(std::string("late"))); }).join();
  }
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"ok":true,"value":1})",
                                            R"({"ok":false,"error":"the command ended without an answer"})",
                                            R"({"ok":false,"error":"late"})"}));
}

}  // namespace
}  // namespace kr::ui
