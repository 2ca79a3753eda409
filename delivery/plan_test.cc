/*
 * Holds the rules for compile inputs, subjects and changes as tables that pair one edit or value
 * with the exact message expected, where an empty message means acceptance. For inputs and
 * subjects, a row starts from a valid value, breaks something in it and compares the whole text.
 * Rows that break two rules at once fix which one is reported first, so the order of checks is
 * part of what is tested. Collection limits are lowered inside rows, which keeps the inputs small.
 */
#include "delivery/plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "delivery/canonical.h"
#include "delivery/record.h"
#include "testsupport/catalog_fixture.h"
#include "testsupport/messages.h"
#include "testsupport/plan_record_fixture.h"

namespace morvak::delivery {
namespace {

using testsupport::messageOf;

// These tails start with a space because they follow the quoted value in a message.
const std::string kNotId = " is not a canonical identifier";
const std::string kNotGit = " is not a full nonzero lowercase Git object ID";
const std::string kNotDigest = " is not a full nonzero lowercase SHA-256 digest";

// Adds quotes without escaping, so it matches a %q rendering only for plain text such as the
// hexadecimal ids used here.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The spec is filled by position. Scope "shop.prod" and the forty 'a's have to agree with the
// subject of validInput, since the scope and admitted-source rows compare them. The two
// coordinates and the single debt entry are the starting counts that the cursor and debt rows add
// one to.
StateProjection priorState() {
  StateProjection p;
  p.apiVersion = "morvak/v1alpha2";
  p.kind = "StateProjection";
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

// A content-only edit: both modes are equal and the blobs differ. The order after the status is
// before mode, after mode, before blob, after blob.
Change modified(std::string path) {
  return {std::move(path), "modified", "100644", "100644", std::string(40, '1'), std::string(40, '2')};
}

// The blob is a well-formed id, not the hash of the content. Rows replace the content and keep the
// blob, and the one with 1048576 bytes is still expected to pass, so the rules do not tie the two
// together.
FileState file(std::string path) { return {std::move(path), "100644", std::string(40, '5'), "2.0.1\n"}; }

// Valid: the subject's base is the prior admitted source, one change, one
// projection file.
CompileInput validInput() {
  // Base and head are separate copies of the same catalog, so a row can break one and see that
  // side named in the message. Materialization stays unset, which is valid; the rows that need it
  // set it themselves.
  CompileInput in;
  in.apiVersion = "morvak/v1alpha2";
  in.kind = "CompileInput";
  in.spec.subject = fixture::planSubject();
  in.spec.base = fixture::baseCatalog();
  in.spec.head = fixture::baseCatalog();
  in.spec.changes = {modified("services/api/main.go")};
  in.spec.files = {file("services/api/VERSION")};
  in.spec.prior = priorState();
  return in;
}

TEST(ValidateInput, RulesInOrder) {
  using Edit = std::function<void(CompileInput&, Limits&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  };
  const std::string exceeds = " exceeds its semantic record bound: canonical JSON exceeds ";
  // Explicit means not null: a default-constructed list is null and gets this message, while
  // List::Empty() is accepted.
  const std::string arrays = "compile input change and file arrays must be explicit";
  // One message serves three causes, so the content rows cannot tell by the text which of them was
  // found.
  const std::string content = "files[0].content is too large, invalid UTF-8, or contains NUL";
  // Adds one stage to the first component, taking api from two stages to three.
  const auto moreStages = [](Catalog& c) { c.spec.components[0].stages.push_back(fixture::stage("test")); };
  const std::vector<Case> cases = {
      {"valid", [](CompileInput&, Limits&) {}, ""},
      {"apiVersion",
       [](CompileInput& i, Limits&) {
         // The kind is broken too, so this row shows that apiVersion is judged first.
         i.apiVersion = "morvak/v1alpha1";
         i.kind = "Other";
       },
       "compile input apiVersion \"morvak/v1alpha1\" is unsupported"},
      {"kind", [](CompileInput& i, Limits&) { i.kind = "Other"; }, "compile input kind \"Other\" is unsupported"},
      // The whole input is sized before anything inside it is judged.
      {"input over its bound, before the subject",
       [](CompileInput& i, Limits&) {
         // The content alone is as long as the bound of 8388608 bytes, so the JSON around it takes
         // the input over. It also breaks the smaller bound on file content, and the repository is
         // bad, yet the size of the whole is what must be reported.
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
         // Both the null list and the scope are wrong. Expecting the scope message places the
         // check for explicit arrays after the subject rules.
         i.spec.changes = json::List<Change>();
         i.spec.subject.scope = "Shop";
       },
       "subject scope \"Shop\"" + kNotId},
      {"null changes", [](CompileInput& i, Limits&) { i.spec.changes = json::List<Change>(); }, arrays},
      {"null files", [](CompileInput& i, Limits&) { i.spec.files = json::List<FileState>(); }, arrays},
      {"empty changes and files",
       [](CompileInput& i, Limits&) {
         // The counterpart of the two null rows: nothing changed and no files is a valid input as
         // long as both lists are explicit.
         i.spec.changes = json::List<Change>::Empty();
         i.spec.files = json::List<FileState>::Empty();
       },
       ""},
      {"changes over maxChanges",
       [](CompileInput& i, Limits& l) {
         // Five default changes have empty paths and would each break the change rules. The count
         // message shows that the list is measured, 5 against 4, before its entries are judged.
         l.maxChanges = 4;
         i.spec.changes = json::List<Change>(std::vector<Change>(5, Change{}));
       },
       "compile input has 5 changes, limit 4"},
      {"base components", [](CompileInput&, Limits& l) { l.maxComponents = 1; },
       "base catalog has 2 components, limit 1"},
      {"base dependencies",
       [](CompileInput& i, Limits& l) {
         // The catalog starts with one dependency, so repeating it makes two against a limit of 1.
         // The count is expected even though the entries are duplicates.
         l.maxDependencies = 1;
         i.spec.base.spec.dependencies.push_back(i.spec.base.spec.dependencies[0]);
       },
       "base catalog has 2 dependencies, limit 1"},
      {"bootstrap groups against maxComponents",
       [](CompileInput& i, Limits& l) {
         // The limit of 2 still admits the catalog's two components, so only the three groups are
         // over it.
         l.maxComponents = 2;
         i.spec.base.spec.bootstrapGroups = {"a", "b", "c"};
       },
       "base catalog bootstrap or retirement collection exceeds component limit 2"},
      {"retirements against maxComponents",
       [](CompileInput& i, Limits& l) {
         // Only the head is edited, so the base passes the same limit first and the message names
         // the head. The braces copy r[0] three times before the assignment replaces the list they
         // read from.
         l.maxComponents = 2;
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
         // Clearing the retirements of the base leaves its components with 2 + 2 = 4 stages,
         // exactly the limit, so the check gets as far as the head. There api takes 3 and leaves
         // 1, too few for the 2 of web. The next row keeps the retirements, and the base then
         // fails at "old" once its components have used up all 4.
         l.maxStages = 4;
         i.spec.base.spec.retirements = json::List<RetirementSpec>::Empty();
         moreStages(i.spec.head);
         i.spec.head.spec.retirements = json::List<RetirementSpec>::Empty();
       },
       "head catalog stages, limit 4, exceeded at \"web\""},
      {"retirement stages draw on the same budget", [](CompileInput&, Limits& l) { l.maxStages = 4; },
       "base catalog stages, limit 4, exceeded at \"old\""},
      {"stage checks counted together",
       [](CompileInput& i, Limits& l) {
         // Three predicates and two postconditions make 5 checks against a limit of 4. Neither
         // list is over the limit by itself, so the row fails only if the two are added together.
         l.maxChecks = 4;
         StageSpec& s = i.spec.head.spec.components[0].stages[1];
         s.predicates = {fixture::check("o", "a", "r"), fixture::check("o", "b", "r"), fixture::check("o", "c", "r")};
         s.postconditions = {fixture::check("o", "a", "r"), fixture::check("o", "b", "r")};
       },
       "head catalog stage api/deploy exceeds an active collection bound"},
      {"stage locks",
       [](CompileInput& i, Limits& l) {
         // Uses a stage of a retirement, so the row also shows that the bounds on a stage are not
         // limited to those of components.
         l.maxLocks = 1;
         i.spec.head.spec.retirements[0].stages[0].locks = {"lock:a", "lock:b"};
       },
       "head catalog stage old/cleanup exceeds an active collection bound"},
      {"stage at its bounds",
       [](CompileInput& i, Limits& l) {
         // The same five checks as above, now with a limit of 5, and a fan-out limit equal to the
         // two prefixes that api owns. Reaching a limit exactly must be accepted.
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
         // The two limits differ so that the message can tell them apart: three files are refused
         // with "limit 2", which is maxComponents, and not with 1.
         l.maxChanges = 1;
         l.maxComponents = 2;
         i.spec.files = {file("a"), file("b"), file("c")};
       },
       "compile input has 3 files, limit 2"},
      {"files within maxComponents above maxChanges",
       [](CompileInput& i, Limits& l) {
         // Two files are over maxChanges but equal to maxComponents, so they pass; the single
         // change fits its own limit of 1.
         l.maxChanges = 1;
         l.maxComponents = 2;
         i.spec.files = {file("a"), file("b")};
       },
       ""},
      {"coordinate cursors",
       [](CompileInput& i, Limits& l) {
         // Adds a third cursor to the two of priorState. The limit is maxComponents, and 2 still
         // lets both catalogs through.
         l.maxComponents = 2;
         i.spec.prior.spec.coordinates.push_back({"db", "1"});
       },
       "compile input has 3 coordinate cursors, limit 2"},
      {"debt",
       [](CompileInput& i, Limits& l) {
         // Adds a second entry to the one in priorState, giving 2 against 1.
         l.maxDebt = 1;
         i.spec.prior.spec.debt.push_back({"web-smoke", "web", "postcondition", "smoke test pending"});
       },
       "compile input has 2 debt, limit 1"},
      {"base catalog rules", [](CompileInput& i, Limits&) { i.spec.base.spec.components[1].bump = "huge"; },
       "base catalog: components[1].bump \"huge\" is unsupported"},
      {"head catalog rules", [](CompileInput& i, Limits&) { i.spec.head.spec.bootstrapGroups = {"Core"}; },
       "head catalog: bootstrapGroups[0] \"Core\"" + kNotId},
      {"null catalog dependencies and retirements taken as empty",
       [](CompileInput& i, Limits&) {
         // Null lists are fine here, unlike the changes and files of the input, where null is
         // refused.
         i.spec.head.spec.dependencies = json::List<DependencySpec>();
         i.spec.head.spec.retirements = json::List<RetirementSpec>();
       },
       ""},
      {"prior state rules", [](CompileInput& i, Limits&) { i.spec.prior.kind = "Projection"; },
       "prior state: state projection kind \"Projection\" is unsupported"},
      {"prior scope", [](CompileInput& i, Limits&) { i.spec.prior.spec.scope = "shop.dev"; },
       "subject scope \"shop.prod\" does not match prior state scope \"shop.dev\""},
      {"prior admitted source",
       [](CompileInput& i, Limits&) { i.spec.prior.spec.admittedSource = std::string(40, 'f'); },
       "subject base " + std::string(40, 'a') + " is not prior admitted source " + std::string(40, 'f')},
      {"materialization present",
       [](CompileInput& i, Limits&) {
         // Both values are 64 lowercase hexadecimal digits and not all zero, which is the form the
         // next two rows break.
         i.spec.materialization = MaterializationState{std::string(64, '8'), std::string(64, '9')};
       },
       ""},
      {"materialization cycle",
       [](CompileInput& i, Limits&) { i.spec.materialization = MaterializationState{"x", "y"}; },
       "compile input materialization cycle \"x\"" + kNotDigest},
      {"materialization patch",
       [](CompileInput& i, Limits&) {
         // The cycle is well formed so that the check reaches the patch. Its 64 zeros have the
         // right length and alphabet and fail only the nonzero rule.
         i.spec.materialization = MaterializationState{std::string(64, '8'), std::string(64, '0')};
       },
       "compile input materialization patch " + quoted(std::string(64, '0')) + kNotDigest},
      {"change rules", [](CompileInput& i, Limits&) { i.spec.changes.push_back({"b.txt", "renamed", "", "", "", ""}); },
       "changes[1] status \"renamed\" is unsupported; adapters must disable rename detection"},
      {"repeated changed path",
       [](CompileInput& i, Limits&) { i.spec.changes.push_back(modified("services/api/main.go")); },
       "compile input repeats changed path \"services/api/main.go\""},
      // The second occurrence is judged on its own first.
      {"repeated change broken itself",
       [](CompileInput& i, Limits&) { i.spec.changes.push_back({"services/api/main.go", "copied", "", "", "", ""}); },
       "changes[1] status \"copied\" is unsupported; adapters must disable rename detection"},
      {"file path", [](CompileInput& i, Limits&) { i.spec.files[0].path = "/etc"; },
       "files[0].path \"/etc\" is not a canonical repository path"},
      {"repeated file, before its mode",
       [](CompileInput& i, Limits&) {
         // The second entry repeats the path and also has a mode that is not allowed. The repeat
         // must be reported, which places that check between the path and the mode. Changes work
         // the other way round: there the entry's own rules come before the repeat.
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
  for (const auto& c : cases) {
    // Input and limits are rebuilt for each row, because edits change both in place and would
    // otherwise carry over into later rows.
    CompileInput input = validInput();
    Limits limits = kHardLimits;
    c.edit(input, limits);
    // The whole message is compared, so a change of wording, or of which rule fires first, shows
    // up here.
    EXPECT_EQ(messageOf(validateInput(limits, input)), c.want) << c.name;
  }
}

TEST(ValidateSubject, Rules) {
  struct Case {
    std::string name;
    std::function<void(Subject&)> edit;
    std::string want;
  };
  const std::string outside = " is outside the safe range";
  // Pull request numbers run from 1 to 9007199254740991 inclusive. Both ends have a row that
  // passes, and 0 and 9007199254740992 are the nearest values that must fail.
  const std::vector<Case> cases = {
      {"valid", [](Subject&) {}, ""},
      {"largest pull request", [](Subject& s) { s.pullRequest = 9007199254740991; }, ""},
      {"first pull request", [](Subject& s) { s.pullRequest = 1; }, ""},
      {"repository", [](Subject& s) { s.repository = "Acme/shop"; },
       "subject repository \"Acme/shop\" is not canonical lowercase <owner>/<name>"},
      {"scope", [](Subject& s) { s.scope = "shop prod"; }, "subject scope \"shop prod\"" + kNotId},
      {"protected ref", [](Subject& s) { s.protectedRef = "master"; },
       "subject protectedRef \"master\" is unsupported"},
      {"pull request 0", [](Subject& s) { s.pullRequest = 0; }, "subject pullRequest 0" + outside},
      {"negative pull request", [](Subject& s) { s.pullRequest = -1; }, "subject pullRequest -1" + outside},
      {"pull request past 2^53-1", [](Subject& s) { s.pullRequest = 9007199254740992; },
       "subject pullRequest 9007199254740992" + outside},
      {"base commit", [](Subject& s) { s.baseCommit = std::string(40, '0'); },
       "subject baseCommit " + quoted(std::string(40, '0')) + kNotGit},
      // Object ids are judged by member name, not member order.
      {"baseTree before headCommit",
       [](Subject& s) {
         // Both ids are broken. "baseTree" sorts before "headCommit", so it is the one reported.
         s.headCommit = "h";
         s.baseTree = "b";
       },
       "subject baseTree \"b\"" + kNotGit},
      {"headTree before resultTree",
       [](Subject& s) {
         // Again two broken ids: "headTree" sorts before "resultTree". Their ill-formed text is
         // also reported ahead of any difference between the two trees.
         s.resultTree = "r";
         s.headTree = "h";
       },
       "subject headTree \"h\"" + kNotGit},
      {"result tree", [](Subject& s) { s.resultTree = "R"; }, "subject resultTree \"R\"" + kNotGit},
      {"result tree differs", [](Subject& s) { s.resultTree = std::string(40, 'f'); },
       "subject result tree " + std::string(40, 'f') + " differs from reviewed head tree " + std::string(40, 'e')},
  };
  for (const auto& c : cases) {
    // A new subject for each row, since the edit changes it in place.
    Subject s = fixture::planSubject();
    c.edit(s);
    EXPECT_EQ(messageOf(validateSubject(s)), c.want) << c.name;
  }
}

TEST(ValidateChange, Rules) {
  const std::string a(40, '1');
  const std::string b(40, '2');
  const std::string rename = " is unsupported; adapters must disable rename detection";
  struct Case {
    std::string name;
    Change change;
    std::string want;
  };
  // The fields after the status are before mode, after mode, before blob and after blob. An added
  // change must leave the before pair empty, a deleted one the after pair, and a modified one
  // fills all four. Checks are expected in the order path, status, shape, modes, blobs, with the
  // after side ahead of the before side. So an added change with mode "120000" and a before blob
  // is refused for its shape, not its mode.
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
  // "changes[3]" is only the label put in front of messages; the change is judged alone, with no
  // list behind it.
  for (const auto& c : cases) EXPECT_EQ(messageOf(validateChange("changes[3]", c.change)), c.want) << c.name;
}

}  // namespace
}  // namespace morvak::delivery
