// The file system as a store sees it: read-write and path-based, with just
// the calls an append-only store of immutable files needs (exclusive
// temporaries, full writes, flushes to stable storage, hard links and
// renames that never replace a name, sorted listings that never follow a
// link). Callers are handed a StoreFileSystem, so tests can put a double in
// its place and fail or "crash" it at any call.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace morvak {

// Failures of a StoreFileSystem carry this domain and one of the classes
// below as their kind; FileSystemError is the one place that decides which
// errno means what.
inline constexpr char kStoreFileSystemDomain[] = "store-filesystem";

enum class FileErrorClass {
  kMissing, kDenied, kExists, kInterrupted, kNotDirectory, kUnsupported, kSymbolicLink, kOther
};

// "op path: strerror(err)" ("op: ..." without a path), with err's class as the kind: ENOENT is
// missing; ENOTDIR not-directory (a file or a link where a directory must
// be, which is damage, not absence); EACCES and EPERM denied; EEXIST and
// ENOTEMPTY exists; EINTR interrupted; EINVAL and ENOSYS unsupported (a call
// or flag the file system does not offer, as RENAME_NOREPLACE over NFS);
// anything else other.
Error FileSystemError(std::string_view op, std::string_view path, int err);

// "path is a symbolic link; a store holds none below its root", of class
// symbolic-link: a link found where a walk below a base needs a directory.
// It is refused, never followed, so a store's keys and temporaries cannot
// be reached outside it.
Error SymbolicLinkError(std::string_view path);

// The class of the first store file-system failure in the chain; kOther
// when there is none.
FileErrorClass ClassOfFileError(const Error& e);

enum class EntryType { kRegular, kDirectory, kSymlink, kOther };

struct DirEntry {
  std::string name;
  EntryType type = EntryType::kOther;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// An open file, or a directory opened to flush it. The destructor closes it
// when Close was not called, ignoring any failure.
class StoreFile {
 public:
  virtual ~StoreFile() = default;
  // Sets the permission bits, whatever the file-creation mask.
  virtual Status SetMode(unsigned mode) = 0;
  // Writes all of bytes (short writes are continued), or fails.
  virtual Status Write(std::string_view bytes) = 0;
  // Flushes the file's bytes, or a directory's entries, to stable storage.
  virtual Status Sync() = 0;
  // Releases the file; the file is released even when this fails.
  virtual Status Close() = 0;
};

// A directory opened for reading the files in it, so reading each does not
// walk the directory's path again. List is ListDirectoryBelow of the
// directory and ReadFile(name, max) ReadFile of the entry name in it, with
// the same answers and failures (a failure names the file by its whole path).
// One read's own: used by one thread at a time.
class StoreDirectoryReader {
 public:
  virtual ~StoreDirectoryReader() = default;
  virtual Result<std::vector<DirEntry>> List() = 0;
  virtual Result<std::string> ReadFile(std::string_view name, std::size_t max) = 0;
};

struct TempFile {
  std::unique_ptr<StoreFile> file;
  std::string path;
};

// Every implementation: paths are absolute; a name is never replaced by
// Link or Rename; a listing reports a symbolic link as one.
class StoreFileSystem {
 public:
  virtual ~StoreFileSystem() = default;

  // The process's working directory, absolute.
  virtual Result<std::string> WorkingDirectory() = 0;
  // Creates a new file in dir, exclusively, readable and writable by its
  // owner only, named prefix followed by a suffix the implementation picks.
  virtual Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) = 0;
  // Creates path and every missing parent as directories of mode (the
  // file-creation mask applies); an existing directory is fine.
  virtual Status MakeDirs(const std::string& path, unsigned mode) = 0;
  // Creates path as one directory of mode (the mask applies); an existing
  // directory is fine, a missing parent fails "missing" and is never made.
  virtual Status MakeDirectory(const std::string& path, unsigned mode) = 0;
  // One attempt to give the file at from the second name to; fails
  // "exists" when to names anything. Link repeats it while interrupted.
  virtual Status LinkOnce(const std::string& from, const std::string& to) = 0;
  // Moves from to the name to, which must not exist (never replaced, not
  // even an empty directory); fails "exists" otherwise, and "unsupported"
  // where the file system cannot rename without replacing.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Opens a directory so its entries can be flushed.
  virtual Result<std::unique_ptr<StoreFile>> OpenDirectory(const std::string& path) = 0;
  // The directory's entries without "." and "..", in ascending byte order
  // of their names, each with its own type (links not followed).
  virtual Result<std::vector<DirEntry>> ListDirectory(const std::string& path) = 0;
  // As ListDirectory, of base + "/" + rel, where no component of rel is
  // followed when it is a link: a link (dangling or not) fails
  // "symbolic-link" naming it (SymbolicLinkError), a file on the way
  // "not-directory". base itself is followed. Only search permission is
  // needed on base and on each directory above the listed one; a denied
  // permission names the directory that denied it, other failures the
  // whole path.
  virtual Result<std::vector<DirEntry>> ListDirectoryBelow(const std::string& base, std::string_view rel) = 0;
  // Reaches base + "/" + rel as ListDirectoryBelow does, with the same
  // failures, but lists nothing (so it needs no read permission on the
  // directory itself). This default lists through ListDirectoryBelow, so
  // a double that overrides that sees each probe.
  virtual Status ProbeDirectoryBelow(const std::string& base, std::string_view rel);
  // The bytes of a regular file, but never more than max + 1 of them: a
  // result longer than max tells a file over the bound without its whole
  // being held. A link, a directory or any other kind of file is refused
  // without blocking.
  virtual Result<std::string> ReadFile(const std::string& path, std::size_t max) = 0;
  // Removes a file, or an empty directory.
  virtual Status Remove(const std::string& path) = 0;
  // The directory base + "/" + rel opened for reading its files; fails as
  // ListDirectoryBelow(base, rel) would. This default opens nothing: it
  // reads through ListDirectoryBelow and ReadFile, so a double that
  // overrides those (every StoreFileSystemWrapper, which keeps this
  // default) sees each read.
  virtual Result<std::unique_ptr<StoreDirectoryReader>> OpenDirectoryReader(const std::string& base,
                                                                            std::string_view rel);

  // LinkOnce, repeated while a signal interrupts it.
  Status Link(const std::string& from, const std::string& to);
  // Opens the directory, flushes it and closes it; the failure of the open
  // or of the flush (a failed close is ignored).
  Status SyncDirectory(const std::string& path);
};

// Forwards every call to another file system, so a double overrides only
// the calls it changes; OpenDirectoryReader and ProbeDirectoryBelow keep
// the defaults, which read through the wrapper. The target must outlive the wrapper.
class StoreFileSystemWrapper : public StoreFileSystem {
 public:
  explicit StoreFileSystemWrapper(StoreFileSystem& target) : target_(target) {}
  Result<std::string> WorkingDirectory() override { return target_.WorkingDirectory(); }
  Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) override {
    return target_.CreateTemp(dir, prefix);
  }
  Status MakeDirs(const std::string& path, unsigned mode) override { return target_.MakeDirs(path, mode); }
  Status MakeDirectory(const std::string& path, unsigned mode) override { return target_.MakeDirectory(path, mode); }
  Status LinkOnce(const std::string& from, const std::string& to) override { return target_.LinkOnce(from, to); }
  Status Rename(const std::string& from, const std::string& to) override { return target_.Rename(from, to); }
  Result<std::unique_ptr<StoreFile>> OpenDirectory(const std::string& path) override {
    return target_.OpenDirectory(path);
  }
  Result<std::vector<DirEntry>> ListDirectory(const std::string& path) override {
    return target_.ListDirectory(path);
  }
  Result<std::vector<DirEntry>> ListDirectoryBelow(const std::string& base, std::string_view rel) override {
    return target_.ListDirectoryBelow(base, rel);
  }
  Result<std::string> ReadFile(const std::string& path, std::size_t max) override {
    return target_.ReadFile(path, max);
  }
  Status Remove(const std::string& path) override { return target_.Remove(path); }

 protected:
  StoreFileSystem& target() { return target_; }

 private:
  StoreFileSystem& target_;
};

// The operating system's file system (POSIX, Linux). Holds no state; any
// number may exist and be used from any thread.
class PosixStoreFileSystem final : public StoreFileSystem {
 public:
  Result<std::string> WorkingDirectory() override;
  Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) override;
  Status MakeDirs(const std::string& path, unsigned mode) override;
  Status MakeDirectory(const std::string& path, unsigned mode) override;
  Status LinkOnce(const std::string& from, const std::string& to) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Result<std::unique_ptr<StoreFile>> OpenDirectory(const std::string& path) override;
  Result<std::vector<DirEntry>> ListDirectory(const std::string& path) override;
  Result<std::vector<DirEntry>> ListDirectoryBelow(const std::string& base, std::string_view rel) override;
  Status ProbeDirectoryBelow(const std::string& base, std::string_view rel) override;
  Result<std::string> ReadFile(const std::string& path, std::size_t max) override;
  Status Remove(const std::string& path) override;
  Result<std::unique_ptr<StoreDirectoryReader>> OpenDirectoryReader(const std::string& base,
                                                                    std::string_view rel) override;
};

}  // namespace morvak
