// Incoming contents written to temporary siblings on a few threads ahead of
// the decisions that place them. The pass hands over a version's content as
// soon as it is read; a lane creates the temporary sibling (".~kr-{12 hex}
// .tmp") in the folder the version lands in, writes it, gives it the
// version's time and closes it. Deciding, the last look at the target, the
// rename into place and the recording stay with the pass, in its order: a
// write takes its ready temporary file (waiting for its lane when needed) in
// place of writing one itself. A lane makes no folder: a version whose folder
// is not there yet keeps its content for the pass to write once the folder
// is made. A temporary file is removed through the folder it was made in,
// wherever that folder is by then: one never taken when the pass lets go,
// and one taken but not placed by the caller (see Ready). The folders of
// the temporary files stay open until then, counted against lane_folders()
// (one handle for a folder's files); with none to spare, a content is left
// to the pass to write.
//
//   WriteAhead ahead(root);
//   ahead.submit(key, "docs", std::move(bytes), version.modified_ns);
//   ...
//   if (auto ready = ahead.take(key, "docs")) ... ready->tmp, or ready->content ...
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/blake3.h"
#include "engine/sync/kept_dirs.h"
#include "store/backend/storage.h"

namespace kr::engine::sync {

class WriteAhead {
 public:
  static constexpr size_t kLanes = 3;
  // Contents gathered before an idle lane is woken (the pass's take wakes
  // them sooner when it waits): on a busy machine each wake-up can hand the
  // woken lane the pass's processor, and a wake-up per version made the pass
  // wait its turn again for every file.
  static constexpr size_t kWakeBatch = 8;

  explicit WriteAhead(std::string root);
  // Waits for the lanes; removes the temporary files nobody took.
  ~WriteAhead() { finish(); }
  // The same, once; nothing is handed over after it.
  void finish();
  WriteAhead(const WriteAhead&) = delete;
  WriteAhead& operator=(const WriteAhead&) = delete;

  // The content of the version known by key, to land in folder (relative,
  // "" for the root). A key is handed over once. With want, the lane checks
  // the content's hash first: content that does not match is dropped, and the
  // key is then taken as never handed over.
  void submit(const void* key, std::string folder, store::Bytes content, int64_t modified_ns,
              std::optional<blake3::Digest> want = std::nullopt);
  // Versions handed over whose folder was missing are tried again: a write
  // of the pass may have made it.
  void folders_made();
  // The names of the temporary files the lanes made since the last call.
  std::vector<std::string> take_made();
  // Content held, in bytes, for the pass to bound how far ahead it reads.
  size_t held_bytes() const;

  struct Ready {
    std::string tmp;       // a finished temporary file in the folder; empty when none
    // The folder tmp was made in: where the caller removes it when it does
    // not place it (the folder may be elsewhere by then).
    std::shared_ptr<const KeptDir> dir;
    store::Bytes content;  // otherwise the content, still to be written
    int64_t modified_ns = 0;
  };
  // What was made for the key, once its lane is done with it, when it was
  // handed over for this folder (and its content matched); the key is then
  // forgotten and a temporary file taken is the caller's to rename or remove.
  std::optional<Ready> take(const void* key, std::string_view folder);

 private:
  // Unwritten: the folder is missing, or the write failed (the pass's own
  // write then says why).
  // Unmatched: the content was not what the version names.
  enum class State { Queued, Writing, Written, Unwritten, Unmatched };
  struct Job {
    std::string folder;
    store::Bytes content;
    int64_t modified_ns = 0;
    std::optional<blake3::Digest> want;
    State state = State::Queued;
    bool no_folder = false;  // Unwritten because the folder was not there
    std::string tmp;
    std::shared_ptr<const KeptDir> dir;  // where tmp is
  };
  void run();
  void write(Job& job);
  // The folder's handle that the lanes keep, opened when none is; null when
  // it cannot be opened (ec says why) or the budget is spent.
  std::shared_ptr<const KeptDir> folder(const std::string& name, std::error_code& ec);

  const std::string root_;
  mutable std::mutex mu_;
  std::condition_variable wake_, done_;
  std::unordered_map<const void*, Job> jobs_;
  std::deque<const void*> queue_;
  std::vector<std::string> made_;
  std::unordered_map<std::string, std::weak_ptr<const KeptDir>> folders_;
  size_t held_ = 0;
  size_t idle_ = 0;  // lanes waiting for work
  bool quit_ = false;
  std::vector<std::thread> lanes_;
};

}  // namespace kr::engine::sync
