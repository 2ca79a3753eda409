/*
 * Proves one record file against one provenance file and prints the result as a single answer.
 * Both inputs pass the same steps, a read and then decoding, and the first failure writes its
 * refusal and ends the verb, so no later input is opened and no proof is printed. The kind test
 * stands between the two inputs because the decoder accepts records of other kinds too.
 */
#include "cmd/morvak/artifact.h"

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/misplaced.h"
#include "delivery/declarations/artifacts.h"
#include "delivery/records/record.h"

namespace morvak::cli {

int artifactVerify(Words words, Output& out, Output& err) {
  // No options are parsed here, so a word such as `-h` counts as a file name.
  if (words.size() != 2) return verbUsage(err, "artifact", "verify");

  const auto artifactFile = readFile(words[0], err, kRecordFile);
  if (!artifactFile) return kExitRefused;
  const auto decoded = kRecordFile.Decode(*artifactFile);
  if (!decoded) {
    return refuse(err, "%sthis is not an admissible record: %v",
                  misplacedDocument(artifactFile->bytes, delivery::TrustedArtifact::kKind), decoded.error());
  }
  const auto* artifact = delivery::recordAs<delivery::TrustedArtifact>(*decoded);
  // Refused before the provenance file is looked at.
  if (artifact == nullptr) return refuse(err, "this is a %s, not a trusted artifact", kindOf(*decoded->record));

  const auto provenanceFile = readFile(words[1], err, kProvenanceFile);
  if (!provenanceFile) return kExitRefused;
  const auto provenance = kProvenanceFile.Decode(*provenanceFile);
  if (!provenance) {
    const std::string_view wanted = delivery::describedSchemaOf<delivery::ArtifactProvenance>().name();
    return refuse(err, "%sthis is not an admissible provenance document: %v",
                  misplacedDocument(provenanceFile->bytes, wanted), provenance.error());
  }
  if (auto proved = delivery::VerifyArtifactProvenance(*provenance, *artifact); !proved) {
    return refuse(err, "this artifact does not prove: %v", proved.error());
  }

  // Filled from the record alone; the provenance has done its part once it matches.
  artifactProof proof;
  proof.kind = kindOf(*artifact);
  proof.identity = decoded->identity;
  proof.coordinate = artifact->spec.coordinate;
  proof.digest = artifact->spec.digest;
  proof.status = artifact->spec.status;
  proof.supportedSchemas = artifact->spec.supportedSchemas;
  return emit(out, err, proof);
}

}  // namespace morvak::cli
