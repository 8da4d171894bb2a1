// An open vault, and the objects that describe the vault itself.
//
//   config.json         model::Config, plain pretty JSON, written once, by
//                       an exclusive create that decides between creators
//   keys/master.json    crypto::WrappedKey, plain pretty JSON
//   keys/check          an 8-byte marker, metadata envelope under
//                       "keys/check#{repo_id}"
//   devices/{id}.json   DeviceInfo, metadata envelope
//   settings            VaultSettings, metadata envelope
//   journal/{id}/{seq:020}[.checkpoint], index/{id}/{seq:020},
//   packs/{name[0:2]}/{name}, gc/condemned/{name}, gc/deleting/{name}
//
// Formats, and the rule for the builds to come. Only config.json ("format",
// kConfigFormat) and the first byte of every sealed object (0x01; 0x02..0x1f
// for newer builds) carry a format; the records inside carry none. A reader
// keeps the members it does not know (json::Extra) and writes them back
// unchanged, so an older build's rewrite of the settings, a device record or
// a version loses nothing; but a collection or a fold that meets a journal
// record it does not wholly read collects and folds nothing ("a newer
// Kestrune wrote to this vault"), and a higher format is read by nothing and
// written by nothing. So a new member or list that names chunks, or that
// every reader must understand before it rewrites or deletes, comes with a
// higher format; a new optional member does not.
//
// Every sealed record's associated data is its own object key. A Vault is
// shared between threads by reference count and holds no lock: every
// operation only reads its fields and calls its Storage. Other modules add
// member functions of their own (journal, index, packs, clean-up).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/boot_clock.h"
#include "store/backend/error.h"
#include "store/backend/storage.h"
#include "store/crypto/chunk_id.h"
#include "store/crypto/keys.h"
#include "store/crypto/passphrase.h"
#include "store/crypto/seal.h"
#include "store/repo/compact.h"
#include "store/repo/fetch.h"
#include "store/repo/journal.h"
#include "store/repo/records.h"

namespace kr::store {

namespace pack {
struct Entry;
struct IndexSegment;
}  // namespace pack
namespace restore {
struct IndexedScan;
}  // namespace restore
struct Scan;
struct DamagedObject;
namespace gc {
struct GcOptions;
struct GcStats;
}  // namespace gc

inline constexpr std::string_view kConfigKey = "config.json";
// The vault format this build reads and writes; a higher one is a newer
// build's vault, which it neither reads nor writes.
inline constexpr uint32_t kConfigFormat = 1;
inline constexpr std::string_view kMasterKey = "keys/master.json";
inline constexpr std::string_view kCheckKey = "keys/check";
inline constexpr std::string_view kSettingsKey = "settings";
// What this computer writes into its device record.
inline constexpr std::string_view kPlatform = "linux";

struct Vault {
  std::string repo_id;
  std::unique_ptr<Storage> storage;
  crypto::VaultKeys keys;
  crypto::MasterKey master_key;

  // --- lifecycle ---
  // The master key is taken: the caller's buffer is zeroed whether the call
  // succeeds (the key moves into the Vault) or fails.
  static Result<Vault> create(std::unique_ptr<Storage> storage, crypto::MasterKey&& master_key,
                              std::string_view passphrase, const crypto::KdfCost& cost = crypto::kDefaultCost);
  static Result<Vault> create_fresh(std::unique_ptr<Storage> storage, std::string_view passphrase,
                                    const crypto::KdfCost& cost = crypto::kDefaultCost);
  static Result<Vault> open(std::unique_ptr<Storage> storage, crypto::MasterKey&& master_key);
  static Result<Vault> open_with_passphrase(std::unique_ptr<Storage> storage, std::string_view passphrase);
  static Result<model::Config> read_config(Storage& storage);
  // Re-wraps the master key; every other object stays valid.
  Result<void> change_passphrase(std::string_view passphrase,
                                 const crypto::KdfCost& cost = crypto::kDefaultCost) const;

  // --- devices and settings ---
  // Renames the device and moves seen_ms; registered_ms stays the first one.
  Result<void> register_device(std::string_view device_id, std::string_view name) const;
  Result<std::vector<std::string>> device_ids() const;
  Result<std::vector<std::pair<std::string, DeviceInfo>>> devices() const;
  // The packs a condemned marker or a deleting marker holds: a writer
  // relies on none of them.
  Result<std::vector<std::string>> condemned_packs() const;
  // How long one collection's hold on the vault lasts, from just before it
  // took the hold, on the clock that counts time asleep. A collection acts
  // only within it, and another device takes the hold only once it saw the
  // same one stand that long; a writer that finds its pack condemned counts
  // the pack safe once this long has passed since it named the pack, since
  // every collection that could have missed the name has ended by then.
  static constexpr std::chrono::minutes kCollectorHold{30};
  // Whether a condemned marker holds the pack, without listing the others.
  Result<bool> is_condemned(std::string_view pack) const;
  // Whether a collector began deleting the pack (its deleting marker): the
  // pack may go at any moment from now on, and its condemned marker is never
  // withdrawn again.
  Result<bool> is_being_deleted(std::string_view pack) const;
  Result<VaultSettings> settings() const;
  Result<void> write_settings(const VaultSettings& settings) const;
  // How long replaced versions stay: the override, else keep_days.
  Result<std::chrono::seconds> keep_period(std::optional<std::chrono::seconds> override_period = {}) const;

  // --- sealed records ---
  Result<DeviceInfo> get_device_info(std::string_view key) const;
  Result<pack::IndexSegment> get_index_segment(std::string_view key) const;
  Result<void> put_index_segment(std::string_view key, const pack::IndexSegment& segment) const;
  // The same put, staged to appear at its publish (Storage::stage_put).
  Result<std::unique_ptr<StagedPut>> stage_index_segment(std::string_view key, const pack::IndexSegment& segment) const;

  // --- journal (journal.h) ---
  Result<JournalSegment> get_journal_segment(std::string_view key) const;
  Result<Checkpoint> get_checkpoint(std::string_view key) const;
  Result<void> put_journal_segment(std::string_view key, const JournalSegment& segment) const;
  // Every segment after the cursor, oldest first; a newer checkpoint comes
  // first as one segment of its entries after the cursor. An object whose own
  // device or number differs from its key is Corrupt. With `damaged`, an
  // object that is Corrupt, or of a newer form (Newer), is listed there by
  // its key and left out, and the read goes on with the others (past a
  // damaged checkpoint, with the segments after the cursor that remain); the
  // caller reads only up to the first it does not pass. Without it, such an
  // object ends the read.
  Result<std::vector<JournalSegment>> read_journal_after(std::string_view device, uint64_t cursor,
                                                         std::vector<DamagedObject>* damaged = nullptr) const;
  // Many records at once, results in key order (fetch.h).
  template <class T>
  Result<std::vector<T>> fetch_parallel(const std::vector<std::string>& keys, size_t chunk,
                                        Result<T> (Vault::*getter)(std::string_view) const) const {
    return ::kr::store::fetch_parallel(keys, chunk, [this, getter](std::string_view k) { return (this->*getter)(k); });
  }
  Result<std::vector<JournalSegment>> fetch_journal_segments(const std::vector<std::string>& keys) const;
  Result<std::vector<Checkpoint>> fetch_checkpoints(const std::vector<std::string>& keys) const;

  // --- whole-vault reading (scan.h, restore/chunk_index.h) ---
  // Every device's newest checkpoint and later journal segments, then every
  // index segment; repeated from a fresh listing when a listed object
  // vanished (at most 6 attempts). Damaged objects are listed and passed.
  Result<Scan> scan() const;
  // The scan with its index segments turned into a chunk table.
  Result<restore::IndexedScan> scan_index() const;
  // Only the chunk table: no journal object is read.
  Result<restore::IndexedScan> read_index() const;
  // One device's index segments after a sequence number, with their numbers
  // (0 for a key that is not a number), in key order. With `damaged`, a
  // segment that is Corrupt is listed there and passed, as in
  // read_journal_after.
  Result<std::vector<std::pair<uint64_t, pack::IndexSegment>>> read_index_after(
      std::string_view device, uint64_t after, std::vector<DamagedObject>* damaged = nullptr) const;
  Result<std::vector<pack::IndexSegment>> fetch_index_segments(const std::vector<std::string>& keys) const;

  // The sealed chunks of entries of one pack, each verified; empty when any
  // entry is out of range or does not open.
  Result<std::vector<std::pair<ChunkId, Bytes>>> read_sealed_chunks(std::string_view pack_name,
                                                                    const std::vector<pack::Entry>& entries) const;

  // --- clean-up (compact.h, store/gc/gc.h) ---
  // Folds the device's own journal into one checkpoint once `min_segments`
  // segments (at least 1) follow the newest one; `age` says what a record's
  // age is judged by besides now_ms.
  Result<CompactOutcome> compact_journal(std::string_view device, uint64_t min_segments,
                                         std::optional<std::chrono::seconds> keep, int64_t now_ms,
                                         const AgeJudgement& age = {}) const;
  // Condemns, deletes and hands back packs for repacking. gc_seen (pack name
  // to when this device first saw it condemned) is changed in place and
  // holds every change made up to where the call ended.
  Result<gc::GcStats> gc(const gc::GcOptions& options, std::unordered_map<std::string, int64_t>& gc_seen,
                         std::string_view device, int64_t now_ms) const;
  // Takes the collector's hold for this call (see gc.h): none when another
  // device holds the vault or took it first, else whether it was another
  // device's before. `taken_at` is the boot-clock instant before the call;
  // `boot_now` reads that clock. `key` names the hold taken. With `held_ms`
  // (this device's held clock now), the first sight of another's hold is
  // noted in `gc_seen` on that clock, so that it outlives a restart.
  Result<std::optional<bool>> take_collector_hold(
      std::string_view device, int64_t now_ms, platform::BootClock::time_point taken_at,
      const std::function<platform::BootClock::time_point()>& boot_now, std::string& key,
      std::unordered_map<std::string, int64_t>* gc_seen = nullptr, std::optional<int64_t> held_ms = {}) const;
  // Whether the hold under `key` is still this device's own: a storage that
  // cannot create exclusively lets a racing device's put of the same key
  // land after ours, and then that device holds the vault.
  Result<bool> holds_collector_hold(std::string_view device, std::string_view key) const;

  // Any sealed JSON record: opened under its own key and parsed; a record
  // that does not parse is Corrupt "{key}: {message}", one sealed in a newer
  // form Newer naming its key.
  template <class T>
  Result<T> get_record(std::string_view key) const {
    Bytes sealed = KR_TRY(storage->get(key));
    auto opened = crypto::open_meta(keys, key, sealed);
    if (!opened && opened.error() == Error::Kind::Newer && opened.error().text().empty())
      return std::unexpected(Error::newer(std::string(key)));
    Bytes plain = KR_TRY(std::move(opened));
    auto record = json::from_json<T>(as_text(plain));
    if (!record) return std::unexpected(Error::corrupt(std::string(key) + ": " + record.error()));
    return std::move(*record);
  }
  // get_record, with a damaged object named by its key also when it does
  // not even open: the journal and the index, whose damage is reported.
  template <class T>
  Result<T> get_named_record(std::string_view key) const {
    auto r = get_record<T>(key);
    if (!r && r.error().kind() == Error::Kind::Corrupt && !r.error().text().starts_with(key))
      return std::unexpected(Error::corrupt(std::string(key) + ": " + r.error().text()));
    return r;
  }
  // The record as it is stored under its key: compact JSON, sealed.
  template <class T>
  Bytes sealed_record(std::string_view key, const T& record) const {
    std::string text = json::to_json(record);
    return crypto::seal_meta(keys, key, as_bytes(text));
  }
  template <class T>
  Result<void> put_record(std::string_view key, const T& record) const {
    return storage->put(key, sealed_record(key, record));
  }
  template <class T>
  Result<std::unique_ptr<StagedPut>> stage_record(std::string_view key, const T& record) const {
    return storage->stage_put(key, sealed_record(key, record));
  }
};

}  // namespace kr::store
