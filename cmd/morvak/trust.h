// The trust verbs: `trust build` assembles a scope's genesis trust bundle
// draft from public-key files, `trust attest` has the custody signer attest
// a draft as trust-root. Both write exact canonical bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "platform/error.h"

namespace morvak::cli {

// One --pubkey ROLE=HEXFILE.
struct pubkeyFlag {
  std::string role;  // the text before the first "="
  std::string path;  // everything after it, further "=" included
};

// The repeatable --pubkey option: every occurrence, in order.
class pubkeyFlags final : public OptionValue {
 public:
  // Refuses a value without "=" or with nothing on either side of the first
  // one: "expected ROLE=HEXFILE, got %q".
  Status Set(std::string_view value) override;
  std::string String() const override { return ""; }
  const std::vector<pubkeyFlag>& flags() const { return flags_; }

 private:
  std::vector<pubkeyFlag> flags_;
};

int trustBuild(Words words, Output& out, Output& err);
int trustAttest(Words words, Output& out, Output& err);

}  // namespace morvak::cli
