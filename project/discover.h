// Finding a repository's declaration directory, `.morvak/`, and refusing
// anything in or around it that is not a plain, reviewed declaration: links,
// stray entries, a nested catalog directory, a second project below the root.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/filesystem.h"

namespace morvak::project {

inline constexpr char kDirName[] = ".morvak";
inline constexpr char kProjectName[] = "project.json";
inline constexpr char kLockName[] = "providers.lock.json";
inline constexpr char kCatalogName[] = "catalog";
inline constexpr std::size_t kMaxDocumentBytes = 1048576;

// The discovered directory. Every path is absolute and lexically clean.
struct Root {
  std::string dir;          // the `.morvak` directory
  std::string projectFile;  // its project.json
  std::vector<std::string> catalogFiles;  // ascending byte order; empty without a catalog directory
  std::string lockFile;     // providers.lock.json, or empty
  // The `.morvak` and catalog directories as Discover opened and checked
  // them (catalogHandle null without a catalog directory). Load opens every
  // document through these, so nothing checked can be swapped before it is
  // read. They belong to the FileSystem given to Discover: the Root may not
  // outlive it.
  std::shared_ptr<Directory> dirHandle;
  std::shared_ptr<Directory> catalogHandle;

  // path relative to the repository root (the parent of dir), such as
  // ".morvak/catalog/app.json"; a path outside it is returned unchanged.
  std::string relative(std::string_view path) const;
};

// Finds and checks root's `.morvak/`. The first broken rule is the error and
// no Root is returned with it. Reads no document; errors of fs are returned
// as it reports them. A root whose own name is `.morvak` is refused as a
// nested project; a root that is not a directory has no configuration.
// Every path in a message is made safe for a terminal.
Result<Root> Discover(FileSystem& fs, std::string_view root);

// Internal steps, exposed for their tests.
// root made absolute against the working directory and lexically cleaned
// ("." and ".." and repeated "/" removed, no trailing "/"), links untouched.
Result<std::string> absoluteRoot(FileSystem& fs, std::string_view root);
// Fails when status marks a symbolic link.
Status refuseSymlink(const std::string& path, const FileStatus& status);
// The fragments directly inside the open catalog directory, as paths
// joined under its path, sorted.
Result<std::vector<std::string>> discoverCatalog(Directory& catalog);
// Walks the open repository directory depth first, each directory's entries
// in name order, passing over `.git` directories and root.dir; any other
// directory named `.morvak` fails.
Status refuseNested(Directory& repository, const Root& root);

}  // namespace morvak::project
