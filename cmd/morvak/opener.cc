/*
 * Turns the result of opening a local backend into either a store that owns it or an exit code,
 * with the refusal already written to err. The openers differ in the backend function they call,
 * and so in how they treat an absent directory. The trust loader shares only the error convention.
 */
#include "cmd/morvak/opener.h"

#include <utility>

#include "cmd/morvak/bundle.h"
#include "cmd/morvak/conventions.h"
#include "delivery/backend/local.h"
#include "delivery/records/trust.h"

namespace morvak::cli {

openedStore::openedStore(std::unique_ptr<delivery::backend::Backend> backend) : closer_(std::move(backend)) {
  // Built on the heap object, whose address stays the same when closer_ is moved.
  if (closer_ != nullptr) store_.emplace(*closer_);
}

void openedStore::close() {
  // Moving from a value leaves closer_ null, so its destructor closes nothing and the new owner
  // does.
  if (closer_ == nullptr || closed_) return;
  closed_ = true;
  closer_->Close();
}

namespace {

std::expected<openedStore, int> openedOrRefused(Result<std::unique_ptr<delivery::backend::Local>> local,
                                                std::string_view dir, Output& err) {
  if (!local) return std::unexpected(refuse(err, "opening the state backend at %s: %v", dir, local.error()));
  return openedStore(std::move(*local));
}

}  // namespace

std::expected<openedStore, int> openStore(StoreFileSystem& fs, std::string_view dir, Output& err) {
  return openedOrRefused(delivery::backend::OpenExistingLocal(fs, dir), dir, err);
}

std::expected<openedStore, int> openOrCreateStore(StoreFileSystem& fs, std::string_view dir, Output& err) {
  return openedOrRefused(delivery::backend::OpenLocal(fs, dir), dir, err);
}

std::expected<std::optional<openedStore>, int> openStoreIfPresent(StoreFileSystem& fs, std::string_view dir,
                                                                  Output& err) {
  auto local = delivery::backend::OpenLocalIfPresent(fs, dir);
  if (!local) return std::unexpected(refuse(err, "opening the state backend at %s: %v", dir, local.error()));
  std::optional<openedStore> opened;
  // Null here is success without a directory: the optional stays empty, and callers must test it.
  if (*local != nullptr) opened.emplace(std::move(*local));
  return opened;
}

std::expected<delivery::Verifier, int> loadTrust(std::string_view path, Output& err) {
  return bundleVerifier(path, err,
                        {"the trust bundle is not an admissible record: %v", "the trust bundle is a %s",
                         "this trust bundle cannot verify anything: %v"});
}

}  // namespace morvak::cli
