#include "store/backend/folder_storage.h"
#include "store/backend/storage.h"

namespace kr::store::backend {

Result<S3Location> parse_s3_location(std::string_view text, std::optional<S3Credentials> credentials) {
  std::string_view path = text, query;
  if (auto q = text.find('?'); q != std::string_view::npos) {
    path = text.substr(0, q);
    query = text.substr(q + 1);
  }
  S3Location loc;
  if (auto slash = path.find('/'); slash != std::string_view::npos) {
    loc.bucket.assign(path.substr(0, slash));
    // Slashes at both ends are dropped and inner ones stay: "b//a/c/" gives bucket "b" and prefix
    // "a/c".
    std::string_view prefix = path.substr(slash + 1);
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    loc.prefix.assign(prefix);
  } else {
    loc.bucket.assign(path);
  }
  if (loc.bucket.empty()) return std::unexpected(Error::backend("an s3:// location needs a bucket name"));

  while (!query.empty()) {
    size_t amp = query.find('&');
    // Without a further '&' this takes the whole rest. Empty pieces are skipped, and a repeated
    // option overrides the earlier one.
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // A known name without '=' is refused like an unknown one. Values are taken literally, with no
    // percent decoding.
    if (eq != std::string_view::npos && name == "region") {
      loc.region.assign(piece.substr(eq + 1));
    } else if (eq != std::string_view::npos && name == "endpoint") {
      loc.endpoint.emplace(piece.substr(eq + 1));
    } else {
      return std::unexpected(Error::backend("unknown s3:// option `" + std::string(piece) + "`"));
    }
  }
  loc.credentials = std::move(credentials);
  return loc;
}

Result<std::unique_ptr<Storage>> open(std::string_view location, std::optional<S3Credentials> credentials) {
  if (location.size() >= 5 && location.starts_with("s3://")) {
    auto loc = parse_s3_location(location.substr(5), std::move(credentials));
    if (!loc) return std::unexpected(std::move(loc.error()));
    return build_s3(std::move(*loc));
  }
  std::string_view path = location;
  if (location.size() >= 7 && location.starts_with("file://")) path = location.substr(7);
  // An empty path would be the working folder, wherever the program happens
  // to run: a vault created there scatters its files into it.
  if (path.empty()) return std::unexpected(Error::backend("a folder location needs a path"));
  return std::unique_ptr<Storage>(std::make_unique<FolderStorage>(std::string(path)));
}

Error map_io_error(std::error_code code, std::string_view key, std::string text) {
  // The given text is dropped here: a missing object is named by its key alone.
  if (code == std::errc::no_such_file_or_directory) return Error::not_found(std::string(key));
  return Error::io(code, std::move(text));
}

}  // namespace kr::store::backend
