/*
 * Turns input and signing failures, and the answer itself, into text on the two output streams. On
 * failure a helper writes one message to err and returns an exit code, an empty value or false, so
 * its caller only has to stop. Failures to read, sign, verify or encode an attestation go through
 * refuse and carry its prefix; failures to render or write the answer go through say without it.
 */
#include "cmd/morvak/conventions.h"

#include "delivery/records/trust.h"
#include "platform/named_file.h"

namespace morvak::cli {

std::optional<NamedFileBytes> readFile(std::string_view path, Output& err, std::size_t cap) {
  // Links are followed; a pipe or a device is read as a file is, no
  // further than the cap, and a directory is refused.
  auto file = ReadNamedFile(std::string(path), cap);
  if (!file) {
    refuse(err, "reading %s: %v", path, file.error());
    return std::nullopt;
  }
  return *std::move(file);
}

bool checkFile(std::string_view path, Output& err) {
  if (auto opened = CheckNamedFile(std::string(path)); !opened) {
    refuse(err, "reading %s: %v", path, opened.error());
    return false;
  }
  return true;
}

std::string kindOf(const delivery::Record& record) {
  auto ref = delivery::RefTo(record);
  // The cause of a failed RefTo is dropped here; the caller sees only the word.
  return ref ? ref->kind : "unknown";
}

int signAndWrite(delivery::Signer& signer, const delivery::Verifier* verifier, const delivery::RecordRef& payload,
                 std::string_view role, std::string_view what, Output& out, Output& err) {
  const auto attestation = signer.Sign(payload, role);
  if (!attestation) return refuse(err, "signing %s: %v", what, attestation.error());
  if (verifier != nullptr) {
    if (auto verified = verifier->VerifyAttestation(payload, *attestation); !verified) {
      return refuse(err, "the minted attestation does not verify: %v", verified.error());
    }
  }
  // Nothing has reached out up to this point, so a failure to sign, verify or encode leaves it
  // untouched.
  const auto bytes = delivery::EncodeAttestation(*attestation);
  if (!bytes) return refuse(err, "encoding attestation: %v", bytes.error());
  return writeExact(out, err, *bytes);
}

int emitLine(Output& out, Output& err, const Result<std::string>& encoded) {
  if (!encoded) {
    say(err, Sprintf("could not render the answer: %v\n", encoded.error()));
    return kExitRefused;
  }
  // The line end is joined on first, so the answer and its end go out in one Write.
  if (auto w = out.Write(*encoded + "\n"); !w) {
    say(err, Sprintf("could not render the answer: %v\n", w.error()));
    return kExitRefused;
  }
  return kExitOk;
}

int writeExact(Output& out, Output& err, std::string_view bytes) {
  if (auto w = out.Write(bytes); !w) {
    say(err, Sprintf("writing the answer: %v\n", w.error()));
    return kExitRefused;
  }
  return kExitOk;
}

}  // namespace morvak::cli
