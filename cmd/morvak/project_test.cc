#include "cmd/morvak/project.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "delivery/declarations/catalog.h"
#include "delivery/declarations/installation.h"
#include "delivery/declarations/policy.h"
#include "delivery/json/canonical.h"
#include "testsupport/catalog_fixture.h"
#include "testsupport/morvak_program.h"
#include "testsupport/policy_fixture.h"
#include "testsupport/soak.h"
#include "testsupport/temp_dir.h"

namespace morvak::cli {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::ExpectRuns;
using testsupport::RunMorvak;
using testsupport::VerbCase;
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
  ExpectRuns({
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
  // The second scope's installation, confirmed from a copy of .morvak/
  // outside the checkout whose project names that scope.
  repository(t, "second", true);
  t.File("second/.morvak/project.json",
         R"({"apiVersion":"morvak/v1alpha2","kind":"Project","spec":{"repository":"acme/shop","ref":"main","scope":"shop.dev"}})");
  t.File("empty.json", "{}");
  const std::string badInstallation = delivery::DecodeInstallation("{}").error().message();
  const std::string badPolicy = delivery::DecodePolicy("{}").error().message();
  const std::string usage = "usage: morvak project verify [--root DIR] --installation FILE --policy FILE\n";
  const auto verify = [&](const std::string& root, const std::string& installation, const std::string& policy) {
    return std::vector<std::string>{"project", "verify", "--root", t.at(root), "--installation", t.at(installation),
                                    "--policy", t.at(policy)};
  };
  ExpectRuns({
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
      {"the other scope, from a copy of .morvak/ naming it",
       verify("second", "other-scope.json", "policy.json"),
       0,
       R"({"repository":"acme/shop","ref":"main","scope":"shop.dev","catalogIdentity":")" + kCatalogIdentity +
           R"(","policy":")" + kPolicyIdentity + R"(","pins":1})" + "\n",
       ""},
  });
}

// Names a pull request can give a file or a directory, each with the form a
// refusal line must show it in (worked out by hand): printable text as it
// is, everything else escaped, so that standard error stays one line that
// cannot drive a terminal.
struct HostileName {
  const char* label;
  std::string name;
  std::string shown;
};

const std::vector<HostileName> kHostileNames = {
    {"escape sequences", "esc\x1b[2J\x1b]0;pwned\x07\r", R"(esc\x1b[2J\x1b]0;pwned\a\r)"},
    {"forged line", "line\nREFUSING: forged", R"(line\nREFUSING: forged)"},
    {"right-to-left override", "rtl\u202etxt.exe", R"(rtl\u202etxt.exe)"},
    {"invalid UTF-8", "bad\xff\xfe", R"(bad\xff\xfe)"},
    {"plain", "plain name-1.é", "plain name-1.é"},
};

// One line, ending in its only line feed, with no other byte below 0x20 and
// none of the raw hostile bytes.
void expectOneSafeLine(const std::string& err, const std::string& label) {
  ASSERT_FALSE(err.empty()) << label;
  EXPECT_EQ(err.back(), '\n') << label;
  for (std::size_t i = 0; i + 1 < err.size(); ++i) {
    EXPECT_GE(static_cast<unsigned char>(err[i]), 0x20u) << label << " byte " << i << ": " << err;
  }
  EXPECT_EQ(err.find("\u202e"), std::string::npos) << label;
  EXPECT_EQ(err.find('\xff'), std::string::npos) << label;
}

TEST(ProjectInspect, NamesFromTheRepositoryCannotDriveTheTerminal) {
  struct Placement {
    const char* label;
    // Builds the fault under the repository "r" of t, for a name.
    std::function<void(const TempDir&, const std::string&)> build;
    // The whole standard error, or its beginning when prefix is set, for a
    // name shown as shown under the repository path P.
    std::function<std::string(const std::string& P, const std::string& shown)> want;
    bool prefix = false;
    bool atRoot = false;  // --root names r/<name> instead of r
  };
  const std::string api = [] {
    delivery::CatalogSpec a;
    a.components = {delivery::fixture::baseCatalog().spec.components[0]};
    return fragment(a);
  }();
  // A component of its own whose bump no catalog accepts.
  const std::string huge = [] {
    delivery::CatalogSpec a;
    a.components = {delivery::fixture::component("db", {"db"})};
    a.components[0].bump = "huge";
    return fragment(a);
  }();
  const std::vector<Placement> placements = {
      {".morvak/ document", [](const TempDir& t, const std::string& n) { t.File("r/.morvak/" + n, "{}"); },
       [](const std::string& P, const std::string& e) {
         return "REFUSING: " + P + "/.morvak/" + e + " is not a recognised Morvak project document\n";
       }},
      {"catalog entry not JSON", [](const TempDir& t, const std::string& n) { t.File("r/.morvak/catalog/" + n, "{}"); },
       [](const std::string& P, const std::string& e) {
         return "REFUSING: " + P + "/.morvak/catalog/" + e +
                " is not a catalog document; the native surface is strict JSON\n";
       }},
      {"directory in the catalog", [](const TempDir& t, const std::string& n) { t.Dir("r/.morvak/catalog/" + n); },
       [](const std::string& P, const std::string& e) {
         return "REFUSING: " + P + "/.morvak/catalog/" + e + " is a directory; the catalog is flat\n";
       }},
      {"fragment a symbolic link",
       [](const TempDir& t, const std::string& n) { t.Link("api.json", "r/.morvak/catalog/" + n + ".json"); },
       [](const std::string& P, const std::string& e) {
         return "REFUSING: " + P + "/.morvak/catalog/" + e +
                ".json is a symlink; Morvak configuration is the reviewed bytes in the repository\n";
       }},
      {"fragment a FIFO", [](const TempDir& t, const std::string& n) { t.Fifo("r/.morvak/catalog/" + n + ".json"); },
       [](const std::string& P, const std::string& e) {
         return "REFUSING: open " + P + "/.morvak/catalog/" + e + ".json: not a regular file\n";
       }},
      {"fragment over the size",
       [](const TempDir& t, const std::string& n) {
         t.File("r/.morvak/catalog/" + n + ".json", std::string(1048577, ' '));
       },
       [](const std::string& P, const std::string& e) {
         return "REFUSING: " + P + "/.morvak/catalog/" + e + ".json exceeds 1048576 bytes\n";
       }},
      {"fragment that does not decode",
       [](const TempDir& t, const std::string& n) { t.File("r/.morvak/catalog/" + n + ".json", "[]"); },
       [](const std::string&, const std::string& e) { return "REFUSING: decoding .morvak/catalog/" + e + ".json: "; },
       true},
      {"fragment declaring a component again",
       [&api](const TempDir& t, const std::string& n) { t.File("r/.morvak/catalog/" + n + ".json", api); },
       [](const std::string&, const std::string& e) {
         return "REFUSING: component \"api\" is declared in both .morvak/catalog/api.json and .morvak/catalog/" + e +
                ".json\n";
       }},
      {"fragment whose component breaks a catalog rule",
       [&huge](const TempDir& t, const std::string& n) { t.File("r/.morvak/catalog/" + n + ".json", huge); },
       [](const std::string&, const std::string& e) {
         return "REFUSING: .morvak/catalog/" + e + ".json (its components[0]): components[";
       },
       true},
      {"nested project", [](const TempDir& t, const std::string& n) { t.Dir("r/src/" + n + "/.morvak"); },
       [](const std::string& P, const std::string& e) {
         return "REFUSING: " + P + "/src/" + e + "/.morvak is a nested Morvak project; one repository has one root project\n";
       }},
      {"root without .morvak/", [](const TempDir& t, const std::string& n) { t.Dir("r/" + n); },
       [](const std::string& P, const std::string& e) {
         return "REFUSING: " + P + "/" + e + " has no .morvak/ project configuration\n";
       },
       false, true},
  };
  for (const auto& place : placements) {
    for (const auto& name : kHostileNames) {
      const std::string label = std::string(place.label) + ", " + name.label;
      TempDir t;
      repository(t, "r", false);
      place.build(t, name.name);
      const std::string root = place.atRoot ? t.at("r/" + name.name) : t.at("r");
      const auto r = RunMorvak({"project", "inspect", "--root", root});
      EXPECT_EQ(r.exit, 1) << label;
      EXPECT_EQ(r.out, "") << label;
      const std::string want = place.want(t.at("r"), name.shown);
      if (place.prefix) {
        EXPECT_TRUE(r.err.starts_with(want)) << label << ": " << r.err;
      } else {
        EXPECT_EQ(r.err, want) << label;
      }
      expectOneSafeLine(r.err, label);
    }
  }
}

struct LimitedRun {
  int exit = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
  long maxRssKiB = 0;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs morvak with args in a forked child whose address space is limited to
// limit bytes, its streams sent to files under dir.
LimitedRun runUnderAddressLimit(const std::vector<std::string>& args, rlim_t limit, const TempDir& dir) {
  const std::string program = testsupport::MorvakPath();
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  const std::string outPath = dir.at("stdout");
  const std::string errPath = dir.at("stderr");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit rl{limit, limit};
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) _exit(126);
    ::execve(program.c_str(), argv.data(), envp);
    _exit(127);
  }
  LimitedRun r;
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return r;
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) {
    ADD_FAILURE() << "wait4 failed";
    return r;
  }
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.maxRssKiB = usage.ru_maxrss;
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

// The largest repository the rules admit: 512 fragments of 1048576 bytes
// each. Held whole before decoding it took some 533 MB; read one fragment at
// a time it fits in an address space of 192 MiB with room to spare.
TEST(ProjectInspect, LargestRepositoryLoadsInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit this test sets";
#else
  TempDir t;
  t.File("r/.morvak/project.json",
         R"({"apiVersion":"morvak/v1alpha2","kind":"Project","spec":{"repository":"acme/shop","ref":"main","scope":"shop.prod"}})");
  for (int i = 0; i < 512; ++i) {
    const std::string id = "c" + std::to_string(i);
    delivery::CatalogSpec spec;
    spec.components = {delivery::fixture::component(id, {id})};
    std::string bytes = fragment(spec);
    ASSERT_LT(bytes.size(), 1048576u);
    bytes.resize(1048576, ' ');  // blanks after the document: still one valid fragment
    char name[32];
    std::snprintf(name, sizeof name, "r/.morvak/catalog/f%03d.json", i);
    t.File(name, bytes);
  }
  const auto r = runUnderAddressLimit({"project", "inspect", "--root", t.at("r")}, rlim_t{192} << 20, t);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(R"("components":512,"lock":false)"), std::string::npos) << r.out.substr(0, 200);
  // Far below the 512 MiB of fragments.
  EXPECT_LT(r.maxRssKiB, 64 * 1024) << r.maxRssKiB;
#endif
}

// While another thread keeps exchanging .morvak/catalog with a symbolic
// link to a catalog outside the repository, every run either answers from
// the repository's own catalog or refuses; none answers from the outside.
TEST(ProjectInspect, CatalogSwappedForALinkIsNeverFollowed) {
  TempDir t;
  repository(t, "repo", false);
  // A walk of some length between the catalog's check and its reading,
  // the window a swap used to fall into.
  for (int i = 0; i < 100; ++i) t.Dir("repo/src/d" + std::to_string(i));
  // Outside: the same fragment names, another catalog.
  delivery::CatalogSpec a;
  a.components = {delivery::fixture::baseCatalog().spec.components[0]};
  delivery::CatalogSpec other;
  other.components = {delivery::fixture::component("outside", {"outside"})};
  t.File("outside/api.json", fragment(a));
  t.File("outside/web.json", fragment(other));
  t.Link(t.at("outside"), "swap");

  const auto inside = RunMorvak({"project", "inspect", "--root", t.at("repo")});
  ASSERT_EQ(inside.exit, 0) << inside.err;
  ASSERT_NE(inside.out.find(kCatalogIdentity), std::string::npos) << inside.out;

  const std::string catalog = t.at("repo/.morvak/catalog");
  const std::string swap = t.at("swap");
  if (::renameat2(AT_FDCWD, catalog.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0) {
    GTEST_SKIP() << "this file system cannot exchange two names: " << std::strerror(errno);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> exchanges{1};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, catalog.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
    }
  });
  // 100 runs (about one in ten answered from outside before), or 1500 when
  // MORVAK_SOAK is set; at most 20 s, unless soaking.
  long runs = 100;
  auto limit = std::chrono::seconds(20);
  if (testsupport::soak()) {
    runs = 1500;
    limit = std::chrono::seconds(600);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  long answered = 0;
  long refused = 0;
  for (long i = 0; i < runs && std::chrono::steady_clock::now() < deadline; ++i) {
    const auto r = RunMorvak({"project", "inspect", "--root", t.at("repo")});
    if (r.exit == 0) {
      ++answered;
      EXPECT_EQ(r.out, inside.out) << "run " << i;
    } else {
      ++refused;
      EXPECT_EQ(r.exit, 1) << "run " << i << ": " << r.err;
      EXPECT_TRUE(r.err.starts_with("REFUSING: ")) << "run " << i << ": " << r.err;
      EXPECT_EQ(r.out, "") << "run " << i;
    }
    if (HasFailure()) break;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(exchanges.load(), 1) << "the swapper never ran";
  RecordProperty("answered", std::to_string(answered));
  RecordProperty("refused", std::to_string(refused));
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
