// The outcome rules of gentle reading, with every answer of the file layer
// injected: which outcome, which error, what the sink saw, and that every
// opened file is closed again.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "gentle/read.h"

// The case table names only the fields that matter for each case; g++ 12
// warns about the others although they have default values.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kr::gentle {
namespace {

using platform::FileStamp;
using platform::Lease;
using Kind = GentleRead::Kind;
using namespace std::chrono_literals;

// A fixed last-write time, so that a Complete result can be compared exactly.
const auto t0 = std::chrono::system_clock::time_point(1'700'000'000s);

// The answers for one read. The defaults describe an undisturbed one: the lease is granted and
// both stamps agree. The cases use designated initializers, so they must name fields in the order
// declared here.
struct Script {
  bool online_only = false;
  // Empty means that the open succeeds.
  std::error_code open_error;
  std::expected<Lease, std::error_code> lease = Lease::Granted;
  std::string content;
  size_t max_read = block_size;       // the most one read call returns
  // The read that returns 0 at the end counts too. 0 means broken from the start, -1 never.
  int break_after_reads = -1;         // the lease reads as broken once this many reads returned
  int fail_read = -1;                 // this read call (0-based) fails with EIO
  // Independent of content, so a size that disagrees with it plays a file that shrank or grew
  // before it was read.
  std::optional<FileStamp> start;     // default: size of content, t0
  std::optional<FileStamp> end;       // default: the start stamp
  bool fail_start_stamp = false;
  WhileWritten while_written = WhileWritten::Wait;
};

// Plays one Script against one call of read. The counters and the position only move forward, so
// each case needs a fresh instance.
class FakeLeaseFs : public platform::LeaseFs {
 public:
  explicit FakeLeaseFs(Script s) : s_(std::move(s)) {}
  // Only successful opens are counted, so a refused open expects no close.
  int opens = 0, closes = 0;

  bool online_only(const std::string&) override { return s_.online_only; }
  std::expected<Handle, std::error_code> open(const std::string&) override {
    if (s_.open_error) return std::unexpected(s_.open_error);
    ++opens;
    return 7;
  }
  std::expected<Lease, std::error_code> take_lease(Handle) override { return s_.lease; }
  // Answers without regard to the lease kind, which lets a case show that read ignores a break
  // when no lease was granted. With three whole blocks and a value of 2, the first block takes one
  // read and reaches the sink; the second read then marks the lease broken and its block is
  // dropped.
  bool lease_broken(Handle) override { return s_.break_after_reads >= 0 && reads_ >= s_.break_after_reads; }
  std::expected<size_t, std::error_code> read(Handle, std::span<uint8_t> into) override {
    // The count moves on for the failing call as well. With fail_read at 1 and unlimited reads,
    // the first call fills a whole block that reaches the sink, and the second call fails.
    if (reads_++ == s_.fail_read) return std::unexpected(std::make_error_code(std::errc::io_error));
    // pos_ never passes the content size, so the subtraction cannot wrap. Once the content is used
    // up n is 0, which read takes as the end of the file.
    size_t n = std::min({into.size(), s_.max_read, s_.content.size() - pos_});
    std::copy_n(s_.content.data() + pos_, n, into.data());
    pos_ += n;
    return n;
  }
  std::expected<FileStamp, std::error_code> stamp(Handle) override {
    FileStamp start = s_.start.value_or(FileStamp{s_.content.size(), t0});
    // Told apart by order alone: the first call is the starting stamp, any later one the closing
    // stamp.
    if (stamps_++ == 0) {
      if (s_.fail_start_stamp) return std::unexpected(std::make_error_code(std::errc::io_error));
      return start;
    }
    // Falls back to the starting stamp, including one set by the case, so a case that sets only
    // start differs by byte count and not by stamp.
    return s_.end.value_or(start);
  }
  void close(Handle h) override {
    EXPECT_EQ(h, 7);
    ++closes;
  }

 private:
  Script s_;
  int reads_ = 0, stamps_ = 0;
  size_t pos_ = 0;
};

// One row of the table. error is compared only when kind is empty, while blocks is compared for
// every row, so it also states what reached the sink before a failure.
struct Case {
  const char* name;
  Script script;
  std::optional<Kind> kind;          // nullopt: an error is expected
  std::error_code error;
  std::vector<size_t> blocks;        // block sizes handed to the sink
  // The failing block is still listed in blocks, because the sink records it first.
  int sink_fails_at = -1;            // the sink fails on this block (0-based)
};

// Neighbouring bytes differ (7, 38, 69 and so on), so a lost or repeated byte shows in the
// comparison. The values repeat every 256 bytes.
std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

TEST(GentleRead, OutcomesOfEveryAnswerOfTheFileLayer) {
  const auto mib = block_size;
  const auto eio = std::make_error_code(std::errc::io_error);
  // Differs from the error the fake's read and stamp give, so the sink's own error is seen to come
  // through unchanged.
  const auto no_space = std::make_error_code(std::errc::no_space_on_device);
  // Block sizes follow from the buffer, which is one byte larger than a small starting size. A
  // start of 4 gives a buffer of 5, so six bytes of content arrive as 5 and 1. With reads limited
  // to 4096 bytes, 256 of them fill one whole block before the sink is called.
  std::vector<Case> cases = {
      {"complete in whole blocks", {.content = bytes(2 * mib + 3)}, Kind::Complete, {}, {mib, mib, 3}},
      {"short reads still fill whole blocks", {.content = bytes(mib + 10), .max_read = 4096},
       Kind::Complete, {}, {mib, 10}},
      {"empty file: complete, sink never called", {.content = ""}, Kind::Complete, {}, {}},
      {"online-only placeholder is never opened", {.online_only = true, .content = "x"}, Kind::OnlineOnly, {}, {}},
      {"open would block: held", {.open_error = std::make_error_code(std::errc::operation_would_block)},
       Kind::Held, {}, {}},
      {"missing file is an error", {.open_error = std::make_error_code(std::errc::no_such_file_or_directory)},
       std::nullopt, std::make_error_code(std::errc::no_such_file_or_directory), {}},
      {"open for writing elsewhere: writing", {.lease = Lease::Held, .content = "abc"}, Kind::Writing, {}, {}},
      {"open for writing elsewhere, read anyway: complete while its stamps stay",
       {.lease = Lease::Held, .content = "abc", .while_written = WhileWritten::Read}, Kind::Complete, {}, {3}},
      {"read anyway: a change time that moved is a change",
       {.lease = Lease::Held, .content = "abc", .end = FileStamp{3, t0, t0 + 1ns}, .while_written = WhileWritten::Read},
       Kind::Changed, {}, {3}},
      {"read anyway: a file changed a moment ago is not read yet",
       {.lease = Lease::Held, .content = "abc", .start = FileStamp{3, t0, std::chrono::system_clock::now()},
        .while_written = WhileWritten::Read},
       Kind::Changed, {}, {}},
      {"a file without a lease is still compared by its change time",
       {.lease = Lease::Unavailable, .content = "abc", .end = FileStamp{3, t0, t0}}, Kind::Changed, {}, {3}},
      {"lease request fails", {.lease = std::unexpected(eio), .content = "abc"}, std::nullopt, eio, {}},
      {"lease breaks during the first block", {.content = bytes(3 * mib), .break_after_reads = 1},
       Kind::Needed, {}, {}},
      {"lease breaks during the second block", {.content = bytes(3 * mib), .break_after_reads = 2},
       Kind::Needed, {}, {mib}},
      {"lease breaks after the last block", {.content = bytes(mib), .break_after_reads = 2}, Kind::Needed, {}, {mib}},
      {"no lease: a would-be break is never seen",
       {.lease = Lease::Unavailable, .content = bytes(mib + 1), .break_after_reads = 0}, Kind::Complete, {},
       {mib, 1}},
      {"size differs at the end", {.content = "abcd", .end = FileStamp{5, t0}}, Kind::Changed, {}, {4}},
      {"last-write time differs at the end", {.content = "abcd", .end = FileStamp{4, t0 + 1ns}}, Kind::Changed, {},
       {4}},
      {"fewer bytes than the starting size (shrank)", {.content = "abc", .start = FileStamp{5, t0}},
       Kind::Changed, {}, {3}},
      {"more bytes than the starting size (grew)", {.content = "abcdef", .start = FileStamp{4, t0}},
       Kind::Changed, {}, {5, 1}},
      {"read error", {.content = bytes(2 * mib), .fail_read = 1}, std::nullopt, eio, {mib}},
      {"starting stamp fails", {.content = "abc", .fail_start_stamp = true}, std::nullopt, eio, {}},
      {"sink error on the second block ends the read", {.content = bytes(3 * mib)}, std::nullopt, no_space,
       {mib, mib}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLeaseFs fs(c.script);
    std::vector<size_t> blocks;
    std::string got;
    auto r = read(
        fs, "/f",
        [&](std::span<const uint8_t> block) {
          blocks.push_back(block.size());
          got.append(reinterpret_cast<const char*>(block.data()), block.size());
          // The index is at least 0 here, so the default of -1 never matches. With 1, the second
          // block is recorded and then refused.
          if (static_cast<int>(blocks.size()) - 1 == c.sink_fails_at) return no_space;
          return std::error_code{};
        },
        c.script.while_written);
    // The ASSERT lines guard the access to the value or error below them. A failing one leaves the
    // whole test, so later rows do not run.
    if (c.kind) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->kind, *c.kind);
      if (*c.kind == Kind::Complete) {
        // Expects the content's size and t0, so a row ending in Complete must not set a start
        // stamp that differs from them.
        EXPECT_EQ(*r, GentleRead::complete(c.script.content.size(), t0));
        EXPECT_EQ(got, c.script.content);
      }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(blocks, c.blocks);
    // read has closed its handle by the time it returns, so the counts are final here. Rows that
    // never open the file compare 0 with 0.
    EXPECT_EQ(fs.closes, fs.opens) << "every opened file is closed";
  }
}

}  // namespace
}  // namespace kr::gentle
