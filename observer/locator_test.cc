/*
 * Pins the exact behaviour of the locator helpers: splitting "owner/repo", the validity
 * predicates, path-segment escaping, the SHA-256 hex form, the commit states and the two factories
 * that choose an observer by kind. Most tests walk a table of inputs and expected results, and
 * stream the input into the failure message, since one EXPECT line serves many rows. The tests
 * share no mutable state and start no server, so they can run in any order.
 */
#include "observer/locator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observer/registry.h"
#include "observer/vcs.h"

namespace morvak::observer {
namespace {
namespace MORVAK_TEST_UNIT {

struct Case {
  std::string text;
  bool ok;
};

// Refused rows expect empty outputs, not untouched ones: owner and repo start as "x" and "y", so a
// split that fails without clearing them is caught.
TEST(Locators, SplitOwnerRepo) {
  struct Split {
    std::string text;
    bool ok;
    std::string owner, repo;
  };
  const std::vector<Split> cases = {
      {"acme/widgets", true, "acme", "widgets"}, {"ac me/wid%gets", true, "ac me", "wid%gets"},
      {"acme", false, "", ""},                  {"acme/", false, "", ""},
      {"/widgets", false, "", ""},              {"acme/widgets/extra", false, "", ""},
      {"./widgets", false, "", ""},             {"acme/..", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string owner = "x", repo = "y";
    EXPECT_EQ(splitOwnerRepo(c.text, owner, repo), c.ok) << c.text;
    EXPECT_EQ(owner, c.owner) << c.text;
    EXPECT_EQ(repo, c.repo) << c.text;
  }
}

TEST(Locators, Predicates) {
  // Forty lower-case hex digits. Dropping one gives 39 and adding "0" gives 41, which tests the
  // length from both sides.
  const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
  struct Table {
    const char* rule;
    bool (*pred)(std::string_view);
    std::vector<Case> cases;
  };
  // Rows sit on the edges of the rules: "..." passes where "." and ".." fail, a tag of 128
  // characters passes where 129 fails, and forty zeros fail as a commit despite their right length
  // and digits.
  const std::vector<Table> tables = {
      {"validPathSegment",
       validPathSegment,
       {{"a", true}, {"a b%", true}, {"...", true}, {"", false}, {".", false}, {"..", false}, {"a/b", false}}},
      {"validBranchName",
       validBranchName,
       {{"main", true},
        {"release/1.0", true},
        {"feature x", true},
        {".hidden", true},
        {"", false},
        {".", false},
        {"a..b", false},
        {"/main", false},
        {"main/", false},
        {"a//b", false}}},
      {"fullCommit",
       fullCommit,
       {{hex40, true},
        {"0123456789abcdef0123456789abcdeF01234567", false},
        {hex40.substr(1), false},
        {hex40 + "0", false},
        {std::string(40, '0'), false},
        {"g123456789abcdef0123456789abcdef01234567", false}}},
      {"validOCITag",
       validOCITag,
       {{"latest", true},
        {"_x", true},
        {"rc-1.2_final", true},
        {std::string(128, 'a'), true},
        {"", false},
        {".x", false},
        {"-x", false},
        {"a+b", false},
        {"caf\xc3\xa9", false},
        {std::string(129, 'a'), false}}},
      {"validOCIRepository",
       validOCIRepository,
       {{"library/alpine", true},
        {"a/b/c", true},
        {"Upper/Case", true},
        {"a b/%", true},
        {"", false},
        {"a//b", false},
        {"/a", false},
        {"a/", false},
        {"a/./b", false},
        {"a/../b", false}}},
  };
  for (const auto& t : tables) {
    for (const auto& c : t.cases) EXPECT_EQ(t.pred(c.text), c.ok) << t.rule << "(" << c.text << ")";
  }
}

TEST(Locators, PathSegmentEscaping) {
  // The row with a NUL byte passes its length, 2, because a string built from the bare literal
  // would end at the NUL and test nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"release/1.0", "release%2F1.0"},
      {"a b", "a%20b"},
      {"keep-_.~$&+:=@AZaz09", "keep-_.~$&+:=@AZaz09"},
      {"%", "%25"},
      {"?#[]!'()*,;", "%3F%23%5B%5D%21%27%28%29%2A%2C%3B"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapePathSegment(in), want) << in;
}

TEST(Evidence, Sha256HexAndCommitStates) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Compares the whole set, so an added state fails the test just as a missing one does.
  EXPECT_EQ(commitStates(), (std::set<std::string, std::less<>>{"error", "failure", "pending", "success", "warning"}));
}

TEST(Factories, KindsAreExact) {
  struct Kind {
    std::string kind;
    bool vcs, registry;
  };
  // Kinds match by exact case, and no kind here is accepted by both factories.
  const std::vector<Kind> cases = {
      {"forgejo", true, false}, {"gitea", true, false}, {"oci", false, true},
      {"Forgejo", false, false}, {"Gitea", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    auto v = NewVCS(c.kind, "http://127.0.0.1:1", "t");
    EXPECT_EQ(v.has_value(), c.vcs) << c.kind;
    if (!c.vcs) {
      EXPECT_EQ(v.error().message(), "vcs kind \"" + c.kind + "\" is not supported (accepted: forgejo, gitea)")
          << c.kind;
    }
    // The empty user name is deliberate: an oci registry needs only an API base and a secret.
    auto r = NewRegistry(c.kind, "http://127.0.0.1:1", "", "s");
    EXPECT_EQ(r.has_value(), c.registry) << c.kind;
    if (!c.registry) {
      EXPECT_EQ(r.error().message(), "registry kind \"" + c.kind + "\" is not supported (accepted: oci)") << c.kind;
    }
  }
  // The "gitea" kind reports its error in the forgejo observer's words.
  auto empty = NewVCS("gitea", "", "t");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "a forgejo observer needs a non-empty api base and token");
  auto no_secret = NewRegistry("oci", "http://x", "user", "");
  ASSERT_FALSE(no_secret);
  EXPECT_EQ(no_secret.error().message(), "an oci registry observer needs a non-empty api base and secret");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::observer
