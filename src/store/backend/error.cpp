/*
 * Builds I/O errors and turns an Error into text. The factories settle the kind and the payload
 * once; display() later picks a sentence by kind and wraps the caller's context around it, while
 * debug() gives the kind and payload without context.
 */
#include "store/backend/error.h"

namespace kr::store {

Error Error::io(std::error_code code, std::string text) {
  Error e(Kind::Io, text.empty() ? code.message() : std::move(text));
  e.code_ = code;
  return e;
}

Error Error::from_io(std::error_code code, std::string text) {
  // Only this one code becomes NotFound; a path through something that is not a folder stays Io.
  if (code == std::errc::no_such_file_or_directory) return not_found(text.empty() ? code.message() : std::move(text));
  return io(code, std::move(text));
}

std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Io: return "Io";
    case Error::Kind::Backend: return "Backend";
    case Error::Kind::NotFound: return "NotFound";
    case Error::Kind::Corrupt: return "Corrupt";
    case Error::Kind::WrongPassphrase: return "WrongPassphrase";
    case Error::Kind::AlreadyExists: return "AlreadyExists";
    case Error::Kind::Stopped: return "Stopped";
    case Error::Kind::Newer: return "Newer";
  }
  return "Unknown";
}

std::string Error::display() const {
  std::string base;
  switch (kind_) {
    case Kind::Io: base = text_; break;
    case Kind::Backend: base = "storage: " + text_; break;
    case Kind::NotFound: base = text_ + " not found in the repository"; break;
    case Kind::Corrupt: base = "repository data is damaged or not ours: " + text_; break;
    case Kind::WrongPassphrase: base = "wrong passphrase"; break;
    case Kind::AlreadyExists: base = "a repository already exists there"; break;
    case Kind::Stopped: base = "the uploader has stopped"; break;
    case Kind::Newer:
      // A whole sentence is shown as it is, an empty name gives the bare notice, and "this vault's
      // key" becomes "this vault's key was made by a newer Kestrune: ...".
      base = sentence_        ? text_
             : text_.empty() ? std::string(kNewerText)
                             : text_ + " was " + std::string(kNewerText);
      break;
  }
  return context_.wrap(base);
}

std::string Error::debug() const {
  std::string out(kind_name(kind_));
  // Relies on the declaration order of Kind: Io to Corrupt print their payload, later kinds only
  // their name.
  if (kind_ <= Kind::Corrupt) out += "(\"" + text_ + "\")";
  return out;
}

}  // namespace kr::store
