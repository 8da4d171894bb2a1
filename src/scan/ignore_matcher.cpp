/*
 * Turns ignore-file lines into patterns and tells whether the last one that matches a path ignores
 * or whitelists it. A line is stripped of its markers by add_line, parsed into tokens, split at
 * its brace groups and compiled into forms: a plain text comparison where the shape allows,
 * otherwise a small program that run simulates. The pattern's literals are folded when compiled
 * and the path when matched, so both sides must use the same case flag. Lines must be added before
 * build, which hands the matcher over and leaves the builder without one.
 */
#include "scan/ignore_matcher.h"

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"

namespace kr::scan {

namespace {

// Char, Any, AnyAll and Class each consume one character and go on to the next instruction. Split
// and Jmp consume nothing, and Match accepts only at the end of the text.
enum class Op : uint8_t { Char, Any, AnyAll, Class, Split, Jmp, Match };

// c is used by Char alone. x is the target of a Jmp, the first target of a Split, or for Class the
// index into the glob's classes; y is the second target of a Split.
struct Inst {
  Op op;
  char32_t c = 0;
  int x = 0, y = 0;
};

// Ranges include both ends. contains needs them sorted and disjoint, so normalize must run before
// the first lookup.
struct ClassSet {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  // Sorted and merged once parsed, so that a wide class costs a binary
  // search per character rather than a walk over all its members.
  void normalize() {
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<char32_t, char32_t>> merged;
    for (auto r : ranges) {
      // Touching ranges are joined as well as overlapping ones: a-c and d-f become a-f, because
      // 'd' is 'c' + 1.
      if (!merged.empty() && r.first <= merged.back().second + 1)
        merged.back().second = std::max(merged.back().second, r.second);
      else
        merged.push_back(r);
    }
    ranges = std::move(merged);
  }
  bool contains(char32_t cp) const {
    // Finds the first range that starts after cp; only the one before it can hold cp. With a-f and
    // x-z, 'm' steps back to a-f and fails there, as it lies past 'f'.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), cp, [](char32_t c, const auto& r) { return c < r.first; });
    return it != ranges.begin() && cp <= std::prev(it)->second;
  }
  // Classes never match the separator.
  bool matches(char32_t cp, bool ci) const {
    if (cp == '/') return false;
    // The ranges keep the case they were written in, so the other case is tried here. Negation
    // comes last: without case, [!a] must reject 'A' as well as 'a'.
    bool in = contains(cp);
    if (!in && ci) {
      if (cp >= 'a' && cp <= 'z') in = contains(cp - 32);
      else if (cp >= 'A' && cp <= 'Z') in = contains(cp + 32);
    }
    return in != negated;
  }
};

// Changes ASCII letters only, so it can also be used on single bytes of UTF-8 text without
// disturbing longer sequences.
char32_t fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Returns the character at i and the bytes it takes; i must be inside s. An invalid byte counts as
// one U+FFFD of length 1, so a caller's loop moves on whatever the input. The bytes C3 A9 give 3
// << 6 | 0x29 = 0xE9, length 2.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  size_t n = utf8_sequence(s, i);
  if (n == 0) return {0xFFFD, 1};
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1: return {b(0), 1};
    case 2: return {static_cast<char32_t>((b(0) & 0x1F) << 6 | (b(1) & 0x3F)), 2};
    case 3: return {static_cast<char32_t>((b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
    default:
      return {static_cast<char32_t>((b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)),
              4};
  }
}

// The reverse of decode, appending to out: 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Tokens of one glob. RecPrefix is "**/" at the start (empty or any
// directories), RecMiddle "/**/" (one separator or any directories between
// two), RecSuffix "/**" at the end, RecAll a "**" that is the whole rest.
struct Tok {
  // Lit uses c, Class uses cls and Alt uses alts; the other kinds carry no data.
  enum Kind : uint8_t { Lit, Any, Star, Class, RecPrefix, RecMiddle, RecSuffix, RecAll, Alt } kind;
  Tok(Kind k, char32_t ch = 0) : kind(k), c(ch) {}
  char32_t c = 0;
  int cls = 0;
  std::vector<std::vector<Tok>> alts;
};
using Seq = std::vector<Tok>;

// Each Class token's cls is an index into classes, so the two must stay together and classes must
// keep its order.
struct Parsed {
  Seq seq;
  std::vector<ClassSet> classes;
};

std::string quote_char(char32_t c) {
  std::string s;
  encode(c, s);
  return s;
}

// Parses glob text; returns the error kind's text on failure.
std::optional<std::string> parse_glob(std::string_view text, Parsed& out) {
  // Parsing runs over whole characters, so that looking one or two places ahead never lands inside
  // a UTF-8 sequence.
  std::vector<char32_t> cps;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = decode(text, i);
    cps.push_back(cp);
    i += len;
  }
  const size_t n = cps.size();
  size_t last_close = n;  // the last ']', n when there is none
  for (size_t k = n; k-- > 0;)
    if (cps[k] == ']') {
      last_close = k;
      break;
    }
  // Each open brace level holds its alternatives; level 0 is the glob itself.
  std::vector<std::vector<Seq>> stack(1, std::vector<Seq>(1));
  // Looked up afresh at each use, since opening or closing a brace, or a comma inside one, changes
  // which sequence is being filled.
  auto cur = [&]() -> Seq& { return stack.back().back(); };
  auto is_lit_slash = [](const Seq& s) { return !s.empty() && s.back().kind == Tok::Lit && s.back().c == '/'; };
  size_t i = 0;
  while (i < n) {
    char32_t c = cps[i];
    if (c == '?') {
      cur().push_back(Tok(Tok::Any));
      ++i;
    } else if (c == '*') {
      if (i + 1 < n && cps[i + 1] == '*') {
        bool prev_ok = i == 0 || cps[i - 1] == '/';
        bool next_ok = i + 2 == n || cps[i + 2] == '/';
        if (!prev_ok || !next_ok || stack.size() > 1) return "invalid use of **; must be one path component";
        Seq& s = cur();
        if (i + 2 == n) {
          if (is_lit_slash(s)) {
            s.pop_back();
            s.push_back(Tok(Tok::RecSuffix));
          } else {
            s.push_back(Tok(Tok::RecAll));
          }
          i += 2;
        } else {
          if (s.empty()) s.push_back(Tok(Tok::RecPrefix));
          else if (is_lit_slash(s)) {
            s.pop_back();
            s.push_back(Tok(Tok::RecMiddle));
          }
          // Otherwise the separator before it already stands for "any directories".
          i += 3;
        }
      } else {
        cur().push_back(Tok(Tok::Star));
        ++i;
      }
    } else if (c == '[') {
      size_t j = i + 1;
      ClassSet set;
      if (j < n && (cps[j] == '!' || cps[j] == '^')) {
        set.negated = true;
        ++j;
      }
      // A class ends at the first ']' after its first member. Without one the
      // "[" is literal and so is what follows it: scanning on for ranges would
      // cost every "[" of the line the rest of the line.
      if (last_close == n || last_close < j + 1) {
        cur().push_back(Tok(Tok::Lit, '['));
        ++i;
        continue;
      }
      bool first = true, closed = false;
      while (j < n) {
        char32_t m = cps[j];
        if (m == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // A '-' makes a range only between two members. In "[a-]" the ']' after it closes the
        // class, so 'a' and '-' are both plain members.
        if (j + 2 < n && cps[j + 1] == '-' && cps[j + 2] != ']') {
          char32_t lo = m, hi = cps[j + 2];
          if (lo > hi) return "invalid range; '" + quote_char(lo) + "' > '" + quote_char(hi) + "'";
          set.ranges.emplace_back(lo, hi);
          j += 3;
        } else {
          set.ranges.emplace_back(m, m);
          ++j;
        }
      }
      if (!closed) {
        // An unclosed "[" stands for itself.
        cur().push_back(Tok(Tok::Lit, '['));
        ++i;
      } else {
        Tok t(Tok::Class);
        // The index is taken before the push, when it equals the position that the new class will
        // get.
        t.cls = static_cast<int>(out.classes.size());
        set.normalize();
        out.classes.push_back(std::move(set));
        cur().push_back(std::move(t));
        i = j + 1;
      }
    } else if (c == '{') {
      if (stack.size() > 1) return "nested alternate groups are not allowed";
      // A new level starts with one empty alternative, so "{,x}" can also match nothing.
      stack.emplace_back(1);
      ++i;
    } else if (c == '}') {
      if (stack.size() == 1) return "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)";
      Tok t(Tok::Alt);
      t.alts = std::move(stack.back());
      // The level must be popped before cur() is called, so that the finished group lands in the
      // sequence around it.
      stack.pop_back();
      cur().push_back(std::move(t));
      ++i;
    } else if (c == ',' && stack.size() > 1) {
      // Starts the next alternative. Outside braces a comma is an ordinary character, so level 0
      // keeps exactly one sequence.
      stack.back().emplace_back();
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return "dangling '\\'";
      // The escaped character loses any special meaning: "\\*" in C++ notation is a literal star.
      cur().push_back(Tok(Tok::Lit, cps[i + 1]));
      i += 2;
    } else {
      cur().push_back(Tok(Tok::Lit, c));
      ++i;
    }
  }
  if (stack.size() > 1) return "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
  out.seq = std::move(stack[0][0]);
  return std::nullopt;
}

// True when nothing in s can match a separator.
bool slash_free(const Seq& s) {
  // Any, Star and Class refuse '/' when they are matched, so they fall under the default. add_line
  // relies on this to test a pattern against the last path component alone.
  for (const Tok& t : s) {
    switch (t.kind) {
      case Tok::Lit:
        if (t.c == '/') return false;
        break;
      case Tok::RecPrefix:
      case Tok::RecMiddle:
      case Tok::RecSuffix:
      case Tok::RecAll: return false;
      case Tok::Alt:
        for (const Seq& a : t.alts)
          if (!slash_free(a)) return false;
        break;
      default: break;
    }
  }
  return true;
}

// Emits an optional "anything, then a slash". From position 0: 0 Split to 1 or 5, 1 Split to 2 or
// 4, 2 AnyAll, 3 Jmp to 1, 4 Char '/'. Position 5 is whatever follows.
void emit_any_dirs(std::vector<Inst>& p) {
  int l0 = static_cast<int>(p.size());
  p.push_back({Op::Split, 0, l0 + 1, 0});
  int l1 = l0 + 1;
  p.push_back({Op::Split, 0, l1 + 1, l1 + 3});
  p.push_back({Op::AnyAll});
  p.push_back({Op::Jmp, 0, l1});
  p.push_back({Op::Char, '/'});
  // Filled in last, once the end is known, and by index because the pushes may have moved the
  // instructions.
  p[l0].y = static_cast<int>(p.size());
}

// Zero or more of body. The exit is l + 3, just past the Jmp, so something must be emitted after
// it; for the last token that is the Match added by compile_form.
void emit_loop(std::vector<Inst>& p, Op body) {
  int l = static_cast<int>(p.size());
  p.push_back({Op::Split, 0, l + 1, l + 3});
  p.push_back({body});
  p.push_back({Op::Jmp, 0, l});
}

// Appends the program for seq. Literals are folded here for a match without case; classes are not,
// because ClassSet tries both cases itself.
void emit(const Seq& seq, bool ci, std::vector<Inst>& p) {
  for (const Tok& t : seq) {
    switch (t.kind) {
      case Tok::Lit: p.push_back({Op::Char, ci ? fold(t.c) : t.c}); break;
      case Tok::Any: p.push_back({Op::Any}); break;
      case Tok::Class: p.push_back({Op::Class, 0, t.cls}); break;
      case Tok::Star: emit_loop(p, Op::Any); break;
      case Tok::RecAll: emit_loop(p, Op::AnyAll); break;
      case Tok::RecPrefix: emit_any_dirs(p); break;
      case Tok::RecMiddle:
        p.push_back({Op::Char, '/'});
        emit_any_dirs(p);
        break;
      case Tok::RecSuffix:
        p.push_back({Op::Char, '/'});
        emit_loop(p, Op::AnyAll);
        break;
      case Tok::Alt: {
        // Each alternative but the last gets a Split to the one after it and a Jmp over the rest.
        // {a,b} from position 0 gives 0 Split to 1 or 3, 1 Char a, 2 Jmp to 4, 3 Char b.
        std::vector<int> jumps;
        for (size_t a = 0; a < t.alts.size(); ++a) {
          if (a + 1 < t.alts.size()) {
            int s = static_cast<int>(p.size());
            p.push_back({Op::Split, 0, s + 1, 0});
            emit(t.alts[a], ci, p);
            jumps.push_back(static_cast<int>(p.size()));
            p.push_back({Op::Jmp});
            p[s].y = static_cast<int>(p.size());
          } else {
            emit(t.alts[a], ci, p);
          }
        }
        // The end of the group is known only now, so all the jumps are aimed at it together.
        for (int j : jumps) p[j].x = static_cast<int>(p.size());
        break;
      }
    }
  }
}

// Every token but the stars takes at least one character, and so one byte:
// a subject shorter than this cannot match, and a long pattern never runs
// over short paths.
size_t min_length(const Seq& seq) {
  size_t n = 0;
  for (const Tok& t : seq) {
    switch (t.kind) {
      case Tok::Lit:
      case Tok::Any:
      case Tok::Class:
      case Tok::RecMiddle:
      case Tok::RecSuffix: ++n; break;
      case Tok::Alt: {
        size_t least = SIZE_MAX;
        for (const Seq& a : t.alts) least = std::min(least, min_length(a));
        n += least == SIZE_MAX ? 0 : least;
        break;
      }
      default: break;
    }
  }
  return n;
}

// Covers from up to but not including to. An empty range is true, which lets a lone "*" take the
// Suffix shape with empty text.
bool all_literal(const Seq& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (s[i].kind != Tok::Lit) return false;
  return true;
}

// The range must hold only Lit tokens. With ci the text comes out folded, as bytes_equal expects
// of its literal.
std::string literal_text(const Seq& s, size_t from, size_t to, bool ci) {
  std::string out;
  for (size_t i = from; i < to; ++i) encode(ci ? fold(s[i].c) : s[i].c, out);
  return out;
}

bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

struct IgnoreMatcher::Glob {
  enum class Shape : uint8_t { Exact, Suffix, Prefix, Automaton };
  // One way the pattern can match; small brace groups are expanded into
  // several forms so that each keeps a simple shape.
  struct Form {
    Shape shape = Shape::Automaton;
    std::string lit;       // Exact, Suffix, Prefix: the literal text
    std::string pre, suf;  // Automaton: literal text the subject must start / end with
    std::string req;       // Automaton: literal text the subject must contain
    size_t min_len = 0;    // Automaton: the fewest bytes the subject can have
    std::vector<Inst> prog;
  };
  std::string original;
  bool whitelist = false;
  // Set by a trailing slash; such a pattern is skipped for anything that is not a directory.
  bool dir_only = false;
  // The pattern is compared with the last path component instead of the whole relative path.
  bool basename_only = false;
  std::vector<Form> forms;
  // Shared by the programs of all forms, which refer to it by index.
  std::vector<ClassSet> classes;

  bool matches(std::string_view s, bool ci) const;
  bool matches_form(const Form& f, std::string_view s, bool ci) const;
  bool run(const std::vector<Inst>& prog, std::string_view s, bool ci) const;
};

namespace {

// Folds only the path side, so with ci the literal must already be folded.
bool bytes_equal(std::string_view path, std::string_view lit, bool ci) {
  if (path.size() != lit.size()) return false;
  if (!ci) return path == lit;
  for (size_t i = 0; i < path.size(); ++i)
    if (static_cast<char>(fold(static_cast<unsigned char>(path[i]))) != lit[i]) return false;
  return true;
}

bool has_separator(std::string_view s) { return s.find('/') != std::string_view::npos; }

bool contains_folded(std::string_view s, std::string_view lit, bool ci) {
  if (!ci) return s.find(lit) != std::string_view::npos;
  // Adding on the left, instead of subtracting from s.size(), keeps the test right when lit is
  // longer than s.
  for (size_t i = 0; i + lit.size() <= s.size(); ++i)
    if (bytes_equal(s.substr(i, lit.size()), lit, ci)) return true;
  return false;
}

// Expands the brace groups of seq into plain sequences, unless that would
// give more than limit of them.
bool expand(const Seq& seq, size_t limit, std::vector<Seq>& out) {
  // Begins with one empty sequence, adds each plain token to all of them and multiplies them at
  // each group: "{a,b}.{c,d}" goes from 1 to 2 to 4. One pass is enough because parse_glob refuses
  // nested groups.
  out.assign(1, Seq{});
  for (const Tok& t : seq) {
    if (t.kind != Tok::Alt) {
      for (Seq& s : out) s.push_back(t);
      continue;
    }
    // Checked before the copies are made, so the limit also bounds the work. On false, out holds a
    // partial result that the caller must replace.
    if (out.size() * t.alts.size() > limit) return false;
    std::vector<Seq> next;
    for (const Seq& s : out)
      for (const Seq& a : t.alts) {
        Seq joined = s;
        joined.insert(joined.end(), a.begin(), a.end());
        next.push_back(std::move(joined));
      }
    out = std::move(next);
  }
  return true;
}

}  // namespace

bool IgnoreMatcher::Glob::matches(std::string_view s, bool ci) const {
  for (const Form& f : forms)
    if (matches_form(f, s, ci)) return true;
  return false;
}

bool IgnoreMatcher::Glob::matches_form(const Form& f, std::string_view s, bool ci) const {
  const std::string& lit = f.lit;
  switch (f.shape) {
    case Shape::Exact: return bytes_equal(s, lit, ci);
    case Shape::Suffix:
      // The star may not cross a separator: for "*.log", "a.log" matches but "b/a.log" does not,
      // since "b/a" is left over.
      return s.size() >= lit.size() && bytes_equal(s.substr(s.size() - lit.size()), lit, ci) &&
             !has_separator(s.substr(0, s.size() - lit.size()));
    case Shape::Prefix:
      return s.size() >= lit.size() && bytes_equal(s.substr(0, lit.size()), lit, ci) &&
             !has_separator(s.substr(lit.size()));
    case Shape::Automaton:
      // Must come first: the substr calls below need the length, and the head and tail may not
      // share characters. "ab*ba" has a 2-byte head and tail, so "aba" is refused here.
      if (s.size() < f.pre.size() + f.suf.size() || s.size() < f.min_len) return false;
      if (!bytes_equal(s.substr(0, f.pre.size()), f.pre, ci)) return false;
      if (!bytes_equal(s.substr(s.size() - f.suf.size()), f.suf, ci)) return false;
      // The head, tail and inner text are necessary but not sufficient. They turn most failures
      // away cheaply, and run gives the answer.
      if (!f.req.empty() && !contains_folded(s, f.req, ci)) return false;
      return run(f.prog, s, ci);
  }
  return false;
}

// Breadth-first simulation: each step advances every live state by one
// character, so a match costs at most path length times program size.
bool IgnoreMatcher::Glob::run(const std::vector<Inst>& prog, std::string_view s, bool ci) const {
  // The buffers are kept per thread, so calls reuse their memory and threads do not share them.
  // mark[pc] == gen means that pc is already in the list being built; raising gen empties the
  // whole table at once.
  thread_local std::vector<uint32_t> mark;
  thread_local uint32_t gen = 0;
  thread_local std::vector<int> cur, next, pending;
  if (mark.size() < prog.size()) mark.resize(prog.size(), 0);
  auto bump = [&] {
    // When the counter wraps to 0, old marks could equal new values, so the table is cleared and
    // counting restarts at 1.
    if (++gen == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      gen = 1;
    }
  };
  // Adds pc and whatever Split and Jmp reach from it without consuming a character. The mark keeps
  // each instruction to one entry per step and ends the cycles that loops form.
  auto add = [&](std::vector<int>& list, int pc) {
    pending.push_back(pc);
    while (!pending.empty()) {
      int at = pending.back();
      pending.pop_back();
      if (mark[at] == gen) continue;
      mark[at] = gen;
      const Inst& in = prog[at];
      if (in.op == Op::Split) {
        pending.push_back(in.y);
        pending.push_back(in.x);
      } else if (in.op == Op::Jmp) {
        pending.push_back(in.x);
      } else {
        list.push_back(at);
      }
    }
  };
  cur.clear();
  bump();
  add(cur, 0);
  for (size_t i = 0; i < s.size();) {
    // With no live state left, the remaining text cannot bring a match back.
    if (cur.empty()) return false;
    auto [cp, len] = decode(s, i);
    i += len;
    char32_t f = ci ? fold(cp) : cp;
    next.clear();
    // A new generation is needed for each character, because a state in cur may have to enter next
    // again, as in a star's loop.
    bump();
    for (int pc : cur) {
      const Inst& in = prog[pc];
      bool ok = false;
      switch (in.op) {
        case Op::Char: ok = f == in.c; break;
        case Op::Any: ok = cp != '/'; break;
        case Op::AnyAll: ok = true; break;
        case Op::Class: ok = classes[in.x].matches(cp, ci); break;
        // Match consumes nothing, so it dies if text remains: the whole subject must match, not
        // just its start.
        default: break;
      }
      if (ok) add(next, pc + 1);
    }
    std::swap(cur, next);
  }
  for (int pc : cur)
    if (prog[pc].op == Op::Match) return true;
  return false;
}

namespace {

// Picks the cheapest shape that still gives the exact answer. "name" becomes Exact, "*.o" Suffix
// and "foo*" Prefix; other sequences become a program with quick tests in front of it.
IgnoreMatcher::Glob::Form compile_form(const Seq& seq, bool ci) {
  using Shape = IgnoreMatcher::Glob::Shape;
  IgnoreMatcher::Glob::Form f;
  const size_t n = seq.size();
  if (all_literal(seq, 0, n)) {
    f.shape = Shape::Exact;
    f.lit = literal_text(seq, 0, n, ci);
  } else if (n >= 1 && seq[0].kind == Tok::Star && all_literal(seq, 1, n)) {
    f.shape = Shape::Suffix;
    f.lit = literal_text(seq, 1, n, ci);
  } else if (n >= 1 && seq[n - 1].kind == Tok::Star && all_literal(seq, 0, n - 1)) {
    f.shape = Shape::Prefix;
    f.lit = literal_text(seq, 0, n - 1, ci);
  } else {
    // p ends the literal head and q starts the literal tail. For "a*b?c" the head is "a", the tail
    // "c", the inner text "b" and the least length 4.
    size_t p = 0;
    while (p < n && seq[p].kind == Tok::Lit) ++p;
    size_t q = n;
    while (q > p && seq[q - 1].kind == Tok::Lit) --q;
    f.pre = literal_text(seq, 0, p, ci);
    f.suf = literal_text(seq, q, n, ci);
    // The longest literal run in between must occur somewhere.
    size_t best_from = 0, best_len = 0;
    for (size_t i = p; i < q;) {
      if (seq[i].kind != Tok::Lit) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < q && seq[j].kind == Tok::Lit) ++j;
      // The first of equally long runs is kept. With no run at all the length stays 0, req is
      // empty and matches_form skips that test.
      if (j - i > best_len) best_from = i, best_len = j - i;
      i = j;
    }
    f.req = literal_text(seq, best_from, best_from + best_len, ci);
    f.min_len = min_length(seq);
    emit(seq, ci, f.prog);
    // Loops and jumps at the end of the pattern aim one past the last instruction, which is this
    // Match.
    f.prog.push_back({Op::Match});
  }
  return f;
}

}  // namespace

IgnoreMatcher::IgnoreMatcher() = default;
IgnoreMatcher::~IgnoreMatcher() = default;
// Counts the patterns kept; blank lines, "#" lines and lines that failed to parse are not among
// them.
size_t IgnoreMatcher::size() const { return globs_.size(); }

IgnoreMatcher::Builder::Builder(std::string root, bool case_insensitive) : m_(std::make_shared<IgnoreMatcher>()) {
  // Brings root to the form that relative_to compares: "./src/" becomes "src", while "/" stays as
  // it is.
  if (root.starts_with("./")) root.erase(0, 2);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  m_->root_ = std::move(root);
  m_->case_insensitive_ = case_insensitive;
}

// Returns text only when the glob cannot be parsed; nullopt means either added or skipped as blank
// or a comment. A failed line leaves the patterns already added untouched.
std::optional<std::string> IgnoreMatcher::Builder::add_line(std::string_view line) {
  if (line.starts_with('#')) return std::nullopt;
  // A final escaped space belongs to the pattern, so such a line is not trimmed at all.
  if (!line.ends_with("\\ "))
    while (!line.empty() && is_trim_space(line.back())) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  Glob g;
  // Saved before the markers are stripped, so that matches and errors show the line with its "!"
  // and slashes.
  g.original = std::string(line);
  bool anchored = false;
  if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
  } else {
    if (line.starts_with('!')) {
      // The "!" goes first and the slash is tested after it, so "!/build" is both whitelisting and
      // anchored.
      g.whitelist = true;
      line.remove_prefix(1);
    }
    if (line.starts_with('/')) {
      anchored = true;
      line.remove_prefix(1);
    }
  }
  if (line.ends_with('/')) {
    g.dir_only = true;
    // The slash must go before the separator test below, so that "build/" still counts as a bare
    // name and matches at any depth.
    line.remove_suffix(1);
    if (line.ends_with('\\')) line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  std::string actual(line);
  if (!anchored && !has_separator(line) && !(actual.starts_with("**/") || actual == "**")) actual = "**/" + actual;
  if (actual.ends_with("/**")) actual += "/*";

  Parsed parsed;
  if (auto err = parse_glob(actual, parsed)) return "error parsing glob '" + g.original + "': " + *err;
  const bool ci = m_->case_insensitive_;
  Seq seq = std::move(parsed.seq);
  if (!seq.empty() && seq[0].kind == Tok::RecPrefix) {
    Seq rest(std::make_move_iterator(seq.begin() + 1), std::make_move_iterator(seq.end()));
    if (slash_free(rest)) {
      g.basename_only = true;
      seq = std::move(rest);
    } else {
      // Keep the prefix: rebuild it in front of the rest.
      Seq whole;
      whole.push_back(Tok(Tok::RecPrefix));
      for (Tok& t : rest) whole.push_back(std::move(t));
      seq = std::move(whole);
    }
  }
  std::vector<Seq> variants;
  // Over 16 sequences the groups stay as Alt tokens and one program handles them all. expand only
  // reads seq, so it is still whole for this fallback.
  if (!expand(seq, 16, variants)) variants.assign(1, std::move(seq));
  for (const Seq& v : variants) g.forms.push_back(compile_form(v, ci));
  g.classes = std::move(parsed.classes);
  // The order of adding is the order of precedence, with later patterns winning.
  m_->globs_.push_back(std::move(g));
  return std::nullopt;
}

void IgnoreMatcher::Builder::add_file_text(std::string_view bytes) {
  // A byte order mark would otherwise become part of the first pattern.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  for (std::string_view line : split_lines(bytes)) {
    // Reading stops at the first line that is not valid UTF-8; the patterns before it stay in
    // force.
    if (!is_valid_utf8(line)) break;
    // The error text is dropped here, so a malformed pattern is skipped and the lines after it
    // still count.
    add_line(line);
  }
}

std::shared_ptr<const IgnoreMatcher> IgnoreMatcher::Builder::build() { return std::move(m_); }

namespace {

// The path relative to root, or nullopt when it is not below root. Paths
// normally start with root's exact text; otherwise they are compared
// component by component (repeated separators and "." components ignored).
std::optional<std::string_view> relative_to(std::string_view root, std::string_view path, std::string& buf) {
  if (root.empty()) {
    while (path.starts_with("./")) path.remove_prefix(2);
    return path;
  }
  // The character after root must be a separator, or root "/a/b" would accept "/a/bc". A root of
  // "/" already ends in one.
  if (path.size() > root.size() && path.starts_with(root) && (path[root.size()] == '/' || root.back() == '/')) {
    std::string_view rest = path.substr(root.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // Doubled separators and "." components would upset the matching, so such a path goes on to
    // the slower comparison, which removes them.
    if (rest.find("//") == std::string_view::npos && !rest.starts_with("./") &&
        rest.find("/./") == std::string_view::npos)
      return rest;
  }
  auto components = [](std::string_view p) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      std::string_view c = p.substr(i, j - i);
      if (!c.empty() && c != ".") out.push_back(c);
      i = j + 1;
    }
    return out;
  };
  // components drops the leading slash, so "/a" and "a" would look equal without this test.
  if (root.starts_with('/') != path.starts_with('/')) return std::nullopt;
  auto rc = components(root), pc = components(path);
  // A path equal to root is not below it and gives nullopt too.
  if (pc.size() <= rc.size() || !std::equal(rc.begin(), rc.end(), pc.begin())) return std::nullopt;
  buf.clear();
  // With root "/a", the path "/a/.//b/c" is rebuilt in buf as "b/c". The returned view is good
  // only until buf changes.
  for (size_t i = rc.size(); i < pc.size(); ++i) {
    if (!buf.empty()) buf += '/';
    buf.append(pc[i]);
  }
  return std::string_view(buf);
}

}  // namespace

IgnoreMatcher::Match IgnoreMatcher::matched(std::string_view path, bool is_dir) const {
  if (globs_.empty()) return {};
  thread_local std::string buf;
  auto rel = relative_to(root_, path, buf);
  if (!rel || rel->empty()) return {};
  std::string_view base = *rel;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  // The last pattern that matches decides.
  for (auto it = globs_.rbegin(); it != globs_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    // The answer points at the pattern's text inside this matcher, so it must not be used after
    // the matcher is gone.
    if (it->matches(it->basename_only ? base : *rel, case_insensitive_))
      return {it->whitelist ? Answer::Whitelist : Answer::Ignore, &it->original};
  }
  return {};
}

}  // namespace kr::scan
