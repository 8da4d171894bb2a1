// The rule evaluator of one synced folder: decides for every path whether it
// syncs and, when not, why and because of which directory, caching the rules
// of every directory it looked at.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/dir_listing.h"
#include "scan/entry.h"
#include "scan/listing.h"
#include "scan/own_data.h"
#include "scan/path_text.h"
#include "scan/reasons.h"
#include "scan/rules.h"

namespace kr::scan {

class ListingAhead;

// An I/O error; message, when set, replaces the code's own text.
struct IoError {
  std::error_code code;
  std::string message;
  std::string text() const { return message.empty() ? code.message() : message; }
  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

struct DirState {
  enum class Kind : uint8_t { Included, Excluded, NotDirectory };
  Kind kind = Kind::NotDirectory;
  std::shared_ptr<const DirRules> rules;  // Included
  std::optional<ExclusionReason> reason;  // Excluded
  std::string at;                         // Excluded: the directory the reason excluded
};

struct Verdict {
  enum class Kind : uint8_t { SyncedFile, SyncedDir, Excluded, Missing };
  Kind kind = Kind::Missing;
  std::optional<ExclusionReason> reason;  // Excluded
  std::string at;                         // Excluded
};

struct Explanation {
  enum class Kind : uint8_t { Synced, Excluded, Missing };
  Kind kind = Kind::Missing;
  std::optional<ExclusionReason> reason;
  std::string at;
};

struct WalkEvent {
  enum class Kind : uint8_t { File, Excluded, Unreadable };
  Kind kind = Kind::File;
  std::string_view path;  // valid during the sink's call
  uint64_t size = 0;      // File, Excluded (0 for a directory or a link)
  FileTime modified{};    // File
  std::optional<ExclusionReason> reason;  // Excluded
  bool is_dir = false;                    // Excluded
  IoError error;                          // Unreadable
};

using WalkSink = std::function<void(const WalkEvent&)>;

class Scanner {
 public:
  explicit Scanner(std::string root, platform::DirLister& lister = platform::system_lister());

  IoResult<Verdict> classify(std::string_view path);
  // classify, but a path with nothing there is judged as the file it would
  // be: the rules of the nearest folder that is there judge each missing
  // folder on the way and then the name itself. Never Missing.
  IoResult<Verdict> classify_name(std::string_view path);
  // Depth first, entries in sorted order; failures come as Unreadable events.
  // The directories it will enter are listed ahead on threads of its own
  // (ListingAhead); the sink is called on the caller's thread alone.
  void walk(std::string_view start, const WalkSink& sink);
  // Drops the cached states of dir and of every directory below it.
  void forget(std::string_view dir);
  // A path changed: forget what it can have changed.
  void forget_changed(std::string_view path);
  IoResult<DirState> dir_state(std::string_view dir);

  const std::string& root() const { return root_; }
  size_t cached() const { return cache_.size(); }
  // The program's own folder at or above path (absolute, below the root),
  // whether or not anything is there yet; none when path is in none.
  std::optional<std::string> own_folder_of(std::string_view path) const;
  // Whether any of them lies at or below the root, so that a caller can skip
  // working out where its paths land.
  bool holds_own_folders() const { return !own_.empty(); }

 private:
  IoResult<DirState> state_of(const std::string& dir);
  // judge_entry, with the program's own folders excluded first.
  Judgement judge(const std::string& path, const EntryInfo& entry, const DirRules& rules) const;
  void walk_dir(const std::string& dir, const DirListing& listing, ListingAhead& ahead, const WalkSink& sink);

  std::string root_;  // normalised
  platform::DirLister& lister_;
  std::vector<std::string> own_;  // own_folders_below(root_), known when made
  std::map<std::string, DirState, ComponentLess> cache_;
};

// A fresh scanner per call.
void walk(std::string_view root, const WalkSink& sink);
IoResult<Explanation> explain(std::string_view root, std::string_view path);

struct DirSize {
  uint64_t bytes = 0;
  uint64_t files = 0;
};
// Everything below dir except links and what lies behind them; never fails.
DirSize measure_dir(std::string_view dir, platform::DirLister& lister = platform::system_lister());

}  // namespace kr::scan
