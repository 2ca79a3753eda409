// The conventions every verb follows: the refusal line, the named-file
// reader, the JSON answer line and the exact-bytes answer, and the kind name
// of a record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/answer.h"
#include "delivery/describe.h"
#include "delivery/record.h"
#include "platform/format.h"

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
// in ": %v" with that failure as the last argument.
template <class... Args>
int refuse(Output& err, std::string_view format, const Args&... args) {
  say(err, "REFUSING: " + Sprintf(format, args...) + "\n");
  return kExitRefused;
}

// The whole named file, with no size bound (each decoder bounds its own
// input). On failure, writes "REFUSING: reading <path>: <cause>" to err and
// gives nothing: the verb then exits kExitRefused.
std::optional<std::string> readFile(std::string_view path, Output& err);

// The record's kind as RefTo gives it, or "unknown" when RefTo fails.
std::string kindOf(const delivery::Record& record);

// Writes answer bytes made elsewhere as one line; what emit does after
// encoding.
int emitLine(Output& out, Output& err, const Result<std::string>& encoded);

// Writes the answer as one line of compact JSON (delivery/answer.h) to out;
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
