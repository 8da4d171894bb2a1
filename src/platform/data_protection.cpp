/*
 * Seals and opens byte strings for one user under a 32-byte key that lives in a file. Each call
 * loads the key afresh, so the key file is the only state that calls, threads and processes share,
 * and the copy in memory is wiped when the call ends. Loading runs before any cipher work; on a
 * seal it also prepares the folder and may create the key, while opening only reads. Sealing then
 * writes format byte, nonce, ciphertext and tag into one buffer, and opening checks that layout
 * before it decrypts.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/hex.h"
#include "common/random.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/own_files.h"
#include "platform/private_file.h"

namespace kr::platform {

namespace {

constexpr uint8_t kFormat = 0x01;
constexpr size_t kKeyLen = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::string_view kAad = "kestrune user data protection v1";
// Key files on disk hold exactly this many bytes, so a different library constant stops the build
// instead of making existing files read as damaged.
static_assert(kKeyLen == 32);

std::string os_text(std::error_code ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }
// Call this before anything else that can set errno, or the cause of the failure is lost.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// The destructor wipes the key, so early error returns clear it as well as the normal path.
struct Key {
  std::array<uint8_t, kKeyLen> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Owns one descriptor and closes it once, which is why copying is deleted. A negative value from a
// failed open is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the key file: a regular file of this user, exactly 32 bytes. A mode
// wider than 0600 is narrowed.
std::expected<void, std::string> read_key(const std::string& path, Key& key, bool& missing) {
  missing = false;
  // O_NOFOLLOW makes a symbolic link in the last path component fail, and O_NONBLOCK keeps the
  // open from waiting on a FIFO. The checks below use the descriptor, not the path, so they
  // describe the very file that is then read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    // Only an absent path counts as missing; load_key creates a key on that flag alone, so an
    // unreadable or refused file is not replaced.
    missing = errno == ENOENT;
    return std::unexpected("reading the key file " + path + ": " + os_text(errno_code()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected("reading the key file " + path + ": " + os_text(errno_code()));
  if (!S_ISREG(st.st_mode)) return std::unexpected("the key file " + path + " is not a plain file");
  if (st.st_uid != ::geteuid()) return std::unexpected("the key file " + path + " belongs to another user");
  // The mask picks the group and other bits: 0644 & 077 is 044, so the file becomes 0600, while
  // 0400 gives 0 and stays as it is.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
    return std::unexpected("narrowing the key file " + path + ": " + os_text(errno_code()));
  if (st.st_size != static_cast<off_t>(kKeyLen))
    return std::unexpected("the key file " + path + " is damaged: it holds " + std::to_string(st.st_size) +
                           " bytes, not " + std::to_string(kKeyLen));
  size_t got = 0;
  // A read may return fewer bytes than asked. Zero here means the file shrank after fstat, which
  // is reported as an I/O error.
  while (got < kKeyLen) {
    ssize_t n = ::read(fd.get(), key.bytes.data() + got, kKeyLen - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("reading the key file " + path + ": " + os_text(n < 0 ? errno_code() : std::make_error_code(std::errc::io_error)));
    got += static_cast<size_t>(n);
  }
  return {};
}

// A new key, written to a private sibling and linked into place: link never
// replaces a file, so of two racing creators the first one's key stays and
// the other reads it.
std::expected<void, std::string> create_key(const std::string& path, const std::string& dir) {
  // The temporary file sits in the key's own folder because a hard link cannot cross file systems.
  std::string tmp = dir + "/.user.key." + to_hex(random_array<6>()) + ".tmp";
  Key key;
  random_bytes(key.bytes);
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected("creating " + tmp + ": " + os_text(errno_code()));
    std::error_code ec;
    // The umask can remove bits from the mode given to open, so the mode is set again explicitly.
    if (::fchmod(fd.get(), 0600) != 0) ec = errno_code();
    size_t put = 0;
    while (!ec && put < kKeyLen) {
      ssize_t n = ::write(fd.get(), key.bytes.data() + put, kKeyLen - put);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ec = errno_code();
      else put += static_cast<size_t>(n);
    }
    // The contents are flushed before the link gives them their final name, so a crash should not
    // leave that name on a partly written key.
    if (!ec && ::fsync(fd.get()) != 0) ec = errno_code();
    if (ec) {
      ::unlink(tmp.c_str());
      return std::unexpected("writing " + tmp + ": " + os_text(ec));
    }
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  // The error is saved before unlink, which can overwrite errno.
  std::error_code link_ec = linked == 0 ? std::error_code{} : errno_code();
  ::unlink(tmp.c_str());
  // An existing file means another creator was first; that counts as success, and load_key reads
  // that creator's key.
  if (link_ec && link_ec != std::errc::file_exists)
    return std::unexpected("creating the key file " + path + ": " + os_text(link_ec));
  if (std::error_code ec = sync_dir(dir)) return std::unexpected("syncing " + dir + ": " + os_text(ec));
  return {};
}

// Tries to read first and creates a key only when sealing finds none. After creation the key is
// read back from the file, not taken from create_key, so the loser of a race uses the winner's
// key.
std::expected<void, std::string> load_key(const std::string& path, Protect how, Key& key) {
  if (path.empty()) return std::unexpected("there is no local application data folder for the key file");
  // Sealing makes (or checks) the private folder first: a key is never
  // created in a folder that another user can write.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (how == Protect::Seal) {
    if (std::error_code ec = make_private_dir(dir)) return std::unexpected("making " + dir + ": " + os_text(ec));
    // The data folder is known as the program's own by its marker, whatever
    // a later run's variables say.
    const std::string data = std::filesystem::path(dir).parent_path().string();
    // Only the default key path leads to marking, applied two levels above the key file; a key
    // file chosen by the caller gets no marker.
    if (path == protection_key_path())
      if (std::error_code ec = mark_own_folder(data)) return std::unexpected("marking " + data + ": " + os_text(ec));
  }
  bool missing = false;
  auto read = read_key(path, key, missing);
  if (read || !missing || how == Protect::Open) return read;
  if (auto made = create_key(path, dir); !made) return made;
  return read_key(path, key, missing);
}

}  // namespace

std::string protection_key_path() {
  std::string base = local_app_data();
  if (base.empty()) return {};
  return base + "/Kestrune/protection/user.key";
}

Protected protect(std::span<const uint8_t> bytes, Protect how) { return protect_with(protection_key_path(), bytes, how); }

Protected protect_with(const std::string& key_path, std::span<const uint8_t> bytes, Protect how) {
  // Repeated calls are fine: sodium_init returns 1 once the library is initialised, and only a
  // negative result is a failure.
  if (sodium_init() < 0) return std::unexpected("the cipher library did not start");
  Key key;
  if (auto loaded = load_key(key_path, how, key); !loaded) return std::unexpected(std::move(loaded.error()));
  const auto* aad = reinterpret_cast<const uint8_t*>(kAad.data());
  if (how == Protect::Seal) {
    // For 11 bytes of input this is 1 + 24 + 11 + 16 = 52.
    std::vector<uint8_t> out(1 + kNonceLen + bytes.size() + kTagLen);
    out[0] = kFormat;
    // Every seal uses the same key, so each needs a fresh nonce; 24 random bytes make a repeat
    // negligible without keeping a counter.
    random_bytes(std::span(out).subspan(1, kNonceLen));
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 1 + kNonceLen, &len, bytes.data(), bytes.size(), aad,
                                               kAad.size(), nullptr, out.data() + 1, key.bytes.data());
    return out;
  }
  // The shortest valid input is 41 bytes, a sealed empty string. This check also keeps the
  // subtraction below from wrapping around.
  if (bytes.size() < 1 + kNonceLen + kTagLen || bytes[0] != kFormat)
    return std::unexpected("the sealed data is not in this user's protected form");
  std::vector<uint8_t> out(bytes.size() - 1 - kNonceLen - kTagLen);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, bytes.data() + 1 + kNonceLen,
                                                 bytes.size() - 1 - kNonceLen, aad, kAad.size(), bytes.data() + 1,
                                                 key.bytes.data()) != 0) {
    sodium_memzero(out.data(), out.size());
    return std::unexpected("the sealed data does not open with this user's key");
  }
  return out;
}

}  // namespace kr::platform
