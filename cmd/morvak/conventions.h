// The conventions every verb follows: the refusal line, the named-file
// reader, the JSON answer line and the exact-bytes answer, and the kind name
// of a record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/compiler/plan.h"
#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/installation.h"
#include "delivery/declarations/policy.h"
#include "delivery/json/answer.h"
#include "delivery/json/describe.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/verifier.h"
#include "platform/format.h"
#include "platform/named_file.h"

namespace morvak::cli {

// The answer of `record inspect` and of `plan verify`.
struct inspected {
  std::string kind;       // kindOf the record
  std::string identity;   // as decoding the file gave it
  std::string canonical;  // the record's canonical bytes, re-encoded: the file's bytes
  MORVAK_JSON(inspected, kind, identity, canonical)
};

// Writes "REFUSING: " + the formatted message + a line end to err; gives
// kExitRefused. Where another part's failure is the cause, the format ends
// in ": %v" with that failure as the last argument. The message is written
// as TerminalSafe gives it, so a refusal is always one line whatever names,
// words or a child's standard error it quotes.
template <class... Args>
int refuse(Output& err, std::string_view format, const Args&... args) {
  say(err, "REFUSING: " + TerminalSafe(Sprintf(format, args...)) + "\n");
  return kExitRefused;
}

// A decoder of named files: the largest input it accepts, which bounds the
// read, and its own size rule, which refuses a file read only that far.
template <class T>
struct FileDecoder {
  std::int64_t maxBytes;
  Status (*sizeRule)(std::int64_t size);
  Result<T> (*decoder)(std::string_view bytes);

  // The file's bytes decoded; for a file cut at the cap, the size refusal
  // naming the file's size.
  Result<T> Decode(const NamedFileBytes& file) const {
    if (file.cut) {
      if (auto s = sizeRule(static_cast<std::int64_t>(file.size)); !s) return std::unexpected(std::move(s).error());
    }
    return decoder(file.bytes);
  }
};

// The role an observation and its attestation are signed as.
inline constexpr std::string_view kObserverRole = "observer";

inline constexpr FileDecoder<delivery::DecodedRecord> kRecordFile{delivery::kMaxRecordBytes, delivery::CheckRecordSize,
                                                                  delivery::DecodeRecord};
inline constexpr FileDecoder<delivery::Attestation> kAttestationFile{
    delivery::kMaxAttestationBytes, delivery::CheckAttestationSize, delivery::DecodeAttestation};
inline constexpr FileDecoder<delivery::Policy> kPolicyFile{delivery::kMaxPolicyBytes, delivery::CheckPolicySize,
                                                           delivery::DecodePolicy};
inline constexpr FileDecoder<delivery::Installation> kInstallationFile{
    delivery::kMaxInstallationBytes, delivery::CheckInstallationSize, delivery::DecodeInstallation};
inline constexpr FileDecoder<delivery::CompileInput> kCompileInputFile{
    delivery::kMaxCompileInputBytes, delivery::CheckCompileInputSize, delivery::DecodeCompileInput};
inline constexpr FileDecoder<delivery::ArtifactProvenance> kProvenanceFile{
    delivery::kMaxProvenanceBytes, delivery::CheckProvenanceSize, delivery::DecodeArtifactProvenance};

// The named file, read no further than cap bytes (ReadNamedFile). On
// failure, writes "REFUSING: reading <path>: <cause>" to err and gives
// nothing: the verb then exits kExitRefused.
std::optional<NamedFileBytes> readFile(std::string_view path, Output& err, std::size_t cap);

// The named file as decoder reads it: no further than one byte past the
// largest input it accepts.
template <class T>
std::optional<NamedFileBytes> readFile(std::string_view path, Output& err, const FileDecoder<T>& decoder) {
  return readFile(path, err, static_cast<std::size_t>(decoder.maxBytes) + 1);
}

// Opens the named file as readFile does and reads nothing: for a file that
// need only be readable. On failure, the same refusal as readFile's and
// false.
[[nodiscard]] bool checkFile(std::string_view path, Output& err);

// The record's kind as RefTo gives it, or "unknown" when RefTo fails.
std::string kindOf(const delivery::Record& record);

// The custody signer's attestation of payload as role, proven by verifier
// when there is one and only then written, as exact canonical bytes. what
// names the payload in "signing %s: %v"; the other refusals are "the minted
// attestation does not verify: %v" and "encoding attestation: %v".
int signAndWrite(delivery::Signer& signer, const delivery::Verifier* verifier, const delivery::RecordRef& payload,
                 std::string_view role, std::string_view what, Output& out, Output& err);

// Writes answer bytes made elsewhere as one line; what emit does after
// encoding.
int emitLine(Output& out, Output& err, const Result<std::string>& encoded);

// Writes the answer as one line of compact JSON (delivery/json/answer.h) to out;
// gives kExitOk, or kExitRefused after "could not render the answer: %v"
// on err when it cannot be encoded or written.
template <class Answer>
int emit(Output& out, Output& err, const Answer& answer) {
  return emitLine(out, err, delivery::answerJSON(answer));
}

// Writes bytes (a record, an attestation, an observer answer) to out as they
// are, with no line end; gives kExitOk, or kExitRefused after "writing the
// answer: %v" on err.
int writeExact(Output& out, Output& err, std::string_view bytes);

}  // namespace morvak::cli
