#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/format.h"

namespace morvak {
namespace {

Error osError(const char* op, const std::string& path, int err) {
  Error e = Errorf("%s %s: %s", op, path, std::generic_category().message(err));
  if (err == ENOENT || err == ENOTDIR) return std::move(e).WithKind(kFileSystemDomain, kAbsent);
  return e;
}

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

class PosixFile final : public ReadableFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<std::string> Read(std::size_t limit) override {
    if (fd_ < 0) return Failf("read %s: file is closed", path_);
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
    fd_ = -1;
    if (::close(fd) != 0) return Fail(osError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::string> FileSystem::ReadCapped(const std::string& path, std::size_t limit) {
  MORVAK_ASSIGN_OR_RETURN(auto file, Open(path));
  auto bytes = file->Read(limit);
  (void)file->Close();
  return bytes;
}

Result<std::string> FileSystem::ReadWhole(const std::string& path) {
  return ReadCapped(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> PosixFileSystem::WorkingDirectory() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.data()));
      return buf;
    }
    if (errno != ERANGE) return Fail(osError("getcwd", ".", errno));
    buf.resize(buf.size() * 2);
  }
}

Result<FileStatus> PosixFileSystem::Stat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(osError("lstat", path, errno));
  return FileStatus{typeOf(st.st_mode)};
}

Result<std::vector<std::string>> PosixFileSystem::List(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(osError("opendir", path, err));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(osError("readdir", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// A descriptor of the regular file at path, opened read-only with extra
// flags. O_NONBLOCK so that a FIFO cannot stall the open; the type is then
// checked on the descriptor itself.
Result<int> openRegularFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
  if (fd < 0) return Fail(osError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(osError("fstat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("open %s: not a regular file", path);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<ReadableFile>> PosixFileSystem::Open(const std::string& path) {
  // O_NOFOLLOW so that a link put in place after a status check is still
  // refused.
  MORVAK_ASSIGN_OR_RETURN(const int fd, openRegularFile(path, O_NOFOLLOW));
  return std::unique_ptr<ReadableFile>(new PosixFile(fd, path));
}

}  // namespace morvak
