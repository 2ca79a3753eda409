/*
 * Lays out small directory trees in temporary directories, runs Discover and its helpers on them,
 * and compares the resulting paths or error messages. The real file system does the work; one
 * wrapper replaces its working directory and another makes a chosen call fail. Refusals are table
 * rows run by one loop: build makes the tree, Discover judges it, and want forms the expected
 * message from the same temporary directory. Rows that break several rules fix which error comes
 * first, so changing the order of checks shows up here.
 */
#include "project/discover.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testsupport/faulty_filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/temp_dir.h"

namespace morvak::project {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::FaultyFileSystem;
using testsupport::messageOf;
using testsupport::TempDir;

// Tails of refusal messages. Each begins with a blank because the tests put the offending path
// directly in front. kUnrecognised is for entries of `.morvak` itself, kStrict for files inside
// its catalog directory.
const std::string kSymlink = " is a symlink; Morvak configuration is the reviewed bytes in the repository";
const std::string kUnrecognised = " is not a recognised Morvak project document";
const std::string kStrict = " is not a catalog document; the native surface is strict JSON";
const std::string kNested = " is a nested Morvak project; one repository has one root project";

// A file system whose working directory is fixed, so relative roots are
// tested without changing the process's own.
class FixedCwd final : public FileSystemWrapper {
 public:
  // Only the working directory is replaced, so a relative root given to Discover still reaches
  // real directories through target.
  FixedCwd(FileSystem& target, std::string cwd) : FileSystemWrapper(target), cwd_(std::move(cwd)) {}
  Result<std::string> WorkingDirectory() override { return cwd_; }

 private:
  std::string cwd_;
};

// The smallest layout Discover accepts, under rel.
void minimal(const TempDir& t, const std::string& rel = "") {
  // An empty rel must not gain a slash, or the paths would start with "/". With rel "r/.morvak"
  // the project lands in r/.morvak/.morvak/project.json.
  const std::string base = rel.empty() ? "" : rel + "/";
  t.File(base + ".morvak/project.json", "{}");
  t.File(base + ".morvak/catalog/a.json", "{}");
}

TEST(AbsoluteRoot, CleansLexically) {
  PosixFileSystem real;
  // Two levels deep, so the relative rows can reach the top and climb past it: "../../../y"
  // becomes /w/d/../../../y, the first two ".." remove d and w, the third has nothing left to
  // remove, and /y remains. The row " x " shows that blanks around a name are kept.
  FixedCwd fs(real, "/w/d");
  const struct {
    const char* root;
    const char* want;
  } cases[] = {
      {"/a/b/", "/a/b"},       {"/", "/"},         {"//a//b", "/a/b"}, {"/a/./b/../c/.", "/a/c"},
      {"/..", "/"},            {"x", "/w/d/x"},    {".", "/w/d"},      {"x/", "/w/d/x"},
      {"../..", "/"},          {"../../../y", "/y"}, {" x ", "/w/d/ x "},
  };
  for (const auto& c : cases) {
    const auto abs = absoluteRoot(fs, c.root);
    ASSERT_TRUE(abs) << c.root << ": " << messageOf(abs);
    EXPECT_EQ(*abs, c.want) << c.root;
  }

  // The root must be relative here: an absolute one does not ask for the working directory, so the
  // injected failure would not fire. Discover puts its own words in front and keeps the original
  // error as the cause.
  FaultyFileSystem faulty(real);
  faulty.FailNth(FaultyFileSystem::Call::kWorkingDirectory, 1);
  const auto failed = Discover(faulty, "repo");
  EXPECT_EQ(messageOf(failed), "resolving the repository root: injected getcwd failure: ");
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "injected getcwd failure: ");
}

TEST(Root, Relative) {
  Root r;
  r.dir = "/r/.morvak";
  EXPECT_EQ(r.relative("/r/.morvak/catalog/app.json"), ".morvak/catalog/app.json");
  EXPECT_EQ(r.relative("/r/.morvak/project.json"), ".morvak/project.json");
  EXPECT_EQ(r.relative("/other/x.json"), "/other/x.json");
  // "/rx" begins with the characters of "/r" but is another directory, so a match has to end at a
  // path separator.
  EXPECT_EQ(r.relative("/rx/.morvak/project.json"), "/rx/.morvak/project.json");
  Root top;
  // The parent is "/" itself, which already ends in a slash. Appending another before comparing
  // would look for "//" and leave the path unchanged.
  top.dir = "/.morvak";
  EXPECT_EQ(top.relative("/.morvak/project.json"), ".morvak/project.json");
}

TEST(Discover, Accepted) {
  TempDir t;
  t.File(".morvak/project.json", "{}");
  t.File(".morvak/providers.lock.json", "{}");
  // Created out of order, so the ascending list expected below has to come from sorting.
  for (const char* name : {"b.json", "a.json", ".json", "a.b.json"}) t.File(std::string(".morvak/catalog/") + name, "{}");
  // Passed over by the walk: .git directories anywhere, a link named
  // .morvak (not a directory), files named .morvak.
  t.Dir(".git/modules/sub/.morvak");
  t.Dir("vendor/sub/.git/.morvak");
  t.Link(t.at(".morvak"), "src/.morvak");
  t.File("docs/.morvak", "");
  PosixFileSystem fs;
  const std::string dir = t.at(".morvak");
  // Three spellings of one root. In the last, ".." cancels src and the final dot and doubled slash
  // drop out, so all three must give identical paths.
  for (const std::string& root : {t.path(), t.path() + "/", t.path() + "//src/../."}) {
    const auto r = Discover(fs, root);
    ASSERT_TRUE(r) << root << ": " << messageOf(r);
    EXPECT_EQ(r->dir, dir) << root;
    EXPECT_EQ(r->projectFile, dir + "/project.json") << root;
    EXPECT_EQ(r->lockFile, dir + "/providers.lock.json") << root;
    // Byte order puts "a.b.json" before "a.json", since they first differ at 'b' against 'j'. The
    // bare name ".json" counts as a fragment and sorts first, because '.' is below the letters.
    EXPECT_EQ(r->catalogFiles, (std::vector<std::string>{dir + "/catalog/.json", dir + "/catalog/a.b.json",
                                                         dir + "/catalog/a.json", dir + "/catalog/b.json"}))
        << root;
  }

  // Only the root's own name counts: what lies above the root is not the
  // repository's.
  TempDir above;
  minimal(above, ".morvak/repo");
  const auto below = Discover(fs, above.at(".morvak/repo"));
  ASSERT_TRUE(below) << messageOf(below);
  EXPECT_EQ(below->dir, above.at(".morvak/repo/.morvak"));

  // Relative to the working directory; no lock and no catalog directory.
  TempDir u;
  u.File("repo/.morvak/project.json", "{}");
  FixedCwd rel(fs, u.path());
  const auto r = Discover(rel, "./repo/");
  ASSERT_TRUE(r) << messageOf(r);
  EXPECT_EQ(r->dir, u.at("repo/.morvak"));
  EXPECT_EQ(r->lockFile, "");
  EXPECT_TRUE(r->catalogFiles.empty());
}

TEST(Discover, Refusals) {
  // One refused tree. build and want both receive the row's own TempDir, because its path is not
  // known until the row runs and the expected message contains it.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> build;
    std::string root;  // relative to the temporary directory
    std::function<std::string(const TempDir&)> want;
  };
  // Most rows start from minimal() and add one fault, so no other rule can explain the refusal.
  // The order rows add two: `.morvak/b` is reported before `.morvak/zz`, and the directory
  // catalog/b before catalog/c.txt although they break different rules. The rows whose root is
  // r/.morvak hold a complete project inside, so the root's name alone is what gets refused.
  const std::vector<Case> cases = {
      {"no .morvak", [](const TempDir& t) { t.Dir("src"); }, "",
       [](const TempDir& t) { return t.path() + " has no .morvak/ project configuration"; }},
      {"root missing", [](const TempDir&) {}, "gone",
       [](const TempDir& t) { return t.at("gone") + " has no .morvak/ project configuration"; }},
      // Decided: a root that is a regular file holds no configuration.
      {"root is a file", [](const TempDir& t) { t.File("f", ""); }, "f",
       [](const TempDir& t) { return t.at("f") + " has no .morvak/ project configuration"; }},
      {".morvak a file", [](const TempDir& t) { t.File(".morvak", "{}"); }, "",
       [](const TempDir& t) { return t.at(".morvak") + " is not a directory"; }},
      {".morvak a link",
       [](const TempDir& t) {
         // The link leads to a complete layout, so nothing behind it is at fault.
         // elsewhere/.morvak would also count as a nested project; expecting the symlink message
         // fixes that the root's own `.morvak` is checked before the walk.
         minimal(t, "elsewhere");
         t.Link(t.at("elsewhere/.morvak"), ".morvak");
       },
       "", [](const TempDir& t) { return t.at(".morvak") + kSymlink; }},
      {"readme", [](const TempDir& t) { minimal(t); t.File(".morvak/README.md", ""); }, "",
       [](const TempDir& t) { return t.at(".morvak/README.md") + kUnrecognised; }},
      {"hidden file", [](const TempDir& t) { minimal(t); t.File(".morvak/.keep", ""); }, "",
       [](const TempDir& t) { return t.at(".morvak/.keep") + kUnrecognised; }},
      {"other directory", [](const TempDir& t) { minimal(t); t.Dir(".morvak/zones"); }, "",
       [](const TempDir& t) { return t.at(".morvak/zones") + kUnrecognised; }},
      {"name with capitals", [](const TempDir& t) { minimal(t); t.File(".morvak/Project.json", ""); }, "",
       [](const TempDir& t) { return t.at(".morvak/Project.json") + kUnrecognised; }},
      {"a FIFO", [](const TempDir& t) { minimal(t); t.Fifo(".morvak/pipe"); }, "",
       [](const TempDir& t) { return t.at(".morvak/pipe") + kUnrecognised; }},
      {"catalog a file", [](const TempDir& t) { t.File(".morvak/project.json", ""); t.File(".morvak/catalog", ""); }, "",
       [](const TempDir& t) { return t.at(".morvak/catalog") + kUnrecognised; }},
      {"first in name order",
       [](const TempDir& t) { minimal(t); t.File(".morvak/zz", ""); t.File(".morvak/b", ""); }, "",
       [](const TempDir& t) { return t.at(".morvak/b") + kUnrecognised; }},
      {"catalog a link",
       [](const TempDir& t) {
         // The target is a directory with an acceptable fragment, so only the link can cause the
         // refusal.
         t.File(".morvak/project.json", "");
         t.File("cat/a.json", "{}");
         t.Link(t.at("cat"), ".morvak/catalog");
       },
       "", [](const TempDir& t) { return t.at(".morvak/catalog") + kSymlink; }},
      {"project a link",
       [](const TempDir& t) { t.File("p.json", ""); t.Link(t.at("p.json"), ".morvak/project.json"); }, "",
       [](const TempDir& t) { return t.at(".morvak/project.json") + kSymlink; }},
      {"lock a link",
       [](const TempDir& t) { minimal(t); t.Link("project.json", ".morvak/providers.lock.json"); }, "",
       [](const TempDir& t) { return t.at(".morvak/providers.lock.json") + kSymlink; }},
      {"fragment a link",
       [](const TempDir& t) { minimal(t); t.Link("a.json", ".morvak/catalog/b.json"); }, "",
       [](const TempDir& t) { return t.at(".morvak/catalog/b.json") + kSymlink; }},
      {"no project", [](const TempDir& t) { t.File(".morvak/catalog/a.json", ""); }, "",
       [](const TempDir& t) { return t.at(".morvak") + " has no project.json"; }},
      {"empty .morvak", [](const TempDir& t) { t.Dir(".morvak"); }, "",
       [](const TempDir& t) { return t.at(".morvak") + " has no project.json"; }},
      {"nested catalog directory", [](const TempDir& t) { minimal(t); t.Dir(".morvak/catalog/more"); }, "",
       [](const TempDir& t) { return t.at(".morvak/catalog/more") + " is a directory; the catalog is flat"; }},
      {"extension in capitals", [](const TempDir& t) { minimal(t); t.File(".morvak/catalog/b.JSON", ""); }, "",
       [](const TempDir& t) { return t.at(".morvak/catalog/b.JSON") + kStrict; }},
      {"yaml", [](const TempDir& t) { minimal(t); t.File(".morvak/catalog/b.yaml", ""); }, "",
       [](const TempDir& t) { return t.at(".morvak/catalog/b.yaml") + kStrict; }},
      {"no extension", [](const TempDir& t) { minimal(t); t.File(".morvak/catalog/json", ""); }, "",
       [](const TempDir& t) { return t.at(".morvak/catalog/json") + kStrict; }},
      {"extension not last", [](const TempDir& t) { minimal(t); t.File(".morvak/catalog/b.json.bak", ""); }, "",
       [](const TempDir& t) { return t.at(".morvak/catalog/b.json.bak") + kStrict; }},
      {"catalog first in name order",
       [](const TempDir& t) { minimal(t); t.File(".morvak/catalog/c.txt", ""); t.Dir(".morvak/catalog/b"); }, "",
       [](const TempDir& t) { return t.at(".morvak/catalog/b") + " is a directory; the catalog is flat"; }},
      {"nested project", [](const TempDir& t) { minimal(t); t.Dir("services/api/.morvak"); }, "",
       [](const TempDir& t) { return t.at("services/api/.morvak") + kNested; }},
      {"nested empty .morvak beside the root one", [](const TempDir& t) { minimal(t); t.Dir("a/.morvak"); }, "",
       [](const TempDir& t) { return t.at("a/.morvak") + kNested; }},
      // Depth first: a/b/.morvak is met before a.x/.morvak, although the
      // path "a.x/.morvak" sorts first as a whole.
      {"walk is depth first",
       [](const TempDir& t) { minimal(t); t.Dir("a.x/.morvak"); t.Dir("a/b/.morvak"); }, "",
       [](const TempDir& t) { return t.at("a/b/.morvak") + kNested; }},
      {"walk in name order", [](const TempDir& t) { minimal(t); t.Dir("b/.morvak"); t.Dir("a/z/.morvak"); }, "",
       [](const TempDir& t) { return t.at("a/z/.morvak") + kNested; }},
      {"a .git file is no .git directory",
       [](const TempDir& t) { minimal(t); t.File("sub/.git", "gitdir: ../.git/modules/sub"); t.Dir("sub/.morvak"); }, "",
       [](const TempDir& t) { return t.at("sub/.morvak") + kNested; }},
      // Decided: a root named .morvak is a declaration directory, never a
      // repository, so it counts as nested.
      {"root named .morvak", [](const TempDir& t) { minimal(t, "r/.morvak"); }, "r/.morvak",
       [](const TempDir& t) { return t.at("r/.morvak") + kNested; }},
      // The name is judged on the cleaned root.
      {"root named .morvak, written with a trailing dot", [](const TempDir& t) { minimal(t, "r/.morvak"); },
       "r/.morvak/.", [](const TempDir& t) { return t.at("r/.morvak") + kNested; }},
  };
  PosixFileSystem fs;
  for (const auto& c : cases) {
    TempDir t;
    c.build(t);
    const auto r = Discover(fs, t.at(c.root));
    // messageOf gives an empty string for a success, so a tree that is wrongly accepted fails this
    // comparison too.
    EXPECT_EQ(messageOf(r), c.want(t)) << c.name;
  }
  // Blank covers Unicode white space: the last root is three bytes, none of them an ASCII blank,
  // so a byte-by-byte test for ASCII blanks would let it through.
  for (const char* blank : {"", "   ", " \t\n", "\xe2\x80\x83"}) {  // U+2003 EM SPACE
    EXPECT_EQ(messageOf(Discover(fs, blank)), "no repository root named") << '"' << blank << '"';
  }
}

TEST(Discover, CatalogLimit) {
  PosixFileSystem fs;
  TempDir t;
  t.File(".morvak/project.json", "{}");
  // f0.json to f511.json make exactly 512 fragments, the largest count accepted. f512.json below
  // is the 513th and tips it over.
  for (int i = 0; i < 512; ++i) t.File(".morvak/catalog/f" + std::to_string(i) + ".json", "{}");
  const auto ok = Discover(fs, t.path());
  ASSERT_TRUE(ok) << messageOf(ok);
  EXPECT_EQ(ok->catalogFiles.size(), 512u);

  t.File(".morvak/catalog/f512.json", "{}");
  EXPECT_EQ(messageOf(Discover(fs, t.path())), t.at(".morvak/catalog") + " holds 513 catalog documents, limit 512");
  // Every entry is checked before the count.
  t.File(".morvak/catalog/zz.txt", "");
  // zz.txt sorts after the 513 fragments, yet its error wins over the limit. Stopping the loop as
  // soon as the count passes 512 would change this message.
  EXPECT_EQ(messageOf(Discover(fs, t.path())), t.at(".morvak/catalog/zz.txt") + kStrict);
}

TEST(Discover, FileSystemErrorsUnchanged) {
  TempDir t;
  minimal(t);
  t.File(".morvak/providers.lock.json", "{}");
  // A file and a subdirectory outside `.morvak` give the nested-project walk something to examine,
  // so its calls are failed as well.
  t.File("src/main.c", "");
  t.Dir("src/lib");
  PosixFileSystem real;
  using Call = FaultyFileSystem::Call;
  // Counts injected failures across the three kinds of call. The floor at the end guards against
  // loops that hardly ran: five directories opened and listed make 10, and the stat calls must
  // bring at least 5 more.
  std::size_t total = 0;
  for (const Call call : {Call::kOpenDirectory, Call::kStat, Call::kList}) {
    FaultyFileSystem count(real);
    // A run without faults first shows that the tree is accepted and counts the calls of this
    // kind. Each later run uses a fresh wrapper and fails just the nth of them, so every such call
    // is hit once.
    ASSERT_TRUE(Discover(count, t.path()));
    for (std::size_t n = 1; n <= count.Count(call); ++n, ++total) {
      FaultyFileSystem fs(real);
      fs.FailNth(call, n);
      const auto r = Discover(fs, t.path());
      ASSERT_FALSE(r) << FaultyFileSystem::name(call) << " #" << n;
      // The message must begin with the injected text, which proves that Discover adds no words in
      // front. Only the start is compared because the rest of the path depends on which call
      // failed.
      EXPECT_TRUE(r.error().message().starts_with(std::string("injected ") + FaultyFileSystem::name(call) + " failure: " + t.path()))
          << FaultyFileSystem::name(call) << " #" << n << ": " << r.error().message();
    }
  }
  // Opens of the root, .morvak, catalog, src and src/lib; stat of .morvak
  // and its four entries plus the walk's; lists of the same five.
  EXPECT_GE(total, 15u);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::project
