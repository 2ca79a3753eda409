/*
 * Turns a trust bundle file into a verifier, and explains from the chain why a bundle may fail to
 * prove a generation. The reading half writes a refusal at the step that fails and hands its exit
 * code upward. The explaining half writes nothing: it searches the chain's transition slots, first
 * back from the generation and then forward, and returns a clause for the caller to put before its
 * own refusal, or an empty string when it has nothing certain to say.
 */
#include "cmd/morvak/bundle.h"

#include <algorithm>
#include <string>
#include <utility>

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/misplaced.h"
#include "delivery/ledger/slots.h"
#include "delivery/ledger/state_chain.h"
#include "delivery/ledger/store.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "delivery/records/verifier.h"
#include "platform/format.h"
#include "platform/sha256.h"

namespace morvak::cli {

std::expected<delivery::TrustBundle, int> readTrustBundle(std::string_view path, Output& err,
                                                         const BundleRefusals& refusals) {
  const auto file = readFile(path, err, kRecordFile);
  if (!file) return std::unexpected(kExitRefused);
  const auto decoded = kRecordFile.Decode(*file);
  if (!decoded) {
    // The verb's own words after the file's kind, when it is another's.
    return std::unexpected(refuse(err, "%s" + std::string(refusals.undecodable),
                                  misplacedDocument(file->bytes, delivery::TrustBundle::kKind), decoded.error()));
  }
  const auto* bundle = delivery::recordAs<delivery::TrustBundle>(*decoded);
  if (bundle == nullptr) return std::unexpected(refuse(err, refusals.otherKind, kindOf(*decoded->record)));
  // Copied out, because the decoded record ends with this call.
  return *bundle;
}

std::expected<delivery::Verifier, int> bundleVerifier(std::string_view path, Output& err,
                                                      const BundleRefusals& refusals) {
  const auto bundle = readTrustBundle(path, err, refusals);
  // The refusal is already on err, so only the exit code is passed on.
  if (!bundle) return std::unexpected(bundle.error());
  auto verifier = delivery::NewVerifier(*bundle);
  if (!verifier) return std::unexpected(refuse(err, refusals.noVerifier, verifier.error()));
  return std::move(*verifier);
}

namespace {

// The bundle a `trust` generation moves its chain to: its TrustTransition's
// new bundle, which it must list as well. Empty when it is no `trust`
// generation, or that cannot be read or is not so.
std::string movedTo(const delivery::Store& store, const Context& ctx, const delivery::StateTransition& t) {
  if (t.spec.operation != "trust") return {};
  const json::List<delivery::RecordRef>& refs = t.spec.records;
  for (const delivery::RecordRef& ref : refs) {
    // Only the first TrustTransition listed decides: the loop returns on it, whether or not it can
    // be read.
    if (ref.kind != delivery::TrustTransition::kKind) continue;
    const auto got = store.GetRecord(ctx, ref.kind, ref.identity);
    if (!got) return {};
    // GetRecord has proven the kind.
    const delivery::RecordRef& next = static_cast<const delivery::TrustTransition&>(**got).spec.newBundle;
    // The whole reference has to match, kind as well as identity.
    const bool listed = std::ranges::find(refs, next) != refs.end();
    return listed ? next.identity : std::string();
  }
  return {};
}

}  // namespace

std::string trustClause(const delivery::Store& store, const Context& ctx, std::string_view scope,
                        std::int64_t generation, const delivery::Verifier& trust, std::string_view path) {
  StringOutput unsaid;  // a refusal of this read is not the verb's
  const auto given = readFile(path, unsaid, kRecordFile);
  if (!given) return {};
  // The hash of the file's bytes is compared below with the identities that trust transitions
  // name.
  const std::string givenIdentity = Sha256Hex(given->bytes);
  const auto slot = delivery::ReadIdentifiedTransitionSlot(store, ctx, scope, generation);
  if (!slot) return {};
  // The latest `trust` generation at or before this one, whatever lies
  // between.
  std::int64_t movedAt = -1;
  std::string inForce;
  // Walks back until a `trust` generation is found. For generation 7 with the last one at 3, it
  // uses the slot already read for 7, reads 6, 5, 4 and 3, and stops with movedAt 3. With none
  // down to 0, movedAt stays -1 and no move is claimed.
  for (std::int64_t g = generation; g >= 0 && movedAt < 0; --g) {
    const auto held = g == generation ? Result<delivery::StateTransition>(slot->transition)
                                      : delivery::ReadTransitionSlot(store, ctx, scope, g);
    // A slot that cannot be read might itself be a `trust` generation, so going past it could name
    // the wrong bundle.
    if (!held) return {};
    if (held->spec.operation != "trust") continue;
    inForce = movedTo(store, ctx, *held);
    // An older bundle is no substitute here, since this generation may have replaced it.
    if (inForce.empty()) return {};
    movedAt = g;
  }
  bool moved = movedAt >= 0 && inForce != givenIdentity;
  // A bundle a later `trust` generation moves to is newer, not left behind.
  for (std::int64_t g = generation + 1; moved; ++g) {
    // The first slot that cannot be read ends the search, which has no other upper bound while
    // moved holds. If generation 9 moves to the given bundle, moved turns false there and the
    // attestations are looked at instead.
    const auto later = delivery::ReadTransitionSlot(store, ctx, scope, g);
    if (!later) break;
    if (movedTo(store, ctx, *later) == givenIdentity) moved = false;
  }
  if (moved) {
    return Sprintf(
        "the chain moved to another trust bundle at generation %d, whose trust transition names TrustBundle/%s, "
        "not the bundle given (%s); verify with the bundle the chain names: ",
        movedAt, inForce, givenIdentity);
  }
  // The transition comes before its snapshot, and the first finding returns, so one clause at most
  // is given.
  const std::pair<std::string_view, const std::string*> records[] = {
      {delivery::StateTransition::kKind, &slot->identity},
      {delivery::StateSnapshot::kKind, &slot->transition.spec.snapshot}};
  for (const auto& [kind, identity] : records) {
    for (const std::string& role : delivery::RequiredSignerRoles(kind)) {
      const std::string revoked = delivery::RevokedOnlyEpoch(store, ctx, kind, *identity, role, trust);
      if (revoked.empty()) continue;
      // Ends in a colon and a blank because the caller's refusal follows directly.
      return Sprintf(
          "%s %s of generation %d is attested only in epoch %s, which the trust bundle revokes: if the %s made "
          "it, it attests it again in the active epoch %s (the README's Rotating a key): ",
          kind, *identity, generation, revoked, role, trust.ActiveEpoch());
    }
  }
  return {};
}

}  // namespace morvak::cli
