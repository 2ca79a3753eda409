#include "project/load.h"

#include <utility>

#include "platform/format.h"

namespace morvak::project {

inline constexpr char kCatalogPath[] = ".morvak/catalog";

Result<std::string> readDocument(FileSystem& fs, const std::string& path) {
  MORVAK_ASSIGN_OR_RETURN(auto file, fs.Open(path));
  // One byte past the limit tells an oversized file without reading it all.
  auto bytes = file->Read(kMaxDocumentBytes + 1);
  (void)file->Close();
  if (!bytes) return Fail(std::move(bytes).error());
  if (bytes->size() > kMaxDocumentBytes) return Failf("%s exceeds %d bytes", path, kMaxDocumentBytes);
  return bytes;
}

Result<delivery::Catalog> loadCatalog(FileSystem& fs, const Root& root) {
  if (root.catalogFiles.empty()) return Failf("%s/%s declares no components", root.dir, kCatalogName);
  std::vector<delivery::CatalogFragment> fragments;
  fragments.reserve(root.catalogFiles.size());
  for (const auto& path : root.catalogFiles) {
    MORVAK_ASSIGN_OR_RETURN(auto data, readDocument(fs, path));
    fragments.push_back({root.relative(path), std::move(data)});
  }
  return delivery::MergeCatalog(fragments);
}

Result<Configuration> Load(FileSystem& fs, const Root& root) {
  Configuration out;
  MORVAK_ASSIGN_OR_RETURN(const auto projectBytes, readDocument(fs, root.projectFile));
  const std::string projectName = root.relative(root.projectFile);
  auto project = delivery::DecodeProject(projectBytes);
  if (!project) return Failf("%s: %w", projectName, project.error());
  out.ProjectDoc = *std::move(project);
  MORVAK_ASSIGN_OR_RETURN(out.CatalogDoc, loadCatalog(fs, root));
  out.Documents.push_back(projectName);
  for (const auto& path : root.catalogFiles) out.Documents.push_back(root.relative(path));
  if (root.lockFile.empty()) return out;
  MORVAK_ASSIGN_OR_RETURN(const auto lockBytes, readDocument(fs, root.lockFile));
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
  return Load(fs, found);
}

Status Configuration::Confirm(std::string_view repository, std::string_view ref, std::string_view scope,
                              const delivery::Policy& policy) const {
  MORVAK_TRY(ProjectDoc.Confirm(repository, ref, scope));
  if (policy.spec.catalogPath != kCatalogPath)
    return Failf("the active policy reads its catalog from %q; a project keeps it in %q", policy.spec.catalogPath,
                 kCatalogPath);
  return LockDoc.Confirm(policy);
}

}  // namespace morvak::project
