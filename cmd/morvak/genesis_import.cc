#include "cmd/morvak/genesis_import.h"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/genesis.h"
#include "cmd/morvak/misplaced.h"
#include "cmd/morvak/opener.h"
#include "delivery/backend/s3.h"
#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/catalog.h"
#include "delivery/declarations/policy.h"
#include "delivery/json/describe.h"
#include "delivery/ledger/genesis.h"
#include "delivery/ledger/genesis_import.h"
#include "delivery/ledger/observation.h"
#include "delivery/records/attest.h"
#include "delivery/records/signer_custody.h"
#include "delivery/records/trust.h"
#include "delivery/records/verifier.h"
#include "platform/context.h"
#include "platform/store_filesystem.h"

namespace morvak::cli {
namespace {

struct s3Options {
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string prefix;
};

// The bucket, with the credentials of env. They are handed to the backend
// only: no refusal names them.
std::expected<openedStore, int> openS3(const s3Options& s3, const Environment& env, Output& err) {
  const std::string access = env.Get("AWS_ACCESS_KEY_ID").value_or("");
  const std::string secret = env.Get("AWS_SECRET_ACCESS_KEY").value_or("");
  if (access.empty() || secret.empty()) {
    return std::unexpected(
        refuse(err, "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set in the environment for --backend s3"));
  }
  const std::string token = env.Get("AWS_SESSION_TOKEN").value_or("");
  auto opened = delivery::backend::OpenS3(s3.endpoint, s3.region, s3.bucket, s3.prefix, access, secret, token);
  if (!opened) return std::unexpected(refuse(err, "opening the S3 backend: %v", opened.error()));
  return openedStore(std::move(*opened));
}

}  // namespace

int genesisImport(Words words, Invocation& invocation, Output& out, Output& err) {
  std::string backendWord = "local";
  std::string storeDir, candidatePath, catalogPath, policyPath, bundlePath, observationsDir, artifactsDir, epoch, keyId,
      signerCmd;
  s3Options s3;
  repeatedFileFlag attestationPaths;
  OptionSet set("genesis import");
  set.Text("backend", &backendWord, "WORD", "the store backend: local or s3");
  set.Text("store", &storeDir, "DIR", "directory of a local delivery-state backend (--backend local)");
  set.Text("s3-endpoint", &s3.endpoint, "URL", "the S3-compatible endpoint (--backend s3)");
  set.Text("s3-region", &s3.region, "REGION", "the S3 region (--backend s3)");
  set.Text("s3-bucket", &s3.bucket, "BUCKET", "the S3 bucket (--backend s3)");
  set.Text("s3-prefix", &s3.prefix, "PREFIX", "an optional S3 key prefix (--backend s3)");
  set.Text("candidate", &candidatePath, "FILE", "the reviewed genesis candidate (from genesis plan)");
  set.Var("candidate-attestation", &attestationPaths, "FILE",
          "a detached attestation over the candidate (from genesis attest), repeatable — planner and plan-signer "
          "are both required");
  set.Text("catalog", &catalogPath, "FILE", "the catalog record the candidate names");
  set.Text("policy", &policyPath, "FILE", "the reviewed, already-attested policy record");
  set.Text("trust-bundle", &bundlePath, "FILE", "the attested genesis trust bundle");
  set.Text("observations", &observationsDir, "DIR", "optional directory of Observation records to seed");
  set.Text("artifacts", &artifactsDir, "DIR", "optional directory of TrustedArtifact records to seed");
  set.Text("epoch", &epoch, "DIGEST", "the active epoch digest the controller signer operates under");
  set.Text("key-id", &keyId, "DIGEST", "the signing key identity (digest of the public key)");
  set.Text("signer", &signerCmd, "CMD", "the custody subprocess command");
  auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  if (!positional->empty()) return verbUsage(err, "genesis", "import");
  // The local backend has no default directory: the store is the one the
  // user names.
  if (backendWord == "local" && storeDir.empty()) {
    say(err, "usage: --store is required for the local backend\n");
    return kExitUsage;
  }
  if (!requireFlags(err, {{"candidate", candidatePath},
                          {"catalog", catalogPath},
                          {"policy", policyPath},
                          {"trust-bundle", bundlePath},
                          {"epoch", epoch},
                          {"key-id", keyId},
                          {"signer", signerCmd}})) {
    return kExitUsage;
  }
  if (attestationPaths.values().empty()) {
    say(err, "usage: at least one --candidate-attestation FILE is required\n");
    return kExitUsage;
  }

  auto candidate = readGenesisRef<delivery::GenesisCandidate>(candidatePath, err);
  if (!candidate) return kExitRefused;
  std::vector<delivery::Attestation> attestations;
  for (const std::string& path : attestationPaths.values()) {
    const auto file = readFile(path, err, kAttestationFile);
    if (!file) return kExitRefused;
    auto decoded = kAttestationFile.Decode(*file);
    if (!decoded) {
      return refuse(err, "%sdecoding %s: %v", misplacedDocument(file->bytes, delivery::Attestation::kKind), path,
                    decoded.error());
    }
    attestations.push_back(*std::move(decoded));
  }
  const auto catalog = readGenesisRef<delivery::Catalog>(catalogPath, err);
  if (!catalog) return kExitRefused;
  auto policy = readGenesisRef<delivery::Policy>(policyPath, err);
  if (!policy) return kExitRefused;
  auto bundle = readGenesisRef<delivery::TrustBundle>(bundlePath, err);
  if (!bundle) return kExitRefused;
  PosixStoreFileSystem fs;
  auto observations = readGenesisRefs<delivery::Observation>(observationsDir, fs, err);
  if (!observations) return kExitRefused;
  auto artifacts = readGenesisRefs<delivery::TrustedArtifact>(artifactsDir, fs, err);
  if (!artifacts) return kExitRefused;

  // Before the backend is opened: what genesis plan refuses is refused in
  // its words, with nothing created or stored.
  if (Status buildable = delivery::CheckGenesisCandidate(candidate->record, catalog->record, policy->record);
      !buildable) {
    return refuse(err, "importing genesis: %v", buildable.error());
  }

  auto verifier = delivery::NewVerifier(bundle->record);
  if (!verifier) return refuse(err, "building verifier from the trust bundle: %v", verifier.error());
  if (Status scoped = delivery::validateCandidateScope(verifier->Scope(), candidate->record.spec.scope); !scoped) {
    return refuse(err, "%v", scoped.error());
  }
  // Named before anything is signed: a planner's key or a mistyped one
  // would have the signer sign with a key the bundle holds for no
  // controller.
  if (Status active = verifier->RequireActiveSigner("controller", keyId, "controller"); !active) {
    return refuse(err, "%v", active.error());
  }
  auto built = delivery::NewRoundTripSigner(epoch, keyId, signerCmd);
  if (!built) return refuse(err, "building signer: %v", built.error());
  // Nothing else of this process's environment, the S3 credentials least of
  // all, reaches the custody program: not in its own environment, nor
  // through this process's (whatever the backend, since they may be set).
  delivery::RoundTripSigner signer = built->WithEnv(minimalSignerEnvironment(invocation.environment));
  if (auto hidden = invocation.environment.HideProcess(); !hidden) {
    return refuse(err, "hiding the credentials before signing: %v", hidden.error());
  }

  delivery::GenesisImport in;
  in.Candidate = std::move(candidate->record);
  in.Policy = std::move(policy->record);
  in.TrustBundle = std::move(bundle->record);
  in.Verifier = *std::move(verifier);
  in.Signer = &signer;
  in.Observations = std::move(observations->records);
  in.Artifacts = std::move(artifacts->records);
  // Every refusal the import can make without a store comes before one is
  // opened or created, so a refused import leaves no store behind.
  if (Status checked = delivery::CheckGenesisInputs(attestations, in); !checked) {
    return refuse(err, "importing genesis: %v", checked.error());
  }

  // Only now, after every input: a bad backend word never hides an earlier
  // refusal. A store that is there already (a bucket, or a local directory)
  // is opened, creating nothing, so a scope that is taken is refused before
  // the custody signer is asked for anything.
  std::optional<openedStore> opened;
  if (backendWord == "local") {
    auto present = openStoreIfPresent(fs, storeDir, err);
    if (!present) return present.error();
    if (*present) opened.emplace(std::move(**present));
  } else if (backendWord == "s3") {
    auto bucket = openS3(s3, invocation.environment, err);
    if (!bucket) return bucket.error();
    opened.emplace(*std::move(bucket));
  } else {
    return refuse(err, "--backend must be local or s3, got %q", backendWord);
  }
  const Context ctx;
  if (opened) {
    if (Status empty = delivery::CheckGenesisSlot(ctx, opened->store(), in); !empty) {
      return refuse(err, "importing genesis: %v", empty.error());
    }
  }
  // Both signatures before the first write, and before a local store is
  // made: a signer that cannot sign leaves nothing behind.
  const auto minted = delivery::SignGenesis(in);
  if (!minted) return refuse(err, "importing genesis: %v", minted.error());
  if (!opened) {
    auto made = openOrCreateStore(fs, storeDir, err);
    if (!made) return made.error();
    opened.emplace(*std::move(made));
  }

  auto genesis = delivery::ImportPreparedGenesis(ctx, opened->store(), attestations, in, *minted);
  if (!genesis) return refuse(err, "importing genesis: %v", genesis.error());
  return emit(out, err,
              genesisResult{genesis->spec.scope, genesis->spec.candidate.identity, genesis->spec.transition.identity,
                            genesis->spec.checkpoint.identity});
}

}  // namespace morvak::cli
