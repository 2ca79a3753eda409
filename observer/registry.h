// Reads the digest of the manifest a tag names from an OCI registry.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "observer/locator.h"
#include "platform/context.h"
#include "platform/error.h"

namespace morvak::observer {

// ManifestDigest checks its locators before any request, makes at most
// three requests (the manifest, a token after a bearer challenge, the
// manifest again) and returns "sha256:" + the 64 hexadecimal characters of
// the manifest bytes, with those 64 characters as the evidence digest. ctx
// goes to every request; the reader's own time limit per request still
// applies.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual Result<Observed> ManifestDigest(const Context& ctx, std::string_view repository, std::string_view tag) = 0;
};

// The vendor words of the registry readers.
inline constexpr std::array<std::string_view, 1> kRegistryKinds = {"oci"};

// The reader for a kind of kRegistryKinds (byte-equal); any other kind fails
// with "registry kind %q is not supported (accepted: oci)". username may be
// empty.
Result<std::unique_ptr<Registry>> NewRegistry(std::string_view kind, std::string_view apiBase,
                                              std::string_view username, std::string_view secret);

}  // namespace morvak::observer
