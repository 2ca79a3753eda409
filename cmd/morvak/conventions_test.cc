#include "cmd/morvak/conventions.h"

#include <gtest/gtest.h>

#include <string>

#include "delivery/artifacts.h"

namespace morvak::cli {
namespace {

TEST(KindOf, TheKindOrUnknown) {
  delivery::TrustedArtifact artifact;
  artifact.apiVersion = "morvak/v1alpha2";
  artifact.kind = "TrustedArtifact";
  artifact.spec.coordinate = "registry.example.com/morvak/runner";
  artifact.spec.digest = "sha256:" + std::string(64, 'a');
  artifact.spec.provenance = {std::string(40, '1'), "acme/runner", "sha256:" + std::string(64, 'b'),
                              std::string(64, 'c')};
  artifact.spec.supportedSchemas = {"morvak/v1alpha2"};
  artifact.spec.status = "pinned";
  EXPECT_EQ(kindOf(artifact), "TrustedArtifact");
  artifact.spec.status = "lost";  // breaks a rule, so RefTo fails
  EXPECT_EQ(kindOf(artifact), "unknown");
}

TEST(Answers, ExactBytesAndTheirFailure) {
  StringOutput out;
  StringOutput err;
  EXPECT_EQ(writeExact(out, err, "{\"a\":1}"), 0);
  EXPECT_EQ(out.text(), "{\"a\":1}");
  EXPECT_EQ(err.text(), "");
  StringOutput closed(true);
  EXPECT_EQ(writeExact(closed, err, "x"), 1);
  EXPECT_EQ(err.text(), "writing the answer: write test stream: stream is closed\n");
}

TEST(Refuse, TheLineAndItsCode) {
  StringOutput err;
  EXPECT_EQ(refuse(err, "this is a %s, not a delivery plan", "TrustBundle"), 1);
  EXPECT_EQ(readFile("", err), std::nullopt);
  EXPECT_EQ(err.text(),
            "REFUSING: this is a TrustBundle, not a delivery plan\n"
            "REFUSING: reading : open : No such file or directory\n");
}

}  // namespace
}  // namespace morvak::cli
