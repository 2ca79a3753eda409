/*
 * Checks RenderMarkdown against whole expected texts and exact error messages. Two fixtures carry
 * the tests: richPlan fills every section, and emptyPlan leaves the lists empty so that single
 * fields can be varied. RenderMarkdown refuses a plan whose digest is not the identity it is
 * given, so a test that alters emptyPlan must take the identity with identityOf after the change.
 * The identity of richPlan is a fixed constant instead, so an edit to that plan calls for new
 * values of kRichIdentity, kRichView and, if the writeback changes, kRichPatch.
 */
#include "delivery/compiler/render.h"

#include <gtest/gtest.h>

#include <string>

#include "delivery/json/canonical.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// The constants at this level are initialised from top to bottom, and kRichView is built from
// these two and from the identities, so it must stay below them.
const std::string kBase(40, 'b');
const std::string kHead(40, 'c');

// A literal uses only type and value, an output only type, stage and output; callers pass empty
// strings for the half that does not apply.
ValueExpression expression(std::string kind, std::string type, std::string value, std::string stage,
                           std::string output) {
  return ValueExpression{std::move(kind), std::move(type), std::move(value), std::move(stage), std::move(output)};
}

// Builds a stage with its lists still empty; richPlan then fills the ones it wants to see in the
// view. The component is fixed, so ids passed here should begin with web.
PlanStage stage(std::string id, std::string action, std::string provider, char executor, char artifact,
                std::string credentialClass) {
  PlanStage s;
  s.id = std::move(id);
  s.component = "web";
  s.action = std::move(action);
  s.provider = std::move(provider);
  // One character repeated 64 times gives a value of digest length that is easy to tell apart in a
  // failed comparison: '9' for the build stage, '8' for the deploy stage.
  s.executor = "sha256:" + std::string(64, executor);
  s.executorArtifact = RecordRef{"TrustedArtifact", std::string(64, artifact)};
  s.credentialClass = std::move(credentialClass);
  // Marks the lists present, so one that a test leaves alone is empty rather than null.
  for (auto* l : {&s.needs, &s.locks, &s.resolvesDebt}) l->SetPresent();
  s.inputs.SetPresent();
  s.outputs.SetPresent();
  s.permissions.SetPresent();
  s.effects.SetPresent();
  s.predicates.SetPresent();
  s.postconditions.SetPresent();
  // The view shows neither the retry class nor the timeout, so a change to them alters no line of
  // the stage itself.
  s.retryClass = "safe";
  s.timeoutSeconds = 600;
  return s;
}

// A plan with something in every section: a label of each kind, escaped
// reasons and descriptions, both expectation forms, needs, an empty verb
// list, both debt actions, a writeback (its path with an underscore, written
// as it stands) and all three admission blockers.
Plan richPlan() {
  Plan plan;
  plan.apiVersion = "morvak/v1alpha2";
  plan.kind = "DeliveryPlan";
  PlanSpec& p = plan.spec;
  p.subject = Subject{"acme/shop", "prod", "main", 42, kBase, kHead, std::string(40, 'd'), std::string(40, 'e'),
                      std::string(40, 'e')};
  // Each digest repeats a different digit, so a renderer that printed the wrong field would show
  // the wrong digit: the view must carry 1 for the engine and 4 for the active policy, and none of
  // the others.
  p.engine = std::string(64, '1');
  p.baseCatalog = std::string(64, '2');
  p.headCatalog = std::string(64, '3');
  p.activePolicy = std::string(64, '4');
  p.priorState = std::string(64, '5');
  p.priorGeneration = 7;
  // The settled source is all 'a' while the base commit is all 'b', and the barrier is not "none".
  // With effects present, that gives two of the three blockers; the writeback set further down
  // gives the third.
  p.statePrecondition = StatePrecondition{std::string(40, 'a'), std::string(40, 'a'), std::string(64, '6'), false};
  p.changes = {Change{".morvak/catalog/web.json", "modified", "100644", "100644", std::string(40, '7'),
                      std::string(40, '8')}};
  // The api entry has no earlier form and so reads as create. The lib entry has no reasons, which
  // leaves its line ending in a blank. The web reasons hold characters that must be escaped, and
  // the comma between them is added by the renderer.
  p.impact = {
      ComponentImpact{"api", false, true, true, {"new_component"}},
      ComponentImpact{"lib", true, false, false, json::List<std::string>::Empty()},
      ComponentImpact{"web", true, true, false, {"path <a&b>", "x*y"}},
  };
  // Two artifact slots, of which the view gives only the count.
  p.coordinateProposals = {CoordinateProposal{"web", "semver", "minor", "1.2.3", "1.3.0", {"image", "sbom"}}};

  PlanStage build = stage("web/build_1", "build", "ci", '9', 'a', "builder");
  // The verbs are deliberately out of alphabetical order: the view must print write,read, which
  // shows that rendering does not sort.
  build.permissions = {PermissionGrant{"repo:acme/shop", {"write", "read"}}};
  // The description holds each of the nine characters markdownText escapes. The resource holds
  // brackets and an underscore too, but sits in a code span and must come out unchanged.
  build.effects = {EffectSpec{"create", "bucket:[a]_b", "makes *the* `bucket` & <more> [x]_y\\z"}};
  // The output form of an expectation; its underscores in build_1 and image_ref come out escaped,
  // since the expected value stands outside a code span.
  build.predicates = {CheckSpec{"registry", "image", "img:web", "immutable",
                                expression("output", "digest", "", "web/build_1", "image_ref")}};
  PlanStage deploy = stage("web/deploy", "deploy", "cloud", '8', 'b', "deployer");
  // Two needs show the separator, while the build stage has none and shows the word for an empty
  // list.
  deploy.needs = {"api/setup", "web/build_1"};
  // With no verbs the permission line keeps an empty code span before the resource.
  deploy.permissions = {PermissionGrant{"dns:", json::List<std::string>::Empty()}};
  deploy.effects = {EffectSpec{"replace", "dns:shop", "swap"}};
  deploy.postconditions = {
      CheckSpec{"dns", "record", "dns:shop", "live-read", expression("literal", "string", "a_b", "", "")}};
  p.stages = {build, deploy};

  // The carried debt names no stage, because the view prints a stage only for a debt that is
  // resolved.
  p.debt = {DebtDisposition{"d1", "web", "carry", ""}, DebtDisposition{"d2", "api", "resolve", "api/setup"}};
  p.policyActivation = OutputSlotRef{"web/deploy", "policy"};
  p.policyChange = true;
  p.noEffect = false;
  WritebackPatch w;
  w.apiVersion = "morvak/v1alpha2";
  w.kind = "WritebackPatch";
  w.spec = WritebackPatchSpec{std::string(64, 'd'), kHead, "catalog-projections-v1",
                              {WritebackFile{".morvak/projections/web_app.json", "100644", std::string(40, '7'),
                                             std::string(64, 'e'), std::string(64, 'f'), "{}\n"}}};
  p.writeback = w;
  // These figures are set by hand and are what the view prints, so they have to agree with the
  // stages and proposals above. Creates and replacements get a heading with entries; updates and
  // destroys are empty and show only a count of 0. The view does not show the permissions listed
  // here.
  BlastRadius& b = p.blastRadius;
  b.components = {"api", "lib", "web"};
  b.creates = {"bucket:[a]_b"};
  b.updates = json::List<std::string>::Empty();
  b.replacements = {"dns:shop"};
  b.destroys = json::List<std::string>::Empty();
  b.permissions = {PermissionUse{"web/build_1", "repo:acme/shop", {"read", "write"}},
                   PermissionUse{"web/deploy", "dns:", json::List<std::string>::Empty()}};
  b.stages = 2;
  b.allocations = 1;
  return plan;
}

// Worked out independently from the plan's canonical JSON.
const std::string kRichIdentity = "1b1f4e5536d5047b581bf07203443bec5aac2fbdad20f8433128affa5769c8b4";
// The digest of the writeback patch alone, printed on the patch line; the plan's identity above is
// a different value that covers the patch as well.
const std::string kRichPatch = "a9d729e517e8a29212e1405bbdeec99f3126f750391594d49b3f637ab456b1d7";

// The dash is spelled as its three UTF-8 bytes, so the expected text does not depend on how the
// compiler encodes a universal character name. A doubled backslash in these literals is one
// backslash in the view.
const std::string kRichView =
    "# Delivery plan `" + kRichIdentity + "`\n"
    "\n"
    "- Repository: `acme/shop`\n"
    "- Pull request: `42`\n"
    "- Base: `" + kBase + "`\n"
    "- Reviewed head: `" + kHead + "`\n"
    "- Engine: `" + std::string(64, '1') + "`\n"
    "- Active policy: `" + std::string(64, '4') + "`\n"
    "- Classification: **effectful**\n"
    "- Policy change barrier: `true`\n"
    "- Proposed policy activation: `web/deploy/policy`\n"
    "- Admission ready: `false`\n"
    "- Admission blockers: same-PR writeback is required; an earlier policy barrier is unsettled; "
    "the effectful base is not settled\n"
    "\n"
    "## Blast radius\n"
    "\n"
    "- Components: 3\n"
    "- Stages: 2\n"
    "- Coordinate proposals: 1\n"
    "- Creates: 1\n"
    "- Updates: 0\n"
    "- Replacements: 1\n"
    "- Destroys: 0\n"
    "\n"
    "### Creates\n"
    "\n"
    "- `bucket:[a]_b`\n"
    "\n"
    "### Replacements\n"
    "\n"
    "- `dns:shop`\n"
    "\n"
    "## Affected components\n"
    "\n"
    "- `api` (create): new\\_component\n"
    "- `lib` (update): \n"
    "- `web` (update): path &lt;a&amp;b&gt;, x\\*y\n"
    "\n"
    "## Proposed coordinates\n"
    "\n"
    "- `web`: `1.2.3` -> `1.3.0` (minor via `semver`; 2 unresolved artifact slots)\n"
    "\n"
    "## Stages\n"
    "\n"
    "1. `web/build_1`\n"
    "   - Action: `build` via `ci`\n"
    "   - Executor: `sha256:" + std::string(64, '9') + "`\n"
    "   - Credential class: `builder`\n"
    "   - Needs: none\n"
    "   - Effect: **create** `bucket:[a]_b` \xE2\x80\x94 "
    "makes \\*the\\* \\`bucket\\` &amp; &lt;more&gt; \\[x\\]\\_y\\\\z\n"
    "   - Predicate: `registry/image` on `img:web` expects digest from web/build\\_1/image\\_ref; "
    "freshness `immutable`\n"
    "   - Permission: `write,read` on `repo:acme/shop`\n"
    "2. `web/deploy`\n"
    "   - Action: `deploy` via `cloud`\n"
    "   - Executor: `sha256:" + std::string(64, '8') + "`\n"
    "   - Credential class: `deployer`\n"
    "   - Needs: `api/setup`, `web/build_1`\n"
    "   - Effect: **replace** `dns:shop` \xE2\x80\x94 swap\n"
    "   - Final proof: `dns/record` on `dns:shop` expects string literal a\\_b; freshness `live-read`\n"
    "   - Permission: `` on `dns:`\n"
    "\n"
    "## Delivery debt\n"
    "\n"
    "- `d1` for `web`: carry\n"
    "- `d2` for `api`: resolve in `api/setup`\n"
    "\n"
    "## Same-PR writeback\n"
    "\n"
    "- Cycle: `" + std::string(64, 'd') + "`\n"
    "- Expected head: `" + kHead + "`\n"
    "- Patch: `" + kRichPatch + "`\n"
    "- Replace `.morvak/projections/web_app.json` (`" + std::string(64, 'e') + "` -> `" + std::string(64, 'f') + "`)\n";

// A ready, no-effect plan with nothing in it; the lists a read-back plan may
// leave null (the blast radius's) are null.
Plan emptyPlan() {
  Plan plan;
  plan.apiVersion = "morvak/v1alpha2";
  plan.kind = "DeliveryPlan";
  PlanSpec& p = plan.spec;
  p.subject = Subject{"acme/shop", "prod", "main", 7, kBase, kHead, std::string(40, 'd'), std::string(40, 'e'),
                      std::string(40, 'e')};
  p.engine = std::string(64, '1');
  p.baseCatalog = p.headCatalog = std::string(64, '2');
  p.activePolicy = std::string(64, '4');
  p.priorState = std::string(64, '5');
  // With the barrier at "none", the settled source equal to the base, no effects and no writeback,
  // no admission blocker applies. A test can then turn readiness off and still get an empty list
  // of reasons.
  p.statePrecondition = StatePrecondition{kBase, kBase, "none", true};
  p.changes = json::List<Change>::Empty();
  p.impact = json::List<ComponentImpact>::Empty();
  p.coordinateProposals = json::List<CoordinateProposal>::Empty();
  p.stages = json::List<PlanStage>::Empty();
  p.debt = json::List<DebtDisposition>::Empty();
  p.noEffect = true;
  return plan;
}

// A failed digest becomes an empty string, so the failure surfaces in the assertion of the test
// that uses it.
std::string identityOf(const Plan& plan) {
  auto d = canonicalDigest(plan);
  return d ? d->identity : std::string();
}

// The readiness argument is one or two complete lines with their newlines, because the blockers
// line exists only when the plan is not ready.
std::string emptyView(const std::string& identity, const std::string& readiness) {
  return "# Delivery plan `" + identity + "`\n"
         "\n"
         "- Repository: `acme/shop`\n"
         "- Pull request: `7`\n"
         "- Base: `" + kBase + "`\n"
         "- Reviewed head: `" + kHead + "`\n"
         "- Engine: `" + std::string(64, '1') + "`\n"
         "- Active policy: `" + std::string(64, '4') + "`\n"
         "- Classification: **no-effect**\n"
         "- Policy change barrier: `false`\n"
         "- Proposed policy activation: none\n" +
         readiness +
         "\n"
         "## Blast radius\n"
         "\n"
         "- Components: 0\n"
         "- Stages: 0\n"
         "- Coordinate proposals: 0\n"
         "- Creates: 0\n"
         "- Updates: 0\n"
         "- Replacements: 0\n"
         "- Destroys: 0\n"
         "\n"
         "## Affected components\n"
         "\n"
         "None.\n"
         "\n"
         "## Proposed coordinates\n"
         "\n"
         "None.\n"
         "\n"
         "## Stages\n"
         "\n"
         "None.\n"
         "\n"
         "## Delivery debt\n"
         "\n"
         "None.\n"
         "\n"
         "## Same-PR writeback\n"
         "\n"
         "None; this plan is at the materialization fixed point.\n";
}

TEST(RenderMarkdown, RichPlanByteForByte) {
  const Plan plan = richPlan();
  // Comparing the identity first makes a changed fixture or encoding show up here as two digests,
  // before any text is compared.
  ASSERT_EQ(identityOf(plan), kRichIdentity);
  auto view = RenderMarkdown(kRichIdentity, 1048576, plan);
  ASSERT_TRUE(view) << messageOf(view);
  EXPECT_EQ(*view, kRichView);
}

TEST(RenderMarkdown, EmptyPlanByteForByte) {
  struct Case {
    std::string name;
    bool ready;
    std::string readiness;
  };
  const Case cases[] = {
      {"ready: no blockers line", true, "- Admission ready: `true`\n"},
      // Not ready, yet no reason applies: the line ends after its blank.
      {"not ready, no reason", false, "- Admission ready: `false`\n- Admission blockers: \n"},
  };
  for (const Case& c : cases) {
    Plan plan = emptyPlan();
    // Readiness is part of the plan, so the identity is taken only after it is set; the same
    // identity also heads the expected view.
    plan.spec.statePrecondition.admissionReady = c.ready;
    const std::string id = identityOf(plan);
    auto view = RenderMarkdown(id, 1048576, plan);
    ASSERT_TRUE(view) << c.name << ": " << messageOf(view);
    EXPECT_EQ(*view, emptyView(id, c.readiness)) << c.name;
  }
}

TEST(RenderMarkdown, LimitExactFitPassesOneLessRefuses) {
  const Plan plan = richPlan();
  // The size counts bytes, not characters, so each dash in the text adds three.
  const auto size = static_cast<std::int64_t>(kRichView.size());
  auto exact = RenderMarkdown(kRichIdentity, size, plan);
  ASSERT_TRUE(exact) << messageOf(exact);
  EXPECT_EQ(*exact, kRichView);

  struct Case {
    std::string name;
    std::int64_t limit;
    std::string want;
  };
  // At one byte short the last line's text still fits exactly and only its closing newline does
  // not, which must be enough to refuse the view. A limit of 1 passes the range check and fails at
  // the title line, while 0, -5 and 1048577 fail the range check and get its message.
  const Case cases[] = {
      {"one byte short", size - 1,
       "delivery plan view exceeds " + std::to_string(size - 1) + " bytes; refusing to truncate"},
      {"limit 1 is accepted, then the view refused", 1, "delivery plan view exceeds 1 bytes; refusing to truncate"},
      {"limit 0", 0, "delivery plan view limit 0 is outside 1..1048576"},
      {"limit past the ceiling", 1048577, "delivery plan view limit 1048577 is outside 1..1048576"},
      {"negative limit", -5, "delivery plan view limit -5 is outside 1..1048576"},
  };
  for (const Case& c : cases) {
    auto view = RenderMarkdown(kRichIdentity, c.limit, plan);
    EXPECT_FALSE(view) << c.name;
    EXPECT_EQ(messageOf(view), c.want) << c.name;
  }
}

TEST(RenderMarkdown, IdentityIsProvenBeforeTheLimitIsRead) {
  const Plan plan = richPlan();
  // The right digest in capitals: the form check must refuse it rather than fold the case.
  const std::string upper = "1B1F4E5536D5047B581BF07203443BEC5AAC2FBDAD20F8433128AFFA5769C8B4";
  // A well-formed identity that belongs to another plan passes the form check and must fail at the
  // comparison.
  const std::string foreign = identityOf(emptyPlan());
  const std::string wrong(64, 'f');
  struct Case {
    std::string name;
    std::string identity;
    std::int64_t limit;
    std::string want;
  };
  // The last case is wrong in two ways at once. Its message speaks of the identity and not of the
  // limit 0, which fixes the order of the checks.
  const Case cases[] = {
      {"upper case", upper, 1048576,
       "delivery plan identity \"" + upper + "\" is not a full nonzero lowercase SHA-256 digest"},
      {"too short", "1b1f", 1048576, "delivery plan identity \"1b1f\" is not a full nonzero lowercase SHA-256 digest"},
      {"another plan's", foreign, 1048576,
       "delivery plan identity " + foreign + " does not match semantic payload " + kRichIdentity},
      {"wrong, with a bad limit too", wrong, 0,
       "delivery plan identity " + wrong + " does not match semantic payload " + kRichIdentity},
  };
  for (const Case& c : cases) {
    auto view = RenderMarkdown(c.identity, c.limit, plan);
    EXPECT_FALSE(view) << c.name;
    EXPECT_EQ(messageOf(view), c.want) << c.name;
  }
}

TEST(RenderMarkdown, PlanPastTheRecordCeilingIsRefusedBeforeItsDigest) {
  Plan plan = emptyPlan();
  // The path alone is as long as the ceiling in the expected message, so the JSON around it takes
  // the plan past it.
  plan.spec.changes = {Change{std::string(8388608, 'x'), "modified", "", "", "", ""}};
  // This identity is well formed but not the plan's, so a message about size also shows that the
  // comparison was not reached.
  auto view = RenderMarkdown(std::string(64, 'a'), 1048576, plan);
  EXPECT_EQ(messageOf(view), "delivery plan is too large to render safely: canonical JSON exceeds 8388608 bytes");
}

TEST(RenderMarkdown, LabelsFollowBeforeAndRetiredOnly) {
  struct Case {
    std::string name;
    bool before, after, retired;
    std::string label;
  };
  // The first case sets retired without an earlier form and must still read create. The last two
  // differ only in the after flag and must share a label.
  const Case cases[] = {
      {"absent before, retired set", false, true, true, "create"},
      {"absent before", false, false, false, "create"},
      {"retired", true, false, true, "retire"},
      {"before, not after, not retired", true, false, false, "update"},
      {"before and after", true, true, false, "update"},
  };
  for (const Case& c : cases) {
    Plan plan = emptyPlan();
    plan.spec.impact = {ComponentImpact{"web", c.before, c.after, c.retired, {"r"}}};
    const std::string id = identityOf(plan);
    auto view = RenderMarkdown(id, 1048576, plan);
    ASSERT_TRUE(view) << c.name << ": " << messageOf(view);
    // The expected piece runs from one heading to the next, so it also proves that the section
    // holds this single entry and nothing else.
    const std::string want = "\n## Affected components\n\n- `web` (" + c.label + "): r\n\n## Proposed coordinates\n";
    EXPECT_NE(view->find(want), std::string::npos) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
