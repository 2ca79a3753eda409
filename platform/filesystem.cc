/*
 * Implements the POSIX file system on descriptors. A directory opened by path becomes an object
 * that owns its descriptor, and entries are then looked up relative to that descriptor, while the
 * joined path is kept for messages. Entry names are checked before a system call sees them, and
 * files are checked for being regular after they are open. Failed system calls become errors
 * through one helper, which takes the errno value as an argument, so a caller that must clean up
 * first saves it.
 */
#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/format.h"

namespace morvak {
namespace {

Error osError(const char* op, const std::string& path, int err) {
  Error e = Errorf("%s %s: %s", op, TerminalSafe(path), std::generic_category().message(err));
  // ENOTDIR counts as absent too, so a caller testing for kAbsent also catches an entry that
  // exists but is not a directory.
  if (err == ENOENT || err == ENOTDIR) return std::move(e).WithKind(kFileSystemDomain, kAbsent);
  return e;
}

// kSymlink can come out only if the mode was read without following links, as Stat does.
FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

class PosixFile final : public ReadableFile {
 public:
  // Takes ownership of fd; from then on -1 means closed.
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Continues where the last Read stopped. A single read may return fewer bytes than asked for, so
  // the loop goes on until limit or end of file. With a limit of 70000 and full reads it asks for
  // 65536 and then 4464. A limit of 0 gives an empty string without a system call, and an error
  // drops the bytes gathered so far.
  Result<std::string> Read(std::size_t limit) override {
    if (fd_ < 0) return Failf("read %s: file is closed", TerminalSafe(path_));
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
      const std::size_t want = std::min(sizeof buf, limit - out.size());
      const ssize_t n = ::read(fd_, buf, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(osError("read", path_, errno));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  Status Close() override {
    if (fd_ < 0) return {};
    const int fd = fd_;
    // Cleared before the close, so that even after a failed close the destructor does not close
    // the number again; by then it may belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(osError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir also gets the "/", so "" and "x" give "/x".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<std::string> PosixFileSystem::WorkingDirectory() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // Cuts the unused tail of NULs, which would otherwise count as part of the path.
      buf.resize(std::char_traits<char>::length(buf.data()));
      return buf;
    }
    if (errno != ERANGE) return Fail(osError("getcwd", ".", errno));
    // ERANGE means the path did not fit: 4096 bytes become 8192, and so on until it does.
    buf.resize(buf.size() * 2);
  }
}

namespace {

// The descriptor of the regular file name in the directory dirfd, opened
// read-only with extra flags; path names it in
// messages. O_NONBLOCK so that a FIFO cannot stall the open; the type is
// then checked on the descriptor itself.
Result<int> openRegularFileAt(int dirfd, const char* name, const std::string& path, int flags) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
  if (fd < 0) return Fail(osError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(osError("fstat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("open %s: not a regular file", TerminalSafe(path));
  }
  return fd;
}


// One entry of a directory: a name that could lead anywhere else (through
// a "/", or as "." or "..") is refused before the system sees it.
Status checkEntryName(std::string_view name, const std::string& path) {
  // The length 2 keeps the NUL in the set of refused characters. Without that check "dir\0x" would
  // pass through c_str() as "dir" and open a different entry than the one named.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != name.npos)
    return Failf("open %s: not the name of a directory entry", TerminalSafe(path));
  return {};
}

class PosixDirectory final : public Directory {
 public:
  PosixDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixDirectory() override { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  PosixDirectory(const PosixDirectory&) = delete;
  PosixDirectory& operator=(const PosixDirectory&) = delete;

  const std::string& Path() const override { return path_; }

  Result<std::vector<std::string>> List() override {
    // The stream takes its own descriptor, so this one stays open; the two
    // share one position, which rewinddir puts back at the start.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(osError("opendir", path_, errno));
    // On success the stream owns fd and closedir releases it; on failure it is still ours to
    // close.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(fd);
      return Fail(osError("opendir", path_, err));
    }
    ::rewinddir(d);
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno that was zero
      // beforehand tells them apart.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(osError("readdir", path_, err));
    // std::string compares chars as unsigned, which gives byte order whatever the locale.
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<FileStatus> Stat(std::string_view name) override {
    const std::string path = JoinPath(path_, name);
    MORVAK_TRY(checkEntryName(name, path));
    struct stat st;
    // The lookup goes through fd_, not path. The name is copied because a string_view need not end
    // in a NUL.
    if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(osError("lstat", path, errno));
    return FileStatus{typeOf(st.st_mode)};
  }

  Result<std::unique_ptr<Directory>> OpenDirectory(std::string_view name) override {
    std::string path = JoinPath(path_, name);
    MORVAK_TRY(checkEntryName(name, path));
    // On Linux a link fails here with ENOTDIR, so its error has the kind kAbsent although the
    // entry exists.
    const int fd = ::openat(fd_, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(osError("open", path, errno));
    return std::unique_ptr<Directory>(new PosixDirectory(fd, std::move(path)));
  }

  Result<std::unique_ptr<ReadableFile>> Open(std::string_view name) override {
    std::string path = JoinPath(path_, name);
    MORVAK_TRY(checkEntryName(name, path));
    // A directory can be opened read-only, so it is the type check in the helper that refuses it,
    // not the open itself.
    MORVAK_ASSIGN_OR_RETURN(const int fd, openRegularFileAt(fd_, std::string(name).c_str(), path, O_NOFOLLOW));
    return std::unique_ptr<ReadableFile>(new PosixFile(fd, std::move(path)));
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<Directory>> PosixFileSystem::OpenDirectory(const std::string& path) {
  // O_NOFOLLOW covers the last component only; links earlier in path are followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno));
  return std::unique_ptr<Directory>(new PosixDirectory(fd, path));
}

Error FileError(const char* op, const std::string& path, int err) { return osError(op, path, err); }

}  // namespace morvak
