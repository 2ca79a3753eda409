// The committed reference of the documents is what morvak-documents writes
// from the structure descriptions and word tables of this build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/ledger/observer_checks.h"
#include "delivery/records/limits.h"
#include "platform/subprocess.h"

namespace {
namespace MORVAK_TEST_UNIT {

// Binary mode keeps line ends untranslated, so the comparison with the generator's output is byte
// for byte. A path that cannot be opened gives an empty string and no error of its own.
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
    // The prefix ends in its blank, which pins the level: "## " does not match a line starting
    // "### ", whose third character is another #.
    if (!line.starts_with(heading)) continue;
    // Blanks turn into hyphens, letters are lowered, and punctuation such as backticks drops out:
    // "## Trust bundle" gives "trust-bundle".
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

// Runs the generator without arguments and wants its output byte for byte. The two ASSERTs stop
// first, as a run that did not start has no output and a refusal would otherwise show up as a mere
// difference.
TEST(DocumentReference, CommittedFileIsWhatTheDescriptionsGive) {
  morvak::ProcessSpec spec;
  spec.program = MORVAK_DOCUMENTS_VALUE;
  const auto run = morvak::RunProcess(spec);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->exit_status, 0) << "morvak-documents refused:\n" << run->err;
  const std::string rewrite = std::string(MORVAK_DOCUMENTS_VALUE) + " > " + std::string(MORVAK_DOCUMENTS_FILE_VALUE);
  // Compared as a boolean, so that a failure prints the command to run and not both documents in
  // full.
  EXPECT_TRUE(run->out == committedReference())
      << "docs/documents.md is not what the structure descriptions and word tables give; rewrite it with:\n  "
      << rewrite;
}

// The README links to these, so a renamed document is a broken link: each
// document keeps its heading, and with it GitHub's anchor.
TEST(DocumentReference, EveryDocumentKeepsItsAnchor) {
  // Takes second-level headings alone and checks one way: a new document passes unlisted, while a
  // renamed or demoted one fails by its anchor.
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
  // One pass for each level, since a prefix matches just its own; a README link may point at any
  // of the three.
  for (const char* heading : {"## ", "### ", "#### "}) {
    for (auto& a : headingAnchors(heading)) anchors.push_back(std::move(a));
  }
  const std::string docs = MORVAK_DOCUMENTS_FILE_VALUE;
  // The repository root is what precedes the last "/docs/": "/r/docs/documents.md" leads to
  // "/r/README.md".
  const std::string readme = fileText(docs.substr(0, docs.rfind("/docs/")) + "/README.md");
  ASSERT_FALSE(readme.empty());
  const std::string link = "docs/documents.md#";
  int links = 0;
  for (auto at = readme.find(link); at != std::string::npos; at = readme.find(link, at + 1)) {
    const auto start = at + link.size();
    // The anchor runs to the first character that is neither alphanumeric nor a hyphen, such as
    // the ")" that closes a Markdown link.
    auto end = start;
    while (end < readme.size() && (std::isalnum(static_cast<unsigned char>(readme[end])) || readme[end] == '-')) ++end;
    const std::string anchor = readme.substr(start, end - start);
    EXPECT_NE(std::find(anchors.begin(), anchors.end(), anchor), anchors.end()) << "README links to #" << anchor;
    ++links;
  }
  // With no link found the loop checks nothing, and the test would pass empty.
  EXPECT_GT(links, 0);
}

// rel is taken from the repository root. A missing file comes back as empty text, so it is the
// caller's search that fails.
std::string sourceFile(const std::string& rel) {
  const std::string docs = MORVAK_DOCUMENTS_FILE_VALUE;
  return fileText(docs.substr(0, docs.rfind("/docs/")) + "/" + rel);
}

// text with each run of white space one blank, as Markdown flows it.
std::string flowing(const std::string& text) {
  // Leading white space vanishes because out is still empty, while a trailing run leaves one
  // blank: " a\n  b " becomes "a b ".
  std::string out;
  for (const char c : text) {
    const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!blank) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
  }
  return out;
}

// A count in words, as the guide writes one.
std::string countWord(std::size_t n) {
  static const char* const kUnits[] = {"zero",    "one",     "two",       "three",    "four",
                                       "five",    "six",     "seven",     "eight",    "nine",
                                       "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                       "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
  // The two empty entries let n / 10 index directly, as 10 to 19 have their own words in kUnits.
  // So 21 gives "twenty-one", 40 gives "forty", and 60 falls back to digits.
  static const char* const kTens[] = {"", "", "twenty", "thirty", "forty", "fifty"};
  if (n < 20) return kUnits[n];
  if (n >= 60) return std::to_string(n);
  return std::string(kTens[n / 10]) + (n % 10 == 0 ? "" : std::string("-") + kUnits[n % 10]);
}

// The cells of a Markdown table row, trimmed.
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  // Starts past the leading bar and ends a cell at each later one, so a row needs its closing bar
  // to keep its last cell.
  std::size_t at = 1;
  for (std::size_t bar = row.find('|', at); bar != std::string::npos; at = bar + 1, bar = row.find('|', at)) {
    std::string cell = row.substr(at, bar - at);
    cell.erase(0, cell.find_first_not_of(' '));
    cell.erase(cell.find_last_not_of(' ') + 1);
    out.push_back(cell);
  }
  return out;
}

// The guide counts the policy's limits, and says the example's values are
// the ceilings: both held to MORVAK_LIMITS.
TEST(Guide, CountsThePolicyLimitsAsTheTableDoes) {
  const std::string readme = sourceFile("README.md");
  const std::size_t n = std::size(morvak::delivery::kLimitRows);
  // Searched in the flowed text because the sentence may wrap in the README. A new row in
  // kLimitRows changes the expected word, so the guide must change with it.
  EXPECT_NE(flowing(readme).find("(" + countWord(n) + " bounds, each from 1 to a built-in ceiling; the example's "
                                 "values are the ceilings)"),
            std::string::npos)
      << "README.md does not count the " << n << " limits of MORVAK_LIMITS as \"" << countWord(n) << " bounds\"";
  const std::string policy = sourceFile("examples/operator/policy.json");
  for (const auto& row : morvak::delivery::kLimitRows) {
    const std::string member = "\"" + std::string(row.name) + "\": " + std::to_string(row.ceiling);
    const auto found = policy.find(member);
    // The next character proves that the number ends there: a ceiling of 64 would also match the
    // start of 640. A member that is not found gives '\0' and fails too.
    const char after = found == std::string::npos ? '\0' : policy[found + member.size()];
    EXPECT_TRUE(after == ',' || after == '\n')
        << "examples/operator/policy.json: " << row.name << " is not its ceiling " << row.ceiling;
  }
}

// The guide's table of what observation observe reads lists every check
// word of MORVAK_OBSERVER_CHECKS, in its order, with its value type and
// the segment its resource names, and the sentence after it the segments.
TEST(Guide, ListsEveryCheckWordAsTheTableDoes) {
  const std::string readme = sourceFile("README.md");
  const std::string header = "| `<check>` | `--kind` |";
  auto at = readme.find(header);
  ASSERT_NE(at, std::string::npos) << "README.md has no table of the check words";
  // The inner find stops at the end of the header line, the outer one at the end of the rule below
  // it.
  at = readme.find('\n', readme.find('\n', at) + 1) + 1;  // past the header and the rule
  std::vector<std::vector<std::string>> rows;
  while (at < readme.size() && readme[at] == '|') {
    const auto end = readme.find('\n', at);
    rows.push_back(cells(readme.substr(at, end - at)));
    at = end + 1;
  }
  const auto& checks = morvak::delivery::kObserverChecks;
  // Must hold before the loop, which indexes the checks by row number.
  ASSERT_EQ(rows.size(), std::size(checks));
  std::vector<std::string_view> segments;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& c = checks[i];
    ASSERT_EQ(rows[i].size(), 7u) << c.word;
    EXPECT_EQ(rows[i][0], "`" + std::string(c.word) + "`");
    const std::string& value = rows[i][5];
    EXPECT_TRUE(value.ends_with("(`" + std::string(c.valueType) + "`)")) << c.word << ": " << value;
    const std::string& resource = rows[i][6];
    const auto last = resource.rfind('/');
    // The segment lies between the last two slashes: in "a/seg/x" they are at 1 and 5, which cuts
    // out "seg".
    const auto before = resource.rfind('/', last - 1);
    ASSERT_NE(before, std::string::npos) << c.word << ": " << resource;
    EXPECT_EQ(resource.substr(before + 1, last - before - 1), c.segment) << c.word << ": " << resource;
    // Keeps first-seen order without repeats, the order in which the sentence has to name the
    // segments.
    if (std::find(segments.begin(), segments.end(), c.segment) == segments.end()) segments.push_back(c.segment);
  }
  std::string words;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Three segments join as "`a`, `b` or `c`"; a single one gets no separator, because i == 0 is
    // tested first.
    words += std::string(i == 0 ? "" : i + 1 == segments.size() ? " or " : ", ") + "`" + std::string(segments[i]) + "`";
  }
  EXPECT_NE(flowing(readme).find("the check's word (" + words + ")"), std::string::npos) << words;
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
