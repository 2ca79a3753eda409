#include "platform/store_filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/format.h"
#include "platform/read_budget.h"

namespace morvak {
namespace {

constexpr const char* kClassNames[] = {"missing",       "denied",      "exists",        "interrupted",
                                       "not-directory", "unsupported", "symbolic-link", "other"};

FileErrorClass classOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return FileErrorClass::kMissing;
    case ENOTDIR:
      return FileErrorClass::kNotDirectory;
    case EINVAL:
    case ENOSYS:
      return FileErrorClass::kUnsupported;
    case EACCES:
    case EPERM:
      return FileErrorClass::kDenied;
    case EEXIST:
    case ENOTEMPTY:
      return FileErrorClass::kExists;
    case EINTR:
      return FileErrorClass::kInterrupted;
    default:
      return FileErrorClass::kOther;
  }
}

Status fail(std::string_view op, std::string_view path, int err) { return Fail(FileSystemError(op, path, err)); }

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

EntryType entryTypeOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kRegular;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

class PosixStoreFile final : public StoreFile {
 public:
  PosixStoreFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixStoreFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status SetMode(unsigned mode) override {
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return fail("chmod", path_, errno);
    return {};
  }

  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), SSIZE_MAX));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write", path_, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return fail("fsync", path_, errno);
    return {};
  }

  Status Close() override {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// Reads through the file system's own ListDirectoryBelow and ReadFile.
class PathDirectoryReader final : public StoreDirectoryReader {
 public:
  PathDirectoryReader(StoreFileSystem& fs, std::string base, std::string_view rel)
      : fs_(fs), base_(std::move(base)), rel_(rel), path_(joinPath(base_, rel_)) {}
  Result<std::vector<DirEntry>> List() override { return fs_.ListDirectoryBelow(base_, rel_); }
  Result<std::string> ReadFile(std::string_view name, std::size_t max) override {
    return fs_.ReadFile(joinPath(path_, name), max);
  }

 private:
  StoreFileSystem& fs_;
  std::string base_;
  std::string rel_;
  std::string path_;
};

// The entries of the open directory fd (named path in failures), read
// with getdents64 into one buffer rather than through a DIR stream.
Result<std::vector<DirEntry>> listOpenDirectory(int fd, const std::string& path) {
  std::vector<DirEntry> out;
  alignas(8) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileSystemError("readdir", path, errno));
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      at += d->d_reclen;
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      DirEntry e{std::string(name), EntryType::kOther};
      switch (d->d_type) {
        case DT_REG: e.type = EntryType::kRegular; break;
        case DT_DIR: e.type = EntryType::kDirectory; break;
        case DT_LNK: e.type = EntryType::kSymlink; break;
        case DT_UNKNOWN: {
          struct stat st;
          if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return Fail(FileSystemError("stat", path + "/" + e.name, errno));
          }
          e.type = entryTypeOf(st.st_mode);
          break;
        }
        default: break;
      }
      out.push_back(std::move(e));
    }
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Opens name (relative to dir) for reading without updating its access
// time, which no reader of a store needs and which costs the first read of
// every newly written file an inode write; the kernel allows that only to
// the file's owner, so anyone else opens it as usual.
int openForReading(int dir, const char* name, int flags) {
  const int fd = ::openat(dir, name, flags | O_NOATIME);
  if (fd >= 0 || errno != EPERM) return fd;
  return ::openat(dir, name, flags);
}

// Opens a directory to list it, failing as opendir would.
Result<int> openListing(const std::string& path) {
  const int fd = openForReading(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(FileSystemError("opendir", path, errno));
  return fd;
}

// Non-blocking and not through a link, so a FIFO or a link put in a
// file's place is refused rather than waited on or followed.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The regular file open at fd (named path in failures), which this
// closes, read through the cap rather than to its size: the file may grow
// meanwhile, and a huge one must cost no more than the bound.
Result<std::string> readOpenFile(int fd, const std::string& path, std::size_t max) {
  PosixStoreFile closer(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(FileSystemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(FileSystemError("open", path, EINVAL));
  const std::size_t cap = max == SIZE_MAX ? max : max + 1;
  const std::size_t first = std::min(static_cast<std::size_t>(st.st_size) + 1, cap);
  if (!AdmitRead(first)) return Fail(FileSystemError("read", path, ENOMEM));
  std::string out;
  out.resize(first);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have == cap) break;
      const std::size_t grown = out.size() > cap / 2 ? cap : out.size() * 2;
      if (!AdmitRead(grown - out.size())) return Fail(FileSystemError("read", path, ENOMEM));
      out.resize(grown);
    }
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileSystemError("read", path, errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    // A short read of a regular file is its end: no further call needed.
    if (have < out.size()) break;
  }
  out.resize(have);
  return out;
}

// The directory segments (which name no link) below the open directory at,
// whose path is base, one openat at a time, every directory above the last
// opened path-only, so only search permission is needed on them; the last
// is opened with flags. A failure says where it arose: the directory whose
// search (or, the last one, whose listing) was denied, the link in the way,
// or else the whole path whole.
Result<int> walkBelow(int at, const std::string& base, const std::vector<std::string>& segments, int flags,
                      const std::string& whole) {
  int dir = ::dup(at);
  if (dir < 0) return Fail(FileSystemError("opendir", whole, errno));
  std::string reached = base;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    const char* name = segments[i].c_str();
    // With O_DIRECTORY a link, dangling or not, answers ENOTDIR as a file does.
    const int next = ::openat(dir, name, (last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC) | O_NOFOLLOW);
    if (next >= 0) {
      ::close(dir);
      dir = next;
      reached = joinPath(reached, segments[i]);
      continue;
    }
    const int err = errno;
    Error failure = FileSystemError("opendir", whole, err);
    if (err == ENOTDIR || err == ELOOP) {
      struct stat st;
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        failure = SymbolicLinkError(joinPath(reached, segments[i]));
      } else {
        failure = FileSystemError("opendir", whole, ENOTDIR);
      }
    } else if (err == EACCES) {
      // Reached path-only, the last directory itself denied the listing;
      // otherwise the one above denied the search.
      const int probe = last ? ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
      failure = FileSystemError("opendir", probe >= 0 ? joinPath(reached, segments[i]) : reached, err);
      if (probe >= 0) ::close(probe);
    }
    ::close(dir);
    return Fail(std::move(failure));
  }
  return dir;
}

// Opens base + "/" + rel as ListDirectoryBelow reaches it, with flags
// (O_RDONLY to list it, O_PATH to reach it only), and sets path to the
// whole path its failures name. base is opened path-only and followed; no
// link below it is. One openat2 call where the kernel has it (Linux 5.6);
// where it fails or is refused, the walk one directory at a time, which
// also tells where a failure arose.
Result<int> openDirectoryBelow(const std::string& base, std::string_view rel, std::string& path, int flags) {
  flags |= O_DIRECTORY | O_CLOEXEC;
  path = base;
  std::string cleaned;  // rel without empty segments
  std::vector<std::string> segments;
  for (std::size_t start = 0; start < rel.size();) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) {
      segments.emplace_back(rel.substr(start, slash - start));
      if (!cleaned.empty()) cleaned += '/';
      cleaned += segments.back();
      path = joinPath(path, segments.back());
    }
    start = slash + 1;
  }
  if (segments.empty()) {
    const int fd = ::open(base.c_str(), flags);
    if (fd < 0) return Fail(FileSystemError("opendir", path, errno));
    return fd;
  }
  const int at = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) {
    const int err = errno;
    return Fail(FileSystemError("opendir", err == EACCES ? base : path, err));
  }
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int opened = static_cast<int>(::syscall(SYS_openat2, at, cleaned.c_str(), &how, sizeof how));
  // A missing name is missing however it is walked (a link or a denied
  // search on the way would have answered first).
  if (opened >= 0 || errno == ENOENT) {
    const int err = errno;
    ::close(at);
    if (opened < 0) return Fail(FileSystemError("opendir", path, err));
    return opened;
  }
  // No such call (ENOSYS), one a sandbox refuses (EPERM), flags or a
  // resolution the file system does not take (EINVAL, E2BIG), or a failure
  // to be placed: walk.
  Result<int> walked = walkBelow(at, base, segments, flags, path);
  ::close(at);
  return walked;
}

// One open directory: its entries are listed and its files opened through
// the one descriptor.
class PosixDirectoryReader final : public StoreDirectoryReader {
 public:
  PosixDirectoryReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixDirectoryReader() override { ::close(fd_); }
  PosixDirectoryReader(const PosixDirectoryReader&) = delete;
  PosixDirectoryReader& operator=(const PosixDirectoryReader&) = delete;

  Result<std::vector<DirEntry>> List() override {
    // A second listing starts from the first entry again.
    if (listed_ && ::lseek(fd_, 0, SEEK_SET) != 0) return Fail(FileSystemError("readdir", path_, errno));
    listed_ = true;
    return listOpenDirectory(fd_, path_);
  }
  Result<std::string> ReadFile(std::string_view name, std::size_t max) override {
    const std::string path = joinPath(path_, name);
    // A name with a slash would reach past this directory; the path-based
    // call walks it as given.
    if (name.find('/') != std::string_view::npos) return PosixStoreFileSystem().ReadFile(path, max);
    const int fd = openForReading(fd_, std::string(name).c_str(), kReadFlags);
    if (fd < 0) return Fail(FileSystemError("open", path, errno));
    return readOpenFile(fd, path, max);
  }

 private:
  int fd_;
  std::string path_;
  bool listed_ = false;
};

}  // namespace

Error FileSystemError(std::string_view op, std::string_view path, int err) {
  const std::string what = path.empty() ? std::string(op) : Sprintf("%s %s", op, path);
  return Errorf("%s: %s", what, std::generic_category().message(err))
      .WithKind(kStoreFileSystemDomain, kClassNames[static_cast<int>(classOfErrno(err))]);
}

Error SymbolicLinkError(std::string_view path) {
  return Errorf("%s is a symbolic link; a store holds none below its root", path)
      .WithKind(kStoreFileSystemDomain, kClassNames[static_cast<int>(FileErrorClass::kSymbolicLink)]);
}

FileErrorClass ClassOfFileError(const Error& e) {
  const Error* fs = e.Find(kStoreFileSystemDomain);
  if (fs == nullptr) return FileErrorClass::kOther;
  for (int i = 0; i < static_cast<int>(std::size(kClassNames)); ++i) {
    if (fs->kind() == kClassNames[i]) return static_cast<FileErrorClass>(i);
  }
  return FileErrorClass::kOther;
}

Status StoreFileSystem::Link(const std::string& from, const std::string& to) {
  for (;;) {
    Status st = LinkOnce(from, to);
    if (st || ClassOfFileError(st.error()) != FileErrorClass::kInterrupted) return st;
  }
}

Result<std::unique_ptr<StoreDirectoryReader>> StoreFileSystem::OpenDirectoryReader(const std::string& base,
                                                                                   std::string_view rel) {
  return std::unique_ptr<StoreDirectoryReader>(std::make_unique<PathDirectoryReader>(*this, base, rel));
}

Status StoreFileSystem::ProbeDirectoryBelow(const std::string& base, std::string_view rel) {
  MORVAK_TRY(ListDirectoryBelow(base, rel));
  return {};
}

Status StoreFileSystem::SyncDirectory(const std::string& path) {
  MORVAK_ASSIGN_OR_RETURN(auto dir, OpenDirectory(path));
  Status synced = dir->Sync();
  (void)dir->Close();
  return synced;
}

Result<std::string> PosixStoreFileSystem::WorkingDirectory() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return Fail(FileSystemError("getcwd", "", errno));
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

Result<TempFile> PosixStoreFileSystem::CreateTemp(const std::string& dir, std::string_view prefix) {
  std::string path = dir + "/" + std::string(prefix) + "XXXXXX";
  // mkostemp creates the file exclusively with mode 0600.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Fail(FileSystemError("create", path, errno));
  TempFile out;
  out.file = std::make_unique<PosixStoreFile>(fd, path);
  out.path = std::move(path);
  return out;
}

namespace {

// The answer to a mkdir of path that failed with err: an existing directory
// is fine.
Status madeOrExisting(const std::string& path, int err) {
  if (err == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail("mkdir", path, ENOTDIR);
  }
  return fail("mkdir", path, err);
}

}  // namespace

Status PosixStoreFileSystem::MakeDirs(const std::string& path, unsigned mode) {
  // Deepest first, so an existing tree costs one call.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  int err = errno;
  if (err == ENOENT && path != "/") {
    MORVAK_TRY(MakeDirs(parentOf(path), mode));
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    err = errno;
  }
  return madeOrExisting(path, err);
}

Status PosixStoreFileSystem::MakeDirectory(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  return madeOrExisting(path, errno);
}

Status PosixStoreFileSystem::LinkOnce(const std::string& from, const std::string& to) {
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return fail("link", to, errno);
  return {};
}

Status PosixStoreFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail("rename", to, errno);
  }
  return {};
}

Result<std::unique_ptr<StoreFile>> PosixStoreFileSystem::OpenDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(FileSystemError("open", path, errno));
  return std::unique_ptr<StoreFile>(new PosixStoreFile(fd, path));
}

Result<std::vector<DirEntry>> PosixStoreFileSystem::ListDirectory(const std::string& path) {
  MORVAK_ASSIGN_OR_RETURN(const int fd, openListing(path));
  Result<std::vector<DirEntry>> listed = listOpenDirectory(fd, path);
  ::close(fd);
  return listed;
}

Result<std::vector<DirEntry>> PosixStoreFileSystem::ListDirectoryBelow(const std::string& base, std::string_view rel) {
  std::string path;
  MORVAK_ASSIGN_OR_RETURN(const int fd, openDirectoryBelow(base, rel, path, O_RDONLY));
  Result<std::vector<DirEntry>> listed = listOpenDirectory(fd, path);
  ::close(fd);
  return listed;
}

Status PosixStoreFileSystem::ProbeDirectoryBelow(const std::string& base, std::string_view rel) {
  std::string path;
  MORVAK_ASSIGN_OR_RETURN(const int fd, openDirectoryBelow(base, rel, path, O_PATH));
  ::close(fd);
  return {};
}

Result<std::string> PosixStoreFileSystem::ReadFile(const std::string& path, std::size_t max) {
  const int fd = openForReading(AT_FDCWD, path.c_str(), kReadFlags);
  if (fd < 0) return Fail(FileSystemError("open", path, errno));
  return readOpenFile(fd, path, max);
}

Result<std::unique_ptr<StoreDirectoryReader>> PosixStoreFileSystem::OpenDirectoryReader(const std::string& base,
                                                                                        std::string_view rel) {
  std::string path;
  MORVAK_ASSIGN_OR_RETURN(const int fd, openDirectoryBelow(base, rel, path, O_RDONLY));
  return std::unique_ptr<StoreDirectoryReader>(std::make_unique<PosixDirectoryReader>(fd, path));
}

Status PosixStoreFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  if (errno == EISDIR) {
    if (::rmdir(path.c_str()) == 0) return {};
  }
  return fail("remove", path, errno);
}

}  // namespace morvak
