/*
 * Checks the exact refusal texts, and the order of the rules behind them, for the project and
 * provider-lock decoders, the protected-ref rule and the two Confirm methods. The decoder tests
 * write JSON text from small field structs whose defaults make a valid document, alter a few
 * members and compare the whole message, where an empty message stands for success. Several cases
 * break two rules at once, so the message that comes back shows which rule runs first. The
 * provider-lock confirmation bypasses the decoder: it builds locks in memory and holds them
 * against a freshly made policy fixture.
 */
#include "delivery/declarations/project.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testsupport/messages.h"
#include "testsupport/policy_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// These digests must agree with policyFixture(). The confirmation cases also reach its actions by
// position, relying on "deploy" being actions[0] and "build" being actions[1].
const std::string kExecD = "sha256:" + std::string(64, 'd');  // the fixture's action "deploy", provider "kube"
const std::string kExecB = "sha256:" + std::string(64, 'b');  // action "build", provider "ci"
const std::string kExecE = "sha256:" + std::string(64, 'e');  // observer "registry"
const std::string kNotId = " is not a canonical identifier";

// The defaults make a valid project, so a case sets just the members it wants refused.
struct ProjectFields {
  std::string apiVersion = "morvak/v1alpha2";
  std::string kind = "Project";
  std::string repository = "acme/shop";
  std::string ref = "main";
  std::string scope = "shop.prod";
};

// Values are spliced in without JSON escaping, so a quote or backslash in a field would change the
// document's structure instead of testing that field.
std::string projectJSON(const ProjectFields& f) {
  return R"({"apiVersion":")" + f.apiVersion + R"(","kind":")" + f.kind + R"(","spec":{"repository":")" +
         f.repository + R"(","ref":")" + f.ref + R"(","scope":")" + f.scope + R"("}})";
}

TEST(ValidateProtectedRef, OnlyMain) {
  EXPECT_EQ(messageOf(validateProtectedRef("subject ref", "main")), "");
  // The match is exact: another branch name, a capital, a full ref name, a trailing space and the
  // empty string are all refused, and the message quotes the ref unchanged.
  for (const char* ref : {"master", "Main", "refs/heads/main", "main ", ""}) {
    EXPECT_EQ(messageOf(validateProtectedRef("subject ref", ref)),
              "subject ref \"" + std::string(ref) + "\" is unsupported (accepted: main)")
        << ref;
  }
}

TEST(DecodeProject, Accepted) {
  const auto p = DecodeProject(projectJSON({}));
  // Stops the test on a refusal, because the lines below dereference the result.
  ASSERT_TRUE(p) << messageOf(p);
  EXPECT_EQ(p->spec.repository, "acme/shop");
  EXPECT_EQ(p->spec.ref, "main");
  EXPECT_EQ(p->spec.scope, "shop.prod");
}

TEST(DecodeProject, Refusals) {
  EXPECT_EQ(messageOf(DecodeProject("")), "project document size 0 is outside 1..1048576 bytes");
  // One byte over kMaxProjectBytes. Spaces alone are no JSON document either, so getting the size
  // message shows that the size is judged before any parsing.
  EXPECT_EQ(messageOf(DecodeProject(std::string(1048577, ' '))),
            "project document size 1048577 is outside 1..1048576 bytes");

  std::string undeclared = projectJSON({});
  // The 7 is the length of "scope" with its two quotes. The renamed member leaves the document
  // with one undeclared member and without a declared one.
  undeclared.replace(undeclared.find("\"scope\""), 7, "\"scopes\"");
  const auto strict = DecodeProject(undeclared);
  ASSERT_FALSE(strict);
  // Just the prefix and the presence of a cause are compared, so the JSON reader may reword its
  // own message without breaking this test.
  EXPECT_TRUE(strict.error().message().starts_with("decoding project document: ")) << messageOf(strict);
  EXPECT_NE(strict.error().cause(), nullptr);

  struct Case {
    std::string name;
    std::function<void(ProjectFields&)> mutate;
    std::string want;
  };
  // Together the cases fix the order apiVersion, kind, repository, ref, scope. Where a name says
  // "before", the later rule is broken too and must stay unreported.
  const std::vector<Case> cases = {
      {"apiVersion before kind",
       [](ProjectFields& f) {
         f.apiVersion = "morvak/v1alpha1";
         f.kind = "Installation";
       },
       "project document apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind before spec",
       [](ProjectFields& f) {
         // The empty repository would be refused as well, but the spec is not judged until the
         // kind has passed.
         f.kind = "ProviderLock";
         f.repository = "";
       },
       "project document kind \"ProviderLock\" is unsupported (accepted: Project)"},
      // Case is refused here already, before any confirmation.
      {"repository case before ref",
       [](ProjectFields& f) {
         f.repository = "Acme/shop";
         f.ref = "master";
       },
       "project repository \"Acme/shop\" is not canonical lowercase <owner>/<name>"},
      {"ref master before scope",
       [](ProjectFields& f) {
         f.ref = "master";
         f.scope = "";
       },
       "project ref \"master\" is unsupported (accepted: main)"},
      {"ref capital M", [](ProjectFields& f) { f.ref = "Main"; },
       "project ref \"Main\" is unsupported (accepted: main)"},
      {"full ref name", [](ProjectFields& f) { f.ref = "refs/heads/main"; },
       "project ref \"refs/heads/main\" is unsupported (accepted: main)"},
      {"scope", [](ProjectFields& f) { f.scope = "shop_prod"; }, "project scope \"shop_prod\"" + kNotId},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's changes do not leak into the next.
    ProjectFields f;
    c.mutate(f);
    EXPECT_EQ(messageOf(DecodeProject(projectJSON(f))), c.want) << c.name;
  }
}

// Confirm is const, so one decoded project serves every case. The messages give the project's own
// value first and the installed value second.
TEST(ConfirmProject, FirstDifferenceInMemberOrder) {
  const auto project = DecodeProject(projectJSON({}));
  ASSERT_TRUE(project) << messageOf(project);
  struct Case {
    std::string name;
    // The installed side, as passed to Confirm. These values are compared and not validated:
    // "trunk" yields a difference, not the "unsupported" refusal that the decoder would give.
    std::string repository, ref, scope;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"all equal", "acme/shop", "main", "shop.prod", ""},
      {"repository first", "acme/store", "trunk", "shop.dev",
       "project repository \"acme/shop\" is not the installed repository \"acme/store\""},
      // Compared byte for byte: no case folding.
      {"repository case", "Acme/shop", "main", "shop.prod",
       "project repository \"acme/shop\" is not the installed repository \"Acme/shop\""},
      {"ref before scope", "acme/shop", "trunk", "shop.dev", "project ref \"main\" is not the installed ref \"trunk\""},
      {"scope", "acme/shop", "main", "shop.dev", "project scope \"shop.prod\" is not the installed scope \"shop.dev\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(project->Confirm(c.repository, c.ref, c.scope)), c.want) << c.name;
  }
}

// The defaults pin provider "kube" to the executor the fixture runs for it. Cases override single
// members with designated initializers, which must follow the declaration order here.
struct PinFields {
  std::string id = "kube";
  std::string artifact = "registry.example/morvak/kube-provider";
  std::string digest = kExecD;
  std::string protocol = "morvak.provider/v1alpha2";
};

std::string pinJSON(const PinFields& p) {
  return R"({"id":")" + p.id + R"(","artifact":")" + p.artifact + R"(","digest":")" + p.digest +
         R"(","protocol":")" + p.protocol + R"("})";
}

// providers is raw JSON text rather than a list of pins, which lets a case pass "null" or "[]" as
// easily as a filled array.
std::string lockJSON(const std::string& providers, const std::string& apiVersion = "morvak/v1alpha2",
                     const std::string& kind = "ProviderLock") {
  return R"({"apiVersion":")" + apiVersion + R"(","kind":")" + kind + R"(","spec":{"providers":)" + providers +
         "}}";
}

std::string pinsJSON(const std::vector<PinFields>& pins) {
  std::string out = "[";
  // out starts as "[" with size 1, so the first pin gets no comma and each later one does. With no
  // pins the result is "[]".
  for (const PinFields& p : pins) out += (out.size() > 1 ? "," : "") + pinJSON(p);
  return out + "]";
}

// The pins differ in id alone: stem "p" with n = 3 gives p0, p1 and p2. A capital stem makes every
// id invalid while keeping the ids distinct.
std::vector<PinFields> numberedPins(std::size_t n, const std::string& stem) {
  std::vector<PinFields> pins(n);
  for (std::size_t i = 0; i < n; ++i) pins[i].id = stem + std::to_string(i);
  return pins;
}

TEST(DecodeProviderLock, Accepted) {
  const auto empty = DecodeProviderLock(lockJSON("[]"));
  ASSERT_TRUE(empty) << messageOf(empty);
  EXPECT_TRUE(empty->spec.providers.empty());
  // An explicit [] must stay distinguishable from null, which the decoder refuses.
  EXPECT_FALSE(empty->spec.providers.is_null());

  // Any order; the limit itself passes.
  const auto full = DecodeProviderLock(lockJSON(pinsJSON(numberedPins(1024, "p"))));
  // At under 200 bytes a pin, 1024 pins stay far below the document's byte limit, so it is the pin
  // count that is being tested at its edge.
  ASSERT_TRUE(full) << messageOf(full);
  ASSERT_EQ(full->spec.providers.size(), 1024u);
  EXPECT_EQ(full->spec.providers[1023].id, "p1023");
}

TEST(DecodeProviderLock, Refusals) {
  EXPECT_EQ(messageOf(DecodeProviderLock("")), "provider lock size 0 is outside 1..1048576 bytes");
  EXPECT_EQ(messageOf(DecodeProviderLock(std::string(1048577, ' '))),
            "provider lock size 1048577 is outside 1..1048576 bytes");
  // A spec without the providers member already fails in the strict reader, hence the "decoding"
  // prefix. A providers member that is null gets through the reader and meets a rule of its own in
  // the cases below.
  const auto strict = DecodeProviderLock(R"({"apiVersion":"morvak/v1alpha2","kind":"ProviderLock","spec":{}})");
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().message().starts_with("decoding provider lock: ")) << messageOf(strict);
  EXPECT_NE(strict.error().cause(), nullptr);

  struct Case {
    std::string name;
    std::string document;
    std::string want;
  };
  // The order fixed here is apiVersion, kind, explicit list, pin count, and then for each pin its
  // id, a repeat of that id, artifact, digest and protocol. Positions in the messages count from
  // 0, so the second pin is providers[1].
  const std::vector<Case> cases = {
      {"apiVersion before kind", lockJSON("null", "morvak/v1alpha1", "Project"),
       "provider lock apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind before providers", lockJSON("null", "morvak/v1alpha2", "Project"),
       "provider lock kind \"Project\" is unsupported (accepted: ProviderLock)"},
      {"null providers", lockJSON("null"), "provider lock providers must be an explicit array"},
      // Counted before any pin is read: every id here is bad.
      {"over the limit", lockJSON(pinsJSON(numberedPins(1025, "P"))), "provider lock pins 1025 providers, limit 1024"},
      {"id", lockJSON(pinsJSON({PinFields{}, PinFields{.id = "kube_2"}})),
       "provider lock providers[1].id \"kube_2\"" + kNotId},
      // A repeat is named before the repeating pin's other members are read.
      {"repeat before artifact",
       lockJSON(pinsJSON({PinFields{}, PinFields{.id = "ci"}, PinFields{.id = "kube", .artifact = ""}})),
       "provider lock repeats provider \"kube\""},
      {"artifact with a tag before digest",
       lockJSON(pinsJSON({PinFields{.artifact = "registry.example/kube:1", .digest = ""}})),
       "provider lock providers[0].artifact \"registry.example/kube:1\" is not a tagless registry repository"},
      {"bare digest before protocol",
       lockJSON(pinsJSON({PinFields{.digest = std::string(64, 'd'), .protocol = ""}})),
       "provider lock providers[0].digest \"" + std::string(64, 'd') + "\" is not an immutable SHA-256 digest"},
      {"other protocol version", lockJSON(pinsJSON({PinFields{.protocol = "morvak.provider/v1alpha1"}})),
       "provider lock providers[0].protocol \"morvak.provider/v1alpha1\" is not morvak.provider/v1alpha2"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(DecodeProviderLock(c.document)), c.want) << c.name;
}

// Builds the lock directly, so none of the decoder's rules apply and the pins may leave members
// empty that a decoded lock could not.
ProviderLock lockOf(std::vector<ProviderPin> pins) {
  ProviderLock lock{.apiVersion = "morvak/v1alpha2", .kind = "ProviderLock", .spec = {}};
  lock.spec.providers = json::List<ProviderPin>(std::move(pins));
  return lock;
}

ProviderPin pin(std::string id, std::string digest) {
  // The confirmation reads neither artifact nor protocol.
  return ProviderPin{.id = std::move(id), .artifact = "", .digest = std::move(digest), .protocol = ""};
}

TEST(ConfirmProviderLock, AgainstThePolicy) {
  // Differs from the three executors named at the top, so pinning "kube" to it must fail.
  const std::string other = "sha256:" + std::string(64, '9');
  struct Case {
    std::string name;
    std::function<void(Policy&)> mutate;
    std::vector<ProviderPin> pins;
    std::string want;
  };
  // Pins are judged in list order after the policy's own bindings. In "another executor" the pin
  // for "ci" passes, "kube" has the wrong digest and is reported, and the unknown "nobody" behind
  // it is never mentioned.
  const std::vector<Case> cases = {
      {"empty lock", [](Policy&) {}, {}, ""},
      {"actions pinned, others left unpinned", [](Policy&) {}, {pin("kube", kExecD), pin("ci", kExecB)}, ""},
      {"an observer's id alone", [](Policy&) {}, {pin("registry", kExecE)}, ""},
      {"an action sharing an observer's id and executor",
       [](Policy& p) {
         // The build action moves to the observer's id and also takes its executor. One provider
         // bound twice to the same digest is no conflict; changing the provider alone would be
         // one.
         p.spec.actions[1].provider = "registry";
         p.spec.actions[1].executor = kExecE;
       },
       {pin("registry", kExecE)},
       ""},
      {"no policy provider", [](Policy&) {}, {pin("kube", kExecD), pin("helm", kExecD)},
       "provider lock pins \"helm\", which no active policy action uses"},
      {"another executor", [](Policy&) {}, {pin("ci", kExecB), pin("kube", other), pin("nobody", other)},
       "provider \"kube\" is pinned to " + other + " and the active policy runs " + kExecD},
      // The policy's own bindings are checked before any pin, even with none.
      {"two executors for one provider, empty lock", [](Policy& p) { p.spec.actions[1].provider = "kube"; }, {},
       "active policy binds provider \"kube\" to executors " + kExecD + " and " + kExecB},
      {"two executors before a pin", [](Policy& p) { p.spec.actions[1].provider = "kube"; }, {pin("nobody", other)},
       "active policy binds provider \"kube\" to executors " + kExecD + " and " + kExecB},
      // Observers are mapped first, so theirs is the executor named first.
      {"an action against an observer", [](Policy& p) { p.spec.actions[0].provider = "registry"; }, {},
       "active policy binds provider \"registry\" to executors " + kExecE + " and " + kExecD},
  };
  for (const auto& c : cases) {
    // mutate edits the policy in place, so each case needs its own copy of the fixture.
    Policy policy = fixture::policyFixture();
    // Must come before mutate, which indexes actions[0] and actions[1] without checking.
    ASSERT_EQ(policy.spec.actions.size(), 2u) << c.name;
    c.mutate(policy);
    EXPECT_EQ(messageOf(lockOf(c.pins).Confirm(policy)), c.want) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
