/*
 * Builds signed attestations with a key this code never holds. NewRoundTripSigner checks the
 * values once; Sign then turns a record reference and a role into the signing input, run sends it
 * to an outside program, and Sign decodes the answer and fills in the attestation. Nothing is kept
 * between calls, so each Sign starts the exchange anew. The signature is checked for form and
 * length only, not verified.
 */
#include "delivery/records/signer_custody.h"

#include <string.h>

#include <utility>

#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"
#include "platform/sha256.h"
#include "platform/unicode.h"

namespace morvak::delivery {
namespace {

// A signature is 128 hexadecimal characters; anything near this bound is
// not one, and a program that keeps writing, on either stream, must neither
// exhaust our memory nor hold the verb for ever.
constexpr std::size_t kSignerOutputLimit = 64 * 1024;

// "killed by signal 9 (SIGKILL)"; a signal without a name gets only its number.
std::string killedBy(int sig) {
  // The glibc call returns the name without its SIG prefix, or null for a number it has no name
  // for, so 15 gives TERM and the format adds SIG.
  const char* abbrev = ::sigabbrev_np(sig);
  if (abbrev == nullptr) return Sprintf("killed by signal %d", sig);
  return Sprintf("killed by signal %d (SIG%s)", sig, abbrev);
}

}  // namespace

Result<RoundTripSigner> NewRoundTripSigner(std::string_view epoch, std::string_view keyID, std::string_view cmd,
                                           std::vector<std::string> args) {
  MORVAK_TRY(validateDigest("signer epoch", epoch));
  MORVAK_TRY(validateDigest("signer keyId", keyID));
  if (cmd.empty()) return Failf("custody command must not be empty");
  RoundTripSigner s;
  s.epoch = std::string(epoch);
  s.keyID = std::string(keyID);
  s.cmd = std::string(cmd);
  s.args = std::move(args);
  s.term = 1;
  return s;
}

RoundTripSigner RoundTripSigner::WithEnv(std::vector<std::string> env) const {
  RoundTripSigner copy = *this;
  copy.env = std::move(env);
  return copy;
}

RoundTripSigner RoundTripSigner::WithRunner(ProcessRunner runner) const {
  RoundTripSigner copy = *this;
  copy.runner = std::move(runner);
  return copy;
}

std::string RoundTripSigner::Epoch() const { return epoch; }

Result<Attestation> RoundTripSigner::Sign(const RecordRef& payload, std::string_view role) {
  // The factory refuses an empty command, so an empty one here means a default-constructed signer.
  if (cmd.empty()) return Failf("RoundTripSigner was not constructed through NewRoundTripSigner");
  // One value goes into both the signed bytes and the attestation; if the two differed,
  // verification would fail. Other roles carry 0.
  const std::int64_t controllerTerm = role == "controller" ? term : 0;
  MORVAK_ASSIGN_OR_RETURN(const std::string input,
                          AttestationSigningInput(payload, role, epoch, keyID, controllerTerm));

  auto output = run(input);
  if (!output) return Failf("custody subprocess: %w", output.error());
  auto signature = decodeHexAnyCase(*output);
  if (!signature) return Failf("custody subprocess returned non-hex signature: %w", signature.error());
  if (signature->size() != kSignatureBytes) {
    return Failf("custody subprocess returned %d-byte signature, want %d", signature->size(), kSignatureBytes);
  }

  Attestation a;
  a.apiVersion = kSchemaVersion;
  a.kind = "Attestation";
  a.spec.payload = payload;
  a.spec.role = std::string(role);
  a.spec.epoch = epoch;
  a.spec.controllerTerm = controllerTerm;
  a.spec.keyId = keyID;
  a.spec.algorithm = "ed25519";
  // Encoded again from the bytes rather than copied from the program's text, which may be upper
  // case.
  a.spec.signature = HexEncode(*signature);
  return a;
}

Result<std::string> RoundTripSigner::run(std::string_view input) const {
  ProcessSpec spec;
  spec.program = cmd;
  spec.args = args;
  spec.env = env;
  spec.stdin_data = HexEncode(input);
  spec.stdin_data += '\n';
  spec.stdout_limit = kSignerOutputLimit;
  spec.stderr_limit = kSignerOutputLimit;
  // Without a runner the real RunProcess is used; an error from either goes up unchanged and gets
  // its prefix in Sign.
  MORVAK_ASSIGN_OR_RETURN(const ProcessResult result, runner ? runner(spec) : RunProcess(spec));
  if (result.exit_status != 0) {
    // A signal is named after the status, so "subprocess exited -1" still
    // leads the message.
    if (result.term_signal != 0) {
      return Failf("subprocess exited %d, %s: %s", result.exit_status, killedBy(result.term_signal), result.err);
    }
    return Failf("subprocess exited %d: %s", result.exit_status, result.err);
  }
  return std::string(unicode::TrimWhiteSpace(result.out));
}

}  // namespace morvak::delivery
