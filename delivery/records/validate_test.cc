/*
 * Pins the shared field validators and list helpers to their exact refusal texts, so a change of
 * wording, of rule order or of a bound shows up as a failed comparison. The string validators run
 * from tables of value and expected message, through one helper that passes a fixed label and
 * treats an empty message as a pass. Validators with other parameters, and the list templates, are
 * called directly. Where a value breaks several rules, the expected message shows which rule must
 * win. The tests share constant sample values and keep no state between them, so they can run in
 * any order.
 */
#include "delivery/records/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "delivery/records/limits.h"
#include "platform/json_value.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

using Validator = Status (*)(std::string_view, std::string_view);

struct Case {
  // Held as std::string because some values contain a NUL byte. Those are built with an explicit
  // length, as in std::string("a\0b", 3), since construction from a bare literal would stop at the
  // NUL and leave "a".
  std::string value;
  // Empty when the value passes.
  std::string want;
};


// The label is fixed at "f", which is why the expected messages in the tables begin with it. The
// whole message is compared, so quoting and escaping of the value are checked too. EXPECT_EQ does
// not stop the loop, so one run reports each failing row, and the streamed value tells which row
// it was.
void expectCases(Validator validate, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(validate("f", c.value)), c.want) << "value " << c.value;
  }
}

// 64 hexadecimal digits: the sixteen-digit run four times. It starts with 0 and ends with f, and
// the tests cut or replace one character at an end to break a single rule at a time.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 40 digits: the sixteen-digit run twice, then 01234567.
const std::string kGit = "0123456789abcdef0123456789abcdef01234567";

// The lengths 128 and 129 sit on either side of kMaxIdentifierBytes. A separator must stand
// between two alphanumeric runs, so "a-" ends too early and "a--b" and "a.-b" have an empty run in
// the middle. The row "a\n" guards the whole-value match: a pattern whose "$" tolerates a final
// line feed would let it through.
TEST(ValidateIdentifier, PatternAndLength) {
  const std::string bad = " is not a canonical identifier";
  expectCases(validateIdentifier, {
                                      {"a", ""},
                                      {"a1", ""},
                                      {"a-b.c1", ""},
                                      {"web.9-x", ""},
                                      {std::string(128, 'a'), ""},
                                      {"", "f \"\"" + bad},
                                      {"1a", "f \"1a\"" + bad},
                                      {"A", "f \"A\"" + bad},
                                      {"a-", "f \"a-\"" + bad},
                                      {"a.", "f \"a.\"" + bad},
                                      {"a--b", "f \"a--b\"" + bad},
                                      {"a.-b", "f \"a.-b\"" + bad},
                                      {"a_b", "f \"a_b\"" + bad},
                                      {"-a", "f \"-a\"" + bad},
                                      {std::string(129, 'a'), "f \"" + std::string(129, 'a') + "\"" + bad},
                                      {"a\n", "f \"a\\n\"" + bad},
                                      {"\xc3\xa9", "f \"\xc3\xa9\"" + bad},
                                  });
}

// A space is fine inside a coordinate but not at either edge, and the edge rule reaches beyond
// ASCII: U+00A0 at the end and U+2003 at the start are refused, and appear escaped in the message.
// The literal for U+2003 is split before "1" because a hexadecimal escape takes in as many
// hexadecimal digits as follow, so \x83 and 1 would otherwise be read as one escape.
TEST(ValidateCoordinate, EdgesAndControls) {
  const std::string bad = " is not a canonical coordinate";
  expectCases(validateCoordinate, {
                                      {"1.2.3", ""},
                                      {"release 7", ""},
                                      {std::string(128, 'x'), ""},
                                      {"", "f \"\"" + bad},
                                      {std::string(129, 'x'), "f \"" + std::string(129, 'x') + "\"" + bad},
                                      {" 1", "f \" 1\"" + bad},
                                      {"1 ", "f \"1 \"" + bad},
                                      {"1\xc2\xa0", "f \"1\\u00a0\"" + bad},
                                      {"\xe2\x80\x83" "1", "f \"\\u20031\"" + bad},
                                      {"a\tb", "f \"a\\tb\"" + bad},
                                      {std::string("a\0b", 3), "f \"a\\x00b\"" + bad},
                                      {"a\rb", "f \"a\\rb\"" + bad},
                                      {"a\xff", "f \"a\\xff\"" + bad},
                                  });
}

// Two messages in a fixed order: the shape of the path is judged first, its character set second.
// Backslash, NUL, invalid UTF-8 and excess length belong to the first message, while a space, a
// colon or a valid non-ASCII letter gets the second. Dots are refused only as a whole segment,
// which is why "..a/b.." passes and "a/.." does not.
TEST(ValidateRepositoryPath, CanonicalThenPortable) {
  const std::string canon = " is not a canonical repository path";
  const std::string portable = " contains a non-portable character";
  expectCases(validateRepositoryPath,
              {
                  {"docs/a@b+c.md", ""},
                  {"A-Z_0/x.y", ""},
                  {"..a/b..", ""},
                  {"a//b", "f \"a//b\"" + canon},
                  {"./a", "f \"./a\"" + canon},
                  {"a/./b", "f \"a/./b\"" + canon},
                  {"../a", "f \"../a\"" + canon},
                  {"a/..", "f \"a/..\"" + canon},
                  {".", "f \".\"" + canon},
                  {"/a", "f \"/a\"" + canon},
                  {"a/", "f \"a/\"" + canon},
                  {"", "f \"\"" + canon},
                  {"a\\b", "f \"a\\\\b\"" + canon},
                  {std::string("a\0b", 3), "f \"a\\x00b\"" + canon},
                  {"a\xff", "f \"a\\xff\"" + canon},
                  {std::string(513, 'a'), "f \"" + std::string(513, 'a') + "\"" + canon},
                  {"a b", "f \"a b\"" + portable},
                  {"a:b", "f \"a:b\"" + portable},
                  {"caf\xc3\xa9", "f \"caf\xc3\xa9\"" + portable},
                  // A bad segment outranks a bad character.
                  {"a b//c", "f \"a b//c\"" + canon},
              });
}

// Each bad value differs from a good one in a single respect. Replacing the first digit with "A"
// keeps the length at 40, so case alone is at fault; substr(1) gives 39 digits and the added "0"
// gives 41.
TEST(ValidateObjectNames, GitAndDigest) {
  const std::string git = " is not a full nonzero lowercase Git object ID";
  expectCases(validateGitObject, {
                                     {kGit, ""},
                                     {std::string(40, '0'), "f \"" + std::string(40, '0') + "\"" + git},
                                     {"A" + kGit.substr(1), "f \"A" + kGit.substr(1) + "\"" + git},
                                     {kGit.substr(1), "f \"" + kGit.substr(1) + "\"" + git},
                                     {kGit + "0", "f \"" + kGit + "0\"" + git},
                                 });
  const std::string dig = " is not a full nonzero lowercase SHA-256 digest";
  // One nonzero digit is enough, so 63 zeros and a 1 pass while 64 zeros do not. The plain digest
  // rule also refuses "none", which the optional form below accepts.
  expectCases(validateDigest, {
                                  {kDigest, ""},
                                  {std::string(63, '0') + "1", ""},
                                  {std::string(64, '0'), "f \"" + std::string(64, '0') + "\"" + dig},
                                  {kDigest.substr(0, 63) + "A", "f \"" + kDigest.substr(0, 63) + "A\"" + dig},
                                  {kDigest.substr(1), "f \"" + kDigest.substr(1) + "\"" + dig},
                                  {kDigest + "a", "f \"" + kDigest + "a\"" + dig},
                                  {"none", "f \"none\"" + dig},
                              });
  // The word "none" must match exactly. Any other text falls through to the digest rule and gets
  // its message, so "None" is reported as a bad digest and not as a bad keyword.
  expectCases(validateOptionalDigest, {
                                          {"none", ""},
                                          {kDigest, ""},
                                          {"None", "f \"None\"" + dig},
                                          {"genesis", "f \"genesis\"" + dig},
                                      });
}

// The refusal shows how far the check got. A wrong prefix or a wrong total length quotes the whole
// value: "sha256:" plus 65 digits is 72 bytes where 71 are wanted. Once prefix and length fit, the
// part after the prefix goes through the digest rule, so the message quotes just those 64
// characters, as the zeros and the trailing "G" show.
TEST(ValidateExecutorDigest, PrefixThenDigest) {
  const std::string imm = " is not an immutable SHA-256 digest";
  const std::string dig = " is not a full nonzero lowercase SHA-256 digest";
  const std::string zeros(64, '0');
  expectCases(validateExecutorDigest, {
                                          {"sha256:" + kDigest, ""},
                                          {"SHA256:" + kDigest, "f \"SHA256:" + kDigest + "\"" + imm},
                                          {kDigest, "f \"" + kDigest + "\"" + imm},
                                          {"sha256:" + kDigest + "0", "f \"sha256:" + kDigest + "0\"" + imm},
                                          {"sha256:" + zeros, "f \"" + zeros + "\"" + dig},
                                          {"sha256:" + std::string(63, 'a') + "G", "f \"" + std::string(63, 'a') + "G\"" + dig},
                                      });
}

// The value is cut at its first "/", and each half is judged as an identifier under the label
// extended by "component" or "stage". A second "/" therefore stays in the stage half and fails
// there: "web/deploy/x" yields the stage "deploy/x". The component is judged first, so
// "Web/Deploy" names the component although both halves are bad.
TEST(ValidateStageReference, HalvesCarryTheirOwnLabels) {
  expectCases(validateStageReference,
              {
                  {"web/deploy", ""},
                  {"web", "f \"web\" is not <component>/<stage>"},
                  {"web/deploy/x", "f stage \"deploy/x\" is not a canonical identifier"},
                  {"Web/deploy", "f component \"Web\" is not a canonical identifier"},
                  {"/deploy", "f component \"\" is not a canonical identifier"},
                  {"web/", "f stage \"\" is not a canonical identifier"},
                  {"Web/Deploy", "f component \"Web\" is not a canonical identifier"},
              });
  const auto parts = splitStageReference("a/b/c");
  // ASSERT and not EXPECT, because the next lines dereference the optional, which is undefined
  // when it is empty. The parts are views into the string literal, which lives for the whole
  // program, so they remain valid here.
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->component, "a");
  EXPECT_EQ(parts->stage, "b/c");
  EXPECT_FALSE(splitStageReference("abc").has_value());
}

// The outer checks cover length, character set and a "/" at either end; the segment check comes
// after them. That is why "/a" is called unbounded while ":a", which also has an empty first
// segment, is called unsafe. Segments are cut at ":" as well as "/", so the "." in "a:./b" is
// caught.
TEST(ValidateResource, BoundsCharactersSegments) {
  const std::string bounded = " is not a bounded resource identifier";
  const std::string unsafe = " contains an unsafe segment";
  expectCases(validateResource, {
                                    {"Team:Repo/path@x+y", ""},
                                    {"a", ""},
                                    {std::string(512, 'a'), ""},
                                    {"a::b", "f \"a::b\"" + unsafe},
                                    {":a", "f \":a\"" + unsafe},
                                    {"a:", "f \"a:\"" + unsafe},
                                    {"a/../b", "f \"a/../b\"" + unsafe},
                                    {"a:./b", "f \"a:./b\"" + unsafe},
                                    {"/a", "f \"/a\"" + bounded},
                                    {"a/", "f \"a/\"" + bounded},
                                    {"a b", "f \"a b\"" + bounded},
                                    {"", "f \"\"" + bounded},
                                    {"\xc3\xa9", "f \"\xc3\xa9\"" + bounded},
                                    // A bad character outranks a bad segment.
                                    {"a b//c", "f \"a b//c\"" + bounded},
                                    {std::string(513, 'a'), "f \"" + std::string(513, 'a') + "\"" + bounded},
                                });
  // Four separators give five segments: nothing before the first colon, "a", nothing between the
  // two slashes, "b", and nothing after the last colon. The empty ones must be kept, because they
  // are how "a::b" can be recognized as bad.
  const std::vector<std::string_view> want = {"", "a", "", "b", ""};
  EXPECT_EQ(splitResource(":a//b:"), want);
  EXPECT_EQ(splitResource("x"), std::vector<std::string_view>{"x"});
}

// The number of slashes is settled before the halves are looked at. "a/b/c" therefore fails on
// shape, unlike a stage reference, which would carry the extra slash into its second half. "team/"
// has its one slash and so reaches the lowercase rule, where the empty name is refused.
TEST(ValidateRepositoryName, OwnerAndName) {
  const std::string shape = " is not <owner>/<name>";
  const std::string lower = " is not canonical lowercase <owner>/<name>";
  expectCases(validateRepositoryName, {
                                          {"team/app", ""},
                                          {"team/app.v2", ""},
                                          {"Team/app", "f \"Team/app\"" + lower},
                                          {"team/app_x", "f \"team/app_x\"" + lower},
                                          {"team/", "f \"team/\"" + lower},
                                          {"/app", "f \"/app\"" + lower},
                                          {"team", "f \"team\"" + shape},
                                          {"a/b/c", "f \"a/b/c\"" + shape},
                                          {"", "f \"\"" + shape},
                                      });
}

// Three rules in order: tagless form, segments, lowercase characters. The first also demands at
// least one "/" and none at the edges, so "app" alone fails there. An underscore is accepted here,
// although the identifier halves of a repository name refuse it.
TEST(ValidateArtifactReference, TaglessSafeLowercase) {
  const std::string tagless = " is not a tagless registry repository";
  const std::string unsafe = " contains an unsafe segment";
  const std::string lower = " is not a canonical lowercase registry repository";
  expectCases(validateArtifactReference, {
                                             {"team/app", ""},
                                             {"registry.example/team/app-x_1", ""},
                                             {"app", "f \"app\"" + tagless},
                                             {"team/app:1", "f \"team/app:1\"" + tagless},
                                             {"team/app@x", "f \"team/app@x\"" + tagless},
                                             {"/team/app", "f \"/team/app\"" + tagless},
                                             {"team/app/", "f \"team/app/\"" + tagless},
                                             {"", "f \"\"" + tagless},
                                             {"team//app", "f \"team//app\"" + unsafe},
                                             {"team/../app", "f \"team/../app\"" + unsafe},
                                             {"Team/app", "f \"Team/app\"" + lower},
                                             {"team/a+b", "f \"team/a+b\"" + lower},
                                         });
}

// In these cases a port is accepted on a first segment that is "localhost" or contains a dot, so
// "acme:5000" is read as a tag and refused. The number must be 1 to 65535 in at most five digits:
// 65536 fails on its value, 123456 on its length, and 00000 because it is zero. A valid port does
// not end the checks: "..:5000/worker" gets past it through its dots and is then refused for its
// segment.
TEST(ValidateArtifactReference, RegistryPort) {
  const std::string tagless = " is not a tagless registry repository";
  const std::string unsafe = " contains an unsafe segment";
  const std::string lower = " is not a canonical lowercase registry repository";
  expectCases(validateArtifactReference,
              {
                  {"registry.acme.test:5000/acme/worker", ""},
                  {"localhost:5000/acme/worker", ""},
                  {"localhost:1/worker", ""},
                  {"registry.acme.test:65535/worker", ""},
                  // The port is the registry's; a tag or digest after the repository is not.
                  {"registry.acme.test:5000/acme/worker:1", "f \"registry.acme.test:5000/acme/worker:1\"" + tagless},
                  {"registry.acme.test:5000/acme/worker@sha256:ab",
                   "f \"registry.acme.test:5000/acme/worker@sha256:ab\"" + tagless},
                  {"localhost:5000/worker:latest", "f \"localhost:5000/worker:latest\"" + tagless},
                  // Only a segment that names a host carries a port.
                  {"acme:5000/worker", "f \"acme:5000/worker\"" + tagless},
                  {"team/registry.acme.test:5000/worker", "f \"team/registry.acme.test:5000/worker\"" + tagless},
                  {":5000/worker", "f \":5000/worker\"" + tagless},
                  // A TCP port in one to five digits, nothing else.
                  {"localhost:/worker", "f \"localhost:/worker\"" + tagless},
                  {"localhost:123456/worker", "f \"localhost:123456/worker\"" + tagless},
                  {"localhost:65536/worker", "f \"localhost:65536/worker\"" + tagless},
                  {"localhost:99999/worker", "f \"localhost:99999/worker\"" + tagless},
                  {"localhost:0/worker", "f \"localhost:0/worker\"" + tagless},
                  {"localhost:00000/worker", "f \"localhost:00000/worker\"" + tagless},
                  {"localhost:50a0/worker", "f \"localhost:50a0/worker\"" + tagless},
                  {"localhost:5000:1/worker", "f \"localhost:5000:1/worker\"" + tagless},
                  {"localhost:5000", "f \"localhost:5000\"" + tagless},
                  {"localhost:5000/", "f \"localhost:5000/\"" + tagless},
                  // The rest of the value keeps its rules.
                  {"..:5000/worker", "f \"..:5000/worker\"" + unsafe},
                  {"localhost:5000//worker", "f \"localhost:5000//worker\"" + unsafe},
                  {"Registry.acme.test:5000/worker", "f \"Registry.acme.test:5000/worker\"" + lower},
                  {"registry.acme.test:5000/Worker", "f \"registry.acme.test:5000/Worker\"" + lower},
              });
}

// These messages leave the value out, unlike those of the other string validators, so a refusal
// repeats neither an overlong text nor its control characters. Beyond ASCII controls and DEL, the
// refused characters include U+0085, U+200F, U+061C and U+2069. A lone \xff byte passes here,
// though coordinates and paths refuse it.
TEST(ValidateHumanText, LengthThenCharacters) {
  const std::string size = "f is empty or too long";
  const std::string chars = "f contains a control or bidi formatting character";
  expectCases(validateHumanText, {
                                     {"Deploy the web tier", ""},
                                     {std::string(512, 'x'), ""},
                                     {"caf\xc3\xa9 \xe2\x80\x94 ok", ""},
                                     {"bad \xff byte", ""},
                                     {std::string(513, 'x'), size},
                                     {"", size},
                                     {"a\tb", chars},
                                     {"a\nb", chars},
                                     {"a\x7f", chars},
                                     {"a\xc2\x85", chars},
                                     {"a\xe2\x80\x8f", chars},
                                     {"\xd8\x9c", chars},
                                     {"\xe2\x81\xa9", chars},
                                 });
}

// The upper bound 9007199254740991 is 2^53 - 1, the top of the range in which a double represents
// each integer exactly, so a JSON number survives readers that use doubles. Both bounds are
// inclusive. A generation may be 0, while an attempt counts from 1, and the two refusals are
// worded differently.
TEST(ValidateRanges, GenerationAndAttempt) {
  EXPECT_TRUE(validateGeneration("g", 0));
  EXPECT_TRUE(validateGeneration("g", 9007199254740991));
  EXPECT_EQ(messageOf(validateGeneration("g", -1)), "g -1 is outside the safe range");
  EXPECT_EQ(messageOf(validateGeneration("g", 9007199254740992)), "g 9007199254740992 is outside the safe range");
  EXPECT_TRUE(validateAttempt("a", 1));
  EXPECT_TRUE(validateAttempt("a", 9007199254740991));
  EXPECT_EQ(messageOf(validateAttempt("a", 0)), "a 0 is outside 1..9007199254740991");
  EXPECT_EQ(messageOf(validateAttempt("a", 9007199254740992)), "a 9007199254740992 is outside 1..9007199254740991");
}

// Fields are checked for range one by one and not against the calendar: February 31 passes because
// 31 is a possible day, and so does year 0000. Second 60 is allowed for leap seconds, 61 is not.
// The form is exact: no fraction, no numeric offset even when it is zero, and uppercase T and Z.
TEST(ValidateObservedAt, ExactUtcSecond) {
  const std::string bad = " is not an exact RFC 3339 UTC second";
  std::vector<Case> cases = {
      {"2026-02-31T00:00:00Z", ""},
      {"2026-12-31T23:59:60Z", ""},
      {"0000-01-01T00:00:00Z", ""},
  };
  for (const char* v : {"2026-01-01T24:00:00Z", "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z", "2026-01-00T00:00:00Z",
                        "2026-01-32T00:00:00Z", "2026-01-01T00:60:00Z", "2026-01-01T00:00:61Z", "2026-01-01t00:00:00Z",
                        "2026-01-01T00:00:00z", "2026-01-01T00:00:00.5Z", "2026-01-01T00:00:00+00:00",
                        "2026-01-01 00:00:00Z", "2026-1a-01T00:00:00Z", "2026-01-01T00:00:0Z", ""}) {
    // The expected quotation can be built by plain concatenation because none of these values
    // holds a character that quoting would escape.
    cases.push_back({v, "f \"" + std::string(v) + "\"" + bad});
  }
  expectCases(validateObservedAt, cases);
}

// The role list is long on purpose for the message: its fourteen entries must be printed in full
// and in the order given, without sorting or shortening.
TEST(ValidateEnum, ListsTheAllowedInOrder) {
  const std::vector<std::string> roles = {"trust-root", "planner", "plan-signer", "controller", "checkpointer",
                                          "publisher", "provider", "observer", "operator", "recovery-operator",
                                          "r11", "r12", "r13", "r14"};
  EXPECT_TRUE(validateEnum("attestation role", "observer", roles));
  EXPECT_EQ(messageOf(validateEnum("attestation role", "boss", roles)),
            "attestation role \"boss\" is not one of trust-root, planner, plan-signer, controller, checkpointer, "
            "publisher, provider, observer, operator, recovery-operator, r11, r12, r13, r14");
  // The brace list selects the std::initializer_list overload, while the roles above go through
  // the one for a vector of strings. In the next check "b, a" shows that the order is the
  // caller's, and "B" that matching is case-sensitive.
  EXPECT_TRUE(validateEnum("status", "b", {"a", "b"}));
  EXPECT_EQ(messageOf(validateEnum("status", "B", {"b", "a"})), "status \"B\" is not one of b, a");
}

// In the second check both fields are wrong and only the version is reported, since the meaning of
// a kind depends on the version. The version message is labelled with the wanted kind, here
// TrustBundle, and not with the kind the document gave.
TEST(ValidateRecordEnvelope, VersionBeforeKind) {
  EXPECT_TRUE(validateRecordEnvelope("morvak/v1alpha2", "TrustBundle", "TrustBundle"));
  EXPECT_EQ(messageOf(validateRecordEnvelope("morvak/v1alpha1", "Other", "TrustBundle")),
            "TrustBundle apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)");
  EXPECT_EQ(messageOf(validateRecordEnvelope("morvak/v1alpha2", "Other", "TrustBundle")),
            "record kind \"Other\" is not \"TrustBundle\"");
}

// A list that can be absent, as the JSON layer's lists are.
struct NullableList : std::vector<std::string> {
  using std::vector<std::string>::vector;
  bool null = false;
  // listIsNull finds this member through its requires expression, so the name and a result
  // convertible to bool matter. The flag counts only while the list is empty; a list that holds
  // elements is present whatever the flag says.
  bool is_null() const { return null && empty(); }
};

// The lists hold at most four elements, so requireUnique compares each one with the earlier ones
// in place; above eight it would use a set. Absent and empty are told apart: a default
// NullableList has its flag off and passes.
TEST(RequireUnique, AbsentElementsAndRepeats) {
  NullableList absent;
  absent.null = true;
  EXPECT_EQ(messageOf(requireUnique("ids", absent, validateIdentifier)), "ids must be an explicit array");
  EXPECT_TRUE(requireUnique("ids", NullableList{}, validateIdentifier));
  EXPECT_TRUE(requireUnique("ids", NullableList{"a", "b"}, validateIdentifier));
  EXPECT_EQ(messageOf(requireUnique("ids", NullableList{"x", "x"}, validateIdentifier)), "ids repeats \"x\"");
  // The element's own rule is reported before its repetition.
  EXPECT_EQ(messageOf(requireUnique("ids", NullableList{"B", "B"}, validateIdentifier)),
            "ids[0] \"B\" is not a canonical identifier");
  // Elements are judged one at a time, rule first and repetition second, and the first failure
  // ends the walk. Here the second "a" at index 2 is met before "C" at index 3; in the next check
  // the two are exchanged and "C" is reported.
  EXPECT_EQ(messageOf(requireUnique("ids", NullableList{"a", "b", "a", "C"}, validateIdentifier)), "ids repeats \"a\"");
  EXPECT_EQ(messageOf(requireUnique("ids", NullableList{"a", "b", "C", "a"}, validateIdentifier)),
            "ids[2] \"C\" is not a canonical identifier");
  // Order is not a rule here; a plain vector is never absent.
  EXPECT_TRUE(requireUnique("paths", std::vector<std::string>{"b", "a"}, validateRepositoryPath));
  // The indexed label "s.needs[1]" is handed to the validator, which puts it before its own
  // message.
  EXPECT_EQ(messageOf(requireUnique("s.needs", std::vector<std::string>{"web/a", "web"}, validateStageReference)),
            "s.needs[1] \"web\" is not <component>/<stage>");
}

// With the JSON layer's own list, a default-constructed value is absent and refused, while Empty()
// is present without elements and passes.
TEST(RequireUnique, OverJsonLists) {
  EXPECT_EQ(messageOf(requireUnique("ids", json::List<std::string>{}, validateIdentifier)),
            "ids must be an explicit array");
  EXPECT_TRUE(requireUnique("ids", json::List<std::string>::Empty(), validateIdentifier));
  EXPECT_EQ(messageOf(requireUnique("ids", json::List<std::string>{"x", "x"}, validateIdentifier)),
            "ids repeats \"x\"");
}

// The reported index is that of the key that fails to exceed its predecessor: in a, c, b the pair
// c, b breaks the order and 2 is named. Equal keys fail as well, so ascending order also proves
// uniqueness. Fewer than two keys pass without a comparison.
TEST(RequireAscending, ReportsTheLaterIndex) {
  struct AscCase {
    std::vector<std::string> keys;
    std::string want;
  };
  const AscCase cases[] = {
      {{}, ""},
      {{"z"}, ""},
      {{"a", "b", "c"}, ""},
      {{"a", "ab", "b"}, ""},
      {{"b", "a"}, "k is not in strictly ascending canonical order at 1"},
      {{"a", "a"}, "k is not in strictly ascending canonical order at 1"},
      {{"a", "c", "b"}, "k is not in strictly ascending canonical order at 2"},
      {{"ab", "a"}, "k is not in strictly ascending canonical order at 1"},
      // Bytes compare unsigned: a high byte sorts after ASCII.
      {{"z", "\xc3\xa9"}, ""},
      {{"\xc3\xa9", "z"}, "k is not in strictly ascending canonical order at 1"},
      // NUL-joined composite keys: the shorter first part wins.
      {{std::string("a\0z", 3), std::string("ab\0a", 4)}, ""},
  };
  for (const auto& c : cases) {
    // This key function returns a std::string by value, so requireAscending keeps its own copy of
    // the previous key.
    EXPECT_EQ(messageOf(requireAscending("k", c.keys.size(), [&](std::size_t i) { return c.keys[i]; })), c.want);
    // The same keys again as views, which requireAscending holds from one step to the next. That
    // needs storage that outlives the call, which c.keys provides; a view of a temporary would
    // dangle.
    EXPECT_EQ(messageOf(requireAscending("k", c.keys.size(),
                                         [&](std::size_t i) -> std::string_view { return c.keys[i]; })),
              c.want);
  }
}

// The ceilings are inclusive, so the hard limits themselves must pass.
TEST(ValidateLimits, EveryMemberWithinItsCeiling) {
  EXPECT_TRUE(validateLimits(kHardLimits));
  Limits ones;
  // Fills the members through the pointers in kLimitRows, so a row added to that table is covered
  // here without a change.
  for (const LimitRow& row : kLimitRows) ones.*row.member = 1;
  EXPECT_TRUE(validateLimits(ones));

  struct LimitCase {
    // A plain function pointer suffices because the lambdas capture nothing.
    void (*change)(Limits&);
    std::string want;
  };
  // The second row breaks two limits and expects only maxChanges, which fixes that the first
  // failure in order is the one reported. maxLocks is tried at 128 and 129 to pin its ceiling from
  // both sides.
  const LimitCase cases[] = {
      {[](Limits& l) { l.maxChanges = 0; }, "delivery policy maxChanges 0 is outside 1..16384"},
      {[](Limits& l) { l.maxChanges = 0, l.maxBootstrapSize = 257; }, "delivery policy maxChanges 0 is outside 1..16384"},
      {[](Limits& l) { l.maxLocks = 129; }, "delivery policy maxLocks 129 is outside 1..128"},
      {[](Limits& l) { l.maxLocks = 128; }, ""},
      {[](Limits& l) { l.maxPlanBytes = 8388609; }, "delivery policy maxPlanBytes 8388609 is outside 1..8388608"},
      {[](Limits& l) { l.maxDebt = -5; }, "delivery policy maxDebt -5 is outside 1..4096"},
      {[](Limits& l) { l.maxBootstrapSize = 257; }, "delivery policy maxBootstrapSize 257 is outside 1..256"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case; otherwise the limit broken by one case would still be broken in
    // the next and could be reported in its place.
    Limits l = kHardLimits;
    c.change(l);
    EXPECT_EQ(messageOf(validateLimits(l)), c.want);
  }
}

// Entries are pairs of key and tag; only the key orders them.
TEST(SortListInPlace, StableByKeyAndAlwaysPresent) {
  using Entry = std::pair<int, char>;
  // The tag is left out of the comparison, so entries that differ only in their tag count as
  // equal, and their final order reveals whether the sort was stable.
  const auto byKey = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  struct Case {
    std::string name;
    json::List<Entry> list;
    std::vector<Entry> want;
  };
  // The "in order" list has two equal keys side by side and still counts as sorted, so it takes
  // the early return. In "equal keys" the entries with key 2 arrive as x, y, z and must leave in
  // that order, behind keys 0 and 1.
  const std::vector<Case> cases = {
      {"null", json::List<Entry>(), {}},
      {"empty", json::List<Entry>::Empty(), {}},
      {"in order", {{1, 'a'}, {2, 'b'}, {2, 'c'}, {3, 'd'}}, {{1, 'a'}, {2, 'b'}, {2, 'c'}, {3, 'd'}}},
      {"reversed", {{3, 'a'}, {2, 'b'}, {1, 'c'}}, {{1, 'c'}, {2, 'b'}, {3, 'a'}}},
      // Equal keys keep the order they came in.
      {"equal keys", {{2, 'x'}, {1, 'a'}, {2, 'y'}, {0, 'b'}, {2, 'z'}},
       {{0, 'b'}, {1, 'a'}, {2, 'x'}, {2, 'y'}, {2, 'z'}}},
  };
  for (const auto& c : cases) {
    json::List<Entry> sorted = sortedList(c.list, byKey);
    // sortListInPlace changes its argument, so it works on a copy; sortedList makes its own and
    // leaves c.list alone.
    json::List<Entry> inPlace = c.list;
    sortListInPlace(inPlace, byKey);
    for (const json::List<Entry>* got : {&sorted, &inPlace}) {
      // Holds for the "null" case too: sorting marks the list present before it looks at the
      // order, so an absent list comes out as an empty one.
      EXPECT_FALSE(got->is_null()) << c.name;
      EXPECT_EQ(static_cast<const std::vector<Entry>&>(*got), c.want) << c.name;
    }
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
