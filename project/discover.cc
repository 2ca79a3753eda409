#include "project/discover.h"

#include <algorithm>
#include <utility>

#include "platform/format.h"
#include "platform/unicode.h"

namespace morvak::project {
namespace {

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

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

std::string Root::relative(std::string_view path) const {
  const std::string_view d = dir;
  const auto slash = d.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  // The parent with its trailing "/": "/" itself for a root at "/".
  const std::string_view prefix = d.substr(0, slash + 1);
  if (path.size() <= prefix.size() || !path.starts_with(prefix)) return std::string(path);
  return std::string(path.substr(prefix.size()));
}

Result<std::string> absoluteRoot(FileSystem& fs, std::string_view root) {
  if (root.starts_with('/')) return clean(root);
  auto cwd = fs.WorkingDirectory();
  if (!cwd) return Failf("resolving the repository root: %w", cwd.error());
  if (!cwd->starts_with('/')) return Failf("resolving the repository root: working directory %q is not absolute", *cwd);
  return clean(*cwd + "/" + std::string(root));
}

Status refuseSymlink(const std::string& path, const FileStatus& status) {
  if (status.type == FileType::kSymlink)
    return Failf("%s is a symlink; Morvak configuration is the reviewed bytes in the repository", path);
  return {};
}

Result<std::vector<std::string>> discoverCatalog(FileSystem& fs, const std::string& path) {
  MORVAK_ASSIGN_OR_RETURN(const auto names, fs.List(path));
  std::vector<std::string> files;
  for (const auto& name : names) {
    const std::string entry = join(path, name);
    MORVAK_ASSIGN_OR_RETURN(const auto status, fs.Stat(entry));
    MORVAK_TRY(refuseSymlink(entry, status));
    if (status.type == FileType::kDirectory) return Failf("%s is a directory; the catalog is flat", entry);
    // The extension runs from the last "." of the name, so ".json" alone is
    // one and "app.JSON" is not.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || std::string_view(name).substr(dot) != ".json")
      return Failf("%s is not a catalog document; the native surface is strict JSON", entry);
    files.push_back(entry);
  }
  if (files.size() > kMaxCatalogDocuments)
    return Failf("%s holds %d catalog documents, limit %d", path, files.size(), kMaxCatalogDocuments);
  std::sort(files.begin(), files.end());
  return files;
}

Status refuseNested(FileSystem& fs, const Root& root) {
  const auto slash = root.dir.rfind('/');
  const std::string repo = slash == 0 || slash == std::string::npos ? "/" : root.dir.substr(0, slash);
  if (baseName(repo) == kDirName)
    return Failf("%s is a nested Morvak project; one repository has one root project", repo);
  // Depth first, pre-order: each directory is checked, then walked, before
  // its next sibling. An explicit stack keeps deep trees off the call stack.
  struct Frame {
    std::string path;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  MORVAK_ASSIGN_OR_RETURN(auto names, fs.List(repo));
  stack.push_back({repo, std::move(names)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = frame.names[frame.next++];
    const std::string entry = join(frame.path, name);
    MORVAK_ASSIGN_OR_RETURN(const auto status, fs.Stat(entry));
    if (status.type != FileType::kDirectory) continue;
    if (entry == root.dir || name == ".git") continue;
    if (name == kDirName) return Failf("%s is a nested Morvak project; one repository has one root project", entry);
    MORVAK_ASSIGN_OR_RETURN(auto children, fs.List(entry));
    stack.push_back({entry, std::move(children)});
  }
  return {};
}

Result<Root> Discover(FileSystem& fs, std::string_view root) {
  if (onlyWhiteSpace(root)) return Failf("no repository root named");
  MORVAK_ASSIGN_OR_RETURN(const std::string abs, absoluteRoot(fs, root));
  Root out;
  out.dir = join(abs, kDirName);
  auto status = fs.Stat(out.dir);
  if (!status) {
    // A root that is not a directory holds no `.morvak/` either.
    if (status.error().Is(kFileSystemDomain, kAbsent))
      return Failf("%s has no %s/ project configuration", abs, kDirName);
    return Fail(std::move(status).error());
  }
  MORVAK_TRY(refuseSymlink(out.dir, *status));
  if (status->type != FileType::kDirectory) return Failf("%s is not a directory", out.dir);

  MORVAK_ASSIGN_OR_RETURN(const auto names, fs.List(out.dir));
  for (const auto& name : names) {
    const std::string entry = join(out.dir, name);
    MORVAK_ASSIGN_OR_RETURN(const auto st, fs.Stat(entry));
    MORVAK_TRY(refuseSymlink(entry, st));
    if (name == kCatalogName && st.type == FileType::kDirectory) {
      MORVAK_ASSIGN_OR_RETURN(out.catalogFiles, discoverCatalog(fs, entry));
    } else if (name == kProjectName) {
      out.projectFile = entry;
    } else if (name == kLockName) {
      out.lockFile = entry;
    } else {
      return Failf("%s is not a recognised Morvak project document", entry);
    }
  }
  if (out.projectFile.empty()) return Failf("%s has no %s", out.dir, kProjectName);
  MORVAK_TRY(refuseNested(fs, out));
  return out;
}

}  // namespace morvak::project
