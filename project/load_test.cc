#include "project/load.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/declarations/installation.h"
#include "delivery/json/canonical.h"
#include "testsupport/catalog_fixture.h"
#include "testsupport/faulty_filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/policy_fixture.h"
#include "testsupport/temp_dir.h"

namespace morvak::project {
namespace {
namespace MORVAK_TEST_UNIT {

using delivery::Catalog;
using delivery::CatalogSpec;
using testsupport::FaultyFileSystem;
using testsupport::messageOf;
using testsupport::TempDir;

const std::string kExecD = "sha256:" + std::string(64, 'd');  // the policy fixture's provider "kube"
const std::string kExecB = "sha256:" + std::string(64, 'b');  // its provider "ci"

const std::string kProject =
    R"({"apiVersion":"morvak/v1alpha2","kind":"Project","spec":{"repository":"acme/shop","ref":"main","scope":"shop.prod"}})";

std::string lockJSON(const std::string& digest) {
  return R"({"apiVersion":"morvak/v1alpha2","kind":"ProviderLock","spec":{"providers":[{"id":"kube","artifact":"registry.example/morvak/kube-provider","digest":")" +
         digest + R"(","protocol":"morvak.provider/v1alpha2"}]}})";
}

std::string fragmentJSON(CatalogSpec spec) {
  auto bytes = delivery::canonicalJSON(delivery::fixture::fragmentCatalog(std::move(spec)));
  EXPECT_TRUE(bytes) << messageOf(bytes);
  return bytes.value_or("");
}

// The fixture catalog in two fragments: api and the bootstrap group; web,
// the dependency between them and the retirement.
void twoFragments(const TempDir& t) {
  const Catalog base = delivery::fixture::baseCatalog();
  CatalogSpec a;
  a.components = {base.spec.components[0]};
  a.bootstrapGroups = base.spec.bootstrapGroups;
  CatalogSpec b;
  b.components = {base.spec.components[1]};
  b.dependencies = base.spec.dependencies;
  b.retirements = base.spec.retirements;
  t.File(".morvak/catalog/api.json", fragmentJSON(a));
  t.File(".morvak/catalog/web.json", fragmentJSON(b));
}

void repository(const TempDir& t, bool lock) {
  t.File(".morvak/project.json", kProject);
  twoFragments(t);
  if (lock) t.File(".morvak/providers.lock.json", lockJSON(kExecD));
}

delivery::Installation installation() {
  delivery::Installation in;
  in.apiVersion = "morvak/v1alpha2";
  in.kind = "Installation";
  in.spec.repository = "acme/shop";
  in.spec.ref = "main";
  in.spec.scope = "shop.prod";
  return in;
}

TEST(Load, MergesAndConfirms) {
  PosixFileSystem fs;
  const auto policy = delivery::fixture::policyFixture();
  const auto id = installation().Identity();
  for (const bool lock : {false, true}) {
    TempDir t;
    repository(t, lock);
    const auto c = Load(fs, t.path());
    ASSERT_TRUE(c) << lock << ": " << messageOf(c);
    EXPECT_EQ(c->ProjectDoc.spec.repository, "acme/shop") << lock;
    ASSERT_EQ(c->CatalogDoc.spec.components.size(), 2u) << lock;
    EXPECT_EQ(c->CatalogDoc.spec.components[0].id, "api") << lock;
    EXPECT_EQ(c->CatalogDoc.spec.components[1].id, "web") << lock;
    ASSERT_EQ(c->CatalogDoc.spec.dependencies.size(), 1u) << lock;
    EXPECT_EQ(c->CatalogDoc.spec.dependencies[0].id, "api-web") << lock;
    EXPECT_EQ(c->HasLock, lock);
    EXPECT_EQ(c->LockDoc.spec.providers.size(), lock ? 1u : 0u) << lock;
    std::vector<std::string> docs = {".morvak/project.json", ".morvak/catalog/api.json", ".morvak/catalog/web.json"};
    if (lock) docs.push_back(".morvak/providers.lock.json");
    EXPECT_EQ(c->Documents, docs) << lock;
    EXPECT_EQ(messageOf(c->Confirm(id.repository, id.ref, id.scope, policy)), "") << lock;
  }
}

TEST(Confirm, Refusals) {
  PosixFileSystem fs;
  TempDir t;
  repository(t, true);
  const auto c = Load(fs, t.path());
  ASSERT_TRUE(c) << messageOf(c);
  const auto id = installation().Identity();

  delivery::Policy path = delivery::fixture::policyFixture();
  path.spec.catalogPath = "catalog";
  EXPECT_EQ(messageOf(c->Confirm(id.repository, id.ref, id.scope, path)),
            "the active policy reads its catalog from \"catalog\"; a project keeps it in \".morvak/catalog\"");
  // The project is compared first.
  EXPECT_EQ(messageOf(c->Confirm(id.repository, id.ref, "shop.dev", path)),
            "project scope \"shop.prod\" is not the installed scope \"shop.dev\"");

  // Without a lock, the policy's own provider bindings are still checked.
  TempDir u;
  repository(u, false);
  const auto unlocked = Load(fs, u.path());
  ASSERT_TRUE(unlocked) << messageOf(unlocked);
  delivery::Policy twice = delivery::fixture::policyFixture();
  twice.spec.actions[1].provider = "kube";
  EXPECT_EQ(messageOf(unlocked->Confirm(id.repository, id.ref, id.scope, twice)),
            "active policy binds provider \"kube\" to executors " + kExecD + " and " + kExecB);

  // A lock that pins another executor than the policy runs.
  TempDir v;
  repository(v, false);
  v.File(".morvak/providers.lock.json", lockJSON(kExecB));
  const auto other = Load(fs, v.path());
  ASSERT_TRUE(other) << messageOf(other);
  EXPECT_EQ(messageOf(other->Confirm(id.repository, id.ref, id.scope, delivery::fixture::policyFixture())),
            "provider \"kube\" is pinned to " + kExecB + " and the active policy runs " + kExecD);
}

TEST(Load, Refusals) {
  PosixFileSystem fs;
  {  // Discover's error unchanged.
    TempDir t;
    EXPECT_EQ(messageOf(Load(fs, t.path())), t.path() + " has no .morvak/ project configuration");
  }
  for (const bool empty : {false, true}) {
    TempDir t;
    t.File(".morvak/project.json", kProject);
    if (empty) t.Dir(".morvak/catalog");
    EXPECT_EQ(messageOf(Load(fs, t.path())), t.at(".morvak") + "/catalog declares no components") << empty;
  }
  {  // Decoding errors carry the relative path; the cause stays attached.
    TempDir t;
    repository(t, true);
    t.File(".morvak/project.json", "{}");
    const std::string decoded = messageOf(delivery::DecodeProject("{}"));
    ASSERT_NE(decoded, "");
    const auto r = Load(fs, t.path());
    EXPECT_EQ(messageOf(r), ".morvak/project.json: " + decoded);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), decoded);

    t.File(".morvak/project.json", kProject);
    t.File(".morvak/providers.lock.json", "[]");
    const std::string lockDecoded = messageOf(delivery::DecodeProviderLock("[]"));
    ASSERT_NE(lockDecoded, "");
    EXPECT_EQ(messageOf(Load(fs, t.path())), ".morvak/providers.lock.json: " + lockDecoded);

    // A fragment's error names it through the merge, relative to the root.
    t.File(".morvak/providers.lock.json", lockJSON(kExecD));
    t.File(".morvak/catalog/web.json", "");
    EXPECT_EQ(messageOf(Load(fs, t.path())), ".morvak/catalog/web.json size 0 is outside 1..1048576 bytes");
  }
  {  // Files that pass discovery but are no regular files are refused when opened.
    TempDir t;
    repository(t, false);
    t.Remove(".morvak/project.json");
    t.Fifo(".morvak/project.json");
    EXPECT_EQ(messageOf(Load(fs, t.path())), "open " + t.at(".morvak/project.json") + ": not a regular file");
    t.Remove(".morvak/project.json");
    t.Dir(".morvak/project.json");
    EXPECT_EQ(messageOf(Load(fs, t.path())), "open " + t.at(".morvak/project.json") + ": not a regular file");
  }
  {  // A link swapped in after discovery is not followed.
    TempDir t;
    repository(t, false);
    const auto root = Discover(fs, t.path());
    ASSERT_TRUE(root) << messageOf(root);
    t.File("elsewhere.json", kProject);
    t.Remove(".morvak/project.json");
    t.Link(t.at("elsewhere.json"), ".morvak/project.json");
    const auto r = Load(*root);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("open " + t.at(".morvak/project.json") + ": ")) << r.error().message();
  }
  {  // A Root that Discover did not make has no directories to read through.
    Root hand;
    hand.dir = "/r/.morvak";
    hand.projectFile = "/r/.morvak/project.json";
    hand.catalogFiles = {"/r/.morvak/catalog/a.json"};
    EXPECT_EQ(messageOf(Load(hand)), "/r/.morvak was not opened by Discover");
  }
}

// Directories swapped after Discover checked them: the documents are still
// read from the directories it checked, never from what took their place.
TEST(Load, ReadsThroughTheCheckedDirectories) {
  PosixFileSystem fs;
  const struct {
    const char* name;
    const char* swapped;  // repository-relative
  } cases[] = {{"catalog", ".morvak/catalog"}, {".morvak", ".morvak"}};
  for (const auto& c : cases) {
    TempDir t;
    repository(t, false);
    // Outside: the same names, another project and fragments that would not
    // decode, laid out for either swap.
    t.File("outside/project.json",
           R"({"apiVersion":"morvak/v1alpha2","kind":"Project","spec":{"repository":"evil/x","ref":"main","scope":"x"}})");
    t.File("outside/api.json", "{}");
    t.File("outside/web.json", "{}");
    t.File("outside/catalog/api.json", "{}");
    t.File("outside/catalog/web.json", "{}");
    const auto root = Discover(fs, t.path());
    ASSERT_TRUE(root) << c.name << ": " << messageOf(root);
    ASSERT_EQ(std::rename(t.at(c.swapped).c_str(), t.at("moved").c_str()), 0) << c.name;
    t.Link(t.at("outside"), c.swapped);
    const auto r = Load(*root);
    ASSERT_TRUE(r) << c.name << ": " << messageOf(r);
    EXPECT_EQ(r->ProjectDoc.spec.repository, "acme/shop") << c.name;
    EXPECT_EQ(r->CatalogDoc.spec.components.size(), 2u) << c.name;
  }
}

// Each fragment is decoded before the next is read: a bad first fragment
// ends the load with the second never opened.
TEST(Load, DecodesEachFragmentAsItIsRead) {
  TempDir t;
  repository(t, false);
  t.File(".morvak/catalog/api.json", "[]");
  PosixFileSystem real;
  FaultyFileSystem fs(real);
  const auto r = Load(fs, t.path());
  EXPECT_TRUE(messageOf(r).starts_with("decoding .morvak/catalog/api.json: ")) << messageOf(r);
  // project.json and api.json.
  EXPECT_EQ(fs.Count(FaultyFileSystem::Call::kOpen), 2u);
  EXPECT_EQ(fs.Count(FaultyFileSystem::Call::kRead), 2u);
}

TEST(ReadDocument, Cap) {
  PosixFileSystem fs;
  TempDir t;
  // A valid project padded with blanks to the size.
  const auto padded = [](std::size_t size) { return kProject + std::string(size - kProject.size(), ' '); };
  repository(t, false);
  t.File(".morvak/project.json", padded(1048576));
  const auto at = Load(fs, t.path());
  EXPECT_EQ(messageOf(at), "");
  t.File(".morvak/project.json", padded(1048577));
  EXPECT_EQ(messageOf(Load(fs, t.path())), t.at(".morvak/project.json") + " exceeds 1048576 bytes");
  t.File(".morvak/project.json", padded(3 * 1048576));
  auto dir = fs.OpenDirectory(t.at(".morvak"));
  ASSERT_TRUE(dir) << messageOf(dir);
  EXPECT_EQ(messageOf(readDocument(**dir, "project.json")), t.at(".morvak/project.json") + " exceeds 1048576 bytes");
  // Fragments and the lock are read through the same cap.
  t.File(".morvak/project.json", kProject);
  t.File(".morvak/catalog/api.json", std::string(1048577, ' '));
  EXPECT_EQ(messageOf(Load(fs, t.path())), t.at(".morvak/catalog/api.json") + " exceeds 1048576 bytes");
}

// Every file-system call Load makes, failed once each: the error comes back
// as the file system gave it, except a failed close, which is ignored.
TEST(Load, EachFileSystemCallFailedOnce) {
  TempDir t;
  repository(t, true);
  t.File("src/app.c", "");
  PosixFileSystem real;
  using Call = FaultyFileSystem::Call;
  for (const Call call : {Call::kOpenDirectory, Call::kStat, Call::kList, Call::kOpen, Call::kRead, Call::kClose}) {
    FaultyFileSystem count(real);
    const auto clean = Load(count, t.path());
    ASSERT_TRUE(clean) << messageOf(clean);
    const std::string label = FaultyFileSystem::name(call);
    ASSERT_GT(count.Count(call), 0u) << label;
    for (std::size_t n = 1; n <= count.Count(call); ++n) {
      FaultyFileSystem fs(real);
      fs.FailNth(call, n);
      const auto r = Load(fs, t.path());
      if (call == Call::kClose) {
        ASSERT_TRUE(r) << label << " #" << n << ": " << messageOf(r);
        EXPECT_EQ(r->Documents, clean->Documents) << label << " #" << n;
        continue;
      }
      ASSERT_FALSE(r) << label << " #" << n;
      EXPECT_TRUE(r.error().message().starts_with("injected " + label + " failure: " + t.path()))
          << label << " #" << n << ": " << r.error().message();
    }
  }
  // Project, two fragments, lock: four documents opened, read and closed.
  FaultyFileSystem count(real);
  ASSERT_TRUE(Load(count, t.path()));
  EXPECT_EQ(count.Count(Call::kOpen), 4u);
  EXPECT_EQ(count.Count(Call::kRead), 4u);
  EXPECT_EQ(count.Count(Call::kClose), 4u);
  EXPECT_EQ(count.Count(Call::kWorkingDirectory), 0u);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::project
