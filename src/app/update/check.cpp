/*
 * Turns one look at the feed into either no change or a verified installer on disk. The feed is
 * read, parsed and compared with the running version; a newer offer first clears the old one, then
 * goes through download, size and digest, signature and embedded version, in that order, before
 * the file gets its final name. Results live in two places of the service, the ready installer
 * under installer_lock and the shown status under status_lock, and the two locks are never held
 * together here. The helpers return errors with context added, and the first failure ends the
 * look.
 */
#include "app/update/check.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "app/home/log.h"
#include "app/update/http.h"
#include "app/update/manifest.h"
#include "app/update/version.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/out_file.h"
#include "platform/own_files.h"
#include "platform/private_file.h"
#include "platform/program.h"

namespace kr::update {

namespace {

AppError fail(std::string_view text) { return AppError(std::string(text)); }

std::string trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Equal to the published digest: surrounding white space dropped, letter case
// of A to F ignored.
bool same_digest(std::string_view lower_hex, std::string_view published) {
  // Only the published side is trimmed and folded, so lower_hex must already be bare lower-case
  // digits. The size test keeps the loop within both texts.
  std::string p = trim(published);
  if (p.size() != lower_hex.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_hex[i]) return false;
  }
  return true;
}

// The change runs while status_lock is held, so several fields written in one call appear to other
// holders of the lock as one step. Keep the callback short.
void set_status(UpdateService& s, const std::function<void(UpdateStatus&)>& change) {
  std::lock_guard lock(s.status_lock);
  change(s.status_record);
}

// The download streamed into the partial file, hashed on the way.
struct Streamed {
  uint64_t bytes = 0;
  std::string sha256;
};

// A stop request cuts the transfer short (GetOptions::stop); a body longer
// than announced is not what was published. The caller removes the partial
// file whatever happens.
AppResult<Streamed> download_to(const std::string& url, const GetOptions& options, const std::string& partial) {
  platform::OutFile out;
  if (std::error_code ec = platform::OutFile::create(partial, out))
    return std::unexpected(AppError::os(ec).context("creating " + partial));
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  Streamed got;
  // The same pieces go to the hash and to the file, so the digest describes the received bytes and
  // the file needn't be read back for it.
  auto body = http_get(url, options, [&](std::span<const uint8_t> piece) -> AppResult<void> {
    crypto_hash_sha256_update(&sha, piece.data(), piece.size());
    got.bytes += piece.size();
    if (std::error_code ec = out.write(piece)) return std::unexpected(AppError::os(ec).context("writing " + partial));
    return {};
  });
  // Closed before any result is judged, so the caller's removal meets a closed file after a failed
  // transfer too. A close error counts only if the transfer itself succeeded, because the earlier
  // failure says more.
  std::error_code closed = out.close();
  // Too many bytes gets the same message as too few or a wrong digest, which the caller finds by
  // comparing.
  if (!body && is_body_too_long(body.error())) return std::unexpected(fail(kNotPublished));
  // The feed's address is not shown: nothing the feed says is, before it is verified.
  if (!body) return std::unexpected(std::move(body.error()).context("downloading the update"));
  if (closed) return std::unexpected(AppError::os(closed).context("writing " + partial));
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&sha, digest.data());
  got.sha256 = to_hex(digest);
  return got;
}

AppResult<Signature> download_signature(const std::string& url, const GetOptions& options) {
  GetOptions small = options;
  // The options arrive with the installer's announced size as limit. The copy replaces just that
  // limit and keeps the stop flag and the rule on plain http.
  small.max_body = kSignatureFileMax;
  auto text = http_get_text(url, small);
  if (!text) return std::unexpected(std::move(text.error()));
  return signature_from_bytes(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
}

// These characters change the order in which nearby text is displayed without being visible
// themselves, so a note could read differently from what it contains.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// Works by code point, not byte, so a multi-byte character is copied whole and counts once. Line
// feeds and tabs become spaces, other control characters vanish, and runs of spaces shrink to one:
// " a\n\tb " gives "a b".
std::string display_notes(std::string_view notes) {
  std::string out;
  size_t count = 0;
  bool cut = false;
  for (size_t i = 0, length = 0; i < notes.size(); i += length) {
    char32_t c = code_point_at(notes, i, length);
    // A zero length would never advance the index, so the loop ends instead of spinning.
    if (length == 0) break;
    if (c == '\n' || c == '\t') c = ' ';
    else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_bidi_control(c)) continue;
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    // Tested before a character is added, so 600 letters stay whole, while 650 give the first 600
    // and the ellipsis, which isn't counted.
    if (count == kNotesMax) {
      cut = true;
      break;
    }
    // The space may stand for a line feed or tab, so it can't be copied from the notes.
    if (c == ' ') out += ' ';
    else out.append(notes.substr(i, length));
    ++count;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (cut) out += "\u2026";
  return out;
}

// Names are collected first and the files removed afterwards. Only this program's own name pattern
// is touched; a folder that can't be listed is left alone, and a file that can't be removed
// doesn't stop the others.
void clear_downloads(const std::string& dir, std::string_view keep) {
  std::vector<std::string> names;
  if (platform::list_names(dir, names)) return;
  for (const std::string& name : names)
    if (name != keep && name.starts_with("Kestrune_") && (name.ends_with("-setup.exe") || name.ends_with("-setup.part")))
      (void)platform::remove_file(dir + "/" + name);
}

// clear_downloads recognises files by this prefix and by the endings of these two names, so a
// change here needs the same change there.
std::string installer_name(std::string_view version) { return "Kestrune_" + std::string(version) + "_x64-setup.exe"; }
std::string partial_name(std::string_view version) { return "Kestrune_" + std::string(version) + "_x64-setup.part"; }

// The running program is checked first: if its own signature doesn't match the configured key,
// that key is no basis for judging the update. The context added to each error tells which of the
// two files failed.
AppResult<FileCheck> verify_publisher(const Program& program, const std::string& path, const Signature& signature) {
  if (!program.executable) return std::unexpected(program.executable.error());
  if (!program.publisher) return std::unexpected(fail(kNoPublisherKey).context("this app's own signature"));
  const std::string& self = *program.executable;
  auto own = read_signature_beside(self);
  if (!own) return std::unexpected(std::move(own.error()).context("this app's own signature"));
  if (auto r = verify_signature(self, *own, *program.publisher); !r)
    return std::unexpected(std::move(r.error()).context("this app's own signature"));
  auto checked = check_file(path, signature, *program.publisher);
  if (!checked) return std::unexpected(std::move(checked.error()).context("the update's signature"));
  // A check can complete and still find that the publisher didn't sign the file, so success of the
  // call alone isn't enough.
  if (!checked->signed_by_publisher)
    return std::unexpected(fail(kBadSignature).context("the update's signature"));
  return std::move(*checked);
}

AppResult<void> check_release(const FileCheck& file, std::string_view offered, std::string_view running) {
  if (file.releases.empty()) return std::unexpected(AppError("the update doesn't name its own version"));
  // With two versions in its bytes the file could be taken for either one, so it is refused and
  // the message lists both, as in "1.2.3, 0.1.0".
  if (file.releases.size() > 1) {
    std::string all;
    for (const std::string& v : file.releases) all += (all.empty() ? "" : ", ") + v;
    return std::unexpected(AppError("the update names more than one version of its own (" + all + ")"));
  }
  auto own = parse_version(file.releases.front());
  auto claimed = parse_version(offered);
  auto current = parse_version(running);
  if (!own) return std::unexpected(AppError(own.error()).context("the update's own version can't be read"));
  if (!claimed) return std::unexpected(AppError(claimed.error()).context("the published version can't be read"));
  if (!current) return std::unexpected(AppError(current.error()).context("the running version can't be read"));
  // Both sides were parsed first, so their normalised texts are compared. A file naming 0.1.0 but
  // offered as 1.2.3 stops here, before its age matters.
  if (own->text() != claimed->text())
    return std::unexpected(AppError("the update is version " + own->text() + ", not " + claimed->text() +
                                    " as its description says"));
  // Equal isn't newer: 0.1.1 over a running 0.1.1 is refused, 0.1.2 passes.
  if (compare_versions(*own, *current) <= 0)
    return std::unexpected(AppError("the update's version " + own->text() + " isn't newer than this app's " +
                                    current->text()));
  return {};
}

// Success means either that nothing is newer or that the offered installer is ready. Failures
// before the version comparison leave the earlier status and installer untouched; later ones have
// already recorded the time of the look.
AppResult<void> check(UpdateService& service) {
  const Program& program = service.program;
  auto [feed, overridden] = feed_url();

  GetOptions feed_options;
  feed_options.max_body = kManifestMax;
  // Plain http is accepted only when the feed address was replaced, and the same condition is
  // applied to the installer's address further down.
  feed_options.allow_plain_http = overridden;
  std::string body;
  feed_options.stop = &service.stop;
  auto got = http_get(feed, feed_options, [&body](std::span<const uint8_t> piece) -> AppResult<void> {
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  });
  if (!got) {
    // The body's own faults (too long) are the cause alone; the request's
    // are given with the feed's address.
    if (is_body_too_long(got.error())) return std::unexpected(std::move(got.error()));
    return std::unexpected(std::move(got.error()).context("reading " + feed));
  }
  if (!is_valid_utf8(body)) return std::unexpected(AppError("the update description isn't UTF-8 text"));

  auto manifest = parse_manifest(body);
  if (!manifest) return std::unexpected(AppError(manifest.error()).context(feed + " isn't an update description"));

  // A view into the manifest's text with any number of leading v's dropped: "vv1.2.3" is read as
  // 1.2.3.
  std::string_view offered_text = manifest->version;
  while (offered_text.starts_with('v')) offered_text.remove_prefix(1);
  auto offered = parse_version(offered_text);
  if (!offered) return std::unexpected(AppError(offered.error()).context("the published version can't be read"));
  auto current = parse_version(program.version);
  if (!current) return std::unexpected(AppError(current.error()).context("the running version can't be read"));
  // File names are built from the parsed version's text, never from the feed's raw words, so
  // "1.2.3-../x" fails to parse before it could become a path.
  const std::string version = offered->text();

  // An offer is shown only with its verified installer (below): the feed's
  // words are not signed.
  bool newer = compare_versions(*offered, *current) > 0;
  set_status(service, [&](UpdateStatus& s) {
    // A clock set before 1970 would give a negative time, so zero is the lowest value stored.
    // Without a newer version the offer is cleared, but ready is left as it was.
    s.checked_ms = std::max<int64_t>(0, (program.clock ? *program.clock : system_clock()).epoch_ms());
    if (newer) return;
    s.available.reset();
    s.notes.clear();
  });
  if (!newer) return {};

  const std::string dir = program.download_dir;
  const std::string final_path = dir + "/" + installer_name(version);
  const std::string partial = dir + "/" + partial_name(version);
  {
    // The ready installer is read again under its lock, so that an install
    // arriving now waits for this read.
    std::lock_guard lock(service.installer_lock);
    if (service.installer && service.installer->path == final_path && program.publisher) {
      auto again = check_file(final_path, service.installer->signature, *program.publisher);
      // The file must still match what was recorded when it became ready and also what the feed
      // says now. This catches a file changed on disk as well as another build published under the
      // same version.
      if (again && again->size == manifest->size && again->sha256 == service.installer->sha256 &&
          same_digest(again->sha256, manifest->sha256) && again->signed_by_publisher)
        return {};
    }
  }
  {
    // An installer no longer ready leaves the cache (an install already
    // under way runs its own sealed copy).
    std::lock_guard lock(service.installer_lock);
    // The file goes before the record, since the record holds its path.
    if (service.installer) (void)platform::remove_file(service.installer->path);
    service.installer.reset();
  }
  // Withdrawn before the download begins, so a failure further down leaves no offer showing.
  set_status(service, [](UpdateStatus& s) {
    s.ready = false;
    s.available.reset();
    s.notes.clear();
  });

  const bool plain_allowed = feed_url().second;
  // Refused before any request goes to the installer's address.
  if (!plain_allowed && !manifest->url.starts_with("https://")) return std::unexpected(fail(kNotHttps));
  // The announced size becomes the download's limit, so it is capped first: 314572800 bytes pass,
  // one more is refused before the folder is even made.
  if (manifest->size > kInstallerMax)
    return std::unexpected(AppError("the update is unexpectedly large (" + std::to_string(manifest->size) + " bytes)"));
  if (std::error_code ec = platform::make_private_dir(dir))
    return std::unexpected(AppError::os(ec).context("creating " + dir));
  (void)platform::mark_own_folder(dir);  // a downloaded installer never syncs, wherever the cache lies

  // At most the announced size is read, and nothing of a download that
  // fails for any reason stays behind.
  GetOptions download_options;
  download_options.max_body = manifest->size;
  download_options.allow_plain_http = plain_allowed;
  download_options.stop = &service.stop;
  // Removes the partial file on each return until it is disarmed. It keeps a reference to the
  // path, which is declared earlier and so outlives it.
  struct Discard {
    const std::string& path;
    bool armed = true;
    ~Discard() {
      if (armed) (void)platform::remove_file(path);
    }
  } discard{partial};
  auto streamed = download_to(manifest->url, download_options, partial);
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  // A body that ends early can still be a completed transfer, so the count is compared here; the
  // transfer limit covers just the other direction.
  if (streamed->bytes != manifest->size || !same_digest(streamed->sha256, manifest->sha256))
    return std::unexpected(fail(kNotPublished));
  auto signature = download_signature(manifest->url + ".sig", download_options);
  if (!signature) return std::unexpected(std::move(signature.error()).context("the update's signature"));
  // Verified while it still has its partial name, so an unverified file never stands under the
  // installer's name.
  auto verified = verify_publisher(program, partial, *signature);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (auto release = check_release(*verified, version, program.version); !release)
    return std::unexpected(std::move(release.error()));
  if (std::error_code ec = platform::make_owner_executable(partial))
    return std::unexpected(AppError::os(ec).context("making " + partial + " executable"));
  if (std::error_code ec = platform::rename_replace(partial, final_path))
    return std::unexpected(AppError::os(ec).context("moving " + partial + " into place"));
  // Disarmed only after the move succeeded; if the move fails, the partial file is still removed.
  discard.armed = false;
  clear_downloads(dir, installer_name(version));  // the cache holds the one ready installer

  diag::log("update " + version + " downloaded and verified");
  {
    std::lock_guard lock(service.installer_lock);
    // Recorded before the status says ready, so that whoever sees ready set by this look finds an
    // installer behind it.
    service.installer = ReadyInstaller{final_path, streamed->bytes, streamed->sha256, *signature, version};
  }
  set_status(service, [&](UpdateStatus& s) {
    s.ready = true;
    s.available = version;
    // The feed's notes are cleaned on their way into the status, so readers of the status get the
    // plain line.
    s.notes = display_notes(manifest->notes);
  });
  return {};
}

}  // namespace kr::update
