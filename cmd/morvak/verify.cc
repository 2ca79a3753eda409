/*
 * Carries out the two record verbs: one decodes a single record and reports it, the other proves a
 * record against a trust bundle and attestations. Both check the word count first, pass file bytes
 * through a decoder, and emit an answer only after each earlier step has succeeded. Verification
 * is split: loadVerification does the reading and decoding, and recordVerify then makes one call
 * on the loaded verifier.
 */
#include "cmd/morvak/verify.h"

#include <utility>

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/misplaced.h"
#include "cmd/morvak/opener.h"

namespace morvak::cli {

std::expected<loadedVerification, int> loadVerification(std::string_view recordPath, std::string_view bundlePath,
                                                         std::span<const std::string> attestationPaths,
                                                         Output& err) {
  loadedVerification loaded;
  const auto recordFile = readFile(recordPath, err, kRecordFile);
  if (!recordFile) return std::unexpected(kExitRefused);
  auto record = kRecordFile.Decode(*recordFile);
  if (!record) {
    // The leading %s is worked out from the bytes; for a file holding "not json" it is empty and
    // the refusal starts at "this is".
    return std::unexpected(refuse(err, "%sthis is not an admissible record: %v",
                                  misplacedDocument(recordFile->bytes, ""), record.error()));
  }
  loaded.record = std::move(*record);

  auto verifier = loadTrust(bundlePath, err);
  if (!verifier) return std::unexpected(verifier.error());
  loaded.verifier = std::move(*verifier);

  loaded.attestations.reserve(attestationPaths.size());
  for (const std::string& path : attestationPaths) {
    const auto file = readFile(path, err, kAttestationFile);
    if (!file) return std::unexpected(kExitRefused);
    auto attestation = kAttestationFile.Decode(*file);
    if (!attestation) {
      return std::unexpected(refuse(err, "%s%s is not an admissible attestation: %v",
                                    misplacedDocument(file->bytes, delivery::Attestation::kKind), path,
                                    attestation.error()));
    }
    // Order must be kept: a verification refusal names an attestation by position from 0, so the
    // second file is "attestation 1".
    loaded.attestations.push_back(std::move(*attestation));
  }
  return loaded;
}

int recordInspect(Words words, Output& out, Output& err) {
  if (words.size() != 1) return verbUsage(err, "record", "inspect");
  const auto file = readFile(words[0], err, kRecordFile);
  if (!file) return kExitRefused;
  const auto decoded = kRecordFile.Decode(*file);
  if (!decoded) {
    return refuse(err, "%sthis is not an admissible record: %v", misplacedDocument(file->bytes, ""), decoded.error());
  }
  // The canonical text in the answer comes from encoding the decoded record again, not from the
  // file's bytes.
  const auto encoded = delivery::EncodeRecord(decoded->record.get());
  if (!encoded) return refuse(err, "this is not an admissible record: %v", encoded.error());
  return emit(out, err, inspected{kindOf(*decoded->record), decoded->identity, encoded->bytes});
}

int recordVerify(Words words, Output& out, Output& err) {
  // Record, bundle and at least one attestation: two words give the usage text before a file is
  // opened.
  if (words.size() < 3) return verbUsage(err, "record", "verify");
  auto loaded = loadVerification(words[0], words[1], words.subspan(2), err);
  if (!loaded) return loaded.error();
  // One failing attestation refuses the whole record, even beside good ones.
  const auto identity = loaded->verifier.VerifyRecord(loaded->record.record.get(), loaded->attestations);
  if (!identity) return refuse(err, "this record is not attested: %v", identity.error());
  return emit(out, err,
              verified{kindOf(*loaded->record.record), *identity, loaded->verifier.ActiveEpoch(),
                       static_cast<std::int64_t>(loaded->attestations.size())});
}

}  // namespace morvak::cli
