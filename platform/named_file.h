// Files a user named, as on a command line. Unlike the FileSystem
// (platform/filesystem.h) these follow symbolic links, since the user means
// the file the name leads to. A directory is refused as one ("open <path>:
// Is a directory"); anything else that opens for reading is read: a regular
// file, a pipe (`<(cat file)`, a FIFO), a device or a terminal (standard
// input among them), each no further than the caller's cap. The open itself never waits; reading waits for what
// the file gives, a FIFO for its writer. A missing file has the kind
// kAbsent of kFileSystemDomain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace morvak {

// What was read of a named file.
struct NamedFileBytes {
  // The file's bytes, or its first cap bytes when it holds that many.
  std::string bytes;
  // The file's size: that of bytes, or, when reading stopped at the cap, the
  // larger of the size the file reports and the cap.
  std::uint64_t size = 0;
  // Reading stopped at the cap: the file holds at least cap bytes.
  bool cut = false;
};

// Reads the file at path, no further than cap bytes: the caller's cap is the
// largest size it accepts plus one, so a file past it is known to be too
// large without being read (or followed, should it keep growing).
Result<NamedFileBytes> ReadNamedFile(const std::string& path, std::size_t cap);

// ReadNamedFile of a file that must be a regular one (a link to one
// included): anything else is refused once opened, before any read, so an
// entry of a folder that is a FIFO never waits for a writer.
Result<NamedFileBytes> ReadRegularFile(const std::string& path, std::size_t cap);

// Opens the file at path as ReadNamedFile would, reads nothing and closes it:
// for a file that need only be readable. Never waits, not even for a FIFO's
// writer.
Status CheckNamedFile(const std::string& path);

}  // namespace morvak
