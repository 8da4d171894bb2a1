/*
 * Checks the journal's pure functions, the JSON text of its records, and fetch_parallel, without a
 * vault or storage. Keys are built or written out by hand, so each expectation pins a rule that
 * readers of stored journals depend on: which keys count as numbered, which checkpoint is chosen,
 * how missing authors and vectors are filled in. The JSON tests fix the exact written text and
 * compare streamed reading with reading through a parsed tree. The last tests drive fetch_parallel
 * with plain callbacks to show its result order, thread bound and handling of errors and
 * exceptions.
 */
#include "store/repo/journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "common/error.h"
#include "store/repo/fetch.h"

namespace kr::store {
namespace {

// The number is taken from the text after the last slash, with at most one ".checkpoint" removed,
// so a doubled suffix gives no number. A leading plus is accepted but a minus is not. One past
// UINT64_MAX yields nullopt instead of wrapping round to 0.
TEST(ParseSeq, Table) {
  struct Case {
    std::string key;
    std::optional<uint64_t> seq;
  } cases[] = {
      {"journal/d/00000000000000000007", 7},
      {"journal/d/00000000000000000007.checkpoint", 7},
      {"journal/d/.checkpoint", std::nullopt},
      {".checkpoint", std::nullopt},
      {"journal/d/", std::nullopt},
      {"journal/d/+5", 5},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {"journal/d/notes", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"journal/d/00000000000000000007.checkpoint.checkpoint", std::nullopt},
      {"42", 42},
  };
  for (const Case& c : cases) EXPECT_EQ(model::parse_seq(c.key), c.seq) << c.key;
}

TEST(SegmentsAfter, KeepsNumberedSegmentsAboveInOrder) {
  std::vector<std::string> keys = {model::segment_key("d", 3), model::checkpoint_key("d", 5), "journal/d/notes",
                                   model::segment_key("d", 5), model::segment_key("d", 6), model::segment_key("d", 9)};
  // The bound is exclusive and checkpoints never appear in the result: after 5, the segment and
  // the checkpoint numbered 5 both drop out, leaving 6 and 9.
  EXPECT_EQ(model::segments_after(keys, 5), (std::vector<std::string>{keys[4], keys[5]}));
  EXPECT_EQ(model::segments_after(keys, 0), (std::vector<std::string>{keys[0], keys[3], keys[4], keys[5]}));
  // Numbers are padded to 20 digits, the width of UINT64_MAX, so the byte order of the keys is
  // also their numeric order.
  EXPECT_EQ(model::segment_key("d", 1), "journal/d/00000000000000000001");
}

TEST(NewestCheckpoint, GreatestNumberLaterWinsTies) {
  EXPECT_EQ(model::newest_checkpoint({model::segment_key("d", 50)}), std::nullopt);
  std::vector<std::string> keys = {model::checkpoint_key("d", 30), model::checkpoint_key("d", 40),
                                   model::segment_key("d", 41), "journal/d/x.checkpoint"};
  // Segment 41 is no checkpoint, and "x.checkpoint", though last in the list, has no number and so
  // loses to the numbered 40.
  EXPECT_EQ(model::newest_checkpoint(keys), model::checkpoint_key("d", 40));
  // When no checkpoint has a number, they tie and the last one listed is still returned, so
  // callers must be ready for a key that parse_seq refuses.
  EXPECT_EQ(model::newest_checkpoint({"a/x.checkpoint", "b/y.checkpoint"}), "b/y.checkpoint");
  // "7" and "+7" both parse to 7, so this is a tie as well, decided by place in the list and not
  // by the text.
  EXPECT_EQ(model::newest_checkpoint({"a/7.checkpoint", "b/+7.checkpoint"}), "b/+7.checkpoint");
}

// The path is fixed, so versions made here differ in author, time and vector alone.
FileVersion version(std::string author, int64_t at_ms, VersionVector vv = {}) {
  FileVersion f;
  f.path = "a.txt";
  f.author = std::move(author);
  f.at_ms = at_ms;
  f.vv = std::move(vv);
  return f;
}

// The author has to be filled in before the vector, because a missing vector becomes {author:
// at_ms}. In the other order the first file would be keyed by an empty name instead of "dev".
TEST(CompleteSegment, FillsAuthorThenVector) {
  JournalSegment s{"dev", 4, {}, {RepoHead{"r", {}, "h", 1}}, {}};
  s.files = {version("", 100), version("", -5), version("other", 7), version("", 9, VersionVector({{"x", 3}}))};
  JournalSegment done = model::complete_segment(s);
  EXPECT_EQ(done.files[0].author, "dev");
  EXPECT_EQ(done.files[0].vv, VersionVector({{"dev", 100}}));
  // A time before zero is raised to 0 for the vector's counter: at_ms -5 gives {dev: 0}.
  EXPECT_EQ(done.files[1].vv, VersionVector({{"dev", 0}}));
  EXPECT_EQ(done.files[2].author, "other");
  EXPECT_EQ(done.files[2].vv, VersionVector({{"other", 7}}));
  EXPECT_EQ(done.files[3].author, "dev");
  // A vector that is already present is left alone even when the author was missing: {x: 3} does
  // not gain an entry for "dev".
  EXPECT_EQ(done.files[3].vv, VersionVector({{"x", 3}}));
  EXPECT_EQ(done.repos, s.repos);
}

TEST(JournalJson, WrittenFormsAndRoundTrip) {
  JournalSegment s{"dev", 3, {}, {}, {}};
  // A segment leaves out "repos" and "replaced" when they are empty, while "files" is written even
  // as an empty list, since reading requires it.
  EXPECT_EQ(json::to_json(s), R"({"device":"dev","seq":3,"files":[]})");
  s.repos = {RepoHead{"r", std::string("main"), "abc", 5}};
  EXPECT_EQ(json::to_json(s), R"({"device":"dev","seq":3,"files":[],"repos":[{"repo":"r","branch":"main","head":"abc","at_ms":5}]})");
  s.files = {version("dev", 1, VersionVector({{"dev", 1}}))};
  s.replaced = {Replaced{version("x", 2), 9, "dev", true}};
  EXPECT_EQ(json::from_json<JournalSegment>(json::to_json(s)), s);

  Checkpoint c{"dev", 40, {}, {}, {}};
  // Unlike a segment, a checkpoint writes its empty lists too.
  EXPECT_EQ(json::to_json(c), R"({"device":"dev","seq":40,"entries":[],"repos":[],"replaced":[]})");
  c.entries = {Recorded{26, version("dev", 1)}, Recorded{27, version("dev", 2)}};
  c.repos = s.repos;
  c.replaced = s.replaced;
  EXPECT_EQ(json::from_json<Checkpoint>(json::to_json(c)), c);
  // A fold writes the entries itself, to the same text.
  Checkpoint head = c;
  // With the entries cleared from the head, the ones in the text can come from the callback alone.
  head.entries.clear();
  EXPECT_EQ(model::checkpoint_text(head,
                                   [&](json::Writer& w) {
                                     for (const Recorded& r : c.entries) w.value(r);
                                   }),
            json::to_json(c));
}

TEST(JournalJson, ReadingRules) {
  // Members may come in any order, an unknown member does not fail the read, and absent "repos"
  // and "replaced" are read as empty.
  auto seg = json::from_json<JournalSegment>(R"({"files":[],"extra":{"a":1},"seq":2,"device":"d"})");
  ASSERT_TRUE(seg) << seg.error();
  EXPECT_TRUE(seg->repos.empty() && seg->replaced.empty());
  EXPECT_EQ(seg->seq, 2u);

  struct Case {
    std::string text;
    std::string error;
  } segment_errors[] = {
      {R"({"device":"d","seq":1})", "missing field `files`"},
      {R"({"device":"d","seq":1,"seq":2,"files":[]})", "duplicate field `seq`"},
      {R"("x")", "struct JournalSegment"},
      {R"(["d",1])", "struct JournalSegment with 5 elements"},
  };
  for (const Case& c : segment_errors) {
    auto r = json::from_json<JournalSegment>(c.text);
    ASSERT_FALSE(r) << c.text;
    // The expected text is looked for anywhere in the message, so the reader may add more detail
    // around it.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
  }
  auto cp = json::from_json<Checkpoint>(R"({"device":"d","seq":1})");
  ASSERT_FALSE(cp);
  EXPECT_NE(cp.error().find("missing field `entries`"), std::string::npos) << cp.error();
  auto cp_arr = json::from_json<Checkpoint>(R"([1])");
  ASSERT_FALSE(cp_arr);
  EXPECT_NE(cp_arr.error().find("struct Checkpoint"), std::string::npos) << cp_arr.error();
  // A record may also be given as an array, with its fields by position. All five must be there,
  // as the two-element case above is refused.
  auto arr = json::from_json<JournalSegment>(R"(["d",1,[],[],[]])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->device, "d");
}

// Journal objects are read with their long lists streamed past the tree: the
// outcome, a record or the first error, is the one the tree's reader gives.
TEST(JournalJson, StreamedReadingMatchesTheTree) {
  JournalSegment s{"dev", 3, {version("dev", 1), version("dev", 2)}, {RepoHead{"r", std::nullopt, "abc", 5}}, {}};
  s.replaced = {Replaced{version("x", 2), 9, "dev", true}};
  const std::string good = json::to_json(s);
  // This is well-formed JSON but no valid file version, since its size is a text. It makes a
  // streamed list fail on an item while the rest of the record may hold a fault that must be
  // reported first.
  const std::string bad_item = R"({"path":"a","size":"big"})";
  const std::string segments[] = {
      good,
      R"({"more":[1,2],)" + good.substr(1),
      R"({"device":"d","seq":1,"files":[)" + bad_item + "]}",
      R"({"files":[)" + bad_item + R"(],"seq":1})",  // the missing device is named first
      R"({"device":"d","seq":"one","files":[)" + bad_item + "]}",
      R"({"device":"d","seq":1,"files":[],"replaced":[)" + bad_item + "]}",
      R"({"device":"d","seq":1,"files":[],"replaced":[{"x":1}],"repos":7})",
      R"({"device":"d","seq":1,"files":"none"})",
      R"({"device":"d","seq":1,"files":null})",
      R"({"device":"d","seq":1,"files":[],"files":[]})",
      R"({"device":"d","seq":1,"files":[)" + bad_item + "],}",
      R"(["d",1,[],[],[]])",
      R"(["d",1,[)" + bad_item + "],[],[]]",
  };
  for (const std::string& text : segments) {
    auto tree = json::parse(text);
    // If the text does not parse, the parse error is the expected result. So for the case with a
    // comma after the list, the streamed reader must report the syntax fault even though it met
    // the bad item earlier.
    auto expected = tree ? json::Codec<JournalSegment>::read(*tree) : std::unexpected(tree.error());
    EXPECT_EQ(json::from_json<JournalSegment>(text), expected) << text;
  }

  Checkpoint c{"dev", 40, {Recorded{26, version("dev", 1)}, Recorded{27, version("dev", 2)}}, {}, s.replaced};
  const std::string checkpoints[] = {
      json::to_json(c),
      R"({"device":"d","seq":1,"entries":[{"seq":1}],"repos":[],"replaced":[]})",
      R"({"device":"d","seq":1,"entries":[],"replaced":[)" + bad_item + "]}",
      R"({"device":"d","seq":1,"entries":{}})",
  };
  for (const std::string& text : checkpoints) {
    auto tree = json::parse(text);
    auto expected = tree ? json::Codec<Checkpoint>::read(*tree) : std::unexpected(tree.error());
    EXPECT_EQ(json::from_json<Checkpoint>(text), expected) << text;
  }
}

TEST(FetchParallel, ChunkSizes) {
  // The chunk is the number of keys divided by 16 and rounded up, but at least 1, because
  // fetch_parallel refuses a chunk of 0. So 17 keys give 2, and 1000 keys give 62.5, rounded up to
  // 63.
  EXPECT_EQ(fetch_chunk(0), 1u);
  EXPECT_EQ(fetch_chunk(16), 1u);
  EXPECT_EQ(fetch_chunk(17), 2u);
  EXPECT_EQ(fetch_chunk(1000), 63u);
}

TEST(FetchParallel, ResultsInKeyOrderOnBoundedThreads) {
  for (size_t n : {0u, 1u, 16u, 17u, 1000u}) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back(std::to_string(i));
    // The callback runs on several threads at once, so the set of thread ids needs the lock.
    std::mutex mu;
    std::set<std::thread::id> threads;
    auto r = fetch_parallel(keys, fetch_chunk(n), [&](std::string_view k) -> Result<size_t> {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      // Each key is its own index as text, so element i equal to i proves that results follow the
      // order of the keys, not of completion.
      return std::stoul(std::string(k));
    });
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ((*r)[i], i);
    EXPECT_LE(threads.size(), kMaxFetchThreads);
    if (n == 17) {
      // 17 keys in chunks of 2 make eight full slices and one of a single key, each on its own
      // thread.
      EXPECT_EQ(threads.size(), 9u);
    }
  }
}

TEST(FetchParallel, FirstErrorInSliceOrderAndAllThreadsEnd) {
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(std::to_string(i));
  // Each path through the callback lowers this again, so zero after the call means that no
  // callback is still at work. The callback captures locals by reference, so a thread that
  // outlived the call would touch dead variables.
  std::atomic<int> running{0};
  auto r = fetch_parallel(keys, 3, [&](std::string_view k) -> Result<int> {
    ++running;
    int n = std::stoi(std::string(k));
    // the later failure comes first in time
    if (n == 31) { --running; return std::unexpected(Error::not_found("31")); }
    // With chunks of 3, key 7 is in slice 6 to 8 and key 31 in slice 30 to 32. The pause lets 31
    // fail first in time, yet the error for 7 must be returned because its slice comes first.
    if (n == 7) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --running;
      return std::unexpected(Error::corrupt("7"));
    }
    --running;
    return n;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "Corrupt(\"7\")");
  EXPECT_EQ(running.load(), 0);
}

TEST(FetchParallel, FaultsAreFatal) {
  std::vector<std::string> keys = {"a", "b", "c"};
  // A chunk of 0 could never divide up the keys, so it is treated as a programming error and
  // throws instead of returning an Error.
  EXPECT_THROW(fetch_parallel(keys, 0, [](std::string_view) -> Result<int> { return 1; }), FatalError);
  try {
    (void)fetch_parallel(keys, 1, [](std::string_view k) -> Result<int> {
      // An exception that escapes a std::thread's function ends the whole process, so it has to be
      // caught there and raised again in the caller. The caller sees a fixed message, and "boom"
      // is not passed on.
      if (k == "b") throw std::runtime_error("boom");
      return 1;
    });
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "fetch thread panicked");
  }
}

}  // namespace
}  // namespace kr::store
