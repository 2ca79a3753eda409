#include "cmd/morvak/observation.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/misplaced.h"
#include "delivery/ledger/observer_checks.h"
#include "delivery/records/record.h"
#include "delivery/records/signer_custody.h"
#include "delivery/records/trust.h"
#include "delivery/records/verifier.h"
#include "observer/registry.h"
#include "observer/vcs.h"
#include "platform/context.h"
#include "platform/decimal.h"
#include "platform/format.h"

namespace morvak::cli {
namespace {

constexpr char kBundleHelp[] = "trust bundle for writer-rule verification (recommended)";
constexpr char kEpochHelp[] = "the active epoch digest the signer operates under";
constexpr char kKeyIdHelp[] = "the signing key identity (digest of the public key)";
constexpr char kSignerHelp[] = "the custody subprocess command";

inline constexpr FileDecoder<delivery::Observation> kDraftFile{
    delivery::kMaxObservationDocumentBytes, delivery::CheckObservationDraftSize, delivery::DecodeObservationDraft};

// The value of the variable that option (token-env or username-env) names
// and that holds what holds says; refused when unset or empty, and before it
// is read when the word is no variable's name. No refusal repeats the word:
// every common token form (an access-key id, hexadecimal, a ghp_ token) is a
// valid name too, and a token pasted where the name belongs would otherwise
// land in the log.
std::optional<std::string> credential(const Environment& env, std::string_view option, std::string_view holds,
                                      const std::string& name, Output& err) {
  if (!isVariableName(name)) {
    refuse(err,
           "--%s takes the name of an environment variable (a letter or _, then letters, digits and _), not its "
           "value; the word given is no such name and is not repeated here, as it may be a secret",
           option);
    return std::nullopt;
  }
  auto value = env.Get(name);
  if (!value || value->empty()) {
    refuse(err,
           "the variable named by --%s is unset or empty here; it holds %s, and the word given is not repeated, as "
           "it may be a secret: the observer refuses invented trust",
           option, holds);
    return std::nullopt;
  }
  return value;
}

// What a read needs besides its operation: the observer to build and how,
// and where a refusal goes.
struct CheckRead {
  const delivery::ObserverCheck& check;
  const std::string& kind;
  const std::string& apiBase;
  const std::string& username;
  const std::string& token;
  const std::string& ownerRepo;
  const std::string& locator;
  Output& err;
};

// The operation's observer, or null with the refusal written.
std::unique_ptr<observer::VCS> newReader(const CheckRead& r, observer::VCS*) {
  auto vcs = observer::NewVCS(r.kind, r.apiBase, r.token);
  if (!vcs) {
    refuse(r.err, "resolving the vcs observer: %v", vcs.error());
    return nullptr;
  }
  return *std::move(vcs);
}

std::unique_ptr<observer::Registry> newReader(const CheckRead& r, observer::Registry*) {
  auto registry = observer::NewRegistry(r.kind, r.apiBase, r.username, r.token);
  if (!registry) {
    refuse(r.err, "resolving the registry observer: %v", registry.error());
    return nullptr;
  }
  return *std::move(registry);
}

// The locator as the operation takes it: as written, or a pull request's
// number.
std::optional<std::string_view> locatorFor(const CheckRead& r, std::string_view*) { return r.locator; }

std::optional<std::int64_t> locatorFor(const CheckRead& r, std::int64_t*) {
  const auto number = ParseDecimalInt64(r.locator);
  if (!number || *number < 1) {
    refuse(r.err, "locator %q is not a positive pull-request number", r.locator);
    return std::nullopt;
  }
  return *number;
}

// Builds the operation's observer, then reads; on failure the refusal is
// written and nothing is given.
template <class Reader, class Locator>
std::optional<observer::Observed> readCheck(const CheckRead& r,
                                            Result<observer::Observed> (Reader::*operation)(const Context&,
                                                                                            std::string_view, Locator)) {
  const auto reader = newReader(r, static_cast<Reader*>(nullptr));
  if (reader == nullptr) return std::nullopt;
  const auto locator = locatorFor(r, static_cast<Locator*>(nullptr));
  if (!locator) return std::nullopt;
  const Context ctx;
  auto observed = ((*reader).*operation)(ctx, r.ownerRepo, *locator);
  if (!observed) {
    refuse(r.err, "observing %s: %v", r.check.word, observed.error());
    return std::nullopt;
  }
  return *std::move(observed);
}

// The reader of each row of the check table, in its order.
using CheckReader = std::optional<observer::Observed> (*)(const CheckRead&);
#define MORVAK_CHECK_READER_(word, interface, operation, type, segment) \
  [](const CheckRead& r) { return readCheck(r, &observer::interface::operation); },
constexpr CheckReader kCheckReaders[] = {MORVAK_OBSERVER_CHECKS(MORVAK_CHECK_READER_)};
#undef MORVAK_CHECK_READER_

std::optional<observer::Observed> observe(const CheckRead& r) {
  return kCheckReaders[static_cast<std::size_t>(&r.check - delivery::kObserverChecks)](r);
}

// A refused signature: the refusal line written, no attestation.
template <class... Args>
SignedObservation refusedSignature(Output& err, std::string_view format, const Args&... args) {
  refuse(err, format, args...);
  return {kExitRefused, {}};
}

}  // namespace

std::string utcSeconds(WallClock::TimePoint t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(seconds - day);
  // A year outside 0..9999 prints wider, and the record's rule refuses it.
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                              static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                              static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                              static_cast<int>(time.seconds().count()));
  return std::string(text, static_cast<std::size_t>(n > 0 ? n : 0));
}

SignedObservation signObserverAttestation(const ObserverSignerOptions& options,
                                          const delivery::Observation& observation, const Environment& env,
                                          Output& err) {
  auto built = delivery::NewRoundTripSigner(options.epoch, options.keyId, options.signer);
  if (!built) return refusedSignature(err, "building signer: %v", built.error());
  // The signer never sees what the observer read with, nor anything else
  // of this environment.
  delivery::RoundTripSigner signer = built->WithEnv(minimalSignerEnvironment(env));

  const auto identity = delivery::RecordIdentityOf(observation);
  if (!identity) return refusedSignature(err, "identifying observation: %v", identity.error());
  const delivery::RecordRef payload{std::string(delivery::Observation::kKind), *identity};

  std::optional<delivery::Verifier> verifier;
  if (!options.bundle.empty()) {
    const auto file = readFile(options.bundle, err, kRecordFile);
    if (!file) return {kExitRefused, {}};
    const auto record = kRecordFile.Decode(*file);
    if (!record) {
      return refusedSignature(err, "%sdecoding trust bundle: %v",
                              misplacedDocument(file->bytes, delivery::TrustBundle::kKind), record.error());
    }
    const auto* bundle = delivery::recordAs<delivery::TrustBundle>(*record);
    if (bundle == nullptr) return refusedSignature(err, "expected a TrustBundle, got %s", kindOf(*record->record));
    auto made = delivery::NewVerifier(*bundle);
    if (!made) return refusedSignature(err, "building verifier: %v", made.error());
    verifier = *std::move(made);
    if (Status active = verifier->RequireActiveSigner(kObserverRole, options.keyId, kObserverRole); !active) {
      return refusedSignature(err, "%v", active.error());
    }
    if (options.epoch != verifier->ActiveEpoch()) {
      return refusedSignature(err, "epoch %s is not the trust bundle's active epoch %s", options.epoch,
                              verifier->ActiveEpoch());
    }
  }

  auto attestation = signer.Sign(payload, kObserverRole);
  if (!attestation) return refusedSignature(err, "signing observation: %v", attestation.error());
  if (verifier) {
    if (auto ok = verifier->VerifyAttestation(payload, *attestation); !ok) {
      return refusedSignature(err, "the minted attestation does not verify: %v", ok.error());
    }
  }
  return {kExitOk, *std::move(attestation)};
}

int observationObserve(Words words, Invocation& invocation, Output& out, Output& err) {
  std::string kind, observerId, apiBase, tokenEnv, usernameEnv;
  ObserverSignerOptions signing;
  OptionSet set("observation observe");
  set.Text("kind", &kind, "KIND", "the vendor implementation to speak (e.g. forgejo, oci)");
  set.Text("observer", &observerId, "ID", "the logical observer identity this Observation is signed as");
  set.Text("api-base", &apiBase, "URL", "the vendor API base URL");
  set.Text("token-env", &tokenEnv, "VAR", "the environment variable naming the read credential");
  set.Text("username-env", &usernameEnv, "VAR",
           "optional environment variable naming a username, paired with --token-env as HTTP Basic (registry "
           "checks)");
  set.Text("bundle", &signing.bundle, "FILE", kBundleHelp);
  set.Text("epoch", &signing.epoch, "DIGEST", kEpochHelp);
  set.Text("key-id", &signing.keyId, "DIGEST", kKeyIdHelp);
  set.Text("signer", &signing.signer, "CMD", kSignerHelp);
  const auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  if (positional->size() != 3) return verbUsage(err, "observation", "observe");
  if (!requireFlags(err, {{"kind", kind},
                          {"observer", observerId},
                          {"api-base", apiBase},
                          {"token-env", tokenEnv},
                          {"epoch", signing.epoch},
                          {"key-id", signing.keyId},
                          {"signer", signing.signer}})) {
    return kExitUsage;
  }
  const std::string& checkWord = (*positional)[0];
  const std::string& ownerRepo = (*positional)[1];
  const std::string& locator = (*positional)[2];

  Environment& env = invocation.environment;
  const auto token = credential(env, "token-env", "the read credential", tokenEnv, err);
  if (!token) return kExitRefused;
  std::string username;
  if (!usernameEnv.empty()) {
    const auto named = credential(env, "username-env", "the user name", usernameEnv, err);
    if (!named) return kExitRefused;
    username = *named;
  }
  // From here on the credentials are held in memory only, where the
  // custody signer cannot read them either.
  if (auto s = env.HideProcess(); !s) return refuse(err, "hiding %s before signing: %v", tokenEnv, s.error());
  if (auto s = env.Unset(tokenEnv); !s) return refuse(err, "clearing %s before signing: %v", tokenEnv, s.error());
  if (!usernameEnv.empty()) {
    if (auto s = env.Unset(usernameEnv); !s) {
      return refuse(err, "clearing %s before signing: %v", usernameEnv, s.error());
    }
  }

  const delivery::ObserverCheck* check = delivery::findObserverCheck(checkWord);
  if (check == nullptr) {
    say(err, Sprintf("usage: <check> is %s, got %q\n", kObserveCheckList, checkWord));
    return kExitUsage;
  }
  const auto observed = observe({*check, kind, apiBase, username, *token, ownerRepo, locator, err});
  if (!observed) return kExitRefused;

  delivery::Observation observation;
  observation.apiVersion = std::string(delivery::kSchemaVersion);
  observation.kind = std::string(delivery::Observation::kKind);
  observation.spec.observer = observerId;
  observation.spec.resource = Sprintf("%s/%s/%s/%s", kind, ownerRepo, check->segment, locator);
  observation.spec.check = checkWord;
  observation.spec.value.name = checkWord;
  observation.spec.value.type = std::string(check->valueType);
  observation.spec.value.value = observed->value;
  observation.spec.freshness = "live-read";
  observation.spec.observedAt = utcSeconds(invocation.clock->Now());
  observation.spec.evidence = observed->evidence;

  const auto signed_ = signObserverAttestation(signing, observation, env, err);
  if (signed_.exit != kExitOk) return signed_.exit;
  const auto answer = delivery::EncodeObserverAnswer(observation, signed_.attestation);
  if (!answer) return refuse(err, "encoding the observer answer: %v", answer.error());
  return writeExact(out, err, *answer);
}

int observationAttest(Words words, Invocation& invocation, Output& out, Output& err) {
  ObserverSignerOptions signing;
  OptionSet set("observation attest");
  set.Text("bundle", &signing.bundle, "FILE", kBundleHelp);
  set.Text("epoch", &signing.epoch, "DIGEST", kEpochHelp);
  set.Text("key-id", &signing.keyId, "DIGEST", kKeyIdHelp);
  set.Text("signer", &signing.signer, "CMD", kSignerHelp);
  const auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  if (positional->size() != 1) return verbUsage(err, "observation", "attest");
  if (!requireFlags(err, {{"epoch", signing.epoch}, {"key-id", signing.keyId}, {"signer", signing.signer}})) {
    return kExitUsage;
  }
  const auto file = readFile((*positional)[0], err, kDraftFile);
  if (!file) return kExitRefused;
  const auto observation = kDraftFile.Decode(*file);
  if (!observation) return refuse(err, "%sdecoding observation: %v",
                                     misplacedDocument(file->bytes, delivery::Observation::kKind), observation.error());
  const auto signed_ = signObserverAttestation(signing, *observation, invocation.environment, err);
  if (signed_.exit != kExitOk) return signed_.exit;
  const auto bytes = delivery::EncodeAttestation(signed_.attestation);
  if (!bytes) return refuse(err, "encoding attestation: %v", bytes.error());
  return writeExact(out, err, *bytes);
}

}  // namespace morvak::cli
