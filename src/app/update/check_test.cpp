/*
 * Runs whole update looks against a local HTTP server, with a fixture that supplies a signed
 * running program and a private download folder. A test routes a feed, an installer and its
 * signature, calls check, and then compares the error text, the status, the server's hit counts
 * and the files on disk. Most cases spoil a single thing and keep the rest valid, so the expected
 * message shows which step refused. The last tests cover the notes filter and transfers that end
 * through a stop request or slowness.
 */
#include "app/update/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/update/http.h"
#include "app/update/test_update.h"

namespace kr::update {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::Route;

// Values are inserted without escaping, so a caller can pass JSON escapes or broken text on
// purpose. extra goes before the closing brace and must bring its own leading comma.
std::string feed_json(const std::string& version, const std::string& url, const std::string& sha256, uint64_t size,
                      const std::string& extra = "") {
  return R"({"version":")" + version + R"(","url":")" + url + R"(","sha256":")" + sha256 + R"(","size":)" +
         std::to_string(size) + extra + "}";
}

// Each test gets a new server, service and fixture, so hit counts and status start fresh.
class CheckTest : public ::testing::Test {
 protected:
  // Replacing the feed address also permits plain http, which the local server needs. The variable
  // belongs to the process and stays set after a test; the next SetUp overwrites it with its own
  // server's address.
  void SetUp() override {
    ::setenv("KESTRUNE_UPDATE_URL", server.url("/feed").c_str(), 1);
    service.program = fx.program();
  }

  // Serves an installer and its signature at /setup and a feed offering it.
  void offer(const std::string& version, const std::string& body, const std::string& signature,
             const std::string& sha256, uint64_t size) {
    server.route("/setup", Route{200, body, {}, {}});
    server.route("/setup.sig", Route{200, signature, {}, {}});
    server.route("/feed", Route{200, feed_json(version, server.url("/setup"), sha256, size, R"(,"notes":"fixes")"), {}, {}});
  }
  // The installer names the version offered (without its leading v's).
  void offer_good(const std::string& version = "v1.2.3") {
    // The file names "1.2.3" when "v1.2.3" is offered. Size, digest and signature are all taken
    // from this same body, so the offer is consistent.
    installer = installer_of(version.substr(version.find_first_not_of('v')));
    offer(version, installer, fx.publisher.sign(installer), test::sha256_hex(installer), installer.size());
  }
  static std::string installer_of(const std::string& note_version) {
    // The version line follows 200,000 filler bytes and is itself followed by text, so it has to
    // be found inside the file and not at either end.
    return std::string(200'000, 'i') + "\nKESTRUNE-RELEASE-VERSION=" + note_version + "\n" + "the new version";
  }

  std::string final_path(const std::string& v) const { return fx.download_dir() + "/" + installer_name(v); }
  std::string partial_path(const std::string& v) const { return fx.download_dir() + "/" + partial_name(v); }

  // JSON string text of s.
  static std::string json_escaped(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') out += std::string("\\") + static_cast<char>(c);
      else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else out += static_cast<char>(c);
    }
    return out;
  }

  test::UpdateFixture fx;
  HttpServer server;
  UpdateService service;
  // Status snapshots taken while the installer is being requested, to show what a user would see
  // in the middle of a download.
  std::vector<UpdateStatus> during;
  std::string installer = installer_of("1.2.3");
};

TEST_F(CheckTest, NewerVersionIsDownloadedVerifiedAndReadyAndASecondLookDownloadsNothing) {
  // Capital hexadecimal digits with a line break after them are the same digest.
  std::string sha = test::sha256_hex(installer);
  // Together with the "\\n" added below, which the JSON reader turns into a line break, this makes
  // a digest that matches only after trimming and folding the letter case.
  std::transform(sha.begin(), sha.end(), sha.begin(), ::toupper);
  offer("vv1.2.3", installer, fx.publisher.sign(installer), sha + "\\n", installer.size());

  // The second call to check is part of the failure message and runs only if the first one failed.
  ASSERT_TRUE(check(service)) << check(service).error().text();
  UpdateStatus s = status(service);
  EXPECT_EQ(s.available, "1.2.3");
  EXPECT_EQ(s.notes, "fixes");
  EXPECT_TRUE(s.ready);
  EXPECT_TRUE(s.checked_ms.has_value());
  ASSERT_TRUE(service.installer);
  EXPECT_EQ(service.installer->path, final_path("1.2.3"));
  // The partial file was renamed, not copied: the final file holds the full body and the partial
  // name is gone.
  EXPECT_EQ(test::read_text(final_path("1.2.3")), installer);
  EXPECT_FALSE(fs::exists(partial_path("1.2.3")));
  struct stat st{};
  ASSERT_EQ(::stat(fx.download_dir().c_str(), &st), 0);
  // Owner only: no other account can read or replace a download.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Remembered so that the second look can be shown to add no request. It rereads the feed but
  // takes the installer from the disk.
  int downloads = server.hits("/setup");
  ASSERT_TRUE(check(service));
  EXPECT_EQ(server.hits("/setup"), downloads);
  EXPECT_TRUE(status(service).ready);

  // The running version offered again: nothing newer, the ready installer stays.
  server.route("/feed", Route{200, feed_json("0.1.1", server.url("/setup"), sha, installer.size()), {}, {}});
  ASSERT_TRUE(check(service));
  // The offer disappears while ready stays true, because a look that finds nothing newer doesn't
  // touch the installer.
  EXPECT_EQ(status(service).available, std::nullopt);
  EXPECT_TRUE(status(service).ready);
  EXPECT_TRUE(service.installer);
}

TEST_F(CheckTest, ADownloadThatIsNotWhatWasPublishedIsDeleted) {
  struct Case {
    const char* name;
    std::string body;
    uint64_t size;
    std::string sha256;
  };
  std::string sha = test::sha256_hex(installer);
  // Short: the transfer completes but the count is one less than announced. Long: the extra byte
  // passes the transfer limit. Other digest: the size is right and only the hash differs.
  std::vector<Case> cases = {
      {"one byte short", installer.substr(1), installer.size(), sha},
      {"one byte long", installer + "x", installer.size(), sha},
      {"other digest", installer, installer.size(), test::sha256_hex("other")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The signature is made for the body actually served, so size or digest is the one thing that
    // can refuse it.
    offer("1.2.3", c.body, fx.publisher.sign(c.body), c.sha256, c.size);
    auto r = check(service);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kNotPublished);
    EXPECT_FALSE(fs::exists(partial_path("1.2.3")));
    EXPECT_FALSE(fs::exists(final_path("1.2.3")));
    EXPECT_FALSE(status(service).ready);
    EXPECT_EQ(status(service).available, std::nullopt);
  }
}

TEST_F(CheckTest, AQuitDuringTheDownloadCutsItShortAndNothingIsReady) {
  offer_good();
  // The last member is called when /setup is requested, so the stop arrives after the feed was
  // accepted and before the installer is complete.
  Route setup{200, installer, {}, [&] { stop(service); }};
  server.route("/setup", setup);
  auto r = check(service);
  ASSERT_FALSE(r);
  // The context in front shows that the installer's transfer was cut, not the feed's.
  EXPECT_EQ(r.error().text(), "downloading the update: the program is quitting");
  EXPECT_FALSE(fs::exists(partial_path("1.2.3")));
  EXPECT_FALSE(status(service).ready);
  EXPECT_FALSE(service.installer);
  EXPECT_FALSE(fs::exists(final_path("1.2.3")));
}

TEST_F(CheckTest, AnotherPublishersSignatureIsRefused) {
  test::Publisher other;
  // Digest and size agree with the body, so the signing key is the only difference.
  offer("1.2.3", installer, other.sign(installer), test::sha256_hex(installer), installer.size());
  auto r = check(service);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the update's signature: not validly signed by this program's publisher");
  EXPECT_FALSE(fs::exists(partial_path("1.2.3")));
  EXPECT_FALSE(status(service).ready);

  // A signature file that is not one, and a missing one.
  server.route("/setup.sig", Route{200, "short", {}, {}});
  r = check(service);
  ASSERT_FALSE(r);
  // "short" has five bytes, so it is refused by its length before any key is involved.
  EXPECT_EQ(r.error().text(), "the update's signature: a signature is 64 bytes, not 5");
  server.route("/setup.sig", Route{404, "", {}, {}});
  r = check(service);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the update's signature: The requested URL returned error: 404")
      << r.error().text();
  EXPECT_FALSE(fs::exists(partial_path("1.2.3")));
}

TEST_F(CheckTest, TheRunningProgramMustCarryTheSignatureToo) {
  offer_good();
  // The update itself is good; just the signature beside the running program comes from another
  // key. This is found after the download, so the partial file must be removed as well.
  test::write_text(fx.exe() + ".sig", test::Publisher().sign("the running program"));
  auto r = check(service);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "this app's own signature: not validly signed by this program's publisher");
  EXPECT_FALSE(fs::exists(partial_path("1.2.3")));
}

TEST_F(CheckTest, RedirectsNeverLeaveHttps) {
  // The first request may use plain http because the feed was replaced, but that permission
  // doesn't extend to a redirect's target.
  server.route("/feed", Route{302, "", {"Location: " + server.url("/feed2")}, {}});
  server.route("/feed2", Route{200, feed_json("0.1.1", server.url("/setup"), "00", 1), {}, {}});
  auto r = check(service);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "reading " + server.url("/feed") + ": redirected to an address that isn't https");
  // Zero hits show that the redirect was refused before a request was sent, not after its answer
  // was read.
  EXPECT_EQ(server.hits("/feed2"), 0);

  // The installer's address is held to the same rule.
  offer_good();
  // Comes after offer_good, which routes /setup itself and would overwrite the redirect.
  server.route("/setup", Route{301, "", {"Location: " + server.url("/elsewhere")}, {}});
  r = check(service);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "downloading the update: redirected to an address that isn't https");
  EXPECT_EQ(server.hits("/elsewhere"), 0);
}

TEST_F(CheckTest, FeedFaultsFailTheLookAndDownloadNothing) {
  const std::string feed = server.url("/feed");
  const std::string setup = server.url("/setup");
  const std::string sha = test::sha256_hex(installer);
  struct Case {
    Route route;
    std::string error;
  };
  // The oversized body is 65,537 spaces, one above the limit. The byte \xff can't occur in UTF-8.
  // The last case is one byte above the installer limit and needs no such file, as the announced
  // number alone is refused.
  std::vector<Case> cases = {
      {{404, "", {}, {}}, "reading " + feed + ": The requested URL returned error: 404"},
      {{200, std::string(65'537, ' '), {}, {}}, "the response is longer than 65536 bytes"},
      {{200, "{\"version\":\"1.2.3\",\"url\":\"\xff\"}", {}, {}}, "the update description isn't UTF-8 text"},
      {{200, R"({"version":"1.2.3","sha256":"00","size":1})", {}, {}},
       feed + " isn't an update description: missing field `url`"},
      {{200, feed_json("1.2.3", setup, sha, 1) + "x", {}, {}}, ""},
      {{200, R"({"version":"1.2.3","version":"1.2.4","url":"u","sha256":"00","size":1})", {}, {}},
       feed + " isn't an update description: duplicate field `version`"},
      {{200, feed_json("1.2.3-../x", setup, sha, 1), {}, {}}, "the published version can't be read: "},
      {{200, feed_json("1.2", setup, sha, 1), {}, {}}, "the published version can't be read: "},
      {{200, feed_json("2.0.0", setup, sha, 314'572'801), {}, {}},
       "the update is unexpectedly large (314572801 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route.body.substr(0, 80));
    server.route("/feed", c.route);
    auto r = check(service);
    ASSERT_FALSE(r);
    // An empty text means that the parser's own wording is left open, and one ending in ": " is
    // compared as a beginning only. Other texts must match exactly.
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().text().starts_with(feed + " isn't an update description: "));
    } else if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // These faults are found before the installer is requested and before the download folder is
  // made, so neither leaves a trace.
  EXPECT_EQ(server.hits("/setup"), 0);
  EXPECT_FALSE(fs::exists(fx.download_dir()));
}

TEST_F(CheckTest, VersionsAreComparedAsSemanticVersions) {
  struct Case {
    const char* offered;
    bool newer;
  };
  // The running version is 0.1.1. A pre-release ranks below its own release, so 0.1.1-rc.1 is
  // older, but 0.1.2-beta.1 is newer. Build text doesn't count for order, so 0.1.1+build.5 is
  // equal.
  for (Case c : {Case{"0.1.2-beta.1", true}, {"0.1.1-rc.1", false}, {"0.1.0", false}, {"0.1.1", false},
                 {"0.1.1+build.5", false}, {"0.1.1-rc.1+build.5", false}, {"0.1.2+build.5", true},
                 {"v0.2.0", true}}) {
    SCOPED_TRACE(c.offered);
    // A look that finds nothing newer leaves ready alone, so the result of the case before would
    // otherwise be read as this one's.
    service.installer.reset();
    service.status_record.ready = false;
    offer_good(c.offered);
    ASSERT_TRUE(check(service)) << check(service).error().text();
    EXPECT_EQ(status(service).available.has_value(), c.newer);
    EXPECT_EQ(status(service).ready, c.newer);
  }
}

TEST_F(CheckTest, APlainAddressIsRefusedUnlessTheFeedIsReplaced) {
  // Under the replaced feed the installer's plain address is downloaded (the
  // tests above); the scheme test itself, as the built-in feed applies it:
  ::unsetenv("KESTRUNE_UPDATE_URL");
  auto [url, overridden] = feed_url();
  EXPECT_FALSE(overridden);
  EXPECT_TRUE(url.starts_with("https://")) << url;
  ::setenv("KESTRUNE_UPDATE_URL", "", 1);
  // An empty variable counts as not set and gives no permission for plain http.
  EXPECT_FALSE(feed_url().second);
  ::setenv("KESTRUNE_UPDATE_URL", "http://127.0.0.1:1/f", 1);
  EXPECT_EQ(feed_url(), (std::pair<std::string, bool>("http://127.0.0.1:1/f", true)));
}

// The signature covers the version the installer names in its own bytes: a
// feed cannot offer an older signed build under a newer version.
TEST_F(CheckTest, ASignedBuildThatIsNotTheOfferedNewerVersionIsRefused) {
  const std::string m = "KESTRUNE-RELEASE-VERSION=";
  struct Case {
    std::string body;
    std::string error;
  };
  // Three files name one wrong version, older, equal to and newer than the running one or the
  // offer; one names none; the last names two. Its second marker follows other text on the same
  // line and must still be found.
  const Case cases[] = {
      {installer_of("0.1.0"), "the update is version 0.1.0, not 1.2.3 as its description says"},
      {installer_of("0.1.1"), "the update is version 0.1.1, not 1.2.3 as its description says"},
      {installer_of("1.2.4"), "the update is version 1.2.4, not 1.2.3 as its description says"},
      {"an old build that names nothing", "the update doesn't name its own version"},
      {installer_of("1.2.3") + m + "0.1.0\n", "the update names more than one version of its own (1.2.3, 0.1.0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Signature, digest and size are right for each body, so the version inside the file is all
    // that can refuse it.
    offer("1.2.3", c.body, fx.publisher.sign(c.body), test::sha256_hex(c.body), c.body.size());
    auto r = check(service);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_FALSE(service.installer);
    EXPECT_FALSE(status(service).ready);
    EXPECT_FALSE(fs::exists(final_path("1.2.3")));
    EXPECT_FALSE(fs::exists(partial_path("1.2.3")));
  }
  // The offered version must be newer than the running one as well.
  FileCheck same;
  same.releases = {"0.1.1"};
  // Called directly, because check stops at an equal version before it downloads anything.
  EXPECT_EQ(check_release(same, "0.1.1", "0.1.1").error().text(), "the update's version 0.1.1 isn't newer than this app's 0.1.1");
  EXPECT_TRUE(check_release(same, "0.1.1", "0.1.0"));
}

// Whoever controls the feed or the path to it, without the signing key.
TEST_F(CheckTest, ADownloadReadsAtMostTheAnnouncedSizeAndLeavesNothingBehind) {
  std::atomic<uint64_t> sent{0};
  // Announces 1000 bytes; the body comes from the handler set below instead of from this route.
  offer("1.2.3", "", fx.publisher.sign(installer), test::sha256_hex(installer), 1000);
  Route endless{200, "", {}, {}, [&](const auto& send) {
                  // Sends 64 KiB pieces up to 400 MiB unless sending fails first. The count
                  // therefore shows how early the client hung up, and it is atomic because the
                  // server and the test both use it.
                  const std::string piece(65'536, 'x');
                  while (sent < (uint64_t{400} << 20) && send(piece)) sent += piece.size();
                }};
  server.route("/setup", endless);
  auto r = check(service);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNotPublished);
  EXPECT_LT(sent.load(), uint64_t{32} << 20);  // what the sockets held, not the 300 MiB cap
  EXPECT_FALSE(fs::exists(partial_path("1.2.3")));

  // Downloads cut off at three offers: the cache holds none of them.
  for (const std::string v : {"2.0.0", "3.0.0", "4.0.0"}) {
    SCOPED_TRACE(v);
    std::string body = installer_of(v);
    offer(v, "", fx.publisher.sign(body), test::sha256_hex(body), body.size());
    // The header promises the whole body and the handler sends half, so the transfer breaks off.
    // The handler refers to this pass's body, and /setup is routed anew before it is requested
    // again.
    server.route("/setup", Route{200, "", {"Content-Length: " + std::to_string(body.size())}, {},
                                 [&](const auto& send) { send(std::string_view(body).substr(0, body.size() / 2)); }});
    EXPECT_FALSE(check(service));
  }
  // Directory order isn't fixed, so comparing lists works because at most one name is expected.
  auto downloads = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fx.download_dir()))
      if (e.path().filename().string().starts_with("Kestrune_")) names.push_back(e.path().filename().string());
    return names;
  };
  EXPECT_EQ(downloads(), std::vector<std::string>{});

  // A ready installer is the only one the cache keeps; at start it goes too.
  test::write_text(partial_path("0.9.0"), "left from an older run");
  // The leftover belongs to version 0.9.0, so this download doesn't overwrite it. It goes when the
  // finished look clears everything but the new installer.
  offer_good();
  ASSERT_TRUE(check(service));
  EXPECT_EQ(downloads(), std::vector<std::string>{installer_name("1.2.3")});
  UpdateService next;
  start(next, fx.program());  // a development build: no thread, the cache cleared all the same
  EXPECT_EQ(downloads(), std::vector<std::string>{});
}

TEST_F(CheckTest, AnOfferIsShownOnlyOnceItsInstallerPassedEveryCheck) {
  // Mixes markup, a direction override with its end mark, a terminal colour sequence, a line break
  // and a bell.
  const std::string notes = "<b>urgent</b> \u202Eexe.evil\u202C \x1b[31mred\r\nline\x07 two";
  auto serve = [&](const std::string& version, const std::string& body, const std::string& signature) {
    // Takes the snapshot at the request for the installer, when the feed has been read but nothing
    // is verified yet.
    server.route("/setup", Route{200, body, {}, [&] { during.push_back(status(service)); }});
    server.route("/setup.sig", Route{200, signature, {}, {}});
    server.route("/feed", Route{200, feed_json(version, server.url("/setup"), test::sha256_hex(body), body.size(),
                                               R"(,"notes":")" + json_escaped(notes) + "\""),
                                {}, {}});
  };
  // Signed by someone else: nothing shown while it downloads, nor after.
  const std::string forged = installer_of("99.0.0");
  serve("99.0.0", forged, test::Publisher().sign(forged));
  EXPECT_FALSE(check(service));
  const std::string good = installer_of("1.2.3");
  serve("1.2.3", good, fx.publisher.sign(good));
  ASSERT_TRUE(check(service));
  // One snapshot for each look, so both really reached the download. The good offer was hidden at
  // that moment as well.
  ASSERT_EQ(during.size(), 2u);
  for (const UpdateStatus& s : during) {
    EXPECT_EQ(s.available, std::nullopt);
    EXPECT_EQ(s.notes, "");
  }
  EXPECT_EQ(status(service).available, "1.2.3");
  // The escape byte goes but its "[31m" stays as ordinary letters. The carriage return vanishes,
  // the line feed becomes a space, and the markup is kept as text.
  EXPECT_EQ(status(service).notes, "<b>urgent</b> exe.evil [31mred line two");
  // A newer offer that fails takes the earlier one's place with nothing,
  // also in the cache.
  serve("99.0.0", forged, test::Publisher().sign(forged));
  EXPECT_FALSE(check(service));
  // Clearing happens before the new download, so its failure doesn't bring the earlier installer
  // back.
  EXPECT_FALSE(fs::exists(final_path("1.2.3")));
  EXPECT_EQ(status(service).available, std::nullopt);
  EXPECT_EQ(status(service).notes, "");
  EXPECT_FALSE(status(service).ready);
}

TEST(UpdateNotes, ShownAsOneLineOfPlainTextWithinTheLimit) {
  // The line feed and tab together leave one space, the two direction marks leave nothing, and the
  // outer spaces are dropped.
  EXPECT_EQ(display_notes("  fixes\n\tand\u200F more\u2066  "), "fixes and more");
  EXPECT_EQ(display_notes("\xc2\x85\xc2\x9b" "ok\x7f"), "ok");  // C1 controls and DEL
  const std::string long_notes(kNotesMax + 50, 'n');
  // 650 letters give 600 and the ellipsis; exactly 600, below, get no ellipsis.
  EXPECT_EQ(display_notes(long_notes), std::string(kNotesMax, 'n') + "\u2026");
  EXPECT_EQ(display_notes(std::string(kNotesMax, 'n')), std::string(kNotesMax, 'n'));
}

// A feed that sends a byte every half second.
Route trickle(std::atomic<int>& sent, int bytes) {
  // The counter lives in the test, so it can be read while the server sends. Sending stops at the
  // wanted number or when the client has gone.
  return Route{200, "", {}, {}, [&sent, bytes](const auto& send) {
                 for (; sent < bytes; ++sent) {
                   if (!send(" ")) return;
                   std::this_thread::sleep_for(std::chrono::milliseconds(500));
                 }
               }};
}

TEST_F(CheckTest, ATricklingFeedEndsWhenTheProgramStopsOrWhenItIsTooSlow) {
  std::atomic<int> sent{0};
  // Sixty bytes at half a second each would last 30 seconds, far longer than either ending tested
  // here.
  server.route("/feed", trickle(sent, 60));
  std::thread quit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop(service);
  });
  auto r = check(service);
  // Read before the join, so it tells how far the feed had come when check returned.
  const int when = sent;
  quit.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "reading " + server.url("/feed") + ": " + std::string(kQuitting));
  // Twenty bytes stand for about ten seconds, which leaves a slow machine ample room after a stop
  // at half a second.
  EXPECT_LT(when, 20);  // long before the feed's 30 s were over

  std::atomic<int> slow{0};
  server.route("/slow", trickle(slow, 60));
  GetOptions options;
  options.max_body = 100;
  options.allow_plain_http = true;
  // One second of low speed is enough to give up, so the request should end by itself, with no
  // stop request involved. http_get_text is called directly because check offers no way to set
  // this.
  options.low_speed_time = std::chrono::seconds(1);
  auto text = http_get_text(server.url("/slow"), options);
  const int slow_when = slow;
  ASSERT_FALSE(text);
  EXPECT_LT(slow_when, 20);
}

}  // namespace
}  // namespace kr::update
