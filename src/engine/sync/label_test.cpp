/*
 * Checks device_label against a table of names and expected labels, from plain ASCII to other
 * scripts, emoji and an invalid byte, and hex_lower on a few fixed inputs.
 */
#include "engine/sync/label.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace kr::engine {
namespace {

TEST(DeviceLabel, OneCharacterOutPerCharacterIn) {
  struct Case {
    std::string name, label;
  } cases[] = {
      {"Work PC", "Work-PC"},
      {"my. laptop", "my--laptop"},
      {"   ", "---"},
      {"", ""},
      {"a_b-c/d\\e:f'g(h)", "a_b-c-d-e-f-g-h-"},
      {"Caf\xc3\xa9 Stra\xc3\x9f" "e \xc2\xaa\xc2\xb2", "Caf\xc3\xa9-Stra\xc3\x9f" "e-\xc2\xaa\xc2\xb2"},
      {"\xe6\x9d\xb1\xe4\xba\xac", "\xe6\x9d\xb1\xe4\xba\xac"},       // CJK ideographs
      {"\xd9\xa3\xe2\x85\xa2", "\xd9\xa3\xe2\x85\xa2"},               // Arabic-Indic three (Nd), Roman three (Nl)
      {"pc\xf0\x9f\x98\x80\t!", "pc---"},                            // emoji, control, punctuation
      {"a\xffz", "a-z"},                                               // an invalid byte
  };
  for (const auto& c : cases) {
    std::string label = sync::device_label(c.name);
    EXPECT_EQ(label, c.label) << c.name;
    // Holds for the row with the 0xff byte too, because that byte is replaced and not copied.
    EXPECT_TRUE(is_valid_utf8(label));
  }
}

TEST(HexLower, TwoDigitsPerByte) {
  // The length is given because the literal holds a zero byte, where a string_view made from the
  // bare pointer would end.
  EXPECT_EQ(hex_lower(std::string_view("\x0a\xff\x00", 3)), "0aff00");
  EXPECT_EQ(hex_lower(std::string_view()), "");
  EXPECT_EQ(hex_lower(std::string(32, '\x01')).size(), 64u);
}

}  // namespace
}  // namespace kr::engine
