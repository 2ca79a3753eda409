/*
 * Runs the built program's `artifact verify` on files in a temporary directory and compares exit
 * status, standard output and standard error whole. Small builders make the record, the provenance
 * and the expected answer from the same repeated pairs, so inputs and expectations agree by
 * construction. The identities are the exception: they are literals bound to the exact bytes the
 * record builder returns. A table covers regular files, links and refusals, and a last run through
 * a shell covers a FIFO.
 */
#include "cmd/morvak/artifact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/declarations/artifacts.h"
#include "delivery/records/record.h"
#include "testsupport/morvak_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trust_fixture.h"

namespace morvak::cli {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::RunMorvak;

// Repeats the pair 32 times: "a7" gives 64 characters, the length of a SHA-256 digest in hex.
std::string hex2(const std::string& pair) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += pair;
  return out;
}

// A pinned artifact in its canonical bytes; identity and bytes as the
// artifact record's own tests have them.
std::string artifactBytes(const std::string& status) {
  // Member order and the lack of blanks both matter, since the decoder refuses bytes that are not
  // canonical. Any edit here also changes the two identities below.
  return R"({"apiVersion":"morvak/v1alpha2","kind":"TrustedArtifact","spec":{"coordinate":"registry.example.com/morvak/runner",)"
         R"("digest":"sha256:)" + hex2("a7") + R"(",)"
         R"("provenance":{"buildConfigDigest":")" + hex2("c1") + R"(",)"
         R"("builder":"sha256:)" + hex2("b0") + R"(",)"
         R"("sourceCommit":"1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c","sourceRepository":"acme/runner"},)"
         R"("status":")" + status + R"(","supportedSchemas":["morvak/v1alpha2"]}})";
}
// The identities of artifactBytes("pinned") and artifactBytes("revoked"). The two records differ
// in status alone, which is enough to give each its own identity.
const std::string kPinnedId = "3442a64c5f6427b6f32324d2614ba4e3ad1bcb8c00a301b41a4a6a7729452f61";
const std::string kRevokedId = "1b566a9b976cdce21c5fb65f07fff7d3ab451c1280963ecba72d9db4e03b4148";

// The pinned provenance with its members in another order and with blanks.
std::string provenanceBytes(const std::string& builderPair) {
  // "b0" is the builder the record pins. Another pair, such as "b1", still gives an admissible
  // document, so that run gets as far as the comparison and fails there.
  return "{\n  \"sourceRepository\": \"acme/runner\",\n  \"builder\": \"sha256:" + hex2(builderPair) +
         "\",\n  \"sourceCommit\": \"1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c\",\n"
         "  \"buildConfigDigest\": \"" + hex2("c1") + "\"\n}\n";
}

// The whole of standard output, its line feed included, with the members in the order
// artifactProof lists them.
std::string proofLine(const std::string& identity, const std::string& status) {
  return R"({"kind":"TrustedArtifact","identity":")" + identity +
         R"(","coordinate":"registry.example.com/morvak/runner","digest":"sha256:)" + hex2("a7") +
         R"(","status":")" + status + R"(","supportedSchemas":["morvak/v1alpha2"]})" + "\n";
}

TEST(ArtifactVerify, AnswersAndRefusals) {
  testsupport::TempDir dir;
  dir.File("pinned.json", artifactBytes("pinned"));
  dir.File("revoked.json", artifactBytes("revoked"));
  // One trailing line feed makes the record inadmissible, while prov.json ends in one and is
  // accepted: only the record has to be canonical.
  dir.File("spaced.json", artifactBytes("pinned") + "\n");
  dir.File("prov.json", provenanceBytes("b0"));
  dir.File("other-builder.json", provenanceBytes("b1"));
  dir.File("empty.json", "");
  dir.Link(dir.at("pinned.json"), "linked.json");
  dir.Fifo("fifo.json");
  dir.Dir("observed");
  using delivery::fixture::bundleOf;
  using delivery::fixture::epochOf;
  using delivery::fixture::keyFromSeed;
  // A well-formed record of another kind, so that decoding succeeds and the kind test is what
  // refuses it.
  const delivery::TrustBundle bundle = bundleOf({epochOf("genesis", "active", {keyFromSeed(1, "planner")})});
  dir.File("bundle.json", delivery::EncodeRecord(&bundle).value().bytes);

  // Causes are other parts' messages, passed on unchanged.
  const std::string notCanonical = delivery::DecodeRecord(artifactBytes("pinned") + "\n").error().message();
  const std::string emptyProvenance = delivery::DecodeArtifactProvenance("").error().message();
  const auto at = [&](const char* name) { return dir.at(name); };

  struct Case {
    const char* name;
    std::vector<std::string> words;
    int exit;
    std::string out;
    std::string err;
  };
  const std::string usage = "usage: morvak artifact verify <artifact> <provenance>\n";
  // Exit 0 is a proof, 1 a refusal and 2 a usage error. The bundle is paired with a provenance
  // file that does not exist: were the provenance read first, the message would name missing.json
  // instead of the wrong kind.
  const Case cases[] = {
      {"pinned, provenance in another layout", {at("pinned.json"), at("prov.json")}, 0, proofLine(kPinnedId, "pinned"), ""},
      {"revoked is reported, not judged", {at("revoked.json"), at("prov.json")}, 0, proofLine(kRevokedId, "revoked"), ""},
      {"a link is followed", {at("linked.json"), at("prov.json")}, 0, proofLine(kPinnedId, "pinned"), ""},
      {"a directory is not read", {at("observed"), at("prov.json")}, 1, "",
       "REFUSING: reading " + at("observed") + ": open " + at("observed") + ": Is a directory\n"},
      {"one word", {at("pinned.json")}, 2, "", usage},
      {"three words", {at("pinned.json"), at("prov.json"), "x"}, 2, "", usage},
      {"-h is a file name", {"-h", at("prov.json")}, 1, "",
       "REFUSING: reading -h: open -h: No such file or directory\n"},
      {"not canonical bytes", {at("spaced.json"), at("prov.json")}, 1, "",
       "REFUSING: this is not an admissible record: " + notCanonical + "\n"},
      {"another kind, provenance never read", {at("bundle.json"), at("missing.json")}, 1, "",
       "REFUSING: this is a TrustBundle, not a trusted artifact\n"},
      {"missing provenance file", {at("pinned.json"), at("missing.json")}, 1, "",
       "REFUSING: reading " + at("missing.json") + ": open " + at("missing.json") + ": No such file or directory\n"},
      {"provenance not admissible", {at("pinned.json"), at("empty.json")}, 1, "",
       "REFUSING: this is not an admissible provenance document: " + emptyProvenance + "\n"},
      {"another builder", {at("pinned.json"), at("other-builder.json")}, 1, "",
       "REFUSING: this artifact does not prove: supplied provenance does not match the pinned artifact's provenance\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"artifact", "verify"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const auto r = RunMorvak(args);
    EXPECT_EQ(r.exit, c.exit) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }

  // A FIFO is read once its writer comes, as the file it carries.
  ProcessSpec fifo;
  fifo.program = "/bin/sh";
  // The shell sees the program as $0, then the record, the FIFO and the provenance as $1 to $3.
  // Opening a FIFO for writing waits for a reader, so `cat` must run in the background or the
  // program would never start. `exec` puts the program in the shell's place, so the exit status
  // checked below is its own.
  fifo.args = {"-c", R"(cat "$1" > "$2" & exec "$0" artifact verify "$2" "$3")", testsupport::MorvakPath(),
               at("pinned.json"), at("fifo.json"), at("prov.json")};
  fifo.env = std::vector<std::string>{};
  const auto r = testsupport::RunMorvakSpec(fifo);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, proofLine(kPinnedId, "pinned"));
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
