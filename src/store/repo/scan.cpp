/*
 * Builds a picture of the whole vault from its journals and index, and works out from it which
 * file versions are current and which replaced ones are still kept. A scan lists the journals,
 * reads each device's newest checkpoint and the segments after it, then reads the index; unusable
 * objects are noted and left out. If an object vanishes between listing and fetching, the scan
 * starts over. The model functions work on the gathered lists and return pointers into them, so
 * those lists must outlive the results and stay unchanged.
 */
#include "store/repo/scan.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "common/error.h"
#include "store/repo/fetch.h"
#include "store/repo/journal.h"
#include "store/repo/vault.h"

namespace kr::store {

namespace {

// Counts the first attempt too, so there are at most six listings and five restarts.
constexpr int kScanAttempts = 6;

// A damaged object is noted and left out.
template <class T>
bool kept(Scan& scan, const std::string& key, Result<T>& read) {
  // On failure the error is moved out of the result, so the caller must skip that item. Failures
  // that fetch_each does not leave in an item have already ended the scan through KR_TRY.
  if (read) return true;
  scan.damaged.push_back(DamagedObject{key, std::move(read.error())});
  return false;
}

Result<Scan> scan_once(const Vault& vault) {
  Scan scan;
  std::vector<std::string> journal = KR_TRY(vault.storage->list("journal/"));
  std::erase_if(journal, [](const std::string& k) { return !model::in_device_folder(k); });

  // std::map: devices in ascending byte order.
  std::map<std::string, std::vector<std::string>, std::less<>> by_device;
  for (std::string& key : journal) {
    std::string device(model::split_key(key).value_or(std::string_view{}));
    // Starts at 0 and leaves an existing head alone, so a device whose keys carry no number still
    // appears, with head 0.
    auto [head, fresh] = scan.journal_heads.try_emplace(device, 0);
    // Segments and checkpoints count alike: checkpoint 40 with segments 41 and 42 gives 42. The
    // head comes from the keys, before any object has been read.
    if (auto seq = model::parse_seq(key); seq && *seq > head->second) head->second = *seq;
    by_device[std::move(device)].push_back(std::move(key));
  }

  std::vector<std::string> checkpoints, segments;
  for (const auto& [device, keys] : by_device) {
    std::optional<std::string> newest = model::newest_checkpoint(keys);
    // A checkpoint without a number covers nothing, so all numbered segments are then read beside
    // it. With checkpoints 30 and 40, just 40 and the segments from 41 on are fetched.
    uint64_t covered = newest ? model::parse_seq(*newest).value_or(0) : 0;
    if (newest) checkpoints.push_back(std::move(*newest));
    for (std::string& k : model::segments_after(keys, covered)) segments.push_back(std::move(k));
  }

  auto read_checkpoints = KR_TRY(fetch_each(checkpoints, [&](std::string_view k) { return vault.get_checkpoint(k); }));
  for (size_t i = 0; i < read_checkpoints.size(); ++i) {
    if (!kept(scan, checkpoints[i], read_checkpoints[i])) continue;
    // Noted in unread, but its contents are still used. The test comes before the loops below move
    // the entries out.
    if (!model::wholly_read(*read_checkpoints[i])) scan.unread.push_back(checkpoints[i]);
    for (Recorded& r : read_checkpoints[i]->entries) scan.versions.push_back(std::move(r.version));
    for (Replaced& r : read_checkpoints[i]->replaced) scan.replaced.push_back(std::move(r));
  }
  auto read_segments = KR_TRY(fetch_each(segments, [&](std::string_view k) { return vault.get_journal_segment(k); }));
  for (size_t i = 0; i < read_segments.size(); ++i) {
    if (!kept(scan, segments[i], read_segments[i])) continue;
    if (!model::wholly_read(*read_segments[i])) scan.unread.push_back(segments[i]);
    // Segments may leave out author and vector, so they are filled in here, before versions are
    // compared by vector. This consumes the record, which is why wholly_read is asked first.
    JournalSegment complete = model::complete_segment(std::move(*read_segments[i]));
    for (FileVersion& f : complete.files) scan.versions.push_back(std::move(f));
  }

  std::vector<std::string> index_keys = KR_TRY(vault.storage->list("index/"));
  std::erase_if(index_keys, [](const std::string& k) { return !model::is_numbered_key(k); });
  auto index = KR_TRY(fetch_each(index_keys, [&](std::string_view k) { return vault.get_index_segment(k); }));
  scan.index.reserve(index.size());
  for (size_t i = 0; i < index.size(); ++i) {
    if (!kept(scan, index_keys[i], index[i])) continue;
    // Unknown members mark the segment as not fully understood, yet it still joins the index. The
    // key is copied here before the next line moves it away.
    if (!index[i]->extra.empty()) scan.unread.push_back(index_keys[i]);
    scan.index.emplace_back(std::move(index_keys[i]), std::move(*index[i]));
  }
  return scan;
}

// Folding the first hash into the second makes the order of the pair count, where a plain xor
// would give equal pairs 0. The set's keys are views, so the paths and hashes they point to must
// outlive it.
struct PathHashPair {
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    size_t h = std::hash<std::string_view>{}(p.first);
    return h ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};
using PathHashSet = std::unordered_set<std::pair<std::string_view, std::string_view>, PathHashPair>;

}  // namespace

Result<std::vector<pack::IndexSegment>> Vault::fetch_index_segments(const std::vector<std::string>& keys) const {
  return fetch_parallel(keys, fetch_chunk(keys.size()), &Vault::get_index_segment);
}

// Journal compaction on another device may delete a listed segment before
// it is fetched; a fresh listing then finds the checkpoint that replaced it.
Result<Scan> Vault::scan() const {
  for (int attempt = 1;; ++attempt) {
    // Each attempt builds a new Scan, so nothing gathered before a NotFound is mixed into the next
    // one.
    Result<Scan> r = scan_once(*this);
    if (r || r.error().kind() != Error::Kind::NotFound || attempt == kScanAttempts) return r;
  }
}

namespace model {

// Gives the second part of a key as a view into it: "journal/d/0007" gives "d", and
// "devices/x.json" gives "x.json" as there is no further slash. Without any slash there is no
// result.
std::optional<std::string_view> split_key(std::string_view key) {
  size_t first = key.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = key.substr(first + 1);
  return rest.substr(0, rest.find('/'));
}

// Keeps, for each path, the versions that no other replaces; concurrent ones stay side by side.
// Given {a:1}, {a:2} and {a:1,b:1}, the second removes the first and the third stays beside the
// second. Of equal vectors the first is kept. A list is never left empty, because versions are
// removed only just before the new one is added.
CurrentVersions current_versions(const std::vector<FileVersion>& versions) {
  CurrentVersions current;
  for (const FileVersion& v : versions) {
    std::vector<const FileVersion*>& list = current[v.path];
    bool superseded = std::any_of(list.begin(), list.end(), [&](const FileVersion* e) {
      VvOrder o = VersionVector::compare(v.vv, e->vv);
      return o == VvOrder::Equal || o == VvOrder::Older;
    });
    if (superseded) continue;
    std::erase_if(list, [&](const FileVersion* e) { return VersionVector::compare(v.vv, e->vv) == VvOrder::Newer; });
    list.push_back(&v);
  }
  return current;
}

std::vector<std::pair<std::string_view, const FileVersion*>> current_version_list(
    const std::vector<FileVersion>& versions) {
  std::vector<std::pair<std::string_view, const FileVersion*>> out;
  for (const auto& [path, list] : current_versions(versions)) {
    const FileVersion* best = list.front();
    // Picks one version among concurrent ones: a live file beats a deleted one whatever their
    // times, and otherwise the later time wins, then the greater author. So the best is deleted
    // only if the whole list is, and the path is then left out.
    for (const FileVersion* c : list) {
      if (c == best) continue;
      if (c->deleted != best->deleted) {
        if (!c->deleted) best = c;
        continue;
      }
      // ">=": the later one in the list wins a full tie
      if (std::tie(c->at_ms, c->author) >= std::tie(best->at_ms, best->author)) best = c;
    }
    if (!best->deleted) out.emplace_back(path, best);
  }
  return out;
}

std::vector<KeptVersion> kept_versions(const std::vector<FileVersion>& versions, const std::vector<Replaced>& replaced,
                                       int64_t cutoff_ms) {
  PathHashSet current_keys;
  for (const auto& [path, list] : current_versions(versions))
    for (const FileVersion* v : list) current_keys.emplace(v->path, v->hash);

  std::unordered_map<std::string_view, std::vector<const FileVersion*>, PathHash> by_path;
  for (const FileVersion& v : versions) by_path[v.path].push_back(&v);

  std::vector<KeptVersion> candidates;
  for (const auto& [path, list] : by_path) {
    if (list.size() < 2) continue;
    // Finds what first replaced h, among the versions whose vectors are newer. Replacement time is
    // the later of the two times, so clocks that disagree cannot place it before h itself. With h
    // at 100 and successors at 90 and 150, the times are 100 and 150, and the one at 90 is taken.
    for (const FileVersion* h : list) {
      if (h->deleted) continue;
      const FileVersion* s = nullptr;
      int64_t when = 0;
      for (const FileVersion* c : list) {
        if (VersionVector::compare(c->vv, h->vv) != VvOrder::Newer) continue;
        int64_t t = std::max(c->at_ms, h->at_ms);
        if (!s || t < when) s = c, when = t;
      }
      if (s) candidates.push_back(KeptVersion{h, s->author, when, s->deleted});
    }
  }
  for (const Replaced& r : replaced) candidates.push_back(KeptVersion{&r.version, r.by, r.replaced_ms, r.deleted});

  // A version replaced exactly at the cutoff is dropped. So is one whose content is current again
  // at the same path, as after a change from A to B and back to A.
  std::erase_if(candidates, [&](const KeptVersion& k) {
    return k.replaced_ms <= cutoff_ms || current_keys.contains({k.version->path, k.version->hash});
  });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const KeptVersion& a, const KeptVersion& b) { return a.replaced_ms > b.replaced_ms; });
  PathHashSet seen;
  // The newest replacements now come first, so of several candidates with the same path and
  // content the most recently replaced one stays. This must follow the sort.
  std::erase_if(candidates, [&](const KeptVersion& k) { return !seen.emplace(k.version->path, k.version->hash).second; });
  return candidates;
}

}  // namespace model
}  // namespace kr::store
