// The file system as the declaration loader sees it: read-only, and never
// following a symbolic link. Callers are handed a FileSystem; nothing reaches
// the real one on its own, so tests can put a double in its place.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace morvak {

// Errors of the file system carry this domain; a path that names nothing (a
// missing entry, or a component on the way that is not a directory) has the
// kind kAbsent.
inline constexpr char kFileSystemDomain[] = "filesystem";
inline constexpr char kAbsent[] = "absent";

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileStatus {
  FileType type = FileType::kOther;
};

// An open regular file.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads until the end of the file or until limit bytes are held, whichever
  // comes first; never more than limit bytes are taken from the file.
  virtual Result<std::string> Read(std::size_t limit) = 0;
  // Releases the file; the destructor closes it too, ignoring errors.
  virtual Status Close() = 0;
};

// Every implementation: paths are taken as written (absolute ones in
// practice); a symbolic link is reported as one and never followed.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The process's working directory, absolute.
  virtual Result<std::string> WorkingDirectory() = 0;
  // The status of path itself, not of what a link names.
  virtual Result<FileStatus> Stat(const std::string& path) = 0;
  // The names of the directory's entries, without "." and "..", in
  // ascending byte order. A path that is a link is refused.
  virtual Result<std::vector<std::string>> List(const std::string& path) = 0;
  // Opens a regular file for reading; a link, a directory, a FIFO or any
  // other kind of file is refused without blocking.
  virtual Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) = 0;

  // The first limit bytes of the file (all of it when shorter).
  Result<std::string> ReadCapped(const std::string& path, std::size_t limit);
  // The whole file.
  Result<std::string> ReadWhole(const std::string& path);
};

// Forwards every call to another file system, so a double overrides only
// the calls it changes. The target must outlive the wrapper.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}
  Result<std::string> WorkingDirectory() override { return target_.WorkingDirectory(); }
  Result<FileStatus> Stat(const std::string& path) override { return target_.Stat(path); }
  Result<std::vector<std::string>> List(const std::string& path) override { return target_.List(path); }
  Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) override { return target_.Open(path); }

 protected:
  FileSystem& target() { return target_; }

 private:
  FileSystem& target_;
};

// The operating system's file system (POSIX). Holds no state; any number
// may exist and be used from any thread.
class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> WorkingDirectory() override;
  Result<FileStatus> Stat(const std::string& path) override;
  Result<std::vector<std::string>> List(const std::string& path) override;
  Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) override;
};

}  // namespace morvak
