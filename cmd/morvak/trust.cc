#include "cmd/morvak/trust.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include "cmd/morvak/bundle.h"
#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/misplaced.h"
#include "delivery/records/attest.h"
#include "delivery/records/limits.h"
#include "delivery/records/record.h"
#include "delivery/records/signer_custody.h"
#include "delivery/records/trust.h"
#include "delivery/records/validate.h"
#include "delivery/records/verifier.h"
#include "platform/format.h"
#include "platform/unicode.h"

namespace morvak::cli {
namespace {

using delivery::TrustBundle;

// The roles a genesis bundle must provision, in the order a missing one is
// looked for: this verb's own copy of the signer roles, so what a genesis
// bundle must hold changes here and nowhere else.
constexpr std::array<std::string_view, 14> kBundleRoles = {
    "planner",      "controller", "provider",  "observer",        "operator",
    "checkpointer", "trust-root", "plan-signer", "publisher",     "artifact-signer",
    "backup-operator", "restore-operator", "recovery-operator", "trust-transition",
};

constexpr std::string_view kGenesis = "genesis";

// The largest public-key file read: far more than a key's hex with any
// blank space around it, so nothing usable is refused.
constexpr std::size_t kPublicKeyFileBytes = 1048576;

// One epoch that follows none: a scope's first bundle.
bool genesisShaped(const TrustBundle& draft) {
  return draft.spec.epochs.size() == 1 && draft.spec.epochs[0].previousEpoch == kGenesis;
}

}  // namespace

Status pubkeyFlags::Set(std::string_view value) {
  const auto eq = value.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size()) {
    return Failf("expected ROLE=HEXFILE, got %q", value);
  }
  flags_.push_back({std::string(value.substr(0, eq)), std::string(value.substr(eq + 1))});
  return {};
}

int trustBuild(Words words, Output& out, Output& err) {
  pubkeyFlags pubkeys;
  std::string scope;
  std::string previousEpoch(kGenesis);
  OptionSet set("trust build");
  set.Var("pubkey", &pubkeys, "ROLE=HEXFILE",
          "ROLE=HEXFILE, repeatable — one ed25519 public key per signer role, all 14 required");
  set.Text("scope", &scope, "SCOPE", "the delivery scope this trust bundle governs");
  set.Text("previous-epoch", &previousEpoch, "DIGEST",
           "must be the genesis marker — this command does not yet support rotation");
  auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  if (!positional->empty()) return verbUsage(err, "trust", "build");
  if (!requireFlags(err, {{"scope", scope}})) return kExitUsage;
  if (pubkeys.flags().empty()) {
    say(err, "usage: at least one --pubkey ROLE=HEXFILE is required\n");
    return kExitUsage;
  }
  if (previousEpoch != kGenesis) {
    return refuse(err, "trust build only assembles a genesis-shaped bundle today; --previous-epoch must be %q",
                  kGenesis);
  }

  std::vector<delivery::TrustKey> keys;
  std::vector<std::string> keyIds;
  std::set<std::string, std::less<>> named;
  // The flags that give each key, by key id: a key given for two roles is
  // named by those roles and their files.
  std::map<std::string, std::vector<const pubkeyFlag*>> givenBy;
  for (const pubkeyFlag& flag : pubkeys.flags()) {
    // A repeated role is refused before its file is read.
    if (!named.insert(flag.role).second) return refuse(err, "role %q was named by more than one --pubkey", flag.role);
    const auto file = readFile(flag.path, err, kPublicKeyFileBytes + 1);
    if (!file) return kExitRefused;
    if (file->cut) {
      return refuse(err, "reading %s: the file is %d bytes, more than the %d a public-key file may hold", flag.path,
                    file->size, kPublicKeyFileBytes);
    }
    const std::string_view hex = unicode::TrimWhiteSpace(file->bytes);
    const auto raw = delivery::decodeHexAnyCase(hex);
    if (!raw) return refuse(err, "%s does not hold hex: %v", flag.path, raw.error());
    auto keyId = delivery::KeyIdentity(*raw);
    if (!keyId) return refuse(err, "%s (role %s): %v", flag.path, flag.role, keyId.error());
    // The text as written: a key in upper case is refused by the bundle's
    // own rules at encoding, not rewritten here.
    keys.push_back({*keyId, flag.role, "ed25519", std::string(hex)});
    givenBy[*keyId].push_back(&flag);
    keyIds.push_back(std::move(*keyId));
  }
  for (std::string_view role : kBundleRoles) {
    if (!named.contains(role)) {
      return refuse(err, "a genesis trust bundle must provision every signer role; missing --pubkey for role %q",
                    role);
    }
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const delivery::TrustKey& a, const delivery::TrustKey& b) { return a.keyId < b.keyId; });
  auto epoch = delivery::EpochIdentity(scope, previousEpoch, keyIds);
  if (!epoch) {
    // With a canonical scope the derivation fails only at the first key id,
    // in key id order, that repeats.
    const auto repeated =
        std::find_if(givenBy.begin(), givenBy.end(), [](const auto& g) { return g.second.size() > 1; });
    if (repeated != givenBy.end() && delivery::validateIdentifier("epoch scope", scope)) {
      const auto& flags = repeated->second;
      std::string roles;
      for (std::size_t i = 0; i < flags.size(); ++i) {
        if (i > 0) roles += i + 1 == flags.size() ? " and " : ", ";
        roles += Sprintf("%q (%s)", flags[i]->role, flags[i]->path);
      }
      return refuse(err,
                    "roles %s are given one public key, and each role needs a key of its own: deriving the epoch "
                    "identity: %v",
                    roles, epoch.error());
    }
    return refuse(err, "deriving the epoch identity: %v", epoch.error());
  }

  TrustBundle draft;
  draft.apiVersion = std::string(delivery::kSchemaVersion);
  draft.kind = std::string(TrustBundle::kKind);
  draft.spec.scope = scope;
  draft.spec.epochs = json::List<delivery::TrustEpoch>(
      {delivery::TrustEpoch{*epoch, previousEpoch, "active", json::List<delivery::TrustKey>(std::move(keys))}});
  const auto encoded = delivery::EncodeRecord(&draft);
  if (!encoded) return refuse(err, "encoding the trust bundle draft: %v", encoded.error());
  return writeExact(out, err, encoded->bytes);
}

int trustAttest(Words words, Output& out, Output& err) {
  std::string bundlePath, epoch, keyId, signerCmd;
  OptionSet set("trust attest");
  set.Text("bundle", &bundlePath, "FILE",
           "the previous, canonical trust bundle (required unless the draft is genesis-shaped)");
  set.Text("epoch", &epoch, "DIGEST", "the active epoch digest the signer operates under");
  set.Text("key-id", &keyId, "DIGEST", "the signing key identity (digest of the public key)");
  set.Text("signer", &signerCmd, "CMD", "the custody subprocess command");
  auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  if (positional->size() != 1) return verbUsage(err, "trust", "attest");
  if (!requireFlags(err, {{"epoch", epoch}, {"key-id", keyId}, {"signer", signerCmd}})) return kExitUsage;

  const auto draftFile = readFile((*positional)[0], err, kRecordFile);
  if (!draftFile) return kExitRefused;
  const auto decoded = kRecordFile.Decode(*draftFile);
  if (!decoded) return refuse(err, "%sdecoding trust bundle draft: %v",
                                 misplacedDocument(draftFile->bytes, TrustBundle::kKind), decoded.error());
  const TrustBundle* draft = delivery::recordAs<TrustBundle>(*decoded);
  if (draft == nullptr) return refuse(err, "expected a TrustBundle, got %s", kindOf(*decoded->record));

  // The whole environment: the operator's custody program may need any of it.
  auto signer = delivery::NewRoundTripSigner(epoch, keyId, signerCmd);
  if (!signer) return refuse(err, "building signer: %v", signer.error());
  const delivery::RecordRef payload{std::string(TrustBundle::kKind), decoded->identity};

  delivery::Verifier verifier;
  if (bundlePath.empty()) {
    if (!genesisShaped(*draft)) {
      return refuse(err, "--bundle naming the previous, still-canonical trust bundle is required to attest a rotation");
    }
    auto fromDraft = delivery::NewVerifier(*draft);
    if (!fromDraft) return refuse(err, "building verifier from the draft: %v", fromDraft.error());
    verifier = std::move(*fromDraft);
  } else {
    const auto previous = readTrustBundle(bundlePath, err);
    if (!previous) return previous.error();
    auto fromBundle = delivery::NewVerifier(*previous);
    if (!fromBundle) return refuse(err, kBundleOptionRefusals.noVerifier, fromBundle.error());
    verifier = std::move(*fromBundle);
    // A draft that is not a genesis must follow the bundle that vouches for
    // it, or the trust root would sign away what that bundle holds.
    if (!genesisShaped(*draft)) {
      if (Status follows = delivery::requireRotationOf(*previous, *draft); !follows) {
        return refuse(err, "%v", follows.error());
      }
    }
  }

  // A rotated draft signed with its own new trust root proves nothing: the
  // trust it rotates from must vouch for it. Say so when that is the mistake.
  std::optional<delivery::Verifier> draftOwn;
  if (!bundlePath.empty()) {
    if (auto own = delivery::NewVerifier(*draft)) draftOwn = std::move(*own);
  }
  if (Status active = verifier.RequireActiveSigner("trust-root", keyId, "trust-root signer"); !active) {
    if (draftOwn && draftOwn->IsActiveSigner("trust-root", keyId)) {
      return refuse(err,
                    "key %s is not an active trust-root signer in the trust bundle: it is the trust-root key of the "
                    "draft's own active epoch %s; a rotated draft is attested by the trust root it rotates from, the "
                    "trust-root key of the active epoch %s of the bundle given with --bundle",
                    keyId, draftOwn->ActiveEpoch(), verifier.ActiveEpoch());
    }
    return refuse(err, "%v", active.error());
  }
  if (epoch != verifier.ActiveEpoch()) {
    if (draftOwn && epoch == draftOwn->ActiveEpoch()) {
      return refuse(err,
                    "epoch %s is not the trust bundle's active epoch %s: it is the draft's own new epoch, and a "
                    "rotated draft is attested under the active epoch of the bundle given with --bundle",
                    epoch, verifier.ActiveEpoch());
    }
    return refuse(err, "epoch %s is not the trust bundle's active epoch %s", epoch, verifier.ActiveEpoch());
  }
  return signAndWrite(*signer, &verifier, payload, "trust-root", "trust bundle", out, err);
}

}  // namespace morvak::cli
