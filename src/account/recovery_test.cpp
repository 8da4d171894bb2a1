/*
 * Checks the recovery key text in both directions: exact output for a known key, lenient reading,
 * the error for each kind of bad input, and how well the check catches a single wrong character.
 * Keys are computed from a seed, so each run sees the same ones.
 */
#include "account/recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kr::recovery {
namespace {

using store::crypto::MasterKey;

// A repeatable pattern taken modulo 256: seed 7 starts at 259 - 256 = 3 and each byte adds 11.
MasterKey key_of(uint8_t seed) {
  MasterKey k;
  for (size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<uint8_t>(seed * 37 + i * 11);
  return k;
}

std::string error_of(std::string_view text) {
  auto r = parse(text);
  return r ? "parsed" : r.error().text();
}

TEST(RecoveryKey, FormatIsElevenGroupsAndReadsBack) {
  for (uint8_t seed : {0, 1, 200}) {
    MasterKey k = key_of(seed);
    std::string text = format(k);
    ASSERT_EQ(text.size(), 65u);
    // Hyphens stand at 5, 11 and so on up to 59, and nowhere else; the equality tests both
    // directions at once.
    for (size_t i = 0; i < text.size(); ++i) EXPECT_EQ(text[i] == '-', (i + 1) % 6 == 0) << text;
    auto back = parse(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, k);
  }
  // The bytes 0..31, encoded by hand with the check bytes from b3sum.
  MasterKey counting;
  // A fixed expected text catches a mistake that format and parse share, which reading back alone
  // would miss.
  for (size_t i = 0; i < 32; ++i) counting.bytes[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(format(counting), "000G4-0R40M-30E20-9185G-R38E1-W8124-GK2GA-HC5RR-34D1P-70X3R-FYAA0");
}

TEST(RecoveryKey, LenientReadingGivesTheSameKey) {
  MasterKey k = key_of(7);
  std::string text = format(k);
  std::string bare;
  for (char c : text)
    if (c != '-') bare += c;
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // 0 written as O, 1 as I or l.
  std::string lookalikes = text;
  for (char& c : lookalikes) {
    if (c == '0') c = 'O';
    else if (c == '1') c = (&c - lookalikes.data()) % 2 ? 'I' : 'l';
  }
  std::string spaced;
  for (size_t i = 0; i < bare.size(); ++i) {
    spaced += bare[i];
    // Groups end alternately in a line break and in a mix of space, tab, no-break space and
    // ideographic space, so white space beyond ASCII is covered too.
    if (i % 5 == 4) spaced += i % 10 == 4 ? "\r\n" : " \t\u00a0\u3000";
  }
  const std::vector<std::string> inputs = {
      bare, lower, lookalikes, spaced, "--" + bare.substr(0, 3) + "-" + bare.substr(3) + "-", "  " + text + "\n",
  };
  for (const std::string& in : inputs) {
    auto r = parse(in);
    ASSERT_TRUE(r) << in << ": " << r.error().text();
    EXPECT_EQ(*r, k) << in;
  }
  // The three padding bits of the last character are not read.
  std::string padded = text;
  const std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  size_t last = alphabet.find(padded.back());
  // The last character holds two key bits and three padding bits. format writes the padding as
  // zeros and "| 7" sets it, so '0' becomes '7': another text for the same key.
  padded.back() = alphabet[last | 7];
  ASSERT_NE(padded, text);
  EXPECT_EQ(parse(padded).value(), k);
}

// Errors have an order: a character no key holds, then the count, then the check.
TEST(RecoveryKey, ErrorTexts) {
  std::string text = format(key_of(3));
  std::string typo = text;
  typo[0] = typo[0] == 'A' ? 'B' : 'A';
  // Takes away five characters and their hyphen, leaving 50 of 55.
  std::string dropped = text.substr(6);  // one group gone
  struct Case {
    std::string input;
    std::string error;
  };
  // In "abu" the first two letters are valid and the third isn't; it is shown in upper case
  // because parse converts before it looks the letter up.
  const std::vector<Case> cases = {
      {"", "that isn't a whole recovery key: it has 0 of its 55 characters"},
      {dropped, "that isn't a whole recovery key: it has 50 of its 55 characters"},
      {text + "-0", "that isn't a whole recovery key: it has 56 of its 55 characters"},
      {typo, "that recovery key has a typo in it: check it against the one you saved"},
      // The character test comes first, even when the text is also short.
      {"abu", "that isn't a recovery key: it has \"U\" in it"},
      {text.substr(0, 20) + "*", "that isn't a recovery key: it has \"*\" in it"},
      {"12\u00e9", "that isn't a recovery key: it has \"\u00e9\" in it"},
      {"12_", "that isn't a recovery key: it has \"_\" in it"},
      {std::string("12\xff", 3), "that isn't a recovery key: it has \"\uFFFD\" in it"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input;
}

TEST(RecoveryKey, OneChangedCharacterIsATypo) {
  MasterKey k = key_of(9);
  std::string text = format(k);
  const std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  int typos = 0, total = 0;
  // Leaves out the last character, where a step to the next value could alter padding only and
  // still give the same key.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '-') continue;
    std::string changed = text;
    // The next character of the alphabet, with 'Z' wrapping round to '0', so the value does
    // change.
    changed[i] = alphabet[(alphabet.find(text[i]) + 1) % 32];
    ++total;
    auto r = parse(changed);
    if (!r) {
      EXPECT_EQ(r.error().text(), "that recovery key has a typo in it: check it against the one you saved");
      ++typos;
    } else {
      EXPECT_NE(*r, k);  // a 16-bit check may let one through, never as the same key
    }
  }
  // 54 characters are tried, and one of them may slip through the 16-bit check by chance.
  EXPECT_GE(typos, total - 1);
}

// Compares the whole text, so a lost carriage return or blank line shows up.
TEST(RecoveryKey, FileTextByteForByte) {
  EXPECT_EQ(file_text("AAAAA-BBBBB", "s3://bucket/prefix"),
            "Kestrune recovery key\r\n"
            "\r\n"
            "AAAAA-BBBBB\r\n"
            "\r\n"
            "Vault: s3://bucket/prefix\r\n"
            "\r\n"
            "With it, a computer can join this vault, and the passphrase can be changed, when the\r\n"
            "passphrase is forgotten. Anyone who has it and the storage credentials can read every\r\n"
            "file in the vault: keep it somewhere safe, not only on the computers that sync.\r\n");
}

}  // namespace
}  // namespace kr::recovery
