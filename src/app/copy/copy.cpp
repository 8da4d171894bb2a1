/*
 * Copies a folder, or one path in it, out of its vault on a detached thread. start reserves the
 * job, checks the target and the folder's tie without holding the lock, then publishes a new
 * progress record and launches thread_main. That thread opens the connection, has run list, select
 * and restore the files, and records the end in finish. The job's mutex guards the progress that
 * is written there and copied out for polling, while the stop flag is atomic and handed straight
 * to the restore.
 */
#include "app/copy/copy.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/home/log.h"
#include "common/error.h"
#include "platform/thread_name.h"
#include "store/repo/scan.h"
#include "store/repo/vault.h"
#include "store/restore/restore.h"

namespace kr::copy {

namespace fs = std::filesystem;

void CopyProgress::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("target", target);
  w.field("filesDone", files_done);
  w.field("filesTotal", files_total);
  w.field("bytesDone", bytes_done);
  w.field("bytesTotal", bytes_total);
  w.field("listing", listing);
  w.field("finished", finished);
  w.field("stopped", stopped);
  w.field("error", error);
  w.end_object();
}

namespace {

AppError store_error(const store::Error& e) { return AppError(e.display()); }

// Whether `outer` is `inner` or one of its parents, by whole components.
bool contains(std::string_view outer, std::string_view inner) {
  if (outer == inner) return true;
  // The root needs its own case: the rule below would look at the character after the first slash,
  // which in "/home" is "h".
  if (outer == "/") return inner.starts_with('/');
  // The character after the shared part must be a slash, so "/home/me" contains "/home/me/docs"
  // but not "/home/me2".
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

// The checks that look only at paths, in the order the page's messages rank
// them; the absolute target on success.
AppResult<std::string> check_target(const config::Config& config, std::string_view target) {
  if (target.empty()) return std::unexpected(AppError("cannot make an empty path absolute"));
  std::string absolute = config::normalize_path(target);
  if (!absolute.starts_with('/'))
    return std::unexpected(AppError("cannot make " + std::string(target) + " absolute: the current folder is unknown"));
  // A link on the way could lead into a synced folder: its real place counts too.
  std::error_code ec;
  // Resolves links in the part of the path that exists and keeps the rest, so it also works for a
  // target that is yet to be created.
  std::string real = fs::weakly_canonical(absolute, ec).string();
  if (ec) real = absolute;
  // Both spellings are tested, since either one may lie in a synced folder while the other does
  // not.
  if (config::find_folder(config, absolute) || config::find_folder(config, real))
    return std::unexpected(
        AppError("choose a folder outside the synced folders: a copy inside one would be uploaded again"));
  // The opposite direction: a target above a synced folder, such as "/home/me" when
  // "/home/me/docs" syncs, is refused as well.
  for (const config::FolderConfig& folder : config.folders) {
    std::string path = config::normalize_path(folder.path);
    if (contains(absolute, path) || contains(real, path))
      return std::unexpected(AppError("choose a folder that doesn't contain a synced folder"));
  }
  fs::directory_iterator it(absolute, ec);
  // An iterator that differs from the end has found at least one entry. An existing empty folder
  // passes, and so does a missing one, which run creates later.
  if (!ec && it != fs::directory_iterator()) return std::unexpected(AppError("choose an empty folder (or a new one)"));
  // Something there that is no folder (a file, a dangling link) can never take the copy.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    std::error_code kind;
    if (fs::symlink_status(absolute, kind).type() != fs::file_type::not_found && !kind)
      return std::unexpected(AppError("choose an empty folder (or a new one)"));
  }
  return absolute;
}

// The job's end: finished, with the error's whole text when it failed.
void finish(Job& job, const std::string& prefix, const std::string& target, const AppResult<void>& result) {
  std::lock_guard lock(job.mu);
  // Still true when the connection or the index failed before run could clear it.
  job.progress->listing = false;
  job.progress->finished = true;
  if (!result) {
    std::string text = result.error().text();
    diag::log("copying " + prefix + " to " + target + ": " + text);
    job.progress->error = std::move(text);
  }
}

// Takes its arguments by value because the thread is detached and outlives the call that started
// it; the shared pointer keeps the job alive.
void thread_main(std::shared_ptr<Job> job, account::SavedTie tie, std::string prefix, std::string target) {
  platform::set_thread_name("copy");
  // Wrapped in a lambda so that an early return on a failed open leaves only the lambda, and
  // finish still runs. Without that the job would stay unfinished and block later copies.
  AppResult<void> result = [&]() -> AppResult<void> {
    account::Connection connection = KR_TRY(account::open_tie(std::move(tie)));
    return run(connection, prefix, target, *job);
  }();
  finish(*job, prefix, target, result);
}

}  // namespace

std::string normalize_prefix(std::string_view prefix) {
  std::string out(prefix);
  std::replace(out.begin(), out.end(), '\\', '/');
  size_t first = out.find_first_not_of('/');
  // Empty or made of slashes alone: the result is empty, which under_prefix takes as everything.
  if (first == std::string::npos) return {};
  size_t last = out.find_last_not_of('/');
  // For "\docs\a\\" the text is "/docs/a//" by now, first is 1 and last is 6, which gives
  // "docs/a".
  return out.substr(first, last - first + 1);
}

std::vector<const store::FileVersion*> under_prefix(
    std::vector<std::pair<std::string_view, const store::FileVersion*>> current, std::string_view prefix) {
  std::sort(current.begin(), current.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const store::FileVersion*> out;
  // Looks at the whole list even though it is sorted, as matches need not be adjacent: "docs-old"
  // sorts between "docs" and "docs/a".
  for (const auto& [path, version] : current) {
    if (prefix.empty() || path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() &&
                                             path[prefix.size()] == '/'))
      out.push_back(version);
  }
  return out;
}

AppResult<void> run(const account::Connection& connection, const std::string& prefix, const std::string& target,
                    Job& job) {
  store::Result<store::restore::IndexedScan> scan = connection.vault->scan_index();
  if (!scan) return std::unexpected(store_error(scan.error()).context("reading the vault"));
  // The selection holds pointers rather than copies, so the scan has to stay alive until
  // restore_all has returned.
  std::vector<const store::FileVersion*> selected =
      under_prefix(store::model::current_version_list(scan->versions), prefix);
  // Tested before the target is created, so a prefix that matches nothing leaves no empty folder
  // behind.
  if (selected.empty())
    return std::unexpected(AppError(prefix.empty() ? "nothing in the vault" : "nothing in the vault under " + prefix));
  uint64_t total_bytes = 0;
  for (const store::FileVersion* v : selected) total_bytes += v->size;
  {
    // The totals and the end of listing change under one lock, so a poll does not see listing over
    // with totals still at 0.
    std::lock_guard lock(job.mu);
    job.progress->listing = false;
    job.progress->files_total = selected.size();
    job.progress->bytes_total = total_bytes;
  }
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(AppError::os(ec).context("creating " + target));
  // Passed to restore_all as its callback. Both counters move under one lock, so a poll sees files
  // and bytes that belong together.
  auto count_file = [&job](const store::FileVersion& v) {
    std::lock_guard lock(job.mu);
    job.progress->files_done += 1;
    job.progress->bytes_done += v.size;
  };
  store::Result<store::restore::RestoreSummary> summary =
      store::restore::restore_all(*connection.vault, *scan, selected, target, false, count_file, job.stop);
  if (!summary) return std::unexpected(store_error(summary.error()).context("copying to " + target));
  {
    // A stop is no error: it is recorded here, before failures are looked at, and finish later
    // adds the end of the job.
    std::lock_guard lock(job.mu);
    job.progress->stopped = summary->stopped;
  }
  diag::log("copied " + std::to_string(summary->restored) + " files (" + std::to_string(summary->bytes) +
            " bytes) to " + target + (summary->stopped ? ", stopped" : ""));
  // A file that could not be written is no success, though the others stay.
  if (summary->failed > 0) {
    // The message names the first failure and counts the rest, as in "3 of 40 files could not be
    // copied".
    const store::restore::RestoreFailure& first = summary->failures.front();
    return std::unexpected(AppError(first.error.display())
                               .context(first.path)
                               .context(std::to_string(summary->failed) + " of " + std::to_string(selected.size()) +
                                        " files could not be copied"));
  }
  return {};
}

AppResult<void> start(const std::shared_ptr<Job>& job, const config::Config& config, std::string_view folder,
                      std::string_view prefix, std::string_view target) {
  // Reserved before anything slow, so a second start is refused at once.
  {
    std::lock_guard lock(job->mu);
    // Two states refuse a start: reserved covers the time while another request is being checked,
    // and unfinished progress covers a job that is running.
    if (job->reserved || (job->progress && !job->progress->finished))
      return std::unexpected(AppError("a copy is already downloading"));
    job->reserved = true;
  }
  // Done without the lock, so progress can be polled meanwhile. A refusal is kept in its result
  // and returned further down, after the reservation is cleared.
  AppResult<std::string> absolute = check_target(config, target);
  // Only a configured folder is copied, by its configured path: the page's
  // argument names no other folder's vault.
  auto configured = std::find_if(config.folders.begin(), config.folders.end(),
                                 [&](const config::FolderConfig& f) { return config::same_path(f.path, folder); });
  // Whether the folder is tied is told from what this computer keeps of the
  // tie; the vault itself opens on the job's thread, as its storage may be
  // slow to answer.
  AppResult<std::optional<account::SavedTie>> tie = std::optional<account::SavedTie>{};
  if (absolute && configured != config.folders.end()) tie = account::read_tie(configured->path);
  std::string clean = normalize_prefix(prefix);
  std::lock_guard lock(job->mu);
  // Cleared ahead of the refusals below, so that none of them leaves the job reserved. The lock is
  // held from here until the new progress is set, so no second start slips in between.
  job->reserved = false;
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  if (configured == config.folders.end()) return std::unexpected(AppError("not a synced folder"));
  if (!tie) return std::unexpected(std::move(tie.error()));
  if (!*tie) return std::unexpected(AppError("this folder isn't syncing with a vault"));
  job->progress = CopyProgress{.target = *absolute, .listing = true, .error = std::nullopt};
  // A stop meant for the previous job must not end this one, so the flag is cleared before the
  // thread exists.
  job->stop.store(false);
  try {
    // The lock is still held, so the new thread waits at its first use of the progress until this
    // call returns.
    std::thread(thread_main, job, std::move(**tie), clean, *absolute).detach();
  } catch (const std::system_error& e) {
    // No thread means that finish will not run, so the job is ended here; otherwise its unfinished
    // progress would refuse every later start.
    AppError error = AppError::os(e.code()).context("starting the copy");
    job->progress->listing = false;
    job->progress->finished = true;
    job->progress->error = error.text();
    return std::unexpected(std::move(error));
  }
  return {};
}

// Returns a copy made under the lock, so the caller can serialize it without holding up the job.
std::optional<CopyProgress> progress(Job& job) {
  std::lock_guard lock(job.mu);
  return job.progress;
}

}  // namespace kr::copy
