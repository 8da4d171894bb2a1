// A small FUSE file system for tests: a folder passed through as it is,
// except that it takes names the way exFAT and NTFS do (one name in any
// letter case, spelled as it was made) and, with forms, the way ext4's
// casefold and a Mac's disk do (composed and decomposed Unicode forms are one
// name too); or, folding nothing, with a shorter limit on names. Served by threads of the test's own process; mounting needs
// root (or a user namespace that allows it): mount() says why when it cannot.
//
//   FoldingFs disk;
//   if (auto why = disk.mount(backing, at, FoldingFs::Folds::CaseAndForms); !why.empty()) GTEST_SKIP() << why;
#pragma once

#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

namespace kr::test {

class FoldingFs {
 public:
  enum class Folds { None, Case, CaseAndForms };

  FoldingFs() = default;
  FoldingFs(const FoldingFs&) = delete;
  FoldingFs& operator=(const FoldingFs&) = delete;
  ~FoldingFs() { unmount(); }

  // Serves backing at `at`: empty text when it is mounted, else why not.
  // With name_max, longer names are refused as an encrypted home does.
  std::string mount(const std::filesystem::path& backing, const std::filesystem::path& at, Folds folds,
                    size_t name_max = 255) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
    backing_ = backing.string();
    folds_ = folds != Folds::None;
    forms_ = folds == Folds::CaseAndForms;
    name_max_ = name_max;
    static const fuse_operations ops = operations();
    const char* argv[] = {"kr-folding-fs", "-o", "default_permissions"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    fuse_ = fuse_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (!fuse_) return "cannot start a FUSE file system";
    if (fuse_mount(fuse_, at.c_str()) != 0) {
      fuse_destroy(fuse_);
      fuse_ = nullptr;
      return "cannot mount a FUSE file system at " + at.string();
    }
    thread_ = std::thread([f = fuse_] {
      fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_clone_fd(config, 0);
      fuse_loop_cfg_set_max_threads(config, 8);
      (void)fuse_loop_mt(f, config);
      fuse_loop_cfg_destroy(config);
    });
    return {};
  }

  void unmount() {
    if (!fuse_) return;
    fuse_exit(fuse_);
    fuse_unmount(fuse_);
    if (thread_.joinable()) thread_.join();
    fuse_destroy(fuse_);
    fuse_ = nullptr;
  }

  // Bytes read from files through the disk so far.
  uint64_t bytes_read() const { return read_.load(); }

  // The key under which this disk takes a name as one.
  std::string fold(std::string_view name) const {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    if (forms_) {
      UErrorCode status = U_ZERO_ERROR;
      const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
      if (U_SUCCESS(status)) u = nfc->normalize(u, status);
    }
    std::string out;
    u.foldCase().toUTF8String(out);
    return out;
  }

 private:
  static FoldingFs& self() { return *static_cast<FoldingFs*>(fuse_get_context()->private_data); }

  // The backing path of a path as this disk takes it: each name that is
  // there in another spelling is taken as spelled there.
  std::string resolve(const char* path) const {
    std::string out = backing_;
    std::string_view p(path);
    size_t start = 1;
    while (start < p.size()) {
      size_t end = p.find('/', start);
      if (end == std::string_view::npos) end = p.size();
      std::string name(p.substr(start, end - start));
      out += '/' + spelled_in(out, name);
      start = end + 1;
    }
    return out;
  }

  // A name in the path longer than the disk takes.
  bool too_long(const char* path) const {
    std::string_view p(path);
    for (size_t start = 1; start < p.size();) {
      size_t end = std::min(p.find('/', start), p.size());
      if (end - start > name_max_) return true;
      start = end + 1;
    }
    return false;
  }

  std::string spelled_in(const std::string& dir, const std::string& name) const {
    if (!folds_) return name;
    struct stat st;
    if (::lstat((dir + "/" + name).c_str(), &st) == 0) return name;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return name;
    std::string want = fold(name), found = name;
    while (dirent* e = ::readdir(d)) {
      if (fold(e->d_name) == want) {
        found = e->d_name;
        break;
      }
    }
    ::closedir(d);
    return found;
  }

  static int err(int rc) { return rc < 0 ? -errno : rc; }

  static fuse_operations operations() {
    fuse_operations o{};
    o.init = [](fuse_conn_info*, fuse_config* cfg) -> void* {
      cfg->use_ino = 1;
      cfg->hard_remove = 1;
      cfg->entry_timeout = 0;
      cfg->negative_timeout = 0;
      cfg->attr_timeout = 0;
      return fuse_get_context()->private_data;
    };
    o.getattr = [](const char* p, struct stat* st, fuse_file_info* fi) -> int {
      if (self().too_long(p)) return -ENAMETOOLONG;
      if (fi) return err(::fstat(static_cast<int>(fi->fh), st));
      return err(::lstat(self().resolve(p).c_str(), st));
    };
    o.readlink = [](const char* p, char* buf, size_t size) -> int {
      ssize_t n = ::readlink(self().resolve(p).c_str(), buf, size - 1);
      if (n < 0) return -errno;
      buf[n] = 0;
      return 0;
    };
    o.mkdir = [](const char* p, mode_t m) -> int {
      if (self().too_long(p)) return -ENAMETOOLONG;
      return err(::mkdir(self().resolve(p).c_str(), m));
    };
    o.unlink = [](const char* p) -> int { return err(::unlink(self().resolve(p).c_str())); };
    o.rmdir = [](const char* p) -> int { return err(::rmdir(self().resolve(p).c_str())); };
    o.symlink = [](const char* target, const char* p) -> int {
      if (self().too_long(p)) return -ENAMETOOLONG;
      return err(::symlink(target, self().resolve(p).c_str()));
    };
    o.rename = [](const char* from, const char* to, unsigned int flags) -> int {
      if (self().too_long(to)) return -ENAMETOOLONG;
      FoldingFs& fs = self();
      std::string a = fs.resolve(from), b = fs.resolve(to);
      if (a == b) {
        // One name in another spelling: the entry takes the new spelling.
        std::string_view given(to);
        std::string respelled = b.substr(0, b.rfind('/') + 1) + std::string(given.substr(given.rfind('/') + 1));
        if (respelled == a || (flags & RENAME_EXCHANGE)) return 0;
        return err(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, respelled.c_str(), flags & ~RENAME_NOREPLACE));
      }
      return err(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), flags));
    };
    o.link = [](const char* from, const char* to) -> int {
      if (self().too_long(to)) return -ENAMETOOLONG;
      return err(::link(self().resolve(from).c_str(), self().resolve(to).c_str()));
    };
    o.chmod = [](const char* p, mode_t m, fuse_file_info*) -> int { return err(::chmod(self().resolve(p).c_str(), m)); };
    o.chown = [](const char* p, uid_t u, gid_t g, fuse_file_info*) -> int {
      return err(::lchown(self().resolve(p).c_str(), u, g));
    };
    o.truncate = [](const char* p, off_t size, fuse_file_info* fi) -> int {
      if (fi) return err(::ftruncate(static_cast<int>(fi->fh), size));
      return err(::truncate(self().resolve(p).c_str(), size));
    };
    o.open = [](const char* p, fuse_file_info* fi) -> int {
      if (self().too_long(p)) return -ENAMETOOLONG;
      int fd = ::open(self().resolve(p).c_str(), fi->flags);
      if (fd < 0) return -errno;
      fi->fh = static_cast<uint64_t>(fd);
      return 0;
    };
    o.create = [](const char* p, mode_t m, fuse_file_info* fi) -> int {
      if (self().too_long(p)) return -ENAMETOOLONG;
      int fd = ::open(self().resolve(p).c_str(), fi->flags, m);
      if (fd < 0) return -errno;
      fi->fh = static_cast<uint64_t>(fd);
      return 0;
    };
    o.read = [](const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) -> int {
      ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
      if (n < 0) return -errno;
      self().read_ += static_cast<uint64_t>(n);
      return static_cast<int>(n);
    };
    o.write = [](const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) -> int {
      return static_cast<int>(err(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buf, size, off))));
    };
    o.statfs = [](const char* p, struct statvfs* st) -> int {
      int rc = err(::statvfs(self().resolve(p).c_str(), st));
      st->f_namemax = self().name_max_;
      return rc;
    };
    o.release = [](const char*, fuse_file_info* fi) -> int { return err(::close(static_cast<int>(fi->fh))); };
    o.fsync = [](const char*, int, fuse_file_info* fi) -> int { return err(::fsync(static_cast<int>(fi->fh))); };
    o.setxattr = [](const char* p, const char* n, const char* v, size_t s, int f) -> int {
      return err(::lsetxattr(self().resolve(p).c_str(), n, v, s, f));
    };
    o.getxattr = [](const char* p, const char* n, char* v, size_t s) -> int {
      return static_cast<int>(err(static_cast<int>(::lgetxattr(self().resolve(p).c_str(), n, v, s))));
    };
    o.listxattr = [](const char* p, char* l, size_t s) -> int {
      return static_cast<int>(err(static_cast<int>(::llistxattr(self().resolve(p).c_str(), l, s))));
    };
    o.removexattr = [](const char* p, const char* n) -> int {
      return err(::lremovexattr(self().resolve(p).c_str(), n));
    };
    o.readdir = [](const char* p, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) -> int {
      DIR* d = ::opendir(self().resolve(p).c_str());
      if (!d) return -errno;
      while (dirent* e = ::readdir(d)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
      }
      ::closedir(d);
      return 0;
    };
    o.utimens = [](const char* p, const struct timespec ts[2], fuse_file_info* fi) -> int {
      if (fi) return err(::futimens(static_cast<int>(fi->fh), ts));
      return err(::utimensat(AT_FDCWD, self().resolve(p).c_str(), ts, AT_SYMLINK_NOFOLLOW));
    };
    return o;
  }

  std::string backing_;
  bool folds_ = true;
  bool forms_ = false;
  size_t name_max_ = 255;
  std::atomic<uint64_t> read_{0};
  fuse* fuse_ = nullptr;
  std::thread thread_;
};

}  // namespace kr::test
