/*
 * Pins the exact text and exit codes of the shared command helpers, with in-memory StringOutput
 * streams standing for the real ones. It covers the kind lookup, the raw-bytes writer, the refusal
 * line and the size check on cut files. Messages are compared whole, so a change of wording,
 * escaping or size limit fails here.
 */
#include "cmd/morvak/conventions.h"

#include <gtest/gtest.h>

#include <string>

#include "delivery/declarations/artifacts.h"

namespace morvak::cli {
namespace {
namespace MORVAK_TEST_UNIT {

TEST(KindOf, TheKindOrUnknown) {
  // Filled in completely so that the first lookup succeeds and the later change of status is the
  // one cause of the failure.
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
  // The empty path still gets as far as open, whose error becomes the cause; the path itself
  // prints as nothing before the colon.
  EXPECT_EQ(readFile("", err, 1), std::nullopt);
  EXPECT_EQ(err.text(),
            "REFUSING: this is a TrustBundle, not a delivery plan\n"
            "REFUSING: reading : open : No such file or directory\n");
}

TEST(Refuse, OneLineWhateverItQuotes) {
  struct Case {
    const char* name;
    std::string word;
    std::string cause;
    std::string want;
  };
  // The message is escaped after formatting, so word and cause are both covered: a line feed in
  // either becomes a backslash and an n, and just the last line end is real. The literal is split
  // after \x07 because the b that follows would otherwise be read as another hex digit.
  const Case cases[] = {
      {"plain", "plans/a b.json", "x", "REFUSING: reading plans/a b.json: x\n"},
      {"escape sequence", "a\x1b]0;title\x07" "b", "x", "REFUSING: reading a\\x1b]0;title\\ab: x\n"},
      {"line feed", "a\nREFUSING: forged", "x", "REFUSING: reading a\\nREFUSING: forged: x\n"},
      {"right-to-left override", "a\u202e" "b", "x", "REFUSING: reading a\\u202eb: x\n"},
      {"invalid UTF-8", "a\xff\xc3", "x", "REFUSING: reading a\\xff\\xc3: x\n"},
      {"a child's standard error", "signer", "no key here\n", "REFUSING: reading signer: no key here\\n\n"},
  };
  for (const auto& c : cases) {
    StringOutput err;
    EXPECT_EQ(refuse(err, "reading %s: %v", c.word, Errorf("%s", c.cause)), 1) << c.name;
    EXPECT_EQ(err.text(), c.want) << c.name;
  }
}

TEST(FileDecoder, AFileCutAtTheCapGetsTheSizeRuleWithItsSize) {
  const NamedFileBytes whole{"{}", 2, false};
  // The two sizes differ on purpose: 8388609 bytes were read, one past the record limit, but the
  // message must quote the file's full 1073741824.
  const NamedFileBytes cut{std::string(8388609, ' '), 1073741824, true};
  EXPECT_EQ(kRecordFile.Decode(cut).error().message(), "ledger record size 1073741824 is outside 1..8388608 bytes");
  EXPECT_EQ(kPolicyFile.Decode(NamedFileBytes{std::string(1048577, ' '), 1048577, true}).error().message(),
            "delivery policy size 1048577 is outside 1..1048576 bytes");
  EXPECT_EQ(kCompileInputFile.Decode(cut).error().message(), "compile input is empty or exceeds 8388608 bytes");
  // A whole file goes to the decoder itself.
  EXPECT_EQ(kRecordFile.Decode(whole).error().message(), delivery::DecodeRecord("{}").error().message());
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
