// The folders this computer syncs. Whatever lies in one of them may have been
// written by another computer of its vault, so the git that the engine runs
// reads no configuration from there and takes no git directory there for a
// repository's own.
//
//   git::set_synced_folders([] { return configured_folder_paths(); });  // the application, once
//   git::SyncedFolderClaim claim(root);  // an open engine: its folder counts while it lives
//   git::is_synced_data(git::synced_folders(), "/home/me/.gitconfig");
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::engine::git {

// The application's configured folders, paused ones included; asked afresh
// at every question, so that a folder added later counts at once.
void set_synced_folders(std::function<std::vector<std::string>()> source);

// Counts a folder as synced while it lives.
class SyncedFolderClaim {
 public:
  explicit SyncedFolderClaim(std::string root);
  ~SyncedFolderClaim();
  SyncedFolderClaim(const SyncedFolderClaim&) = delete;
  SyncedFolderClaim& operator=(const SyncedFolderClaim&) = delete;

 private:
  std::string root_;
};

// The configured folders and the claimed ones.
std::vector<std::string> synced_folders();

// Whether path is synced data: it is one of the folders or lies below one,
// and in no real ".git" folder there (those never sync). Compared as given
// (made absolute against base when relative) and with every link on the way
// resolved, so that a file reached through a link into a synced folder, or a
// link in a synced folder, counts as lying there. A path need not exist.
bool is_synced_data(const std::vector<std::string>& folders, std::string_view path, std::string_view base = {});

}  // namespace kr::engine::git
