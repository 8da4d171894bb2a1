// The mutation fuzzer: kestrune_fuzz TARGET [options], or --list.
//
//   --seconds N    how long to run (default 60)
//   --seeds DIR    starting inputs, one file each (repeatable)
//   --out DIR      where new inputs and findings go: corpus/, crash-*, slow-*
//   --max-len N    longest input made (default 65536)
//   --slow-ms N    an input that takes longer (processor time) is a finding (default 2000)
//   --seed N       the mutator's random seed (default from the clock)
//   --replay FILE  runs the files once each and ends (repeatable)
//
// Inputs that reach new code are kept and mutated further when the build
// records coverage (-fsanitize-coverage=trace-pc, fuzz/run builds so);
// without it the fuzzer mutates its seeds blindly. A crash or sanitizer
// report leaves its input as crash-{hash} in the out folder.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fuzz/targets.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace fs = std::filesystem;

namespace {

// --- coverage: one counter per (previous block, block) pair ---

constexpr size_t kMapSize = 1 << 16;
// Counts for the run in progress. The hook below raises them while a target executes, and
// Seen::take_run folds them into its history and zeroes them, so it has to be called after each
// run or the next run inherits the counts.
uint8_t coverage[kMapSize];
thread_local uintptr_t previous_block = 0;

}  // namespace

// The compiler inserts a call to this in each instrumented block. It must not be instrumented
// itself, or it would call itself without end.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  uintptr_t block = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint8_t& counter = coverage[(block ^ previous_block) % kMapSize];
  // Stops at 255, since wrapping to 0 would make a very hot pair look as if it had never run.
  if (counter != 255) ++counter;
  // The shift makes A to B land in a different slot from B to A, and keeps a block that loops to
  // itself from always giving slot 0.
  previous_block = block >> 1;
}

namespace {

// A count's bucket, as one bit: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+.
uint8_t bucket(uint8_t n) {
  if (n == 0) return 0;
  // 1, 2 and 3 become bits 1, 2 and 4, so each has a bucket of its own.
  if (n <= 3) return static_cast<uint8_t>(1u << (n - 1));
  if (n <= 7) return 8;
  if (n <= 15) return 16;
  if (n <= 31) return 32;
  if (n <= 127) return 64;
  return 128;
}

// Everything reached so far, one byte per slot with a bit for each bucket met. A slot that held
// counts 1 and 5 stores 1 | 8 = 9; a later count of 6 is again bit 8 and is not new, while 20 adds
// bit 32 and is.
struct Seen {
  std::array<uint8_t, kMapSize> buckets{};
  // Folds the last run's counts in; true when a bucket was new.
  bool take_run() {
    bool fresh = false;
    for (size_t i = 0; i < kMapSize; ++i) {
      if (!coverage[i]) continue;
      uint8_t b = bucket(coverage[i]);
      if ((buckets[i] | b) != buckets[i]) {
        buckets[i] |= b;
        fresh = true;
      }
      coverage[i] = 0;
    }
    return fresh;
  }
  // Counts slots, not buckets. Pairs that hash to the same slot count once.
  size_t edges() const { return static_cast<size_t>(std::count_if(buckets.begin(), buckets.end(), [](uint8_t b) { return b; })); }
};

// --- the input being run, for the crash handlers ---

std::vector<uint8_t> current;
// Stays empty until main fills it, before the handlers are installed, so that a handler has no
// path to build from allocated strings.
char crash_prefix[4096];  // "{out}/crash-"

// Names files by content: the same bytes give the same name, so saving an input twice overwrites
// one file.
uint64_t fnv(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::string hex16(uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Async-signal-safe: no allocation, only write(2).
void save_current() {
  if (!crash_prefix[0]) return;
  // Room for the longest prefix plus 16 hex digits and the closing zero.
  char path[sizeof crash_prefix + 17];
  size_t n = std::strlen(crash_prefix);
  std::memcpy(path, crash_prefix, n);
  uint64_t h = fnv(current.data(), current.size());
  // Fills the digits from the last to the first, taking the low four bits each time. This gives
  // the same zero-padded name as hex16 without calling snprintf in a signal handler.
  for (int i = 15; i >= 0; --i, h >>= 4) path[n + static_cast<size_t>(i)] = "0123456789abcdef"[h & 15];
  path[n + 16] = 0;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  // write may take only part of the buffer, so it goes on from where the last call stopped. An
  // error ends the loop and leaves what was written.
  while (done < current.size()) {
    ssize_t w = ::write(fd, current.data() + done, current.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  const char note[] = "kestrune_fuzz: the failing input is saved as ";
  (void)!::write(2, note, sizeof note - 1);
  (void)!::write(2, path, std::strlen(path));
  (void)!::write(2, "\n", 1);
}

// Saves the input, then restores the default action and raises the signal again, so the process
// still dies of the original signal and its parent sees that.
void on_signal(int sig) {
  save_current();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// --- mutation ---

class Mutator {
 public:
  Mutator(uint64_t seed, std::span<const std::string_view> words, size_t max_len)
      : rng_(seed), words_(words), max_len_(max_len) {}

  // Works on its own copy, so the pool entry it came from stays as it was. It applies 1, 2, 4 or 8
  // steps and trims only at the end; a step may therefore leave the input longer than the limit
  // for a while.
  std::vector<uint8_t> mutate(std::vector<uint8_t> in, const std::vector<std::vector<uint8_t>>& pool) {
    int rounds = 1 << below(4);
    for (int r = 0; r < rounds; ++r) step(in, pool);
    if (in.size() > max_len_) in.resize(max_len_);
    return in;
  }

 private:
  // Gives 0 to n - 1, and 0 when n is 0, which avoids a division by zero.
  size_t below(size_t n) { return n ? static_cast<size_t>(rng_() % n) : 0; }

  void step(std::vector<uint8_t>& in, const std::vector<std::vector<uint8_t>>& pool) {
    static constexpr uint8_t interesting[] = {0, 1, 0x7f, 0x80, 0xff, '"', '\\', '{', '}', '[', ']', ',', ':',
                                              '0', '9', '-', '.', '/', '\n', ' ', 'a', 'e', 'E', '+'};
    // An empty input may only draw the first three cases, which insert. The others index into the
    // input or take a range from it and need at least one byte.
    switch (below(in.empty() ? 3 : 10)) {
      case 0: {  // insert a dictionary word
        if (words_.empty()) break;
        std::string_view w = words_[below(words_.size())];
        in.insert(in.begin() + static_cast<ptrdiff_t>(below(in.size() + 1)), w.begin(), w.end());
        break;
      }
      case 1: {  // insert random or interesting bytes
        // A position equal to the size appends. Each byte goes in at the same position, so they
        // end up in reverse order of drawing.
        size_t n = 1 + below(8), at = below(in.size() + 1);
        for (size_t i = 0; i < n; ++i)
          in.insert(in.begin() + static_cast<ptrdiff_t>(at),
                    below(2) ? interesting[below(sizeof interesting)] : static_cast<uint8_t>(rng_()));
        break;
      }
      case 2: {  // splice in part of another input
        if (pool.empty()) break;
        const auto& other = pool[below(pool.size())];
        if (other.empty()) break;
        // Keeps the range inside the other input: with 10 bytes and from = 7, n is 1 to 3.
        size_t from = below(other.size()), n = 1 + below(other.size() - from);
        in.insert(in.begin() + static_cast<ptrdiff_t>(below(in.size() + 1)), other.begin() + static_cast<ptrdiff_t>(from),
                  other.begin() + static_cast<ptrdiff_t>(from + n));
        break;
      }
      case 3: in[below(in.size())] ^= static_cast<uint8_t>(1u << below(8)); break;
      case 4: in[below(in.size())] = interesting[below(sizeof interesting)]; break;
      case 5: in[below(in.size())] = static_cast<uint8_t>(rng_()); break;
      case 6: {  // delete a range
        // The length is capped by what is left after the position: 20 bytes with at = 15 allow at
        // most 5.
        size_t at = below(in.size()), n = 1 + below(std::min<size_t>(in.size() - at, 16));
        in.erase(in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at + n));
        break;
      }
      case 7: {  // repeat a range many times
        size_t at = below(in.size()), n = 1 + below(std::min<size_t>(in.size() - at, 8));
        // Copied out first, because inserting into the vector can move its storage and invalidate
        // a range pointing into it.
        std::vector<uint8_t> piece(in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at + n));
        // Half of the draws repeat up to 4 times, the other half up to 256, to reach deep nesting
        // and long runs.
        size_t times = 1 + below(below(2) ? 4 : 256);
        for (size_t i = 0; i < times && in.size() < max_len_; ++i)
          in.insert(in.begin() + static_cast<ptrdiff_t>(at), piece.begin(), piece.end());
        break;
      }
      case 8: {  // an ASCII number in place of a digit run
        size_t at = below(in.size());
        // The random shift varies the magnitude: a shift of 0 gives numbers of up to 19 digits, a
        // shift of 56 only -128 to 127.
        std::string n = std::to_string(static_cast<int64_t>(rng_()) >> below(64));
        in.insert(in.begin() + static_cast<ptrdiff_t>(at), n.begin(), n.end());
        break;
      }
      // The new length can be anything from 0 to the present size, so the input may become empty.
      default: in.resize(below(in.size() + 1)); break;  // cut short
    }
  }

  std::mt19937_64 rng_;
  // A view only; the dictionary it points to must outlive the mutator.
  std::span<const std::string_view> words_;
  size_t max_len_;
};

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

struct Options {
  std::string target;
  double seconds = 60;
  std::vector<fs::path> seeds, replay;
  fs::path out;
  size_t max_len = 65536;
  long slow_ms = 2000;
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
};

int usage() {
  std::fprintf(stderr, "usage: kestrune_fuzz TARGET [--seconds N] [--seeds DIR]... [--out DIR] [--max-len N] "
                       "[--slow-ms N] [--seed N] [--replay FILE]...\n       kestrune_fuzz --list\n");
  return 2;
}

// What one run came to.
enum class Ran { Fine, Threw, Slow };

// Runs one input and sorts the outcome. The reason is written to why only when the result is not
// Fine; otherwise the old text stays. A crash does not return here but goes through the handlers.
Ran run_once(const kr::fuzz::Target& t, const Options& o, const std::vector<uint8_t>& in, std::string& why) {
  // Must come before the target runs, since save_current writes out this global.
  current = in;
  // Processor time, not the clock's: under nice on a loaded machine the wall
  // clock runs many times faster and would make findings of ordinary inputs.
  std::clock_t t0 = std::clock();
  try {
    t.run(current);
  } catch (const std::exception& e) {
    why = std::string("exception: ") + e.what();
    return Ran::Threw;
  } catch (...) {
    why = "exception of an unknown type";
    return Ran::Threw;
  }
  auto ms = static_cast<long>((std::clock() - t0) * 1000.0 / CLOCKS_PER_SEC);
  // Exactly the limit still passes: with the default, 2000 ms is fine and 2001 is slow.
  if (ms > o.slow_ms) {
    why = "took " + std::to_string(ms) + " ms";
    return Ran::Slow;
  }
  return Ran::Fine;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument by advancing i. An option at the very end gets an empty string,
    // which the numeric options read as 0.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--list") {
      for (const auto& t : kr::fuzz::targets()) std::printf("%.*s\n", static_cast<int>(t.name.size()), t.name.data());
      return 0;
    } else if (a == "--seconds") o.seconds = std::atof(value().c_str());
    else if (a == "--seeds") o.seeds.emplace_back(value());
    else if (a == "--out") o.out = value();
    else if (a == "--max-len") o.max_len = std::strtoull(value().c_str(), nullptr, 10);
    else if (a == "--slow-ms") o.slow_ms = std::atol(value().c_str());
    else if (a == "--seed") o.seed = std::strtoull(value().c_str(), nullptr, 10);
    else if (a == "--replay") o.replay.emplace_back(value());
    else if (!a.starts_with("--") && o.target.empty()) o.target = a;
    else return usage();
  }
  const kr::fuzz::Target* target = kr::fuzz::find_target(o.target);
  if (!target) return usage();

  std::string why;
  // Replay ends before the out folder is made and the handlers are installed, so it saves no
  // files.
  if (!o.replay.empty()) {
    int bad = 0;
    for (const fs::path& p : o.replay) {
      Ran r = run_once(*target, o, read_file(p), why);
      if (r != Ran::Fine) {
        std::fprintf(stderr, "%s: %s\n", p.c_str(), why.c_str());
        ++bad;
      }
    }
    return bad ? 1 : 0;
  }

  if (o.out.empty()) o.out = fs::path("fuzz-out") / o.target;
  fs::create_directories(o.out / "corpus");
  std::string prefix = (o.out / "crash-").string();
  // The closing zero has to fit too, hence >= and the extra byte in the copy.
  if (prefix.size() >= sizeof crash_prefix) return usage();
  std::memcpy(crash_prefix, prefix.c_str(), prefix.size() + 1);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_signal);
#if defined(__SANITIZE_ADDRESS__)
  // A sanitizer report can end the process without any of the signals above, so the input is saved
  // from this callback as well.
  __sanitizer_set_death_callback(save_current);
#endif

  std::vector<std::vector<uint8_t>> pool;
  for (const fs::path& dir : o.seeds) {
    std::error_code ec;
    // With the error code, a folder that cannot be opened yields no entries instead of throwing.
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file()) pool.push_back(read_file(e.path()));
  }
  // The loop below picks with a remainder by the pool's size, so it needs at least one entry, if
  // only an empty one.
  if (pool.empty()) pool.emplace_back();

  Seen seen;
  int findings = 0;
  // Reports the text left in why, so it must be called before the next run_once can replace it.
  auto finding = [&](const char* kind, const std::vector<uint8_t>& in) {
    ++findings;
    fs::path p = o.out / (std::string(kind) + "-" + hex16(fnv(in.data(), in.size())));
    write_file(p, in);
    std::fprintf(stderr, "kestrune_fuzz: %s: %s (saved as %s)\n", kind, why.c_str(), p.c_str());
  };
  // The seeds run unchanged first, so that what they already reach does not count as new later.
  // They are in the pool anyway, so take_run is called only for its effect on seen.
  for (const auto& in : pool) {
    Ran r = run_once(*target, o, in, why);
    if (r != Ran::Fine) finding(r == Ran::Slow ? "slow" : "crash", in);
    seen.take_run();
  }

  Mutator mutator(o.seed, target->dictionary, o.max_len);
  // Seeded differently from the mutator, so the choice of input does not follow the same random
  // sequence as the changes made to it.
  std::mt19937_64 choose(o.seed ^ 0x5bd1e995u);
  // Checked only between runs, so a run under way at the deadline still finishes.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o.seconds * 1000));
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<uint8_t> in = mutator.mutate(pool[choose() % pool.size()], pool);
    Ran r = run_once(*target, o, in, why);
    ++runs;
    if (r != Ran::Fine) finding(r == Ran::Slow ? "slow" : "crash", in);
    // A finding that also reached new code is kept and mutated further like any other input.
    // Without coverage this is never true and the pool stays at the seeds.
    if (seen.take_run()) {
      write_file(o.out / "corpus" / hex16(fnv(in.data(), in.size())), in);
      // Moves the bytes away, so it comes after the write that still needs them.
      pool.push_back(std::move(in));
    }
  }
  std::printf("%.*s: %llu runs, %zu inputs kept, %zu edges, %d findings\n", static_cast<int>(target->name.size()),
              target->name.data(), static_cast<unsigned long long>(runs), pool.size(), seen.edges(), findings);
  // Only exceptions and slow inputs are counted here; a crash has ended the process before this
  // point.
  return findings ? 1 : 0;
}
