/*
 * Turns five store records into JSON and back. Each read binds the parsed value to a table of key
 * names and required flags, pulls the fields out by index, and keeps unknown members in extra; the
 * first field that fails ends the read with its error. Each write emits the known keys in
 * declaration order and then extra. The records nest: Recorded and Replaced hold a FileVersion,
 * which may hold a GitTag, so changing an inner codec changes the outer texts too.
 */
#include "store/model/records.h"
#include "common/error.h"

namespace kr::json {

using store::FileVersion;
using store::GitTag;
using store::Recorded;
using store::RepoHead;
using store::Replaced;

namespace {

// A name's position is the index that read passes to req or opt, and also its place in the array
// form. Reordering the names, or inserting one in the middle, would shift both. The flags below
// run parallel to the names.
constexpr std::string_view git_tag_names[] = {"repo", "branch", "head", "blob"};
constexpr bool git_tag_required[] = {true, false, true, false};

constexpr std::string_view file_version_names[] = {"path",    "size",  "modified_ns", "hash",   "chunks",
                                                    "deleted", "at_ms", "vv",          "author", "git"};
// The seven required fields come first, so an array of seven elements is enough and the last three
// may be left off.
constexpr bool file_version_required[] = {true, true, true, true, true, true, true, false, false, false};

constexpr std::string_view repo_head_names[] = {"repo", "branch", "head", "at_ms"};
constexpr bool repo_head_required[] = {true, false, true, true};

constexpr std::string_view replaced_names[] = {"version", "replaced_ms", "by", "deleted"};
constexpr bool replaced_required[] = {true, true, true, true};
// Added later, so only in the object form: the array form keeps its length.
constexpr std::string_view replaced_added_names[] = {"held_ms"};
constexpr bool replaced_added_required[] = {false};

constexpr std::string_view recorded_names[] = {"seq", "version"};
constexpr bool recorded_required[] = {true, true};

}  // namespace

Read<GitTag> Codec<GitTag>::read(const Value& v) {
  auto f = KR_TRY(Fields::bind(v, "GitTag", git_tag_names, git_tag_required));
  GitTag t;
  t.repo = KR_TRY(f.req<std::string>(0));
  t.branch = KR_TRY(f.opt<std::string>(1));
  t.head = KR_TRY(f.req<std::string>(2));
  t.blob = KR_TRY(f.opt<std::string>(3));
  t.extra = f.extra();
  return t;
}

void Codec<GitTag>::write(Writer& w, const GitTag& t) {
  w.begin_object();
  w.field("repo", t.repo);
  w.field("branch", t.branch);  // null when absent
  w.field("head", t.head);
  if (t.blob) w.field("blob", *t.blob);
  w.extra(t.extra);
  w.end_object();
}

Read<FileVersion> Codec<FileVersion>::read(const Value& v) {
  auto f = KR_TRY(Fields::bind(v, "FileVersion", file_version_names, file_version_required));
  FileVersion fv;
  fv.path = KR_TRY(f.req<std::string>(0));
  fv.size = KR_TRY(f.req<uint64_t>(1));
  fv.modified_ns = KR_TRY(f.req<int64_t>(2));
  fv.hash = KR_TRY(f.req<std::string>(3));
  fv.chunks = KR_TRY(f.req<std::vector<store::ChunkId>>(4));
  fv.deleted = KR_TRY(f.req<bool>(5));
  fv.at_ms = KR_TRY(f.req<int64_t>(6));
  // An absent vv or author becomes an empty value, but an explicit null is refused; git, read with
  // opt, takes null as absent.
  fv.vv = KR_TRY(f.or_default<store::VersionVector>(7));
  fv.author = KR_TRY(f.or_default<std::string>(8));
  fv.git = KR_TRY(f.opt<GitTag>(9));
  fv.extra = f.extra();
  return fv;
}

void Codec<FileVersion>::write(Writer& w, const FileVersion& fv) {
  w.begin_object();
  w.field("path", fv.path);
  w.field("size", fv.size);
  w.field("modified_ns", fv.modified_ns);
  w.field("hash", fv.hash);
  w.field("chunks", fv.chunks);
  w.field("deleted", fv.deleted);
  w.field("at_ms", fv.at_ms);
  w.field("vv", fv.vv);
  w.field("author", fv.author);
  // Left out rather than written as null, so text that came without the key gets its own bytes
  // back.
  if (fv.git) w.field("git", *fv.git);
  w.extra(fv.extra);
  w.end_object();
}

Read<RepoHead> Codec<RepoHead>::read(const Value& v) {
  auto f = KR_TRY(Fields::bind(v, "RepoHead", repo_head_names, repo_head_required));
  RepoHead h;
  h.repo = KR_TRY(f.req<std::string>(0));
  h.branch = KR_TRY(f.opt<std::string>(1));
  h.head = KR_TRY(f.req<std::string>(2));
  h.at_ms = KR_TRY(f.req<int64_t>(3));
  h.extra = f.extra();
  return h;
}

void Codec<RepoHead>::write(Writer& w, const RepoHead& h) {
  w.begin_object();
  w.field("repo", h.repo);
  w.field("branch", h.branch);
  w.field("head", h.head);
  w.field("at_ms", h.at_ms);
  w.extra(h.extra);
  w.end_object();
}

Read<Replaced> Codec<Replaced>::read(const Value& v) {
  auto f = KR_TRY(Fields::bind(v, "Replaced", replaced_names, replaced_required));
  Replaced r;
  r.version = KR_TRY(f.req<FileVersion>(0));
  r.replaced_ms = KR_TRY(f.req<int64_t>(1));
  r.by = KR_TRY(f.req<std::string>(2));
  r.deleted = KR_TRY(f.req<bool>(3));
  // Only an object gets the second lookup. In an array, position 0 is the version, so binding this
  // one-name table would take the version for held_ms.
  if (v.is_object()) {
    auto added = KR_TRY(Fields::bind(v, "Replaced", replaced_added_names, replaced_added_required));
    r.held_ms = KR_TRY(added.opt<int64_t>(0));
  }
  // The first table lacks held_ms, so f alone would count it as unknown. Naming it here keeps it
  // out of extra; otherwise write would emit the key twice and the reader would refuse the result.
  r.extra = f.extra(replaced_added_names);
  return r;
}

void Codec<Replaced>::write(Writer& w, const Replaced& r) {
  w.begin_object();
  w.field("version", r.version);
  w.field("replaced_ms", r.replaced_ms);
  w.field("by", r.by);
  w.field("deleted", r.deleted);
  if (r.held_ms) w.field("held_ms", *r.held_ms);
  w.extra(r.extra);
  w.end_object();
}

Read<Recorded> Codec<Recorded>::read(const Value& v) {
  auto f = KR_TRY(Fields::bind(v, "Recorded", recorded_names, recorded_required));
  Recorded r;
  r.seq = KR_TRY(f.req<uint64_t>(0));
  r.version = KR_TRY(f.req<FileVersion>(1));
  r.extra = f.extra();
  return r;
}

void Codec<Recorded>::write(Writer& w, const Recorded& r) {
  w.begin_object();
  w.field("seq", r.seq);
  w.field("version", r.version);
  w.extra(r.extra);
  w.end_object();
}

}  // namespace kr::json
