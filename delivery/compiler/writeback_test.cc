/*
 * Checks the patch derived for projection files, its identity and the rule against a second patch
 * for one cycle. A Scene starts in a settled state, with the api file already matching its prior
 * cursor, so a test gets a write only by adding a proposal or changing content, cursors or
 * catalogs. Each run passes the scene's current catalogs, input and proposals to deriveWriteback.
 * Expected records are partly spelled out byte by byte, so a change to the canonical form or the
 * record's fields shows up here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "delivery/compiler/compiler.h"
#include "delivery/json/canonical.h"
#include "platform/sha256.h"
#include "testsupport/compiler_fixture.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

const std::string kOld = "b99b4c7cdf236f59bc9f65d963deaecae3b16a7dad87939cacb9057f7664daee";  // "1.4.2\n"
const std::string kNew = "acb57a7135b2d7d6e665f67f056e21353023b93835f54def1ae523bf76f1bfb3";  // "1.5.0\n"
// Copied into the write as beforeBlob and not compared with the content, so one placeholder value
// serves for every file.
const std::string kBlob(40, 'e');

// The limit is the only policy value varied. EXPECT is used because ASSERT cannot return from a
// function with a result; on failure an empty Compiler is handed back and the test is already
// marked as failed.
Compiler compilerWith(std::int64_t maxWriteback = 1024) {
  Policy p = fixture::compilerPolicy();
  p.spec.limits.maxWriteback = maxWriteback;
  auto c = NewCompiler(fixture::kEngine, {}, p);
  EXPECT_TRUE(c) << messageOf(c);
  return c ? *c : Compiler{};
}

// One component's file at 1.4.2 with a matching cursor. The members are open to change, and later
// edits to base or head reach the derivation because run passes them directly.
struct Scene {
  Catalog base = canonicalCatalog(fixture::compilerCatalog());
  Catalog head = canonicalCatalog(fixture::compilerCatalog());
  CompileInput input;
  json::List<CoordinateProposal> proposals = json::List<CoordinateProposal>::Empty();

  explicit Scene(const Compiler& compiler) {
    // Uses the catalogs initialized above, so they must stay declared before the constructor body
    // relies on them.
    input = fixture::compileInput(base, head, compiler.policyID);
    input.spec.prior.spec.coordinates = {{"api", "1.4.2"}};
    input.spec.files = {{"versions/api", "100644", kBlob, "1.4.2\n"}};
    // An ordinary source path, so it counts towards the cycle, unlike a change to versions/api.
    input.spec.changes = {fixture::change("services/api/x")};
  }
  // Turns the settled scene into one needing a single write, from 1.4.2 to 1.5.0.
  void propose() { proposals = {{"api", "semver", "minor", "1.4.2", "1.5.0", json::List<std::string>::Empty()}}; }
  Result<DerivedWriteback> run(const Compiler& compiler) const {
    return compiler.deriveWriteback(input, base, head, proposals);
  }
};

// The expected JSON is assembled by hand instead of through the serializer, so the test does not
// merely compare the code with itself.
TEST(DeriveWriteback, OneWriteWithItsCycleAndIdentity) {
  const Compiler compiler = compilerWith();
  Scene s(compiler);
  s.propose();
  auto got = s.run(compiler);
  ASSERT_TRUE(got) << messageOf(got);
  ASSERT_TRUE(got->patch);

  // The cycle and the patch written out by hand in canonical form.
  const std::string cycle = Sha256Hex(
      "{\"baseCatalog\":\"" + canonicalDigest(s.base)->identity + "\",\"baseCommit\":\"" + std::string(40, '1') +
      "\",\"baseTree\":\"" + std::string(40, '3') + "\",\"changes\":[{\"afterBlob\":\"" + std::string(40, 'b') +
      "\",\"afterMode\":\"100644\",\"beforeBlob\":\"" + std::string(40, 'a') +
      "\",\"beforeMode\":\"100644\",\"path\":\"services/api/x\",\"status\":\"modified\"}],\"engine\":\"" +
      fixture::kEngine + "\",\"headCatalog\":\"" + canonicalDigest(s.head)->identity + "\",\"policy\":\"" +
      compiler.policyID + "\",\"priorState\":\"" +
      canonicalDigest(canonicalStateProjection(s.input.spec.prior))->identity + "\"}");
  // Keys are in alphabetical order with no spaces, and the newline at the end of the content
  // appears as its JSON escape. The cycle digest is embedded here, so an error in the cycle also
  // changes the patch identity.
  const std::string patch = "{\"apiVersion\":\"morvak/v1alpha2\",\"kind\":\"WritebackPatch\",\"spec\":{\"cycle\":\"" +
                            cycle + "\",\"expectedHead\":\"" + std::string(40, '2') +
                            "\",\"renderer\":\"catalog-projections-v1\",\"writes\":[{\"afterDigest\":\"" + kNew +
                            "\",\"beforeBlob\":\"" + kBlob + "\",\"beforeDigest\":\"" + kOld +
                            "\",\"content\":\"1.5.0\\n\",\"mode\":\"100644\",\"path\":\"versions/api\"}]}}";
  EXPECT_EQ(got->patch->spec.cycle, cycle);
  EXPECT_EQ(canonicalJSON(*got->patch).value_or(""), patch);
  EXPECT_EQ(got->identity, Sha256Hex(patch));

  // Applied: the file holds its projected state, and the change list shows it.
  s.input.spec.files[0].content = "1.5.0\n";
  s.input.spec.changes.push_back(fixture::change("versions/api"));
  auto fixed = s.run(compiler);
  ASSERT_TRUE(fixed) << messageOf(fixed);
  EXPECT_FALSE(fixed->patch);
  EXPECT_EQ(fixed->identity, "");
}

TEST(DeriveWriteback, NoProjectionsNoFiles) {
  const Compiler compiler = compilerWith();
  Scene s(compiler);
  for (Catalog* c : {&s.base, &s.head}) {
    for (auto& component : c->spec.components) component.projection.reset();
  }
  // The file has to go along with the projections, or it would be refused as not declared by the
  // head catalog.
  s.input.spec.files = json::List<FileState>::Empty();
  auto got = s.run(compiler);
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_FALSE(got->patch);
  EXPECT_EQ(got->identity, "");
}

// The table also holds cases that succeed, placed beside the refusal they border on, to pin down
// where each rule stops.
TEST(DeriveWriteback, Refusals) {
  const Compiler compiler = compilerWith();
  const Compiler one = compilerWith(1);
  struct Case {
    std::string name;
    const Compiler* compiler;
    std::function<void(Scene&)> edit;
    std::string want;  // empty: a patch is produced
  };
  // Gives web a projection in both catalogs, a cursor at 4 and a file still at 3. That makes web
  // need a write without any proposal.
  const auto projectWeb = [](Scene& s, std::string path) {
    for (Catalog* c : {&s.base, &s.head}) {
      for (auto& component : c->spec.components) {
        if (component.id == "web") component.projection = ProjectionSpec{path, "coordinate-line-v1", "100644"};
      }
    }
    s.input.spec.prior.spec.coordinates.push_back({"web", "4"});
    s.input.spec.files.push_back({path, "100644", kBlob, "3\n"});
  };
  const Case cases[] = {
      {"hand edit of a projection file", &compiler,
       [](Scene& s) {
         // The cursor says 1.4.2 and the file is listed as changed, so the edit is refused. The
         // next case has the same content without the change entry and gets a repairing write
         // instead.
         s.input.spec.files[0].content = "9.9.9\n";
         s.input.spec.changes.push_back(fixture::change("versions/api"));
       },
       "projection-only change \"versions/api\" contains \"9.9.9\\n\", want projected state \"1.4.2\\n\""},
      {"same difference, file unchanged", &compiler, [](Scene& s) { s.input.spec.files[0].content = "9.9.9\n"; }, ""},
      {"proposal overrides the hand-edit check", &compiler,
       [](Scene& s) {
         // With a proposal the target is 1.5.0 whatever the file holds, so the hand edit is
         // overwritten and not refused.
         s.propose();
         s.input.spec.files[0].content = "9.9.9\n";
         s.input.spec.changes.push_back(fixture::change("versions/api"));
       },
       ""},
      {"extra file, no write needed", &compiler,
       [](Scene& s) { s.input.spec.files.push_back({"versions/zzz", "100644", kBlob, "x\n"}); },
       "exact head file \"versions/zzz\" is not a declared head projection"},
      {"no head file", &compiler, [](Scene& s) { s.input.spec.files = json::List<FileState>::Empty(); },
       "projection \"versions/api\" has no exact head file"},
      {"mode", &compiler, [](Scene& s) { s.input.spec.files[0].mode = "100755"; },
       "projection \"versions/api\" mode 100755 differs from declared 100644"},
      {"existing component without a cursor", &compiler,
       [](Scene& s) { s.input.spec.prior.spec.coordinates = json::List<CoordinateCursor>::Empty(); },
       "existing component \"api\" has no prior coordinate cursor"},
      {"new component projects its initial", &compiler,
       [](Scene& s) {
         // With api gone from the base it counts as new, so the missing cursor is no error and the
         // initial value applies. The file already holds that value, which satisfies the change
         // check and leaves nothing to write.
         s.base.spec.components.erase(s.base.spec.components.begin());  // api
         s.input.spec.prior.spec.coordinates = json::List<CoordinateCursor>::Empty();
         s.input.spec.files[0].content = "1.0.0\n";
         s.input.spec.changes.push_back(fixture::change("versions/api"));
       },
       "no patch"},
      {"writes over maxWriteback", &one,
       [&](Scene& s) {
         // api is written because of the proposal and web because of its cursor, two writes
         // against a limit of one.
         s.propose();
         projectWeb(s, "versions/web");
       },
       "writeback has 2 files, limit 1"},
      {"writes at maxWriteback", &one, [](Scene& s) { s.propose(); }, ""},
      {"overlapping writes", &compiler,
       [&](Scene& s) {
         s.propose();
         // This path would need versions/api to be a directory while the other write makes it a
         // file.
         projectWeb(s, "versions/api/web");
       },
       "writeback paths \"versions/api\" and \"versions/api/web\" overlap"},
  };
  for (const auto& c : cases) {
    Scene s(*c.compiler);
    c.edit(s);
    auto got = s.run(*c.compiler);
    // A marker for success without a patch, not an error text; an empty want means success with
    // one.
    if (c.want == "no patch") {
      ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
      EXPECT_FALSE(got->patch) << c.name;
    } else if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
      EXPECT_TRUE(got->patch) << c.name;
    } else {
      EXPECT_EQ(messageOf(got), c.want) << c.name;
    }
  }
}

// A cycle may yield one patch. Deriving that patch again is fine, a different one is refused, and
// once the files are right the question no longer arises.
TEST(DeriveWriteback, Convergence) {
  const Compiler compiler = compilerWith();
  Scene s(compiler);
  s.propose();
  auto first = s.run(compiler);
  ASSERT_TRUE(first && first->patch) << messageOf(first);
  const std::string cycle = first->patch->spec.cycle;

  // Head and inputs are unchanged, so the same identity comes out and matches the recorded one.
  s.input.spec.materialization = MaterializationState{cycle, first->identity};
  auto same = s.run(compiler);
  ASSERT_TRUE(same) << messageOf(same);
  EXPECT_EQ(same->identity, first->identity);

  const std::string other(64, '9');
  // Same cycle, but the record names a patch that this derivation does not reproduce.
  s.input.spec.materialization = MaterializationState{cycle, other};
  EXPECT_EQ(messageOf(s.run(compiler)), "head file \"versions/api\" still differs from the plan's writes: "
                                        "materialization cycle " + cycle + " already produced patch " + other +
                                            "; refusing non-convergent second patch " + first->identity);

  // Every path whose content is not yet the plan's is named, in path order.
  Scene two(compiler);
  two.propose();
  for (Catalog* c : {&two.base, &two.head}) {
    for (auto& component : c->spec.components) {
      if (component.id == "web") component.projection = ProjectionSpec{"versions/web", "coordinate-line-v1", "100644"};
    }
  }
  two.input.spec.prior.spec.coordinates.push_back({"web", "4"});
  two.input.spec.files.push_back({"versions/web", "100644", kBlob, "3\n"});
  // A first run without a materialization is needed to learn the cycle: projecting web changes
  // both catalog digests, so the cycle of the earlier scene does not apply.
  auto both = two.run(compiler);
  ASSERT_TRUE(both && both->patch) << messageOf(both);
  two.input.spec.materialization = MaterializationState{both->patch->spec.cycle, other};
  EXPECT_EQ(messageOf(two.run(compiler)),
            "head files \"versions/api\", \"versions/web\" still differ from the plan's writes: materialization "
            "cycle " + both->patch->spec.cycle + " already produced patch " + other +
                "; refusing non-convergent second patch " + both->identity);

  // The record belongs to another cycle, so its patch is not compared.
  s.input.spec.materialization = MaterializationState{std::string(64, '8'), other};
  EXPECT_TRUE(s.run(compiler));

  // At the fixed point no patch is produced, whatever was materialized.
  s.input.spec.materialization = MaterializationState{cycle, other};
  // No write remains, so the derivation returns before it looks at the materialization.
  s.input.spec.files[0].content = "1.5.0\n";
  auto fixed = s.run(compiler);
  ASSERT_TRUE(fixed) << messageOf(fixed);
  EXPECT_FALSE(fixed->patch);
}

TEST(DeriveWriteback, CycleIgnoresOnlyProjectionFiles) {
  const Compiler compiler = compilerWith();
  // Proposes before the edit so that a write is due and a cycle exists. If no patch comes out, the
  // expectation has already failed and the empty string only lets the test go on.
  const auto cycleOf = [&](const std::function<void(Scene&)>& edit) {
    Scene s(compiler);
    s.propose();
    edit(s);
    auto got = s.run(compiler);
    EXPECT_TRUE(got && got->patch) << messageOf(got);
    return got && got->patch ? got->patch->spec.cycle : std::string();
  };
  const std::string plain = cycleOf([](Scene&) {});
  EXPECT_EQ(cycleOf([](Scene& s) { s.input.spec.changes.push_back(fixture::change("versions/api")); }), plain);
  // Still different from the target 1.5.0, so a patch is made. Its beforeDigest changes, but file
  // content is not part of the cycle.
  EXPECT_EQ(cycleOf([](Scene& s) { s.input.spec.files[0].content = "1.0.0\n"; }), plain);
  // A projection path of the base catalog only is left out too.
  const auto baseProjectsWeb = [](Scene& s) {
    s.base.spec.components[2].projection = ProjectionSpec{"versions/web", "coordinate-line-v1", "100644"};
  };
  // Both sides use the altered base catalog, because its digest is part of the cycle and would
  // differ from plain by itself. Only the extra change entry is under test. The head does not
  // project this path, so no head file is required.
  EXPECT_EQ(cycleOf([&](Scene& s) {
              baseProjectsWeb(s);
              s.input.spec.changes.push_back(fixture::change("versions/web"));
            }),
            cycleOf(baseProjectsWeb));
  // From here each edit touches one input the cycle must cover: an ordinary change, the base tree,
  // the prior state and the head catalog.
  EXPECT_NE(cycleOf([](Scene& s) { s.input.spec.changes.push_back(fixture::change("web/x")); }), plain);
  EXPECT_NE(cycleOf([](Scene& s) { s.input.spec.subject.baseTree = std::string(40, '5'); }), plain);
  EXPECT_NE(cycleOf([](Scene& s) { s.input.spec.prior.spec.generation = 4; }), plain);
  EXPECT_NE(cycleOf([](Scene& s) { s.head.spec.components[2].bump = "major"; }), plain);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
