/*
 * Pins the exact bytes that answer_json gives for the records and for bare lists, texts, booleans
 * and optionals, and checks that json::parse accepts each answer. Key order and the choice between
 * null and a missing key are part of the comparison, so a change to a serialize needs the same
 * change here. Most records are built from positional initialisers: the order of the values
 * follows the struct, that of the keys follows the writer. The second test covers reading a text
 * back and the forms a double can take.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/commands/results.h"
#include "common/json.h"

namespace kr::commands {
namespace {

// Quotes, a backslash, control characters, DEL, '/', non-ASCII, U+2028, and
// bytes that are not UTF-8 (a lone 0xFF, an overlong '/').
const std::string odd = "a\"b\\c\nd\t\x01\x1f\x7f/\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8|\xFF|\xC0\xAF";
// The JSON form of odd with its outer quotes, ready to stand as a whole value. The first literal
// is raw, so its backslashes are the JSON escapes themselves; the second is an ordinary one, so \x
// gives real bytes. The lone FF becomes one U+FFFD (EF BF BD), and C0 AF becomes two, one for each
// byte. DEL and '/' stay as they are.
const std::string odd_json =
    R"("a\"b\\c\nd\t\u0001\u001f)"
    "\x7f/\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8|\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\"";
// Ends before the first '|', which leaves out the bytes that are not UTF-8: those are replaced
// when written and could not read back unchanged. It must stay below odd, since globals of one
// file are initialised in the order they are defined.
const std::string valid_part = odd.substr(0, odd.find('|'));

TEST(Results, GoldenBytesOfEveryRecord) {
  // A short name for splicing the escaped text between the raw literals below.
  const std::string o = odd_json;
  // branch and busy stay unset here, so the expected text has null for both.
  engine::RepoStatus repo;
  repo.repo = "";
  repo.head = "abc";
  repo.held = 2;
  repo.held_why = {"git is rebasing"};
  // The initialiser runs branch, device, head, note, state, while the JSON runs device, branch,
  // head, state, note; "same commit" is thus the note and "in sync" the state.
  repo.devices = {engine::RepoDevice{std::nullopt, "laptop", "def", "", "held"},
                  engine::RepoDevice{"main", "desk", "abc", "same commit", "in sync"}};
  // Only three texts are set, which shows the defaults: unset optionals as null, counters as 0,
  // busy as [], and no clean-up keys at all.
  FolderStatus starting;
  starting.path = "/home/u/Code";
  starting.name = "Code";
  starting.state = "starting";
  // The counters run from 1 to 11 without a repeat, so two swapped fields would show in the bytes.
  // vault_live_bytes is left empty beside a stored size of 8, and the notice, last in the
  // initialiser, is expected straight after the error.
  FolderStatus busy{"/w",  "w", "desk", "b on AWS S3", "error", "the sync engine stopped", 1, 2, 3, 4, 5, 6,
                    {"a", odd}, 7, 8, std::nullopt, 9, 10, 11, "walked, not watched"};
  // Distinct small numbers again tell the fields apart: in SkippedItem the 9 is bytes and the 1 is
  // files. 0.25 is exact in binary, so its digits raise no question of rounding.
  NotSyncedReport report{{1, 2}, {3, 4}, 5, true, {ReasonRow{"clutter", {0, 0}, {6, 7}}},
                         {ReasonRow{"(files at the top)", {1, 2}, {0, 0}}}, {SkippedItem{"big.iso", "large", 9, 1}},
                         {}, 0.25};
  // Paired below with false for the switch, so "auto" is seen to come from the argument; the
  // default UpdateStatusResult gives true.
  UpdateStatus update{true, std::nullopt, "0.1.1", 1700000000000, false, "0.2.0", "", true, std::nullopt};

  // Each pair holds the answer and the expected bytes. The limits of the integer types are among
  // them, such as 18446744073709551615 and -9223372036854775808, which must come out in full
  // digits. One literal is delimited with x because its label "(files at the top)" contains a
  // parenthesis and quote that would end a plain raw string.
  const std::pair<std::string, std::string> cases[] = {
      {answer_json(SetupFolder{odd, "b on AWS S3", "C:/x", "/home/u/x", true}),
       R"({"name":)" + o + R"(,"vault":"b on AWS S3","there":"C:/x","here":"/home/u/x","syncing":true})"},
      {answer_json(OpenedSetup{"desk", {}}), R"({"from":"desk","folders":[]})"},
      {answer_json(OpenedSetup{"desk", {SetupFolder{"a", "v", "t", "h", false}, SetupFolder{"b", "v", "t", "h", true}}}),
       R"({"from":"desk","folders":[{"name":"a","vault":"v","there":"t","here":"h","syncing":false},)"
       R"({"name":"b","vault":"v","there":"t","here":"h","syncing":true}]})"},
      {answer_json(HistoryList{30, {}}), R"({"keepDays":30,"files":[]})"},
      {answer_json(HistoryList{4294967295u, {HistoryItem{odd, true, -5, "desk", 18446744073709551615ull}}}),
       R"({"keepDays":4294967295,"files":[{"path":)" + o +
           R"(,"deleted":true,"atMs":-5,"by":"desk","versions":18446744073709551615}]})"},
      {answer_json(VersionEntry{R"({"a1":2})", 10, 1700000000000, "desk", false, std::nullopt, std::nullopt}),
       R"({"id":"{\"a1\":2}","size":10,"atMs":1700000000000,"by":"desk","deleted":false,"replacedMs":null,"replacedBy":null})"},
      {answer_json(VersionEntry{"{}", 0, std::numeric_limits<int64_t>::min(), "", true, 7, "laptop"}),
       R"({"id":"{}","size":0,"atMs":-9223372036854775808,"by":"","deleted":true,"replacedMs":7,"replacedBy":"laptop"})"},
      {answer_json(RetentionInfo{0}), R"({"keepDays":0})"},
      {answer_json(VaultCheck{"v", false}), R"({"vault":"v","exists":false})"},
      {answer_json(VaultBeside{"s3://b/p/two", "two", "b/p/two on AWS S3", std::nullopt}),
       R"({"location":"s3://b/p/two","name":"two","vault":"b/p/two on AWS S3","usedBy":null})"},
      {answer_json(VaultBeside{"/v/two", "two", "/v/two", odd}),
       R"({"location":"/v/two","name":"two","vault":"/v/two","usedBy":)" + o + "}"},
      {answer_json(ConflictCopy{"a (conflict desk 2024-01-02 0304).txt", "a.txt", "desk", "2024-01-02 03:04", true}),
       R"({"copy":"a (conflict desk 2024-01-02 0304).txt","original":"a.txt","from":"desk","when":"2024-01-02 03:04","originalExists":true})"},
      {answer_json(UpdateStatusResult{}),
       R"({"canUpdate":false,"whyNot":null,"current":"","checkedMs":null,"checking":false,"available":null,"notes":"","ready":false,"error":null,"auto":true})"},
      {update_status_json(update, false),
       R"({"canUpdate":true,"whyNot":null,"current":"0.1.1","checkedMs":1700000000000,"checking":false,"available":"0.2.0","notes":"","ready":true,"error":null,"auto":false})"},
      {answer_json(AppInfo{"0.1.1", "/home/u/.local/share/Kestrune", "/home/u/.local/share/Kestrune/logs", 3}),
       R"({"version":"0.1.1","dataDir":"/home/u/.local/share/Kestrune","logsDir":"/home/u/.local/share/Kestrune/logs","crashes":3})"},
      {answer_json(AutostartState{false, true}), R"({"installed":false,"enabled":true})"},
      {answer_json(PathExplanation{true, std::nullopt, std::nullopt, true}),
       R"({"syncs":true,"reason":null,"at":null,"exists":true})"},
      {answer_json(PathExplanation{false, "clutter", odd, false}),
       R"({"syncs":false,"reason":"clutter","at":)" + o + R"(,"exists":false})"},
      {answer_json(SetupCode{"KESTRUNE-SETUP-1:00ff", "ABCD-EFGH-JKMN"}),
       R"({"text":"KESTRUNE-SETUP-1:00ff","code":"ABCD-EFGH-JKMN"})"},
      {answer_json(starting),
       R"({"path":"/home/u/Code","name":"Code","device":null,"vault":null,"state":"starting","error":null,"notice":null,"pending":0,)"
       R"("uploadingFiles":0,"uploadingBytes":0,"incoming":0,"trackedFiles":0,"trackedBytes":0,"busy":[],"conflicts":0,)"
       R"("vaultStoredBytes":null,"vaultLiveBytes":null,"repos":0,"held":0,"reposAttention":0})"},
      {answer_json(busy),
       R"({"path":"/w","name":"w","device":"desk","vault":"b on AWS S3","state":"error","error":"the sync engine stopped",)"
       R"("notice":"walked, not watched",)"
       R"("pending":1,"uploadingFiles":2,"uploadingBytes":3,"incoming":4,"trackedFiles":5,"trackedBytes":6,"busy":["a",)" +
           o + R"(],"conflicts":7,"vaultStoredBytes":8,"vaultLiveBytes":null,"repos":9,"held":10,"reposAttention":11})"},
      {answer_json(Overview{{}, "synced"}), R"({"folders":[],"state":"synced"})"},
      // Written only when there is something to say.
      {answer_json(Overview{{}, "synced", {"the folder entry 1 of app.json didn't read"}}),
       R"({"folders":[],"state":"synced","setAside":["the folder entry 1 of app.json didn't read"]})"},
      {answer_json([&] {
         // Set by name, as a positional initialiser would have to fill every member declared
         // before these two. Together with the records above, which lack both keys, this covers
         // both sides of the condition.
         FolderStatus s;
         s.state = "synced";
         s.cleanup_stopped = "stopped";
         s.cleanup_held_since_ms = 1700000000000;
         return s;
       }()),
       R"({"path":"","name":"","device":null,"vault":null,"state":"synced","error":null,"notice":null,"pending":0,)"
       R"("uploadingFiles":0,"uploadingBytes":0,"incoming":0,"trackedFiles":0,"trackedBytes":0,"busy":[],"conflicts":0,)"
       R"("vaultStoredBytes":null,"vaultLiveBytes":null,"repos":0,"held":0,"reposAttention":0,)"
       R"("cleanupStopped":"stopped","cleanupHeldSinceMs":1700000000000})"},
      {answer_json(std::vector<ActivityEntry>{{"Code", -1, "uploaded", odd, "", "/home/me/Code"}}),
       R"([{"folder":"Code","atMs":-1,"kind":"uploaded","path":)" + o + R"(,"detail":"","folderPath":"/home/me/Code"}])"},
      {answer_json(std::vector<engine::RepoStatus>{repo}),
       R"([{"repo":"","branch":null,"head":"abc","busy":null,"devices":[)"
       R"({"device":"laptop","branch":null,"head":"def","state":"held","note":""},)"
       R"({"device":"desk","branch":"main","head":"abc","state":"in sync","note":"same commit"}],)"
       R"("held":2,"heldWhy":["git is rebasing"]}])"},
      {answer_json(std::optional<CopyProgress>{}), "null"},
      {answer_json(std::optional<CopyProgress>(CopyProgress{"/t", 1, 2, 3, 4, true, false, false, std::nullopt})),
       R"({"target":"/t","filesDone":1,"filesTotal":2,"bytesDone":3,"bytesTotal":4,"listing":true,"finished":false,"stopped":false,"error":null})"},
      {answer_json(report),
       R"({"synced":{"files":1,"bytes":2},"skipped":{"files":3,"bytes":4},"skippedFolders":5,"measured":true,)"
       R"("reasons":[{"label":"clutter","synced":{"files":0,"bytes":0},"skipped":{"files":6,"bytes":7}}],)"
       R"x("folders":[{"label":"(files at the top)","synced":{"files":1,"bytes":2},"skipped":{"files":0,"bytes":0}}],)x"
       R"("biggestSkipped":[{"path":"big.iso","label":"large","bytes":9,"files":1}],"suspects":[],"seconds":0.25})"},
      {answer_json(std::vector<std::string>{"/a", odd}), R"(["/a",)" + o + "]"},
      {answer_json(std::vector<std::string>{}), "[]"},
      {answer_json(std::string(odd)), o},
      {answer_json(true), "true"},
  };
  for (const auto& [got, want] : cases) {
    // A plain EXPECT, so one wrong record does not hide the ones after it.
    EXPECT_EQ(got, want);
    // Valid JSON whatever the texts held.
    EXPECT_TRUE(json::parse(got).has_value()) << got;
  }
}

// Checks writer and parser against each other: the escapes in valid_part must be undone exactly.
// The rest looks at how seconds is written.
TEST(Results, TextsReadBackUnchangedAndSecondsAreShortestOrNull) {
  auto v = json::parse(answer_json(SetupFolder{valid_part, "", "", "", false}));
  // An assertion that stops the test, since the next line dereferences v.
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->find("name")->text, valid_part);

  auto seconds = [](double s) {
    NotSyncedReport r;
    r.seconds = s;
    std::string j = answer_json(r);
    // The searched key with its quotes and colon is 10 characters long, so the cut starts at the
    // value. seconds is the last key, which is why each expected text ends with the closing brace.
    return j.substr(j.find("\"seconds\":") + 10);
  };
  // A whole number keeps its ".0".
  EXPECT_EQ(seconds(2.0), "2.0}");
  // The shortest digits that read back as the same double, not 0.1000000000000000055.
  EXPECT_EQ(seconds(0.1), "0.1}");
  // The exponent has two digits.
  EXPECT_EQ(seconds(1e-7), "1e-07}");
  // A bare nan or inf would make the whole answer invalid JSON, so both become null.
  EXPECT_EQ(seconds(std::nan("")), "null}");
  EXPECT_EQ(seconds(HUGE_VAL), "null}");
}

}  // namespace
}  // namespace kr::commands
