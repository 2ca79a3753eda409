#include "delivery/compiler/plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "delivery/json/canonical.h"
#include "delivery/records/record.h"
#include "testsupport/catalog_fixture.h"
#include "testsupport/messages.h"
#include "testsupport/plan_record_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

// The kinds this program decodes: those of the compiler and the folders
// below it, in the registry's order.
const std::string kDecodedHere =
    " (accepted: RepositoryCatalog, DeliveryPolicy, DeliveryPlan, TrustBundle, TrustTransition, TrustedArtifact)";

using testsupport::messageOf;
using testsupport::replaced;

// Message tails begin with a space because they are joined straight onto a quoted value. Messages
// are compared whole, so a change in a validator's wording has to be made here too.
const std::string kNotId = " is not a canonical identifier";
const std::string kNotGit = " is not a full nonzero lowercase Git object ID";
using testsupport::kNotDigest;

// Adds the quotes and escapes nothing, so it matches a validator's output only for values without
// quotes, backslashes or control characters. It is used here for long runs of one letter or digit.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Two of these values are tied to the subject fixture: the scope must equal the subject's scope,
// and the admitted source, forty times 'a', must equal its baseCommit. Changing either one alone
// makes validInput invalid.
StateProjection priorState() {
  StateProjection p;
  p.apiVersion = "morvak/v1alpha2";
  p.kind = "StateProjection";
  // The members are filled by position, so a field added or moved in the spec shifts the values
  // after it. The lists hold two coordinate cursors and one debt entry, counts that the limit
  // cases rely on.
  p.spec = {"shop.prod",
            7,
            std::string(64, '1'),
            std::string(40, 'a'),
            std::string(40, 'b'),
            std::string(64, '2'),
            "none",
            {{"api", "2.0.1"}, {"web", "4"}},
            {{"api-src", "api", "source", "rebuild from source"}}};
  return p;
}

// The order is path, status, mode before, mode after, blob before, blob after. A modified change
// needs all four of the last values, and the modes are equal here because only the content
// differs.
Change modified(std::string path) {
  return {std::move(path), "modified", "100644", "100644", std::string(40, '1'), std::string(40, '2')};
}

// The order is path, mode, blob, content. Mode 100644 is the one mode accepted for a file,
// although a change may also carry 100755.
FileState file(std::string path) { return {std::move(path), "100644", std::string(40, '5'), "2.0.1\n"}; }

// Valid: the subject's base is the prior admitted source, one change, one
// projection file.
CompileInput validInput() {
  CompileInput in;
  in.apiVersion = "morvak/v1alpha2";
  in.kind = "CompileInput";
  in.spec.subject = fixture::planSubject();
  // Base and head start out equal, and the base is checked first. A lowered limit that both break
  // is therefore reported against the base, so a case aimed at the head must edit the head alone
  // or make the base fit.
  in.spec.base = fixture::baseCatalog();
  in.spec.head = fixture::baseCatalog();
  in.spec.changes = {modified("services/api/main.go")};
  in.spec.files = {file("services/api/VERSION")};
  in.spec.prior = priorState();
  return in;
}

// Decoding checks the size, the JSON form and the envelope, nothing more.
TEST(DecodeCompileInput, SizeFormAndEnvelope) {
  // The broken inputs are made by replacing text in these bytes, so each pattern has to match the
  // canonical spelling exactly, with no spaces between members.
  const std::string bytes = canonicalJSON(validInput()).value();
  // One message covers both ends of the size check. Empty input is refused here and never reaches
  // the JSON parser, which would give a different error.
  const std::string tooLarge = "compile input is empty or exceeds 8388608 bytes";
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // Trailing spaces are valid JSON whitespace but still count towards the size. Padding to 8388608
  // bytes decodes, and one more space is refused, which shows that the bound is inclusive and is
  // measured on the raw bytes.
  const std::vector<Case> cases = {
      {"valid", bytes, ""},
      {"empty", "", tooLarge},
      {"padded to 8388608 bytes", bytes + std::string(8388608 - bytes.size(), ' '), ""},
      {"8388609 bytes", bytes + std::string(8388609 - bytes.size(), ' '), tooLarge},
      {"not JSON", "{", "decoding compile input: "},
      {"materialization missing", replaced(bytes, R"("materialization":null,)", ""),
       "decoding compile input: missing JSON field \"materialization\" at $.spec"},
      {"member undeclared", replaced(bytes, R"("changes":[)", R"("extra":null,"changes":[)"),
       "decoding compile input: unknown JSON field \"extra\" at $.spec"},
      {"apiVersion", replaced(bytes, "morvak/v1alpha2", "morvak/v1"),
       "compile input apiVersion \"morvak/v1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", replaced(bytes, R"("kind":"CompileInput")", R"("kind":"Input")"),
       "compile input kind \"Input\" is unsupported (accepted: CompileInput)"},
      // Rules are not applied: a negative pull request decodes.
      {"negative pull request", replaced(bytes, R"("pullRequest":42)", R"("pullRequest":-42)"), ""},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeCompileInput(c.data);
    const std::string got = messageOf(decoded);
    // A wanted text that ends in a colon and a space is only a prefix. What follows it is the JSON
    // parser's own wording, which this test leaves open.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // Null changes and a null materialization decode; validateInput refuses
  // the null changes.
  CompileInput nulls = validInput();
  // A default-constructed List is null, which is a different value from List::Empty(). The
  // difference has to survive encoding and decoding, because validateInput accepts an empty list
  // of changes but refuses a null one.
  nulls.spec.changes = json::List<Change>();
  auto decoded = DecodeCompileInput(canonicalJSON(nulls).value());
  ASSERT_TRUE(decoded) << messageOf(decoded);
  EXPECT_TRUE(decoded->spec.changes.is_null());
  EXPECT_FALSE(decoded->spec.materialization.has_value());
  // The decoded value is passed on, not the one built above, so this also shows that decoding did
  // not turn null into an empty list. The null materialization causes no refusal, since it is
  // optional.
  EXPECT_EQ(messageOf(validateInput(kHardLimits, *decoded)), "compile input change and file arrays must be explicit");
}

// The rules run from the outside in: envelope, canonical sizes, subject, explicit arrays,
// collection counts, catalog rules, prior state and its match with the subject, materialization,
// then each change and each file. The first failure is returned, so moving a check changes the
// message for input that breaks more than one rule.
TEST(ValidateInput, RulesInOrder) {
  using Edit = std::function<void(CompileInput&, Limits&)>;
  // The edit receives the limits as well as the input, so a case can lower a limit to a handful
  // instead of building thousands of entries to reach the hard one.
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  };
  // Bounds are measured on canonical JSON, not on a single field. A component type of 1048576
  // letters is therefore already too much for a catalog bounded at 1048576 bytes, because its
  // quotes and the other members are counted too.
  const std::string exceeds = " exceeds its semantic record bound: canonical JSON exceeds ";
  const std::string arrays = "compile input change and file arrays must be explicit";
  // Three faults share this text. A file may hold 1048576 bytes but not 1048577. The NUL case
  // passes an explicit length of 3, as a string built from the bare literal would stop after "a".
  // The lone byte 0xff gets another message, because the canonical count meets it before the file
  // rules do.
  const std::string content = "files[0].content is too large, invalid UTF-8, or contains NUL";
  // Gives the first component, api, a third stage. The stage cases use it on the head alone, so
  // that the base still fits the same limit.
  const auto moreStages = [](Catalog& c) { c.spec.components[0].stages.push_back(fixture::stage("test")); };
  const std::vector<Case> cases = {
      {"valid", [](CompileInput&, Limits&) {}, ""},
      {"apiVersion",
       [](CompileInput& i, Limits&) {
         // Both envelope members are wrong, and the version is the one reported: what a kind means
         // depends on the version, so the version is settled first.
         i.apiVersion = "morvak/v1alpha1";
         i.kind = "Other";
       },
       "compile input apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](CompileInput& i, Limits&) { i.kind = "Other"; },
       "compile input kind \"Other\" is unsupported (accepted: CompileInput)"},
      // The whole input is sized before anything inside it is judged.
      {"input over its bound, before the subject",
       [](CompileInput& i, Limits&) {
         // The content alone fills the whole bound, so the members around it push the input over.
         // It also breaks the smaller bound for one file, and the subject below is broken as well,
         // yet the total size is what gets reported.
         i.spec.files[0].content = std::string(8388608, 'a');
         i.spec.subject.repository = "acme";
       },
       "compile input" + exceeds + "8388608 bytes"},
      // Text that has no canonical form fails the count.
      {"invalid UTF-8 fails the canonical count",
       [](CompileInput& i, Limits&) { i.spec.files[0].content = "\xff"; },
       "compile input exceeds its semantic record bound: canonical JSON string is not valid UTF-8"},
      {"base catalog over its bound",
       [](CompileInput& i, Limits&) { i.spec.base.spec.components[0].type = std::string(1048576, 'x'); },
       "base catalog" + exceeds + "1048576 bytes"},
      {"head catalog over its bound",
       [](CompileInput& i, Limits&) { i.spec.head.spec.components[0].type = std::string(1048576, 'x'); },
       "head catalog" + exceeds + "1048576 bytes"},
      {"prior state over its bound",
       [](CompileInput& i, Limits&) { i.spec.prior.spec.debt[0].description = std::string(1048576, 'x'); },
       "prior state" + exceeds + "1048576 bytes"},
      {"subject", [](CompileInput& i, Limits&) { i.spec.subject.repository = "acme"; },
       "subject repository \"acme\" is not <owner>/<name>"},
      {"null changes reported after the subject",
       [](CompileInput& i, Limits&) {
         // The arrays are null and the scope is malformed. The scope is reported, so the subject
         // is judged before the arrays are looked at.
         i.spec.changes = json::List<Change>();
         i.spec.subject.scope = "Shop";
       },
       "subject scope \"Shop\"" + kNotId},
      {"null changes", [](CompileInput& i, Limits&) { i.spec.changes = json::List<Change>(); }, arrays},
      {"null files", [](CompileInput& i, Limits&) { i.spec.files = json::List<FileState>(); }, arrays},
      {"empty changes and files",
       [](CompileInput& i, Limits&) {
         // An explicit empty list is a valid statement that nothing changed or that no file is
         // supplied. Only null, which leaves the question open, is refused.
         i.spec.changes = json::List<Change>::Empty();
         i.spec.files = json::List<FileState>::Empty();
       },
       ""},
      {"changes over maxChanges",
       [](CompileInput& i, Limits& l) {
         // The five default changes have neither path nor status, and each would fail the change
         // rules. The message gives the count instead, so the limit is applied before any entry is
         // examined.
         l.maxChanges = 4;
         i.spec.changes = json::List<Change>(std::vector<Change>(5, Change{}));
       },
       "compile input has 5 changes, limit 4"},
      {"base components", [](CompileInput&, Limits& l) { l.maxComponents = 1; },
       "base catalog has 2 components, limit 1"},
      {"base dependencies",
       [](CompileInput& i, Limits& l) {
         // The copy takes the base from one dependency to two, past the limit of 1. The head keeps
         // its single one and would have passed.
         l.maxDependencies = 1;
         i.spec.base.spec.dependencies.push_back(i.spec.base.spec.dependencies[0]);
       },
       "base catalog has 2 dependencies, limit 1"},
      {"bootstrap groups against maxComponents",
       [](CompileInput& i, Limits& l) {
         // Bootstrap groups and retirements have no limit of their own and borrow maxComponents.
         // The two components fit the limit of 2, so the three groups are what breaks it.
         l.maxComponents = 2;
         i.spec.base.spec.bootstrapGroups = {"a", "b", "c"};
       },
       "base catalog bootstrap or retirement collection exceeds component limit 2"},
      {"retirements against maxComponents",
       [](CompileInput& i, Limits& l) {
         l.maxComponents = 2;
         // The three copies are made before the assignment replaces the list, so r[0] still exists
         // each time it is read through the reference. The base is left alone and passes the same
         // limit, which is why the message names the head.
         auto& r = i.spec.head.spec.retirements;
         r = {r[0], r[0], r[0]};
       },
       "head catalog bootstrap or retirement collection exceeds component limit 2"},
      {"owned prefixes", [](CompileInput&, Limits& l) { l.maxFanOut = 1; },
       "base catalog component \"api\" owns 2 prefixes, limit 1"},
      // api holds 3 stages and web 2: web is the first owner that does not
      // fit.
      {"stages shared by components",
       [&](CompileInput& i, Limits& l) {
         l.maxStages = 4;
         // Retirement stages count against maxStages too. With them removed the base holds 2 for
         // api and 2 for web, exactly 4, and passes. If they stayed, the base would fail at "old"
         // before the head was reached. In the head, api takes 3 and web would bring the total to
         // 5.
         i.spec.base.spec.retirements = json::List<RetirementSpec>::Empty();
         moreStages(i.spec.head);
         i.spec.head.spec.retirements = json::List<RetirementSpec>::Empty();
       },
       "head catalog stages, limit 4, exceeded at \"web\""},
      {"retirement stages draw on the same budget", [](CompileInput&, Limits& l) { l.maxStages = 4; },
       "base catalog stages, limit 4, exceeded at \"old\""},
      {"stage checks counted together",
       [](CompileInput& i, Limits& l) {
         // Three predicates and two postconditions make 5 against a limit of 4, while neither list
         // exceeds it alone. The case would pass if the two lists were bounded separately.
         l.maxChecks = 4;
         StageSpec& s = i.spec.head.spec.components[0].stages[1];
         s.predicates = {fixture::check("o", "a", "r"), fixture::check("o", "b", "r"), fixture::check("o", "c", "r")};
         s.postconditions = {fixture::check("o", "a", "r"), fixture::check("o", "b", "r")};
       },
       "head catalog stage api/deploy exceeds an active collection bound"},
      {"stage locks",
       [](CompileInput& i, Limits& l) {
         // The stage belongs to a retirement, not a component, which shows that stages of both
         // owners go through the same bounds. The message names the owner and the stage,
         // old/cleanup.
         l.maxLocks = 1;
         i.spec.head.spec.retirements[0].stages[0].locks = {"lock:a", "lock:b"};
       },
       "head catalog stage old/cleanup exceeds an active collection bound"},
      {"stage at its bounds",
       [](CompileInput& i, Limits& l) {
         // The same five checks as in the failing case above now meet a limit of exactly 5, and
         // api's two owned prefixes meet a fan-out of exactly 2. Both bounds are inclusive.
         l.maxChecks = 5;
         l.maxFanOut = 2;
         StageSpec& s = i.spec.head.spec.components[0].stages[1];
         s.predicates = {fixture::check("o", "a", "r"), fixture::check("o", "b", "r"), fixture::check("o", "c", "r")};
         s.postconditions = {fixture::check("o", "a", "r"), fixture::check("o", "b", "r")};
       },
       ""},
      // Files are bounded by maxComponents, whatever maxChanges is.
      {"files against maxComponents",
       [](CompileInput& i, Limits& l) {
         l.maxChanges = 1;
         l.maxComponents = 2;
         i.spec.files = {file("a"), file("b"), file("c")};
       },
       "compile input has 3 files, limit 2"},
      {"files within maxComponents above maxChanges",
       [](CompileInput& i, Limits& l) {
         l.maxChanges = 1;
         l.maxComponents = 2;
         i.spec.files = {file("a"), file("b")};
       },
       ""},
      {"coordinate cursors",
       [](CompileInput& i, Limits& l) {
         // Coordinate cursors are bounded by maxComponents. The prior state holds two, which fits,
         // and the added "db" makes three. It does not matter to this check that no component
         // named db exists, since only the count is compared.
         l.maxComponents = 2;
         i.spec.prior.spec.coordinates.push_back({"db", "1"});
       },
       "compile input has 3 coordinate cursors, limit 2"},
      {"debt",
       [](CompileInput& i, Limits& l) {
         // Debt has its own limit. The fixture carries one entry, so the second is the one that
         // goes over.
         l.maxDebt = 1;
         i.spec.prior.spec.debt.push_back({"web-smoke", "web", "postcondition", "smoke test pending"});
       },
       "compile input has 2 debt, limit 1"},
      {"base catalog rules", [](CompileInput& i, Limits&) { i.spec.base.spec.components[1].bump = "huge"; },
       "base catalog: components[1].bump \"huge\" is unsupported (accepted: none, patch, minor, major)"},
      {"head catalog rules", [](CompileInput& i, Limits&) { i.spec.head.spec.bootstrapGroups = {"Core"}; },
       "head catalog: bootstrapGroups[0] \"Core\"" + kNotId},
      {"null catalog dependencies and retirements taken as empty",
       [](CompileInput& i, Limits&) {
         // Null lists inside a catalog are read as empty, unlike the null changes and files of the
         // input itself, which are refused. Code that walks a catalog must therefore cope with a
         // null list even after validation.
         i.spec.head.spec.dependencies = json::List<DependencySpec>();
         i.spec.head.spec.retirements = json::List<RetirementSpec>();
       },
       ""},
      {"prior state rules", [](CompileInput& i, Limits&) { i.spec.prior.kind = "Projection"; },
       "prior state: state projection kind \"Projection\" is unsupported (accepted: StateProjection)"},
      {"prior scope", [](CompileInput& i, Limits&) { i.spec.prior.spec.scope = "shop.dev"; },
       "subject scope \"shop.prod\" does not match prior state scope \"shop.dev\""},
      {"prior admitted source",
       [](CompileInput& i, Limits&) { i.spec.prior.spec.admittedSource = std::string(40, 'f'); },
       "subject base " + std::string(40, 'a') + " is not prior admitted source " + std::string(40, 'f')},
      {"materialization present",
       [](CompileInput& i, Limits&) {
         // Materialization may be absent, but once present both of its members must be digests:
         // here two different ones of 64 hexadecimal digits.
         i.spec.materialization = MaterializationState{std::string(64, '8'), std::string(64, '9')};
       },
       ""},
      {"materialization cycle",
       [](CompileInput& i, Limits&) { i.spec.materialization = MaterializationState{"x", "y"}; },
       "compile input materialization cycle \"x\"" + kNotDigest},
      {"materialization patch",
       [](CompileInput& i, Limits&) {
         // The cycle is valid, so the check reaches the patch. Sixty-four zeros have the right
         // length and alphabet and are still refused, since a digest must not be all zeros.
         i.spec.materialization = MaterializationState{std::string(64, '8'), std::string(64, '0')};
       },
       "compile input materialization patch " + quoted(std::string(64, '0')) + kNotDigest},
      {"change rules", [](CompileInput& i, Limits&) { i.spec.changes.push_back({"b.txt", "renamed", "", "", "", ""}); },
       "changes[1] status \"renamed\" is unsupported (accepted: added, deleted, modified); adapters must disable "
       "rename detection"},
      {"repeated changed path",
       [](CompileInput& i, Limits&) { i.spec.changes.push_back(modified("services/api/main.go")); },
       "compile input repeats changed path \"services/api/main.go\""},
      // The second occurrence is judged on its own first.
      {"repeated change broken itself",
       [](CompileInput& i, Limits&) { i.spec.changes.push_back({"services/api/main.go", "copied", "", "", "", ""}); },
       "changes[1] status \"copied\" is unsupported (accepted: added, deleted, modified); adapters must disable "
       "rename detection"},
      {"file path", [](CompileInput& i, Limits&) { i.spec.files[0].path = "/etc"; },
       "files[0].path \"/etc\" is not a canonical repository path"},
      {"repeated file, before its mode",
       [](CompileInput& i, Limits&) {
         // The second entry repeats the path and has a mode that a file may not have. The repeat
         // is reported, so for files the path is compared with earlier ones before the mode is
         // read. A change works the other way round: its own rules come before the check for a
         // repeat.
         FileState again = file("services/api/VERSION");
         again.mode = "100755";
         i.spec.files.push_back(again);
       },
       "compile input repeats file \"services/api/VERSION\""},
      {"executable file", [](CompileInput& i, Limits&) { i.spec.files[0].mode = "100755"; },
       "files[0].mode \"100755\" is not regular 100644"},
      {"file blob", [](CompileInput& i, Limits&) { i.spec.files[0].blob = "abc"; },
       "files[0].blob \"abc\"" + kNotGit},
      {"content at its bound", [](CompileInput& i, Limits&) { i.spec.files[0].content = std::string(1048576, 'a'); },
       ""},
      {"content one byte over",
       [](CompileInput& i, Limits&) { i.spec.files[0].content = std::string(1048577, 'a'); }, content},
      {"content with NUL", [](CompileInput& i, Limits&) { i.spec.files[0].content = std::string("a\0b", 3); },
       content},
  };
  // Each case gets a new input and its own copy of the hard limits, so an edit cannot leak into
  // the next case and the order of the table does not matter.
  for (const auto& c : cases) {
    CompileInput input = validInput();
    Limits limits = kHardLimits;
    c.edit(input, limits);
    EXPECT_EQ(messageOf(validateInput(limits, input)), c.want) << c.name;
  }
}

// Calls the subject check directly. It is the same check that compile input and plan records
// report through, so the wording here carries no prefix naming the container.
TEST(ValidateSubject, Rules) {
  struct Case {
    std::string name;
    std::function<void(Subject&)> edit;
    std::string want;
  };
  // The upper end is 2^53-1, the largest integer up to which a double holds every whole number
  // exactly. JSON readers that use doubles would confuse 9007199254740992 with its neighbour, so
  // that value is refused. Zero is refused as well, as numbering starts at 1.
  const std::string outside = " is outside the safe range (1 to 9007199254740991)";
  // The result tree has two conditions: it must be an object ID, and it must equal the head tree.
  // A well-formed ID that differs gets the second message, so a plan cannot cover a tree other
  // than the reviewed one.
  const std::vector<Case> cases = {
      {"valid", [](Subject&) {}, ""},
      {"largest pull request", [](Subject& s) { s.pullRequest = 9007199254740991; }, ""},
      {"first pull request", [](Subject& s) { s.pullRequest = 1; }, ""},
      {"repository", [](Subject& s) { s.repository = "Acme/shop"; },
       "subject repository \"Acme/shop\" is not canonical lowercase <owner>/<name>"},
      {"scope", [](Subject& s) { s.scope = "shop prod"; }, "subject scope \"shop prod\"" + kNotId},
      {"protected ref", [](Subject& s) { s.protectedRef = "master"; },
       "subject protectedRef \"master\" is unsupported (accepted: main)"},
      {"pull request 0", [](Subject& s) { s.pullRequest = 0; }, "subject pullRequest 0" + outside},
      {"negative pull request", [](Subject& s) { s.pullRequest = -1; }, "subject pullRequest -1" + outside},
      {"pull request past 2^53-1", [](Subject& s) { s.pullRequest = 9007199254740992; },
       "subject pullRequest 9007199254740992" + outside},
      {"base commit", [](Subject& s) { s.baseCommit = std::string(40, '0'); },
       "subject baseCommit " + quoted(std::string(40, '0')) + kNotGit},
      // Object ids are judged by member name, not member order.
      {"baseTree before headCommit",
       [](Subject& s) {
         // Both IDs are malformed. By name the order is baseCommit, baseTree, headCommit,
         // headTree, resultTree, so baseTree is the one reported whichever was assigned first.
         s.headCommit = "h";
         s.baseTree = "b";
       },
       "subject baseTree \"b\"" + kNotGit},
      {"headTree before resultTree",
       [](Subject& s) {
         // The two trees also differ from each other, yet the malformed headTree is reported. The
         // equality of result and head is tested only after each ID has been accepted.
         s.resultTree = "r";
         s.headTree = "h";
       },
       "subject headTree \"h\"" + kNotGit},
      {"result tree", [](Subject& s) { s.resultTree = "R"; }, "subject resultTree \"R\"" + kNotGit},
      {"result tree differs", [](Subject& s) { s.resultTree = std::string(40, 'f'); },
       "subject result tree " + std::string(40, 'f') + " differs from reviewed head tree " + std::string(40, 'e')},
  };
  for (const auto& c : cases) {
    Subject s = fixture::planSubject();
    c.edit(s);
    EXPECT_EQ(messageOf(validateSubject(s)), c.want) << c.name;
  }
}

// The check runs in the order path, status, shape, modes, blobs. Within modes and blobs the after
// side is read first, so a change with two bad modes names afterMode.
TEST(ValidateChange, Rules) {
  // In the table the first value is the blob before the change and the second the blob after it.
  // An added file has only the second, a deleted file only the first, and a modified file has
  // both.
  const std::string a(40, '1');
  const std::string b(40, '2');
  const std::string rename =
      " is unsupported (accepted: added, deleted, modified); adapters must disable rename detection";
  struct Case {
    std::string name;
    Change change;
    std::string want;
  };
  // Shape means which of the four mode and blob members are empty. It is settled before their
  // values are read: an added file with a stray before blob and mode 120000 is refused for its
  // shape. Because of this, the later checks can skip an empty member as one that the status
  // leaves out on purpose.
  const std::vector<Case> cases = {
      {"added", {"a.txt", "added", "", "100644", "", b}, ""},
      {"deleted", {"a.txt", "deleted", "100755", "", a, ""}, ""},
      {"modified to executable", {"a.txt", "modified", "100644", "100755", a, b}, ""},
      {"path before status", {"/a", "renamed", "", "", "", ""}, "changes[3].path \"/a\" is not a canonical repository path"},
      {"renamed", {"a.txt", "renamed", "100644", "100644", a, b}, "changes[3] status \"renamed\"" + rename},
      {"no status", {"a.txt", "", "", "", "", ""}, "changes[3] status \"\"" + rename},
      {"added with a before blob", {"a.txt", "added", "", "100644", a, b}, "changes[3] added shape is invalid"},
      {"added without after mode", {"a.txt", "added", "", "", "", b}, "changes[3] added shape is invalid"},
      {"deleted with an after mode", {"a.txt", "deleted", "100644", "100644", a, ""},
       "changes[3] deleted shape is invalid"},
      {"modified without after blob", {"a.txt", "modified", "100644", "100644", a, ""},
       "changes[3] modified shape is invalid"},
      {"shape before mode", {"a.txt", "added", "", "120000", a, b}, "changes[3] added shape is invalid"},
      {"symbolic link", {"a.txt", "added", "", "120000", "", b},
       "changes[3].afterMode \"120000\" is not a regular file mode"},
      {"submodule", {"a.txt", "deleted", "160000", "", a, ""},
       "changes[3].beforeMode \"160000\" is not a regular file mode"},
      {"after mode first", {"a.txt", "modified", "160000", "120000", a, b},
       "changes[3].afterMode \"120000\" is not a regular file mode"},
      {"modes before blobs", {"a.txt", "modified", "040000", "100644", a, "x"},
       "changes[3].beforeMode \"040000\" is not a regular file mode"},
      {"after blob first", {"a.txt", "modified", "100644", "100644", "y", "x"}, "changes[3].afterBlob \"x\"" + kNotGit},
      {"before blob", {"a.txt", "deleted", "100644", "", std::string(40, 'A'), ""},
       "changes[3].beforeBlob " + quoted(std::string(40, 'A')) + kNotGit},
  };
  // The caller supplies the "changes[3]" label, and the check puts it in front of each message. An
  // index other than 0 shows that the label is used as given.
  for (const auto& c : cases) EXPECT_EQ(messageOf(validateChange("changes[3]", c.change)), c.want) << c.name;
}

// ---- The plan record ----

TEST(PlanRecord, Rules) {
  using Edit = std::function<void(PlanSpec&)>;
  // The edit sees only the spec, so the envelope cannot be broken from the table. The apiVersion
  // and kind are tried after the loop instead.
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  };
  const std::string collections = "delivery plan collections must be explicit arrays";
  // Null lists of a stage are refused with the stage's id in the message, apart from the text for
  // the plan's own lists. A stage that needs nothing must say so with an empty list.
  const std::string stageLists = "delivery plan stage \"api/deploy\" collections must be explicit arrays";
  const std::string deploy = "delivery plan stage api/deploy";
  const std::string timeout = "delivery plan stage \"api/deploy\" timeoutSeconds ";
  // The rich plan holds two stages: stages[0] is api/build, and stages[1] is api/deploy, which
  // needs it. Edits go mainly to the second, because it has the locks, effects, checks,
  // permissions and outputs that the rules look into.
  const std::vector<Case> cases = {
      {"valid", [](PlanSpec&) {}, ""},
      {"subject", [](PlanSpec& s) { s.subject.pullRequest = 0; }, "subject pullRequest 0 is outside the safe range (1 to 9007199254740991)"},
      {"engine", [](PlanSpec& s) { s.engine = "x"; }, "delivery plan engine \"x\"" + kNotDigest},
      {"baseCatalog before headCatalog",
       [](PlanSpec& s) {
         // Two digests are malformed and baseCatalog is reported, which again follows the order of
         // the names and not the order of assignment.
         s.headCatalog = "h";
         s.baseCatalog = "b";
       },
       "delivery plan baseCatalog \"b\"" + kNotDigest},
      {"headCatalog", [](PlanSpec& s) { s.headCatalog = "h"; }, "delivery plan headCatalog \"h\"" + kNotDigest},
      {"activePolicy", [](PlanSpec& s) { s.activePolicy = std::string(64, '0'); },
       "delivery plan activePolicy " + quoted(std::string(64, '0')) + kNotDigest},
      {"priorState upper case", [](PlanSpec& s) { s.priorState = std::string(64, 'A'); },
       "delivery plan priorState " + quoted(std::string(64, 'A')) + kNotDigest},
      {"priorGeneration", [](PlanSpec& s) { s.priorGeneration = -1; },
       "delivery plan priorGeneration -1 is outside the safe range"},
      {"null changes", [](PlanSpec& s) { s.changes = json::List<Change>(); }, collections},
      {"null impact", [](PlanSpec& s) { s.impact = json::List<ComponentImpact>(); }, collections},
      {"null coordinate proposals", [](PlanSpec& s) { s.coordinateProposals = json::List<CoordinateProposal>(); },
       collections},
      {"null stages", [](PlanSpec& s) { s.stages = json::List<PlanStage>(); }, collections},
      {"null debt", [](PlanSpec& s) { s.debt = json::List<DebtDisposition>(); }, collections},
      // What the rules do not look into.
      {"null lists inside writeback and blast radius",
       [](PlanSpec& s) { s = fixture::nullListsPlan().spec; }, ""},
      {"null lists inside entries",
       [](PlanSpec& s) {
         // Only the plan's top-level lists and the lists of its stages must be explicit. A null
         // inside an impact or a proposal is accepted, so readers of these entries must handle it.
         s.impact[0].reasons = json::List<std::string>();
         s.coordinateProposals[0].artifactSlots = json::List<std::string>();
       },
       ""},
      {"ready for admission with a writeback", [](PlanSpec& s) { s.statePrecondition.admissionReady = true; }, ""},
      {"stage id", [](PlanSpec& s) { s.stages[1].id = "deploy"; },
       "delivery plan stage \"deploy\" is not <component>/<stage>"},
      {"stage id halves", [](PlanSpec& s) { s.stages[1].id = "api/Deploy"; },
       "delivery plan stage stage \"Deploy\"" + kNotId},
      // Every id is read before any stage's own rules.
      {"repeated stage before the stage rules",
       [](PlanSpec& s) {
         // The first stage has a bad component and the second repeats an id. The repeat is
         // reported, so the ids are gathered in a pass of their own before any stage is judged.
         // That pass is also what lets a stage need one that is declared later.
         s.stages[0].component = "API";
         s.stages[1].id = "api/build";
       },
       "delivery plan declares stage \"api/build\" more than once"},
      {"component before retryClass",
       [](PlanSpec& s) {
         // The component is reported although retryClass was broken too. Among a stage's
         // identifiers, component, action, provider and credentialClass are the ones tried ahead
         // of retryClass.
         s.stages[1].retryClass = "R";
         s.stages[1].component = "API";
       },
       "delivery plan stage component \"API\"" + kNotId},
      {"action", [](PlanSpec& s) { s.stages[1].action = ""; }, "delivery plan stage action \"\"" + kNotId},
      {"provider", [](PlanSpec& s) { s.stages[1].provider = "k8s!"; },
       "delivery plan stage provider \"k8s!\"" + kNotId},
      {"credentialClass before retryClass",
       [](PlanSpec& s) {
         s.stages[1].retryClass = "R";
         s.stages[1].credentialClass = "C";
       },
       "delivery plan stage credentialClass \"C\"" + kNotId},
      {"retryClass", [](PlanSpec& s) { s.stages[1].retryClass = "R"; }, "delivery plan stage retryClass \"R\"" + kNotId},
      {"executor without prefix", [](PlanSpec& s) { s.stages[1].executor = std::string(64, 'd'); },
       "delivery plan stage executor " + quoted(std::string(64, 'd')) + " is not an immutable SHA-256 digest"},
      {"executorArtifact kind unknown", [](PlanSpec& s) { s.stages[1].executorArtifact.kind = "Nope"; },
       "delivery plan stage executorArtifact.kind \"Nope\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {"executorArtifact identity", [](PlanSpec& s) { s.stages[1].executorArtifact.identity = "x"; },
       "delivery plan stage executorArtifact.identity \"x\"" + kNotDigest},
      {"executorArtifact of another kind", [](PlanSpec& s) { s.stages[1].executorArtifact.kind = "DeliveryPolicy"; },
       "delivery plan stage \"api/deploy\" executorArtifact names a DeliveryPolicy, not a TrustedArtifact"},
      {"null needs", [&](PlanSpec& s) { s.stages[1].needs = json::List<std::string>(); }, stageLists},
      {"null outputs", [&](PlanSpec& s) { s.stages[1].outputs = json::List<FieldPolicy>(); }, stageLists},
      {"null resolvesDebt", [&](PlanSpec& s) { s.stages[1].resolvesDebt = json::List<std::string>(); }, stageLists},
      {"need of another plan", [](PlanSpec& s) { s.stages[1].needs = {"web/build"}; },
       "delivery plan stage \"api/deploy\" needs \"web/build\", which the plan does not declare"},
      {"need on itself", [](PlanSpec& s) { s.stages[1].needs = {"api/build", "api/deploy"}; },
       "delivery plan stage \"api/deploy\" depends on itself"},
      {"need on a later stage", [](PlanSpec& s) { s.stages[0].needs = {"api/deploy"}; }, ""},
      {"repeated lock", [](PlanSpec& s) { s.stages[1].locks = {"lock:prod", "lock:prod"}; },
       deploy + " locks repeats \"lock:prod\""},
      {"lock", [](PlanSpec& s) { s.stages[1].locks = {"/prod"}; },
       deploy + " locks[0] \"/prod\" is not a bounded resource identifier"},
      {"effect", [](PlanSpec& s) { s.stages[1].effects[0].kind = "delete"; },
       deploy + " effect.kind \"delete\" is unsupported (accepted: create, update, replace, destroy)"},
      {"predicate", [](PlanSpec& s) { s.stages[1].predicates[0].freshness = "stale"; },
       deploy + " predicates[0].freshness \"stale\" is unsupported (accepted: immutable, live-read)"},
      {"repeated postcondition",
       [](PlanSpec& s) { s.stages[1].postconditions.push_back(s.stages[1].postconditions[0]); },
       deploy + " postconditions repeats observer/kind/resource selector registry/manifest/oci:registry.example/api"},
      {"permission verbs out of order", [](PlanSpec& s) { s.stages[1].permissions[0].verbs = {"update", "get"}; },
       deploy + " permissions[0].verbs is not in strictly ascending canonical order at 1"},
      {"output", [](PlanSpec& s) { s.stages[1].outputs[0].binding = "plan"; },
       deploy + " outputs[0].binding \"plan\" is not provider"},
      {"timeout 0", [](PlanSpec& s) { s.stages[1].timeoutSeconds = 0; }, timeout + "0 is outside 1..86400"},
      {"timeout 86401", [](PlanSpec& s) { s.stages[1].timeoutSeconds = 86401; }, timeout + "86401 is outside 1..86400"},
      {"timeout 1", [](PlanSpec& s) { s.stages[1].timeoutSeconds = 1; }, ""},
      {"timeout 86400", [](PlanSpec& s) { s.stages[1].timeoutSeconds = 86400; }, ""},
      {"no-effect plan with an effect", [](PlanSpec& s) { s.noEffect = true; },
       "delivery plan is marked no-effect but stage \"api/deploy\" declares an effect"},
      {"stage rules before the no-effect rule",
       [](PlanSpec& s) {
         // The plan is marked no-effect while api/deploy still declares an effect, and its timeout
         // is out of range as well. The timeout wins, since the no-effect rule is applied after
         // the stage's own rules.
         s.noEffect = true;
         s.stages[1].timeoutSeconds = 0;
       },
       timeout + "0 is outside 1..86400"},
      {"no-effect plan with effectless stages",
       [](PlanSpec& s) {
         // The no-effect mark forbids effects, not stages. With the effects of api/deploy emptied,
         // the plan still carries both of its stages and passes.
         s.noEffect = true;
         s.stages[1].effects = json::List<EffectSpec>::Empty();
       },
       ""},
      {"policy activation of a stage the plan lacks",
       [](PlanSpec& s) { s.policyActivation = OutputSlotRef{"web/deploy", "release"}; }, ""},
      {"policy activation stage", [](PlanSpec& s) { s.policyActivation = OutputSlotRef{"web", "release"}; },
       "delivery plan policyActivation.stage \"web\" is not <component>/<stage>"},
      {"policy activation output", [](PlanSpec& s) { s.policyActivation = OutputSlotRef{"web/deploy", "Release"}; },
       "delivery plan policyActivation.output \"Release\"" + kNotId},
  };
  for (const auto& c : cases) {
    // The rich plan is built again for each case, so an edit that replaces the entire spec does
    // not affect the cases after it.
    Plan plan = fixture::richPlan();
    c.edit(plan.spec);
    EXPECT_EQ(messageOf(plan.validateRecord()), c.want) << c.name;
  }

  Plan plan = fixture::minimalPlan();
  EXPECT_EQ(messageOf(plan.validateRecord()), "") << "minimal";
  // The envelope is checked by validateRecord itself, not only by the decoder, so a plan built in
  // memory with the wrong version is refused too.
  plan.apiVersion = "morvak/v1alpha1";
  EXPECT_EQ(messageOf(plan.validateRecord()),
            "DeliveryPlan apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)");
  // The version is put back first, so that the kind is the only thing wrong and the next message
  // can be about nothing else.
  plan.apiVersion = "morvak/v1alpha2";
  plan.kind = "Plan";
  EXPECT_EQ(messageOf(plan.validateRecord()), "record kind \"Plan\" is not \"DeliveryPlan\"");
}

// The hard ceiling holds, not any policy's: no policy is at hand when a plan
// is read back.
TEST(PlanRecord, StageCeiling) {
  Plan plan = fixture::minimalPlan();
  // The names run from s0 to s8191, which makes 8192 distinct stages. They must differ, because a
  // repeated id would be refused and would hide the result of the count.
  for (int i = 0; i < 8192; ++i) plan.spec.stages.push_back(fixture::planStage("s" + std::to_string(i)));
  EXPECT_EQ(messageOf(plan.validateRecord()), "");
  // One more stage makes 8193. The name s8192 is new, so the refusal comes from the ceiling and
  // not from a repeat.
  plan.spec.stages.push_back(fixture::planStage("s8192"));
  EXPECT_EQ(messageOf(plan.validateRecord()), "delivery plan carries 8193 stages, limit 8192");
}

TEST(ValidatePlanStage, AgainstTheDeclaredSet) {
  // This stage has one need, api/build. Given the set of declared ids as an argument, the check
  // can be run on a single stage without the plan around it.
  const PlanStage deploy = fixture::richPlan().spec.stages[1];
  EXPECT_EQ(messageOf(validatePlanStage({"api/build"}, deploy)), "");
  EXPECT_EQ(messageOf(validatePlanStage({}, deploy)),
            "delivery plan stage \"api/deploy\" needs \"api/build\", which the plan does not declare");
  // Declared or not, a need on the stage itself is refused.
  PlanStage self = deploy;
  // Here the stage's own id is in the declared set, so the lookup alone would accept the need. A
  // separate comparison with the stage's id has to catch it.
  self.needs = {"api/deploy"};
  EXPECT_EQ(messageOf(validatePlanStage({"api/deploy"}, self)), "delivery plan stage \"api/deploy\" depends on itself");
}

// Worked out by hand over the minimal plan, members in byte order.
constexpr char kMinimalPlanBytes[] =
    R"({"apiVersion":"morvak/v1alpha2","kind":"DeliveryPlan","spec":{"activePolicy":"6666666666666666666666666666666666666666666666666666666666666666","baseCatalog":"4444444444444444444444444444444444444444444444444444444444444444","blastRadius":{"allocations":0,"components":[],"creates":[],"destroys":[],"permissions":[],"replacements":[],"stages":0,"updates":[]},"changes":[],"coordinateProposals":[],"debt":[],"engine":"3333333333333333333333333333333333333333333333333333333333333333","headCatalog":"4444444444444444444444444444444444444444444444444444444444444444","impact":[],"materialization":null,"noEffect":true,"policyActivation":null,"policyChange":false,"priorGeneration":7,"priorState":"7777777777777777777777777777777777777777777777777777777777777777","stages":[],"statePrecondition":{"admissionReady":true,"admittedSource":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","policyBarrier":"none","settledSource":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},"subject":{"baseCommit":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","baseTree":"dddddddddddddddddddddddddddddddddddddddd","headCommit":"cccccccccccccccccccccccccccccccccccccccc","headTree":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","protectedRef":"main","pullRequest":42,"repository":"acme/shop","resultTree":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","scope":"shop.prod"},"writeback":null}})";
// Encoding and decoding must both arrive at this identity for the bytes above. It is written out
// as a constant so that a change in the canonical form or in how the identity is computed fails
// the test, even if both directions still agree with each other.
constexpr char kMinimalPlanIdentity[] = "3446f6c2415555b543c87e5aaa4a44d456d6d38300ba5f99d858f9cabb6ed130";

TEST(PlanRecord, CanonicalBytesAndIdentity) {
  EXPECT_TRUE(isDecodableKind("DeliveryPlan"));
  const Plan plan = fixture::minimalPlan();
  // Goes from the fixture to bytes, which are then compared with the constant. Comparing only
  // against a decoded copy would miss a mistake made the same way in both directions.
  auto encoded = EncodeRecord(&plan);
  ASSERT_TRUE(encoded) << messageOf(encoded);
  EXPECT_EQ(encoded->bytes, kMinimalPlanBytes);
  EXPECT_EQ(encoded->identity, kMinimalPlanIdentity);
  // Decoding starts from the constant and not from the encoder's output, so the two directions are
  // tested independently.
  auto decoded = DecodeRecord(kMinimalPlanBytes);
  ASSERT_TRUE(decoded) << messageOf(decoded);
  EXPECT_EQ(decoded->identity, kMinimalPlanIdentity);
  const Plan* back = recordAs<Plan>(*decoded);
  // Stops the test when the record does not hold a Plan, because the next line dereferences the
  // pointer.
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, plan);
}

// A plan read back keeps what its rules do not check as written: the null
// lists inside the writeback and the blast radius stay null, and encode to
// the same bytes again.
TEST(PlanRecord, RoundTripKeepsWhatItDoesNotCheck) {
  // The rich plan covers filled lists and optional members that are present. The other covers null
  // lists that the rules let through, where a codec could easily write an empty list instead.
  const std::vector<std::pair<std::string, Plan>> plans = {{"rich", fixture::richPlan()},
                                                           {"null lists", fixture::nullListsPlan()}};
  for (const auto& [name, plan] : plans) {
    auto encoded = EncodeRecord(&plan);
    ASSERT_TRUE(encoded) << name << ": " << messageOf(encoded);
    auto decoded = DecodeRecord(encoded->bytes);
    ASSERT_TRUE(decoded) << name << ": " << messageOf(decoded);
    const Plan* back = recordAs<Plan>(*decoded);
    ASSERT_NE(back, nullptr) << name;
    EXPECT_EQ(*back, plan) << name;
    // Encodes the copy that was read back. Equal bytes matter beyond equal values: if null came
    // back as an empty list, the text would change from null to [], and the record would no longer
    // encode to what was stored.
    auto again = EncodeRecord(back);
    ASSERT_TRUE(again) << name;
    EXPECT_EQ(again->bytes, encoded->bytes) << name;
    EXPECT_EQ(decoded->identity, encoded->identity) << name;
  }
  const Plan nulls = fixture::nullListsPlan();
  const std::string bytes = EncodeRecord(&nulls).value().bytes;
  // Looks for the literal null in the text. The comparison in the loop would also hold if both
  // encodings wrote [] in its place, so it cannot show this by itself.
  EXPECT_NE(bytes.find(R"("writes":null)"), std::string::npos);
  EXPECT_NE(bytes.find(R"("blastRadius":{"allocations":0,"components":null,"creates":null,"destroys":null,)"
                       R"("permissions":null,"replacements":null,"stages":0,"updates":null})"),
            std::string::npos);
  auto decoded = DecodeRecord(bytes);
  ASSERT_TRUE(decoded) << messageOf(decoded);
  const Plan* back = recordAs<Plan>(*decoded);
  ASSERT_NE(back, nullptr);
  // Confirms null on the decoded side too. Validation does not fill these lists in, so code that
  // uses a decoded plan sees null here, not an empty list.
  EXPECT_TRUE(back->spec.writeback->spec.writes.is_null());
  EXPECT_TRUE(back->spec.blastRadius.components.is_null());
  EXPECT_TRUE(back->spec.blastRadius.permissions.is_null());
}

TEST(PlanRecord, CodecRefusals) {
  // A plan that breaks a rule is neither encoded nor returned when read.
  Plan plan = fixture::minimalPlan();
  // Makes the required debt list null, which breaks a rule without stopping the value from being
  // written as JSON.
  plan.spec.debt = json::List<DebtDisposition>();
  EXPECT_EQ(messageOf(EncodeRecord(&plan)), "delivery plan collections must be explicit arrays");
  // canonicalJSON only writes the value and applies none of the plan's rules. That gives
  // well-formed bytes for a plan that EncodeRecord refuses, which is what is needed to try the
  // same rule on the reading side.
  auto bytes = canonicalJSON(plan);
  ASSERT_TRUE(bytes) << messageOf(bytes);
  EXPECT_EQ(messageOf(DecodeRecord(*bytes)), "delivery plan collections must be explicit arrays");
  // The kind picks the decoder: a trust bundle's spec under the plan's kind
  // reaches the plan's decoder.
  EXPECT_EQ(messageOf(DecodeRecord(R"({"apiVersion":"morvak/v1alpha2","kind":"DeliveryPlan",)"
                                   R"("spec":{"epochs":[],"scope":"prod"}})")),
            "decoding DeliveryPlan: missing JSON field \"activePolicy\" at $.spec");
  // A patch travels inside a plan only; on its own it never decodes.
  auto patch = canonicalJSON(*fixture::richPlan().spec.writeback);
  // The patch has a canonical form, so the refusal that follows is not about malformed JSON.
  ASSERT_TRUE(patch) << messageOf(patch);
  // The kind is looked up before the spec is decoded. WritebackPatch is not among the accepted
  // kinds, so the message names it and lists those that are, in a fixed order that the expected
  // text has to follow.
  EXPECT_EQ(messageOf(DecodeRecord(*patch)),
            "ledger record kind \"WritebackPatch\" is unsupported" + kDecodedHere);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
