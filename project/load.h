// Loading a repository's declarations from its `.morvak/` directory into one
// Configuration, and confirming that against the installation and the
// active policy. Nothing is written; a failed load returns no Configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "delivery/declarations/catalog.h"
#include "delivery/declarations/policy.h"
#include "delivery/declarations/project.h"
#include "platform/error.h"
#include "platform/filesystem.h"
#include "project/discover.h"

namespace morvak::project {

struct Configuration {
  delivery::Project ProjectDoc;
  delivery::Catalog CatalogDoc;  // merged from the fragments
  delivery::ProviderLock LockDoc;  // zero without a lock file
  bool HasLock = false;
  // Repository-relative paths of the documents read, in reading order:
  // project.json, the fragments, providers.lock.json.
  std::vector<std::string> Documents;

  // Succeeds when the project names the installed repository, ref and scope,
  // the policy reads its catalog from ".morvak/catalog", and the lock (the
  // zero one too) agrees with the policy's provider executors.
  Status Confirm(std::string_view repository, std::string_view ref, std::string_view scope,
                 const delivery::Policy& policy) const;
};

// Discover, then Load of the Root; Discover's error unchanged.
Result<Configuration> Load(FileSystem& fs, std::string_view root);
// Reads and decodes every document the Root names, through the directories
// Discover opened; the first failure is the error. Decoding errors of the
// project and the lock carry the document's relative path in front; a
// fragment's carry it through the merge. Each fragment is decoded as it is
// read, so no more than one fragment's bytes are held at a time.
Result<Configuration> Load(const Root& root);

// Internal steps, exposed for their tests.
// The bytes of the file name in dir, refused past kMaxDocumentBytes without
// reading it whole.
Result<std::string> readDocument(Directory& dir, std::string_view name);
Result<delivery::Catalog> loadCatalog(const Root& root);

}  // namespace morvak::project
