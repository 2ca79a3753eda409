// The file system as the declaration loader sees it: read-only, and never
// following a symbolic link. A tree is walked by open directories: every
// name is looked up in, and opened relative to, the directory that was
// checked, so nothing checked can be swapped for a link before it is opened.
// Callers are handed a FileSystem; nothing reaches the real one on its own,
// so tests can put a double in its place.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace morvak {

// Errors of the file system carry this domain; a path that names nothing (a
// missing entry, or a component on the way that is not a directory) has the
// kind kAbsent. The paths in their messages are made safe for a terminal.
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

// An open directory. A name is one entry of it (no "/"); an entry that is a
// symbolic link is reported as one and never followed. Closed when dropped.
class Directory {
 public:
  virtual ~Directory() = default;
  // The path it was opened by, for messages; an entry's is this joined with
  // its name (JoinPath).
  virtual const std::string& Path() const = 0;
  // The names of the entries, without "." and "..", in ascending byte order.
  virtual Result<std::vector<std::string>> List() = 0;
  // The status of the entry itself, not of what a link names.
  virtual Result<FileStatus> Stat(std::string_view name) = 0;
  // Opens the entry as a directory; a link or anything else is refused.
  virtual Result<std::unique_ptr<Directory>> OpenDirectory(std::string_view name) = 0;
  // Opens the entry as a regular file for reading; a link, a directory, a
  // FIFO or any other kind of file is refused without blocking.
  virtual Result<std::unique_ptr<ReadableFile>> Open(std::string_view name) = 0;
};

// dir joined with name by one "/".
std::string JoinPath(std::string_view dir, std::string_view name);

// The failure of a system call on path: "op path: cause", the path made safe
// for a terminal; a missing entry has the kind kAbsent.
Error FileError(const char* op, const std::string& path, int err);

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The process's working directory, absolute.
  virtual Result<std::string> WorkingDirectory() = 0;
  // Opens the directory at path (absolute in practice). Links on the way
  // are the caller's to name; the last component itself may not be one.
  virtual Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) = 0;
};

// Forwards every call to another file system, so a double overrides only
// the calls it changes. The target must outlive the wrapper.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}
  Result<std::string> WorkingDirectory() override { return target_.WorkingDirectory(); }
  Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) override {
    return target_.OpenDirectory(path);
  }

 protected:
  FileSystem& target() { return target_; }

 private:
  FileSystem& target_;
};

// The operating system's file system (POSIX), by descriptors: openat with
// O_NOFOLLOW below an open directory, fstatat without following links.
// Holds no state; any number may exist and be used from any thread.
class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> WorkingDirectory() override;
  Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) override;
};

}  // namespace morvak
