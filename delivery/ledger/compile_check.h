// The advisory check of one reviewed change: compile it, have plan and check
// attested as planner through the custody signer, prove each attestation
// under the store's writer rule and file all four in the store. A change the
// compiler refuses becomes a stored "refused" check that names no plan; the
// compiler's reason goes back to the caller only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "delivery/compiler/compiler.h"
#include "delivery/compiler/plan.h"
#include "delivery/ledger/check.h"
#include "delivery/ledger/store.h"
#include "delivery/records/attest.h"
#include "platform/context.h"
#include "platform/error.h"

namespace morvak::delivery {

// What a stored check answers.
struct CheckedChange {
  std::string planIdentity;  // the check's planRef identity: the plan's, or "none"
  std::string checkIdentity;
  CheckStatus status;
  // "**Status:** `<status>`", then a blank line and the plan's Markdown
  // view, or a single line feed when there is no view.
  std::string humanView;
  // Why the compiler refused the change, for a "refused" check alone. It is
  // in neither the stored check nor the answer, whose bytes it must not
  // change; the caller reports it beside them.
  std::optional<Error> refusal;
};

// The domain and kind of CompileAndCheck's failure when the compiler refused
// the change and its refused check cannot be built either (it would hold
// the same invalid subject, or a prior state of another policy): nothing is
// written, no check among it.
inline constexpr std::string_view kCheckDomain = "check";
inline constexpr std::string_view kCheckNotBuilt = "not-built";

// Compiles input and stores, in this order, the plan, its planner
// attestation, the check and its planner attestation (the last two alone
// when the compiler refuses: that is no error, and the compiler's message
// is not stored but returned as the refusal). snapshotID must be a digest, the store
// must carry a writer rule whose trust is scoped to the subject's scope;
// nothing is compiled or written otherwise. Writes are never undone: a
// failure after the first write leaves what was written.
Result<CheckedChange> CompileAndCheck(const Context& ctx, std::string_view snapshotID, const Store& store,
                                      Signer& signer, const CompileInput& input, const Compiler& compiler);

// Attests check as planner, proves the attestation under the store's writer
// rule, stores check and attestation, and composes the human view of status
// and planView (empty when there is no plan).
Result<CheckedChange> attestAndStoreCheck(const Context& ctx, std::string_view status, std::string_view planView,
                                          const Store& store, const DeliveryCheck& check, Signer& signer);

}  // namespace morvak::delivery
