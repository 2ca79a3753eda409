/*
 * Locates a repository's one project configuration directory and refuses layouts that break its
 * rules. Discover drives the rest: it makes the root absolute, opens it, checks the configuration
 * directory before opening it, sorts each entry into the Root it returns, and last walks the
 * repository for a second project. Directories are opened, listed and examined through Directory
 * handles, one name at a time; the joined paths serve for messages, comparison and the returned
 * file lists. The first error ends the work, and no document's content is read here.
 */
#include "project/discover.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "delivery/declarations/catalog.h"
#include "platform/format.h"
#include "platform/unicode.h"

namespace morvak::project {
namespace {

// True for an empty string too. Bytes that do not decode count as something other than white
// space, so a root holding them is still looked up.
bool onlyWhiteSpace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto r = unicode::Decode(s, i);
    if (!r.valid || !unicode::IsWhiteSpace(r.cp)) return false;
    i += r.len;
  }
  return true;
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// path (absolute) without empty and "." components, ".." taking one away.
std::string clean(std::string_view path) {
  // Works on the text alone, so a ".." after a symlink drops the link's name, not its target's
  // last component. "/a//b/./../c" collects a and b, drops b, adds c and gives "/a/c"; a ".." with
  // nothing before it is ignored.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

// Keeps the configuration directory's own name: with dir "/repo/.morvak", the path
// "/repo/.morvak/x" becomes ".morvak/x". A path outside the parent comes back unchanged.
std::string Root::relative(std::string_view path) const {
  const std::string_view d = dir;
  const auto slash = d.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  // The parent with its trailing "/": "/" itself for a root at "/".
  const std::string_view prefix = d.substr(0, slash + 1);
  // The prefix ends in "/", so "/repository/x" is not taken to lie under "/repo". A path equal to
  // the prefix is returned whole rather than as an empty string.
  if (path.size() <= prefix.size() || !path.starts_with(prefix)) return std::string(path);
  return std::string(path.substr(prefix.size()));
}

Result<std::string> absoluteRoot(FileSystem& fs, std::string_view root) {
  if (root.starts_with('/')) return clean(root);
  auto cwd = fs.WorkingDirectory();
  if (!cwd) return Failf("resolving the repository root: %w", cwd.error());
  if (!cwd->starts_with('/')) return Failf("resolving the repository root: working directory %q is not absolute", *cwd);
  // Joined before cleaning, so a leading ".." can climb out of the working directory: "/a/b" with
  // "../c" gives "/a/c".
  return clean(*cwd + "/" + std::string(root));
}

Status refuseSymlink(const std::string& path, const FileStatus& status) {
  if (status.type == FileType::kSymlink)
    return Failf("%s is a symlink; Morvak configuration is the reviewed bytes in the repository", TerminalSafe(path));
  return {};
}

// All or nothing: one refused entry fails the whole catalog, while an empty directory gives an
// empty list.
Result<std::vector<std::string>> discoverCatalog(Directory& catalog) {
  const std::string& path = catalog.Path();
  MORVAK_ASSIGN_OR_RETURN(const auto names, catalog.List());
  std::vector<std::string> files;
  for (const auto& name : names) {
    const std::string entry = JoinPath(path, name);
    MORVAK_ASSIGN_OR_RETURN(const auto status, catalog.Stat(name));
    MORVAK_TRY(refuseSymlink(entry, status));
    if (status.type == FileType::kDirectory)
      return Failf("%s is a directory; the catalog is flat", TerminalSafe(entry));
    // The extension runs from the last "." of the name, so ".json" alone is
    // one and "app.JSON" is not.
    const auto dot = name.rfind('.');
    // npos is tested first because substr throws when it starts past the end.
    if (dot == std::string::npos || std::string_view(name).substr(dot) != ".json")
      return Failf("%s is not a catalog document; the native surface is strict JSON", TerminalSafe(entry));
    files.push_back(entry);
  }
  if (files.size() > delivery::kMaxCatalogFragments)
    return Failf("%s holds %d catalog documents, limit %d", TerminalSafe(path), files.size(),
                 delivery::kMaxCatalogFragments);
  // Makes the result independent of the order in which List names the entries.
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

[[nodiscard]] std::unexpected<Error> nested(const std::string& path) {
  return Failf("%s is a nested Morvak project; one repository has one root project", TerminalSafe(path));
}

}  // namespace

Status refuseNested(Directory& repository, const Root& root) {
  // The walk below sees only what lies inside the repository, so its own name is checked here.
  if (baseName(repository.Path()) == kDirName) return nested(repository.Path());
  // Depth first, pre-order: each directory is checked, then walked, before
  // its next sibling. An explicit stack keeps deep trees off the call stack;
  // it holds the open directories from the root to the one being listed.
  struct Frame {
    std::unique_ptr<Directory> owned;  // null for the repository itself
    Directory* dir;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  MORVAK_ASSIGN_OR_RETURN(auto names, repository.List());
  stack.push_back({nullptr, &repository, std::move(names)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    // Popping a finished directory releases its handle, and the parent goes on at its own next
    // name.
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = frame.names[frame.next++];
    MORVAK_ASSIGN_OR_RETURN(const auto status, frame.dir->Stat(name));
    // Symlinks are passed over here as well, so a link cannot lead the walk out of the tree or
    // into a cycle.
    if (status.type != FileType::kDirectory) continue;
    const std::string entry = JoinPath(frame.dir->Path(), name);
    // Must come before the name check, or the root's own configuration directory would be refused
    // as nested. The comparison is textual, so repository.Path() has to be spelled like the path
    // root.dir was joined from.
    if (entry == root.dir || name == ".git") continue;
    if (name == kDirName) return nested(entry);
    MORVAK_ASSIGN_OR_RETURN(auto child, frame.dir->OpenDirectory(name));
    MORVAK_ASSIGN_OR_RETURN(auto children, child->List());
    // Taken before the move: the braces below are evaluated left to right, so child would already
    // be null there. The push may also move the frames, so frame and name must not be used after
    // it.
    Directory* const open = child.get();
    stack.push_back({std::move(child), open, std::move(children)});
  }
  return {};
}

Result<Root> Discover(FileSystem& fs, std::string_view root) {
  if (onlyWhiteSpace(root)) return Failf("no repository root named");
  MORVAK_ASSIGN_OR_RETURN(const std::string abs, absoluteRoot(fs, root));
  // A root that is not a directory holds no `.morvak/` either.
  const auto unconfigured = [&] { return Failf("%s has no %s/ project configuration", TerminalSafe(abs), kDirName); };
  auto repository = fs.OpenDirectory(abs);
  if (!repository) {
    // Only absence is reported as a missing configuration; other failures keep their own error.
    if (repository.error().Is(kFileSystemDomain, kAbsent)) return unconfigured();
    return Fail(std::move(repository).error());
  }
  Root out;
  out.dir = JoinPath(abs, kDirName);
  auto status = (*repository)->Stat(kDirName);
  if (!status) {
    if (status.error().Is(kFileSystemDomain, kAbsent)) return unconfigured();
    return Fail(std::move(status).error());
  }
  MORVAK_TRY(refuseSymlink(out.dir, *status));
  if (status->type != FileType::kDirectory) return Failf("%s is not a directory", TerminalSafe(out.dir));
  MORVAK_ASSIGN_OR_RETURN(out.dirHandle, (*repository)->OpenDirectory(kDirName));

  Directory& dir = *out.dirHandle;
  MORVAK_ASSIGN_OR_RETURN(const auto names, dir.List());
  for (const auto& name : names) {
    const std::string entry = JoinPath(out.dir, name);
    MORVAK_ASSIGN_OR_RETURN(const auto st, dir.Stat(name));
    MORVAK_TRY(refuseSymlink(entry, st));
    // Anything else under the catalog's name falls through to the later branches instead of being
    // opened.
    if (name == kCatalogName && st.type == FileType::kDirectory) {
      MORVAK_ASSIGN_OR_RETURN(out.catalogHandle, dir.OpenDirectory(name));
      MORVAK_ASSIGN_OR_RETURN(out.catalogFiles, discoverCatalog(*out.catalogHandle));
    } else if (name == kProjectName) {
      out.projectFile = entry;
    } else if (name == kLockName) {
      out.lockFile = entry;
    } else {
      return Failf("%s is not a recognised Morvak project document", TerminalSafe(entry));
    }
  }
  // Only the project file is required; a missing catalog or lock file is no error.
  if (out.projectFile.empty()) return Failf("%s has no %s", TerminalSafe(out.dir), kProjectName);
  MORVAK_TRY(refuseNested(**repository, out));
  return out;
}

}  // namespace morvak::project
