/*
 * Checks that two computers merging the same pair of edits reach the same bytes, that clashing
 * edits are refused while identical ones pass, and that the size and zero-byte limits hold at
 * their exact edges.
 */
#include "engine/sync/merge.h"

#include <gtest/gtest.h>

#include "engine/sync/paths.h"

namespace kr::engine::sync {
namespace {

const std::string kBase = "one\ntwo\nthree\nfour\nfive\n";

TEST(Merge, EditsOnDifferentLinesGiveTheSameBytesWhicheverComputerMerges) {
  const std::string laptop = "ONE\ntwo\nthree\nfour\nfive\n";
  const std::string desktop = "one\ntwo\nthree\nfour\nFIVE\nsix\n";
  // With equal times and has_blob the author decides: "dev-laptop" sorts after "dev-desktop", so
  // the laptop's text is primary on both computers.
  OrderKey laptop_key{false, 1000, "dev-laptop"}, desktop_key{false, 1000, "dev-desktop"};

  // Each computer holds its own version in its row and receives the other's.
  auto merge_on = [&](const std::string& mine, const OrderKey& my_key, const std::string& theirs,
                      const OrderKey& their_key) {
    // The other computer's key is the incoming one and the own key is the row, so the two calls
    // ask the same question from opposite sides.
    bool incoming_primary = inbox_order(their_key, my_key);
    return incoming_primary ? try_merge(kBase, theirs, mine) : try_merge(kBase, mine, theirs);
  };
  auto on_laptop = merge_on(laptop, laptop_key, desktop, desktop_key);
  auto on_desktop = merge_on(desktop, desktop_key, laptop, laptop_key);
  ASSERT_TRUE(on_laptop.has_value());
  EXPECT_EQ(*on_laptop, "ONE\ntwo\nthree\nfour\nFIVE\nsix\n");
  EXPECT_EQ(on_laptop, on_desktop);
}

TEST(Merge, ConflictingEditsAreNotMerged) {
  EXPECT_EQ(try_merge(kBase, "one\nTWO\nthree\nfour\nfive\n", "one\n2\nthree\nfour\nfive\n"), std::nullopt);
  auto failed = merge_text(kBase, "one\nTWO\nthree\nfour\nfive\n", "one\n2\nthree\nfour\nfive\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().empty());
  // The same edit on both sides is no conflict.
  EXPECT_EQ(try_merge(kBase, "x\n" + kBase, "x\n" + kBase), "x\n" + kBase);
}

TEST(Merge, SizeAndBinaryGate) {
  auto big_edit = [](size_t size) {
    std::string base(size, 'a');
    for (size_t i = 99; i < size; i += 100) base[i] = '\n';
    // Four bytes are swapped for four at the start, and again at the end for the other side, so
    // all three texts have exactly the given size and the edits lie far apart.
    std::string primary = "top\n" + base.substr(4);
    std::string other = base.substr(0, size - 4) + "end\n";
    return std::tuple{base, primary, other};
  };
  {
    auto [b, p, o] = big_edit(kMergeMaxBytes);
    EXPECT_TRUE(try_merge(b, p, o).has_value());
  }
  {
    // One byte over the limit is refused, where the limit itself still merged.
    auto [b, p, o] = big_edit(kMergeMaxBytes + 1);
    EXPECT_FALSE(try_merge(b, p, o).has_value());
    EXPECT_FALSE(try_merge(kBase, p, kBase).has_value());  // any one side too large
  }
  auto with_nul_at = [](size_t pos) {
    std::string s(9000, 'x');
    for (size_t i = 50; i < s.size(); i += 50) s[i] = '\n';
    s[pos] = '\0';
    return s;
  };
  for (int side = 0; side < 3; ++side) {
    std::string in[3] = {kBase, kBase, kBase + "more\n"};
    // Position 7999 is the last of the 8000 bytes probed, so a zero byte there is seen, whichever
    // input holds it.
    in[side] = with_nul_at(7999);
    EXPECT_FALSE(try_merge(in[0], in[1], in[2]).has_value()) << side;
  }
  // Position 8000 is the first byte past the probe: the zero byte goes unseen and the text merges.
  std::string late = with_nul_at(8000);
  EXPECT_TRUE(try_merge(late, late, late + "tail\n").has_value());
}

}  // namespace
}  // namespace kr::engine::sync
