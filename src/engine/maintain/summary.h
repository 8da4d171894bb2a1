// The repository summary: for each git repository of the folder, how this
// device's branch and commit compare with what every other device reported,
// stored as the status value "repos"; and following another device's commit
// on the same branch once every file of it has arrived through the sync.
//
//   SummaryState s(root, loop_cap, fetch_interval, clock);
//   maintain::summarize_repos(s, vault, db, sender);   // once per pass
//
// A SummaryState lives as long as its maintenance thread: an input
// fingerprint and a deadline let an unchanged folder skip the work, and
// cached verdicts per repository and device keep git from being asked about
// the same two commits again and again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/maintain/maintenance_vault.h"
#include "engine/maintain/message.h"
#include "engine/settle/clock.h"
#include "engine/state/state_db.h"

namespace kr::engine {

enum class DeviceState : uint8_t { InSync, Ahead, OtherBranch, Waiting, Held, Followed };

// The word the summary shows ("in sync" also for a device just followed).
std::string_view state_word(DeviceState state);

struct DeviceVerdict {
  DeviceState state = DeviceState::InSync;
  std::string note;
  std::string pair_fingerprint;
  Instant computed_at;
};

struct RepoDevice {
  std::optional<std::string> branch;
  std::string device;
  std::string head;
  std::string note;
  std::string state;

  bool operator==(const RepoDevice&) const = default;
};

struct RepoStatus {
  std::optional<std::string> branch;
  std::optional<std::string> busy;
  std::vector<RepoDevice> devices;
  std::optional<std::string> head;
  uint64_t held = 0;
  std::vector<std::string> held_why;
  std::string repo;

  bool operator==(const RepoStatus&) const = default;
};

// Compact JSON, members in ascending byte order of their names.
std::string repos_json(const std::vector<RepoStatus>& repos);

// Whether a folder-relative path lies in the repository with this key (the
// empty key holds every path), ignoring ASCII case.
bool path_in_repo(std::string_view repo, std::string_view path);

struct SummaryState {
  SummaryState(std::string root, Duration loop_cap, Duration fetch_interval, Clock& clock)
      : root(std::move(root)), loop_cap(loop_cap), fetch_interval(fetch_interval), clock(&clock) {}

  std::string root;
  std::string last_json;
  std::optional<std::string> fingerprint;
  Instant deadline;
  Duration loop_cap;
  Duration fetch_interval;
  Clock* clock;
  std::unordered_map<std::string, Instant> fetch_times;
  std::unordered_map<std::string, std::string> fetch_not_run;  // repository key -> why its last fetch was not run
  std::map<std::pair<std::string, std::string>, DeviceVerdict> verdicts;  // (repository key, device name)
  std::unordered_map<std::string, std::string> device_names;              // device id -> name

  // How long a cached verdict of this state holds; zero: never cached.
  Duration validity(DeviceState state) const;
};

namespace maintain {

void summarize_repos(SummaryState& state, MaintenanceVault& vault, state::StateDb& db, MaintenanceSender& sender);

}  // namespace maintain
}  // namespace kr::engine
