/*
 * Tests the setup text end to end: real folders are tied to vaults in a temporary folder, packed
 * with create, opened with open and joined again under another path. The fixture gives each test
 * its own application data and a low key cost, which is passed to create and open alike. The tests
 * below the fixture's need no files and check the code, the white space rules and the Bundle's
 * JSON alone. Errors are compared as whole texts, since the user reads them.
 */
#include "account/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "account/secrets.h"
#include "engine/lib/location.h"
#include "engine/state/state_db.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kr::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoCode = "that code doesn't open this setup text: check it, or make a new one on the other computer";
constexpr std::string_view kNoHeader = "that isn't a Kestrune setup text: copy all of it, from KESTRUNE-SETUP-1 on";
constexpr std::string_view kNewer = "this setup text was made by a newer Kestrune: update this computer";
constexpr std::string_view kCut = "the setup text is cut short or changed: copy all of it again";

std::string error_text(const auto& result) { return result ? std::string("succeeded") : result.error().text(); }

// The computer name is fixed to "laptop" because the Bundle's "from" is taken from the
// environment.
class SetupText : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::EnvGuard data{"XDG_DATA_HOME"};
  test::EnvGuard computer{"COMPUTERNAME"};
  account::Seams cheap{{}, store::crypto::KdfCost{64, 1, 1}};

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    ::setenv("COMPUTERNAME", "laptop", 1);
  }
  std::string dir(const std::string& name) {
    fs::create_directories(tmp / name);
    return (tmp / name).string();
  }
  // A folder tied to a new vault of its own.
  std::string tied(const std::string& name) {
    std::string folder = dir(name);
    account::VaultTarget target{dir("vaults/" + name), std::nullopt};
    // EXPECT and not ASSERT: ASSERT returns without a value on failure, which a function that
    // returns a string cannot do.
    EXPECT_TRUE(account::create_vault(target, "family passphrase", cheap));
    auto id = account::connect(folder, target, account::Credential::passphrase("family passphrase"), "laptop", cheap);
    EXPECT_TRUE(id) << error_text(id);
    return folder;
  }
};

TEST_F(SetupText, CreateNeedsATiedFolderAndCreatesNoStateDatabase) {
  std::string untied = dir("untied");
  EXPECT_EQ(error_text(create({}, cheap)), "no folder here syncs with a vault yet");
  EXPECT_EQ(error_text(create({untied}, cheap)), "no folder here syncs with a vault yet");
  EXPECT_FALSE(fs::exists(engine::state_db_path(untied)));

  std::string code = tied("Code");
  fs::remove(account::secrets_path(code));
  // The readable folder comes first, yet its entry is not handed out: one tied folder without its
  // secrets fails the whole call.
  EXPECT_EQ(error_text(create({tied("Notes"), code}, cheap)),
            "no saved key at " + account::secrets_path(code) + "; connect the folder first: No such file or directory (os error 2)");
}

TEST_F(SetupText, OpensWhatItMadeAndJoinsAFolderWithTheCarriedKey) {
  std::string code_folder = tied("Code");
  std::string notes = tied("Notes");
  // The untied folder is passed over without an error, so two entries remain and Notes, third in
  // the list, is folders[1].
  auto made = create({dir("untied"), code_folder, notes}, cheap);
  ASSERT_TRUE(made) << error_text(made);
  EXPECT_TRUE(made->text.starts_with(kHeader));
  EXPECT_EQ(made->code.size(), 14u);

  auto bundle = open(made->text, made->code, cheap);
  ASSERT_TRUE(bundle) << error_text(bundle);
  EXPECT_EQ(bundle->from, "laptop");
  ASSERT_EQ(bundle->folders.size(), 2u);
  EXPECT_EQ(bundle->folders[1].name, "Notes");
  EXPECT_EQ(bundle->folders[1].path, notes);
  EXPECT_EQ(bundle->folders[1].location, (tmp / "vaults/Notes").string());
  EXPECT_FALSE(bundle->folders[1].access_key_id);
  // Two digits are written for each sealed byte, and sealing adds 57 bytes to the JSON. With 200
  // bytes of JSON the text has 17 + 2 * 257 = 531 characters.
  EXPECT_EQ(made->text.size(), kHeader.size() + 2 * (bundle->to_json().size() + 57));

  // Another computer's folder: a fresh one, and one that already holds files.
  std::string other = (tmp / "other/Notes").string();
  auto id = join_folder(bundle->folders[1], other, std::nullopt, cheap);
  ASSERT_TRUE(id) << error_text(id);
  auto conn = account::load(other);
  ASSERT_TRUE(conn && *conn);
  EXPECT_EQ((*conn)->location, bundle->folders[1].location);

  std::string full = dir("full");
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // folder is joined.
  std::ofstream(fs::path(full) / "keep.txt") << "mine";
  ASSERT_TRUE(join_folder(bundle->folders[0], full, "desk", cheap));
  EXPECT_TRUE(fs::exists(fs::path(full) / "keep.txt"));

  std::ofstream(tmp / "a file") << "x";
  EXPECT_EQ(error_text(join_folder(bundle->folders[0], (tmp / "a file").string(), std::nullopt, cheap)),
            "creating " + (tmp / "a file").string() + ": Not a directory (os error 20)");
  FolderSetup damaged = bundle->folders[0];
  // Leaves 63 digits, which fail on the odd count; the 64 letters "g" below have the right length
  // and fail on the first character.
  damaged.master_key.pop_back();
  EXPECT_EQ(error_text(join_folder(damaged, dir("d"), std::nullopt, cheap)),
            "the setup text is damaged: Odd number of digits");
  damaged.master_key = std::string(64, 'g');
  EXPECT_EQ(error_text(join_folder(damaged, dir("d"), std::nullopt, cheap)),
            "the setup text is damaged: Invalid character 'g' at position 0");
}

TEST_F(SetupText, OpeningTakesPastedTextAndTypedCodesLeniently) {
  auto made = create({tied("Code")}, cheap);
  ASSERT_TRUE(made) << error_text(made);
  const std::string& t = made->text;
  std::string hex = t.substr(kHeader.size());
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string lower_code = made->code;
  for (char& c : lower_code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced_code = made->code;
  std::replace(spaced_code.begin(), spaced_code.end(), '-', ' ');
  std::string wrong_code = made->code;
  // Picks a letter that surely differs from the one there, so the code is wrong whatever was
  // drawn.
  wrong_code[0] = wrong_code[0] == 'A' ? 'B' : 'A';

  struct Case {
    std::string text, code, want;
  };
  // White space is dropped first, so positions count characters after the header. "Cheers, Ann"
  // adds 10 of them, an even count, and "C" is a digit, so "h" is the one named. The text twice
  // adds the 17 of the header, an odd count, which is reported before any character; one digit
  // more makes it even, and "K" is named. 15 bytes are too short for a seal; 20 are long enough to
  // try and fail like a wrong code, as does a text without its last byte.
  const Case cases[] = {
      {"Hi, here it is:\r\n\r\n" + t + "\r\n", made->code, "ok"},
      {"KESTRUNE-SET\nUP-1:" + hex.substr(0, 40) + "\n" + hex.substr(40), made->code, "ok"},
      {std::string(kHeader) + upper, made->code, "ok"},
      {t, lower_code, "ok"},
      {t, spaced_code, "ok"},
      {t, "\u3000" + std::string(made->code).erase(4, 1), "ok"},
      {t, wrong_code, std::string(kNoCode)},
      {t, "", std::string(kNoCode)},
      {t + "\nCheers, Ann", made->code, std::string(kCut) + ": Invalid character 'h' at position " + std::to_string(hex.size() + 1)},
      {t + t, made->code, std::string(kCut) + ": Odd number of digits"},
      {t + "\n" + t + "0", made->code, std::string(kCut) + ": Invalid character 'K' at position " + std::to_string(hex.size())},
      {t + "a", made->code, std::string(kCut) + ": Odd number of digits"},
      {"kestrune-setup-1:" + hex, made->code, std::string(kNoHeader)},
      {"", made->code, std::string(kNoHeader)},
      {std::string(kHeader), made->code, "repository data is damaged or not ours: too short"},
      {std::string(kHeader) + hex.substr(0, 30), made->code, "repository data is damaged or not ours: too short"},
      {std::string(kHeader) + hex.substr(0, 40), made->code, std::string(kNoCode)},
      {t.substr(0, t.size() - 2), made->code, std::string(kNoCode)},
      // A later form of the text, or of its seal, is named as such.
      {"KESTRUNE-SETUP-2:" + hex, made->code, std::string(kNewer)},
      {"Here:\nKESTRUNE-SETUP-12:" + hex, "", std::string(kNewer)},
      {std::string(kHeader) + hex.substr(0, 32) + "02" + hex.substr(34), made->code, std::string(kNewer)},
      {"KESTRUNE-SETUP-0:" + hex, made->code, std::string(kNoHeader)},
  };
  for (const Case& c : cases) {
    auto b = open(c.text, c.code, cheap);
    EXPECT_EQ(b ? std::string("ok") : b.error().text(), c.want) << c.text.substr(0, 40) << " / " << c.code;
  }
}

TEST(SetupCode, ShownFormAndNormalizing) {
  std::set<char> alphabet;
  for (char c : std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ")) alphabet.insert(c);
  // No bit set, a mixed pattern and every bit set, so that both ends of the alphabet are used.
  for (uint64_t n : {uint64_t{0}, uint64_t{0x0123456789abcdef}, ~uint64_t{0}}) {
    std::string code = code_of(n);
    ASSERT_EQ(code.size(), 14u);
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(code[9], '-');
    for (size_t i = 0; i < code.size(); ++i)
      if (i != 4 && i != 9) {
        EXPECT_TRUE(alphabet.count(code[i])) << code;
      }
    // Flipping the top four bits must not show, as 12 characters of 5 bits hold only the lowest
    // 60.
    EXPECT_EQ(code_of(n), code_of(n ^ (uint64_t{0xf} << 60)));
  }
  EXPECT_EQ(code_of(0), "0000-0000-0000");
  // Bit 0 lands in the first character. 31 shifted by 55 fills bits 55 to 59, the twelfth
  // character, and 31 is "Z", the last of the alphabet.
  EXPECT_EQ(code_of(1 | uint64_t{31} << 55), "1000-0000-000Z");

  const std::pair<std::string_view, std::string_view> codes[] = {
      {"abcd-efgh-jkmn", "ABCDEFGHJKMN"}, {" O1Il oL\t", "0111" "01"}, {"a\u00e9-b", "A\u00e9B"}, {"", ""}};
  for (const auto& [typed, normal] : codes) EXPECT_EQ(normalize_code(typed), normal) << typed;
  EXPECT_EQ(strip_whitespace("a b\u00a0c\u2028d\te\u0085f"), "abcdef");
}

TEST(SetupBundle, JsonFormAndItsReading) {
  Bundle b;
  b.from = "desk";
  FolderSetup f;
  f.name = "Code";
  f.path = "C:\\Work\\Code";
  f.location = "s3://b/code?region=r";
  f.access_key_id = "id";
  f.secret_access_key = "s\"x";
  f.master_key = std::string(64, 'a');
  b.folders.push_back(f);
  EXPECT_EQ(b.to_json(), R"({"from":"desk","folders":[{"name":"Code","path":"C:\\Work\\Code","location":"s3://b/code?region=r",)"
                         R"("access_key_id":"id","secret_access_key":"s\"x","master_key":")" + std::string(64, 'a') + R"("}]})");
  // White space after the object is accepted, unlike the "x" in the last case below.
  auto back = Bundle::from_json(b.to_json() + " \n");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->folders[0].secret_access_key, "s\"x");

  const std::string key = std::string(64, 'a');
  // An unknown key is ignored, and the two storage keys may be absent or null, while the other
  // fields are required. Column 27 is the "x", counted from 1: the object closes at 25 and a space
  // follows.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"from":"d","folders":[{"name":"n","path":"p","location":"l","master_key":")" + key + R"(","x":1}]})", "ok"},
      {R"({"from":"d","folders":[{"name":"n","path":"p","location":"l","access_key_id":null,"secret_access_key":null,"master_key":")" + key + R"("}]})", "ok"},
      {R"({"from":"d","folders":[{"name":"n","path":"p","location":"l"}]})", "missing field `master_key`"},
      {R"({"from":"d"})", "missing field `folders`"},
      {R"({"from":"d","from":"e","folders":[]})", "duplicate field `from`"},
      {R"({"from":"d","folders":[]} x)", "trailing characters at line 1 column 27"},
  };
  for (const auto& [text, want] : cases) {
    auto r = Bundle::from_json(text);
    EXPECT_EQ(r ? std::string("ok") : r.error(), want) << text;
  }
}

}  // namespace
}  // namespace kr::setup
