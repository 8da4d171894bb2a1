/*
 * Builds and parses the storage keys of a device's journal and index, picks segments and
 * checkpoints out of key listings, and turns both record types into JSON and back. A listing can
 * go through newest_checkpoint, whose number then serves as the lower bound for segments_after.
 * Reading from text streams the two long lists of a record, while reading from a parsed value
 * takes them whole. Members with no known name are kept in extra, which is what wholly_read
 * inspects and what the writers put back.
 */
#include "store/repo/journal.h"
#include "common/error.h"

#include <algorithm>
#include <cstdio>

namespace kr::store {
namespace model {

namespace {
std::string numbered(std::string_view prefix, std::string_view device, uint64_t seq) {
  // Twenty digits hold the largest 64-bit number, 18446744073709551615, and one more byte the
  // terminator. The zero padding makes byte order equal number order; unpadded, "10" would sort
  // before "9".
  char digits[21];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(seq));
  return std::string(prefix) + std::string(device) + "/" + digits;
}
}  // namespace

std::string journal_prefix(std::string_view device) { return "journal/" + std::string(device) + "/"; }
std::string segment_key(std::string_view device, uint64_t seq) { return numbered("journal/", device, seq); }
std::string checkpoint_key(std::string_view device, uint64_t seq) {
  // The segment key is a prefix of this one, so in byte order a checkpoint comes right after the
  // segment of its own number and before the next number.
  return segment_key(device, seq) + std::string(kCheckpointSuffix);
}
std::string index_prefix(std::string_view device) { return "index/" + std::string(device) + "/"; }
std::string index_key(std::string_view device, uint64_t seq) { return numbered("index/", device, seq); }

bool is_checkpoint_key(std::string_view key) { return key.ends_with(kCheckpointSuffix); }

bool in_device_folder(std::string_view key) {
  size_t first = key.find('/');
  if (first == std::string_view::npos) return false;
  size_t second = key.find('/', first + 1);
  // Rejects an empty device, as in "journal//5". An empty name, as in "journal/d/", still passes
  // here; is_numbered_key turns it down because parse_seq finds no digits.
  if (second == std::string_view::npos || second == first + 1) return false;
  return key.find('/', second + 1) == std::string_view::npos;
}

bool is_numbered_key(std::string_view key) { return in_device_folder(key) && parse_seq(key).has_value(); }

std::optional<uint64_t> parse_seq(std::string_view key) {
  size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (name.ends_with(kCheckpointSuffix)) name.remove_suffix(kCheckpointSuffix.size());
  if (name.starts_with('+')) name.remove_prefix(1);
  // Catches an empty name and also a lone "+", whose sign was just removed. A second plus fails
  // the digit test below.
  if (name.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161, a digit of 5 still fits and gives the maximum; a digit of 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::vector<std::string> segments_after(const std::vector<std::string>& keys, uint64_t after) {
  std::vector<std::string> out;
  for (const std::string& k : keys) {
    if (is_checkpoint_key(k)) continue;
    auto seq = parse_seq(k);
    // Strictly above: with a checkpoint numbered 7, segment 7 is already folded in and must not be
    // read again. Names that are no number are skipped.
    if (seq && *seq > after) out.push_back(k);
  }
  return out;
}

// A checkpoint key whose name is no number can still be returned when no numbered one is present,
// so parse_seq on the result may give none.
std::optional<std::string> newest_checkpoint(const std::vector<std::string>& keys) {
  const std::string* best = nullptr;
  std::optional<uint64_t> best_seq;
  for (const std::string& k : keys) {
    if (!is_checkpoint_key(k)) continue;
    auto seq = parse_seq(k);
    // none < every number; ">=" lets a later key win a tie
    if (!best || seq >= best_seq) {
      best = &k;
      best_seq = seq;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

namespace {

// Absent git data counts as read, since there is nothing in it to miss.
bool read_whole(const FileVersion& v) { return v.extra.empty() && (!v.git || v.git->extra.empty()); }

bool read_whole(const std::vector<RepoHead>& repos, const std::vector<Replaced>& replaced) {
  return std::all_of(repos.begin(), repos.end(), [](const RepoHead& h) { return h.extra.empty(); }) &&
         std::all_of(replaced.begin(), replaced.end(),
                     [](const Replaced& r) { return r.extra.empty() && read_whole(r.version); });
}

}  // namespace

// Each level has its own extra, so all are checked: an unknown member inside one version leaves
// the segment's own extra empty.
bool wholly_read(const JournalSegment& s) {
  return s.extra.empty() && std::all_of(s.files.begin(), s.files.end(), [](const auto& v) { return read_whole(v); }) &&
         read_whole(s.repos, s.replaced);
}

bool wholly_read(const Checkpoint& c) {
  return c.extra.empty() &&
         std::all_of(c.entries.begin(), c.entries.end(),
                     [](const Recorded& r) { return r.extra.empty() && read_whole(r.version); }) &&
         read_whole(c.repos, c.replaced);
}

JournalSegment complete_segment(JournalSegment segment) {
  for (FileVersion& f : segment.files) {
    if (f.author.empty()) f.author = segment.device;
    // Runs after the author is filled, because the vector is keyed by it. For device "d", a
    // version at 100 with neither becomes author "d" with {d: 100}. A negative time is raised to 0
    // first, as the cast would turn it into a huge counter.
    if (f.vv.empty()) f.vv.set(f.author, static_cast<uint64_t>(std::max<int64_t>(f.at_ms, 0)));
  }
  return segment;
}

}  // namespace model
}  // namespace kr::store

namespace kr::json {

using store::Checkpoint;
using store::JournalSegment;

namespace {
// Positions matter: the readers fetch fields by index, the required flags run parallel, and
// read_streamed streams names 2 and 4. Reordering one list means changing all of these.
constexpr std::string_view segment_names[] = {"device", "seq", "files", "repos", "replaced"};
constexpr bool segment_required[] = {true, true, true, false, false};
constexpr std::string_view checkpoint_names[] = {"device", "seq", "entries", "repos", "replaced"};
constexpr bool checkpoint_required[] = {true, true, true, false, false};

// A long list of records read item by item while the text is parsed. The
// first item that does not read is kept and reported where the list's own
// reader would have reported it, after the fields before it.
template <class T>
struct StreamedList {
  std::vector<T> items;
  std::optional<std::string> error;

  void add(Value&& v) {
    // Once an item has failed the whole list is refused, so later items are dropped unread.
    if (error) return;
    auto r = Codec<T>::read(v);
    if (!r) error = std::move(r.error());
    else items.push_back(std::move(*r));
  }
  // Field i of a document that was an object holds its array's items here;
  // anything else (absent, another type, the array form) reads as usual.
  Read<std::vector<T>> take(const Value& doc, const Fields& f, size_t i, bool required) {
    if (const Value* v = f.get(i); doc.is_object() && v && v->is_array()) {
      if (error) return std::unexpected(std::move(*error));
      // Moves the items out, so take is good for one call.
      return std::move(items);
    }
    return required ? f.req<std::vector<T>>(i) : f.or_default<std::vector<T>>(i);
  }
};

// A checkpoint's members in their order, its entries written by `entries`.
template <class Entries>
void write_checkpoint(Writer& w, const Checkpoint& c, Entries&& entries) {
  w.begin_object();
  w.field("device", c.device);
  w.field("seq", c.seq);
  w.key("entries");
  w.begin_array();
  entries(w);
  w.end_array();
  w.field("repos", c.repos);
  w.field("replaced", c.replaced);
  w.extra(c.extra);
  w.end_object();
}

// A journal record's text with its two long lists streamed: field 2 (the
// versions) and field 4 (the replaced records).
template <class Item, class R, class Fill>
Read<R> read_streamed(std::string_view text, std::string_view record, std::span<const std::string_view> names,
                      std::span<const bool> required, Fill&& fill) {
  StreamedList<Item> items;
  StreamedList<store::Replaced> replaced;
  const std::string_view streamed[] = {names[2], names[4]};
  // The index i is the position in streamed, not the field number. A bad item's error waits in its
  // list until take, so a bad device or seq is still reported first.
  auto doc = parse_streamed(text, streamed, [&](size_t i, Value&& v) {
    if (i == 0) items.add(std::move(v));
    else replaced.add(std::move(v));
    return std::string();
  });
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto f = KR_TRY(Fields::bind(*doc, record, names, required));
  R r;
  r.device = KR_TRY(f.template req<std::string>(0));
  r.seq = KR_TRY(f.template req<uint64_t>(1));
  // fill returns a reference to the member that receives field 2, files or entries, which lets one
  // body serve both record types.
  fill(r) = KR_TRY(items.take(*doc, f, 2, true));
  r.repos = KR_TRY(f.template or_default<std::vector<store::RepoHead>>(3));
  r.replaced = KR_TRY(replaced.take(*doc, f, 4, false));
  r.extra = f.extra();
  return r;
}
}  // namespace

Read<JournalSegment> Codec<JournalSegment>::read(const Value& v) {
  auto f = KR_TRY(Fields::bind(v, "JournalSegment", segment_names, segment_required));
  JournalSegment s;
  s.device = KR_TRY(f.req<std::string>(0));
  s.seq = KR_TRY(f.req<uint64_t>(1));
  s.files = KR_TRY(f.req<std::vector<store::FileVersion>>(2));
  s.repos = KR_TRY(f.or_default<std::vector<store::RepoHead>>(3));
  s.replaced = KR_TRY(f.or_default<std::vector<store::Replaced>>(4));
  s.extra = f.extra();
  return s;
}

Read<JournalSegment> Codec<JournalSegment>::read_text(std::string_view text) {
  return read_streamed<store::FileVersion, JournalSegment>(text, "JournalSegment", segment_names, segment_required,
                                                           [](JournalSegment& s) -> auto& { return s.files; });
}

void Codec<JournalSegment>::write(Writer& w, const JournalSegment& s) {
  w.begin_object();
  w.field("device", s.device);
  w.field("seq", s.seq);
  w.field("files", s.files);
  // Empty lists are left out and read back as empty, since neither field is required. Checkpoints
  // write theirs even when empty.
  if (!s.repos.empty()) w.field("repos", s.repos);
  if (!s.replaced.empty()) w.field("replaced", s.replaced);
  w.extra(s.extra);
  w.end_object();
}

Read<Checkpoint> Codec<Checkpoint>::read(const Value& v) {
  auto f = KR_TRY(Fields::bind(v, "Checkpoint", checkpoint_names, checkpoint_required));
  Checkpoint c;
  c.device = KR_TRY(f.req<std::string>(0));
  c.seq = KR_TRY(f.req<uint64_t>(1));
  c.entries = KR_TRY(f.req<std::vector<store::Recorded>>(2));
  c.repos = KR_TRY(f.or_default<std::vector<store::RepoHead>>(3));
  c.replaced = KR_TRY(f.or_default<std::vector<store::Replaced>>(4));
  c.extra = f.extra();
  return c;
}

Read<Checkpoint> Codec<Checkpoint>::read_text(std::string_view text) {
  return read_streamed<store::Recorded, Checkpoint>(text, "Checkpoint", checkpoint_names, checkpoint_required,
                                                    [](Checkpoint& c) -> auto& { return c.entries; });
}

void Codec<Checkpoint>::write(Writer& w, const Checkpoint& c) {
  // Shares write_checkpoint with checkpoint_text, so the layout of the two cannot drift apart.
  write_checkpoint(w, c, [&](Writer& out) {
    for (const store::Recorded& r : c.entries) out.value(r);
  });
}

}  // namespace kr::json

namespace kr::store::model {

// The callback finishes before this returns, so it may capture locals by reference.
std::string checkpoint_text(const Checkpoint& head, const std::function<void(json::Writer&)>& entries) {
  json::Writer w;
  json::write_checkpoint(w, head, entries);
  return w.take();
}

}  // namespace kr::store::model
