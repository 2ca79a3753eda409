#include "platform/named_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/filesystem.h"
#include "platform/format.h"

namespace morvak {
namespace {

// An open file that is no directory, and the size it reported when opened
// (0 for a pipe or a device).
class OpenFile {
 public:
  // regularOnly refuses anything but a regular file, not only a directory.
  static Result<OpenFile> Open(const std::string& path, bool regularOnly = false) {
    // O_NONBLOCK: opening a FIFO with no writer, or a device that waits
    // for its line, returns at once; reads block again below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(FileError("open", path, errno));
    OpenFile f(fd);
    struct stat st;
    if (::fstat(f.fd_, &st) != 0) return Fail(FileError("fstat", path, errno));
    // A directory is named as one, as the system would name it on a read.
    if (S_ISDIR(st.st_mode)) return Fail(FileError("open", path, EISDIR));
    if (regularOnly && !S_ISREG(st.st_mode)) return Failf("open %s: not a regular file", TerminalSafe(path));
    const int flags = ::fcntl(f.fd_, F_GETFL);
    if (flags < 0 || ::fcntl(f.fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(FileError("fcntl", path, errno));
    f.fifo_ = S_ISFIFO(st.st_mode);
    f.size_ = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return f;
  }
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), fifo_(o.fifo_), size_(o.size_) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

  // A FIFO read before its writer has opened it reads as ended: wait, as
  // cat would, until the writer has written or gone. A pipe whose writer
  // went before it was opened is ended at once.
  Status AwaitWriter(const std::string& path) const {
    if (!fifo_) return {};
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return Fail(FileError("poll", path, errno));
    }
    return {};
  }

 private:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_;
  bool fifo_ = false;
  std::uint64_t size_ = 0;
};

// The whole of an opened file, no further than cap bytes.
Result<NamedFileBytes> readNamedOpenFile(const std::string& path, const OpenFile& file, std::size_t cap) {
  MORVAK_TRY(file.AwaitWriter(path));
  NamedFileBytes out;
  // Room for what the file says it holds, so the buffer is not grown
  // twice its size on the way; a file that grows meanwhile still stops at
  // the cap.
  out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), cap)));
  char buf[65536];
  while (out.bytes.size() < cap) {
    const std::size_t want = std::min(sizeof buf, cap - out.bytes.size());
    const ssize_t n = ::read(file.fd(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("read", path, errno));
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  out.cut = out.bytes.size() == cap;
  out.size = out.cut ? std::max<std::uint64_t>(file.size(), cap) : out.bytes.size();
  return out;
}

}  // namespace

Result<NamedFileBytes> ReadNamedFile(const std::string& path, std::size_t cap) {
  MORVAK_ASSIGN_OR_RETURN(const OpenFile file, OpenFile::Open(path));
  return readNamedOpenFile(path, file, cap);
}

Result<NamedFileBytes> ReadRegularFile(const std::string& path, std::size_t cap) {
  MORVAK_ASSIGN_OR_RETURN(const OpenFile file, OpenFile::Open(path, true));
  return readNamedOpenFile(path, file, cap);
}

Status CheckNamedFile(const std::string& path) {
  MORVAK_ASSIGN_OR_RETURN(const OpenFile file, OpenFile::Open(path));
  (void)file;
  return {};
}

}  // namespace morvak
