// The committed reference of the documents is what morvak-documents writes
// from the structure descriptions and word tables of this build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/subprocess.h"

namespace {
namespace MORVAK_TEST_UNIT {

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string committedReference() { return fileText(MORVAK_DOCUMENTS_FILE_VALUE); }

// The anchors GitHub gives the reference's headings that start with heading.
std::vector<std::string> headingAnchors(const std::string& heading) {
  std::vector<std::string> anchors;
  std::istringstream lines(committedReference());
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(heading)) continue;
    std::string anchor;
    for (const char c : line.substr(heading.size())) {
      if (c == ' ') {
        anchor.push_back('-');
      } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
        anchor.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
    }
    anchors.push_back(anchor);
  }
  return anchors;
}

TEST(DocumentReference, CommittedFileIsWhatTheDescriptionsGive) {
  morvak::ProcessSpec spec;
  spec.program = MORVAK_DOCUMENTS_VALUE;
  const auto run = morvak::RunProcess(spec);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->exit_status, 0) << "morvak-documents refused:\n" << run->err;
  const std::string rewrite = std::string(MORVAK_DOCUMENTS_VALUE) + " > " + std::string(MORVAK_DOCUMENTS_FILE_VALUE);
  EXPECT_TRUE(run->out == committedReference())
      << "docs/documents.md is not what the structure descriptions and word tables give; rewrite it with:\n  "
      << rewrite;
}

// The README links to these, so a renamed document is a broken link: each
// document keeps its heading, and with it GitHub's anchor.
TEST(DocumentReference, EveryDocumentKeepsItsAnchor) {
  const std::vector<std::string> anchors = headingAnchors("## ");
  const std::vector<std::string> documents = {
      "project",          "provider-lock",      "repository-catalog",  "delivery-policy",    "installation",
      "state-projection", "compile-input",      "coordinate-cursors",  "debt-items",         "delivery-plan",
      "writeback-patch",  "delivery-check",     "check-environment",   "attestation",        "trust-bundle",
      "trust-transition", "trusted-artifact",   "artifact-provenance", "genesis-candidate",  "genesis",
      "state-snapshot",   "state-transition",   "checkpoint",          "observation",        "observer-answer",
      "admission",        "settlement",         "recovery-record",     "delivery-run",       "stage-ticket",
      "attempt-receipt",  "stage-result",       "stage-acceptance",    "completion-receipt", "release-manifest",
      "value-types",      "coordinate-schemes",
  };
  for (const std::string& anchor : documents) {
    EXPECT_NE(std::find(anchors.begin(), anchors.end(), anchor), anchors.end()) << "#" << anchor;
  }
}

// Every link of the README into the reference names one of its headings.
TEST(DocumentReference, EveryReadmeLinkNamesAHeading) {
  std::vector<std::string> anchors;
  for (const char* heading : {"## ", "### ", "#### "}) {
    for (auto& a : headingAnchors(heading)) anchors.push_back(std::move(a));
  }
  const std::string docs = MORVAK_DOCUMENTS_FILE_VALUE;
  const std::string readme = fileText(docs.substr(0, docs.rfind("/docs/")) + "/README.md");
  ASSERT_FALSE(readme.empty());
  const std::string link = "docs/documents.md#";
  int links = 0;
  for (auto at = readme.find(link); at != std::string::npos; at = readme.find(link, at + 1)) {
    const auto start = at + link.size();
    auto end = start;
    while (end < readme.size() && (std::isalnum(static_cast<unsigned char>(readme[end])) || readme[end] == '-')) ++end;
    const std::string anchor = readme.substr(start, end - start);
    EXPECT_NE(std::find(anchors.begin(), anchors.end(), anchor), anchors.end()) << "README links to #" << anchor;
    ++links;
  }
  EXPECT_GT(links, 0);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
