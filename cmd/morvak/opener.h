// What the verbs that read a local store or take one trust bundle as their
// trust share: the store opener and the trust loader. Each writes its own
// refusal to err and hands back the exit code, so a calling verb only
// returns it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "cmd/morvak/output.h"
#include "delivery/backend/backend.h"
#include "delivery/ledger/store.h"
#include "delivery/records/verifier.h"
#include "platform/store_filesystem.h"

namespace morvak::cli {

// A store a verb opened, with no writer rule, and the backend it reads,
// which is closed exactly once: by close() or when the value goes, so every
// way out of the verb closes it. The zero value holds and closes nothing.
class openedStore {
 public:
  openedStore() = default;
  explicit openedStore(std::unique_ptr<delivery::backend::Backend> backend);
  openedStore(openedStore&& other) noexcept = default;
  openedStore& operator=(openedStore&&) = delete;
  ~openedStore() { close(); }

  // Only on a value that holds a backend.
  const delivery::Store& store() const { return *store_; }
  // Closes the backend the first time; a backend's Close never fails, so
  // there is nothing to report.
  void close();

 private:
  std::unique_ptr<delivery::backend::Backend> closer_;
  std::optional<delivery::Store> store_;
  bool closed_ = false;
};

// The local store directory dir, which must exist, opened over fs, which
// must outlive the answer; nothing is created (a missing temporaries
// directory is made by the first write). dir is handed to the backend
// unchanged. On failure, a refusal on err and kExitRefused.
std::expected<openedStore, int> openStore(StoreFileSystem& fs, std::string_view dir, Output& err);
// As openStore, but a store directory that does not exist is created, with
// its temporaries directory: only for the verb that starts a store.
std::expected<openedStore, int> openOrCreateStore(StoreFileSystem& fs, std::string_view dir, Output& err);

// As openStore, but a store directory that does not exist gives no store
// (and no refusal): for the verb that creates one only once it will write.
std::expected<std::optional<openedStore>, int> openStoreIfPresent(StoreFileSystem& fs, std::string_view dir,
                                                                  Output& err);

// The verifier of the trust bundle file at path. The bundle's own
// attestations are neither required nor looked for, and its scope is
// compared with nothing: whoever names the file chooses the trust. On
// failure, a refusal on err and kExitRefused.
std::expected<delivery::Verifier, int> loadTrust(std::string_view path, Output& err);

}  // namespace morvak::cli
