// The vault store's one error type. Display texts reach logs and the user
// unchanged; a caller that adds context puts what it was doing first.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "common/error.h"

namespace kr::store {

// How every object of a newer form is named to the user, after its name.
inline constexpr std::string_view kNewerText = "made by a newer Kestrune: update this computer";
// What a clean-up says when it meets records it cannot wholly read.
inline constexpr std::string_view kNewerWroteText =
    "a newer Kestrune wrote to this vault: update this computer to clean it up";

class Error {
 public:
  enum class Kind { Io, Backend, NotFound, Corrupt, WrongPassphrase, AlreadyExists, Stopped, Newer };

  // An operating-system I/O error: its code and its own text.
  static Error io(std::error_code code, std::string text = {});
  static Error backend(std::string text) { return Error(Kind::Backend, std::move(text)); }
  static Error not_found(std::string text) { return Error(Kind::NotFound, std::move(text)); }
  static Error corrupt(std::string text) { return Error(Kind::Corrupt, std::move(text)); }
  static Error wrong_passphrase() { return Error(Kind::WrongPassphrase, {}); }
  static Error already_exists() { return Error(Kind::AlreadyExists, {}); }
  static Error stopped() { return Error(Kind::Stopped, {}); }
  // An object of a form this build cannot read yet (a higher format byte or
  // number): never damage, never a wrong key. `what` names the object as the
  // sentence's subject ("this vault's key"); empty leaves it to the context.
  static Error newer(std::string what = {}) { return Error(Kind::Newer, std::move(what)); }
  // A clean-up (collection, fold) that met records it opens but does not
  // wholly read, and so did nothing: kNewerWroteText.
  static Error newer_records() {
    Error e(Kind::Newer, std::string(kNewerWroteText));
    e.sentence_ = true;
    return e;
  }

  // The one conversion of an I/O error that names no key: not-found becomes
  // NotFound with the error's own text, everything else Io.
  static Error from_io(std::error_code code, std::string text = {});

  // A range read reaching past the object's end: the object is shorter than
  // its reader was told. Marks any error, whatever its kind and text.
  Error&& as_short_read() && {
    short_read_ = true;
    return std::move(*this);
  }
  bool is_short_read() const { return short_read_; }

  Kind kind() const { return kind_; }
  // The payload: the I/O error's text, the backend text, the missing key,
  // what failed to open, the newer object's name.
  const std::string& text() const { return text_; }
  std::error_code code() const { return code_; }

  // "storage: ...", "... not found in the repository", with the context.
  std::string display() const;
  // "NotFound(\"key\")", "WrongPassphrase".
  std::string debug() const;

  // Adds what the caller was doing ("reading {}").
  Error&& context(std::string what) && {
    context_.add(std::move(what));
    return std::move(*this);
  }
  Error& context(std::string what) & {
    context_.add(std::move(what));
    return *this;
  }

  bool operator==(Kind k) const { return kind_ == k; }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::error_code code_;
  bool short_read_ = false;
  bool sentence_ = false;  // text_ is the whole display text
  Context context_;
};

template <class T>
using Result = std::expected<T, Error>;

std::string_view kind_name(Error::Kind kind);

}  // namespace kr::store
