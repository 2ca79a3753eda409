#include "cmd/morvak/project.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/canonical.h"
#include "delivery/catalog.h"
#include "delivery/installation.h"
#include "delivery/policy.h"
#include "testsupport/catalog_fixture.h"
#include "testsupport/morvak_program.h"
#include "testsupport/policy_fixture.h"
#include "testsupport/temp_dir.h"

namespace morvak::cli {
namespace {

using testsupport::RunMorvak;
using testsupport::TempDir;

// Content identities of the catalog fixture and the policy fixture, as
// their own tests have them (worked out apart from this code).
const std::string kCatalogIdentity = "6261fd68c065f66a3bc37d504ee538e308b5cdd1b2e7d0b9afd800c7c16ae3a8";
const std::string kPolicyIdentity = "a4589e3ba0d446d9c3562ed2acd53a709b32ab5f6486ead28f0c418f7670ef54";
const std::string kOtherPolicy = "0d3e9a61c4b7f2058e1a6c9d3b70f4e28a5c1d9e6b03f7a42c8e5d1b9f60a37c";

std::string fragment(delivery::CatalogSpec spec) {
  return delivery::canonicalJSON(delivery::fixture::fragmentCatalog(std::move(spec))).value();
}

// A repository whose .morvak/ holds the project, the catalog fixture in two
// fragments and, when lock is set, a provider lock that pins the policy
// fixture's provider "kube".
void repository(const TempDir& t, const std::string& root, bool lock) {
  t.File(root + "/.morvak/project.json",
         R"({"apiVersion":"morvak/v1alpha2","kind":"Project","spec":{"repository":"acme/shop","ref":"main","scope":"shop.prod"}})");
  const delivery::Catalog base = delivery::fixture::baseCatalog();
  delivery::CatalogSpec a;
  a.components = {base.spec.components[0]};
  a.bootstrapGroups = base.spec.bootstrapGroups;
  delivery::CatalogSpec b;
  b.components = {base.spec.components[1]};
  b.dependencies = base.spec.dependencies;
  b.retirements = base.spec.retirements;
  t.File(root + "/.morvak/catalog/api.json", fragment(a));
  t.File(root + "/.morvak/catalog/web.json", fragment(b));
  if (lock) {
    t.File(root + "/.morvak/providers.lock.json",
           R"({"apiVersion":"morvak/v1alpha2","kind":"ProviderLock","spec":{"providers":[{"id":"kube","artifact":"registry.example/morvak/kube-provider","digest":"sha256:)" +
               std::string(64, 'd') + R"(","protocol":"morvak.provider/v1alpha2"}]}})");
  }
}

std::string installationDocument(const std::string& scope, const std::string& policy) {
  return R"({"kind":"Installation","apiVersion":"morvak/v1alpha2","spec":{"repository":"acme/shop","ref":"main","scope":")" +
         scope +
         R"(","backend":{"kind":"s3","location":"https://s3.example.net/ledger","secret":{"provider":"vault","path":"kv/backend"}},)"
         R"("authority":{"endpoint":"https://vault.example.net:8200","mount":"morvak","installation":"acme-shop","secret":{"provider":"vault","path":"kv/authority"}},)"
         R"("trustBundle":"6b7c0f2d9e4a31c85f02a7d4e9b1c36f8a05d2e7b94c1f60a3d8e52b7c19f04e","policy":")" +
         policy + R"(","broker":{"endpoint":"broker.internal:9443/token","audience":"morvak.broker"}}})";
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  int exit;
  std::string out;
  std::string err;        // exact, unless errPrefix is set
  bool errPrefix = false;
  std::string dir = "";   // the working directory, when not this process's
};

void expectRuns(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto r = RunMorvak(c.args, c.dir);
    EXPECT_EQ(r.exit, c.exit) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    if (c.errPrefix) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
}

const std::string kThreeDocuments =
    R"(".morvak/project.json",".morvak/catalog/api.json",".morvak/catalog/web.json")";

TEST(ProjectInspect, AnswersAndRefusals) {
  TempDir t;
  repository(t, "locked", true);
  repository(t, "unlocked", false);
  t.Dir("bare");
  const std::string declaredLocked =
      R"({"repository":"acme/shop","ref":"main","scope":"shop.prod","documents":[)" + kThreeDocuments +
      R"(,".morvak/providers.lock.json"],"catalogIdentity":")" + kCatalogIdentity +
      R"(","components":2,"lock":true,"pins":1})" + "\n";
  const std::string declaredUnlocked =
      R"({"repository":"acme/shop","ref":"main","scope":"shop.prod","documents":[)" + kThreeDocuments +
      R"(],"catalogIdentity":")" + kCatalogIdentity + R"(","components":2,"lock":false,"pins":0})" + "\n";
  expectRuns({
      {"with a lock", {"project", "inspect", "--root", t.at("locked")}, 0, declaredLocked, ""},
      {"without a lock", {"project", "inspect", "-root=" + t.at("unlocked")}, 0, declaredUnlocked, ""},
      {"the working directory by default", {"project", "inspect"}, 0, declaredUnlocked, "", false, t.at("unlocked")},
      {"a positional word", {"project", "inspect", "extra"}, 2, "", "usage: morvak project inspect [--root DIR]\n"},
      {"an option after a positional word is positional",
       {"project", "inspect", "x", "--root", t.at("locked")},
       2,
       "",
       "usage: morvak project inspect [--root DIR]\n"},
      {"an undefined option", {"project", "inspect", "--policy", "p"}, 2, "",
       "option provided but not defined: -policy\nUsage of project inspect:\n", true},
      {"help inside the verb", {"project", "inspect", "-h"}, 2, "", "Usage of project inspect:\n", true},
      {"no .morvak/: the loader's message alone", {"project", "inspect", "--root", t.at("bare")}, 1, "",
       "REFUSING: " + t.at("bare") + " has no .morvak/ project configuration\n"},
  });
}

TEST(ProjectVerify, AnswersAndRefusals) {
  TempDir t;
  repository(t, "repo", true);
  t.Dir("bare");
  t.File("policy.json", delivery::fixture::kPolicyFixture);
  t.File("installation.json", installationDocument("shop.prod", kPolicyIdentity));
  t.File("other-policy.json", installationDocument("shop.prod", kOtherPolicy));
  t.File("other-scope.json", installationDocument("shop.dev", kPolicyIdentity));
  t.File("empty.json", "{}");
  const std::string badInstallation = delivery::DecodeInstallation("{}").error().message();
  const std::string badPolicy = delivery::DecodePolicy("{}").error().message();
  const std::string usage = "usage: morvak project verify [--root DIR] --installation FILE --policy FILE\n";
  const auto verify = [&](const std::string& root, const std::string& installation, const std::string& policy) {
    return std::vector<std::string>{"project", "verify", "--root", t.at(root), "--installation", t.at(installation),
                                    "--policy", t.at(policy)};
  };
  expectRuns({
      {"confirmed",
       verify("repo", "installation.json", "policy.json"),
       0,
       R"({"repository":"acme/shop","ref":"main","scope":"shop.prod","catalogIdentity":")" + kCatalogIdentity +
           R"(","policy":")" + kPolicyIdentity + R"(","pins":1})" + "\n",
       ""},
      {"no --installation: the usage line, the policy never read",
       {"project", "verify", "--policy", t.at("missing.json")},
       2,
       "",
       usage},
      {"an empty --policy", {"project", "verify", "--installation", t.at("installation.json"), "--policy="}, 2, "", usage},
      {"a positional word",
       {"project", "verify", "--installation", t.at("installation.json"), "--policy", t.at("policy.json"), "x"},
       2,
       "",
       usage},
      {"unreadable installation", verify("repo", "missing.json", "policy.json"), 1, "",
       "REFUSING: reading " + t.at("missing.json") + ": open " + t.at("missing.json") + ": No such file or directory\n"},
      {"installation not admissible", verify("repo", "empty.json", "policy.json"), 1, "",
       "REFUSING: the installation is not admissible: " + badInstallation + "\n"},
      {"policy not admissible", verify("repo", "installation.json", "empty.json"), 1, "",
       "REFUSING: the active policy is not admissible: " + badPolicy + "\n"},
      {"another policy, .morvak/ never looked at", verify("bare", "other-policy.json", "policy.json"), 1, "",
       "REFUSING: this policy is " + kPolicyIdentity + "; the installation activated " + kOtherPolicy + "\n"},
      {"no .morvak/", verify("bare", "installation.json", "policy.json"), 1, "",
       "REFUSING: " + t.at("bare") + " has no .morvak/ project configuration\n"},
      {"another scope: the confirmation's message alone", verify("repo", "other-scope.json", "policy.json"), 1, "",
       "REFUSING: project scope \"shop.prod\" is not the installed scope \"shop.dev\"\n"},
  });
}

}  // namespace
}  // namespace morvak::cli
