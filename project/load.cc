/*
 * Reads project.json, then the catalog fragments, then the lock if there is one, decoding each
 * before the next is opened and stopping at the first failure. Paths in the Root supply only file
 * names and message text; the bytes come through its open directory handles. Confirm is a separate
 * later step that compares the decoded documents with the installation and the policy.
 */
#include "project/load.h"

#include <memory>
#include <string_view>
#include <utility>

#include "platform/format.h"

namespace morvak::project {

inline constexpr char kCatalogPath[] = ".morvak/catalog";

namespace {

// Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is returned. The
// view points into path, which must outlive it.
std::string_view fileNameOf(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The directory Discover opened, or a refusal for a Root it did not make.
Result<Directory*> opened(const std::shared_ptr<Directory>& handle, const std::string& path) {
  // The pointer returned below is borrowed: the Root's shared_ptr must stay alive while it is
  // used.
  if (handle == nullptr) return Failf("%s was not opened by Discover", TerminalSafe(path));
  return handle.get();
}

}  // namespace

Result<std::string> readDocument(Directory& dir, std::string_view name) {
  MORVAK_ASSIGN_OR_RETURN(auto file, dir.Open(name));
  // One byte past the limit tells an oversized file without reading it all.
  auto bytes = file->Read(kMaxDocumentBytes + 1);
  (void)file->Close();
  // Tested only after the close, so a failed read does not leave the file open.
  if (!bytes) return Fail(std::move(bytes).error());
  if (bytes->size() > kMaxDocumentBytes)
    return Failf("%s exceeds %d bytes", TerminalSafe(JoinPath(dir.Path(), name)), kMaxDocumentBytes);
  return bytes;
}

Result<delivery::Catalog> loadCatalog(const Root& root) {
  // Must precede the handle check: without a catalog directory the handle is null, and the message
  // would wrongly blame Discover.
  if (root.catalogFiles.empty()) return Failf("%s/%s declares no components", TerminalSafe(root.dir), kCatalogName);
  MORVAK_ASSIGN_OR_RETURN(Directory* const catalog, opened(root.catalogHandle, JoinPath(root.dir, kCatalogName)));
  MORVAK_ASSIGN_OR_RETURN(auto merger, delivery::CatalogMerger::Start(root.catalogFiles.size()));
  for (const auto& path : root.catalogFiles) {
    // Dropped at the end of the turn: one fragment's bytes at a time.
    MORVAK_ASSIGN_OR_RETURN(const std::string data, readDocument(*catalog, fileNameOf(path)));
    // The merger gets the relative path so that its own errors can name the fragment; none is
    // added here.
    MORVAK_TRY(merger.Add(TerminalSafe(root.relative(path)), data));
  }
  return std::move(merger).Finish();
}

Result<Configuration> Load(const Root& root) {
  Configuration out;
  MORVAK_ASSIGN_OR_RETURN(Directory* const dir, opened(root.dirHandle, root.dir));
  MORVAK_ASSIGN_OR_RETURN(const auto projectBytes, readDocument(*dir, fileNameOf(root.projectFile)));
  const std::string projectName = root.relative(root.projectFile);
  auto project = delivery::DecodeProject(projectBytes);
  if (!project) return Failf("%s: %w", projectName, project.error());
  out.ProjectDoc = *std::move(project);
  // Documents is filled only after the whole catalog has merged.
  MORVAK_ASSIGN_OR_RETURN(out.CatalogDoc, loadCatalog(root));
  out.Documents.push_back(projectName);
  for (const auto& path : root.catalogFiles) out.Documents.push_back(root.relative(path));
  if (root.lockFile.empty()) return out;
  MORVAK_ASSIGN_OR_RETURN(const auto lockBytes, readDocument(*dir, fileNameOf(root.lockFile)));
  const std::string lockName = root.relative(root.lockFile);
  auto lock = delivery::DecodeProviderLock(lockBytes);
  if (!lock) return Failf("%s: %w", lockName, lock.error());
  out.LockDoc = *std::move(lock);
  out.HasLock = true;
  out.Documents.push_back(lockName);
  return out;
}

Result<Configuration> Load(FileSystem& fs, std::string_view root) {
  MORVAK_ASSIGN_OR_RETURN(const Root found, Discover(fs, root));
  return Load(found);
}

Status Configuration::Confirm(std::string_view repository, std::string_view ref, std::string_view scope,
                              const delivery::Policy& policy) const {
  MORVAK_TRY(ProjectDoc.Confirm(repository, ref, scope));
  // An exact text comparison: "./.morvak/catalog" is refused too.
  if (policy.spec.catalogPath != kCatalogPath)
    return Failf("the active policy reads its catalog from %q; a project keeps it in %q", policy.spec.catalogPath,
                 kCatalogPath);
  return LockDoc.Confirm(policy);
}

}  // namespace morvak::project
