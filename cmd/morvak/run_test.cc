// `run inspect`, run as the built program over store directories this test
// fills through the record store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "delivery/backend/local.h"
#include "delivery/ledger/runs.h"
#include "delivery/ledger/store.h"
#include "delivery/records/record.h"
#include "platform/context.h"
#include "platform/store_filesystem.h"
#include "testsupport/morvak_program.h"
#include "testsupport/run_records_fixture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trust_files.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

using delivery::fixture::digestOf;

constexpr char kRunUsage[] = "usage: morvak run inspect --store DIR <run-identity>\n";
// The fixture run's identity and object key, worked out outside this code
// base from its canonical bytes.
const std::string kRunId = "8f7944a6a15030bfa4a0cad69ff8f98e68122e579c4b149ee3031337a23696c9";
// The directory `8f` repeats the identity's first two digits, as `ab` and `cd` do in the keys
// written out below.
const std::string kRunKey = "morvak/v1alpha2/objects/delivery-run/8f/" + kRunId;

// A store directory under a temporary directory, written through the
// record store as another program would.
struct RunStore {
  // The order of the members matters: root is built from dir, and local, opened on fs, is
  // destroyed before fs and dir are.
  TempDir dir;
  std::string root = dir.at("store");
  PosixStoreFileSystem fs;
  std::unique_ptr<delivery::backend::Local> local;

  RunStore() {
    auto opened = delivery::backend::OpenLocal(fs, root);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    local = std::move(*opened);
  }
  // Closed only when the test ends, so the built program reads the directory while this process
  // still has the store open.
  ~RunStore() { local->Close(); }

  // Gives the record's identity.
  std::string put(const delivery::Record& record) {
    const delivery::Store store(*local);
    const auto put = store.PutRecord(Context{}, &record);
    EXPECT_TRUE(put.outcome.has_value()) << put.outcome.error().message();
    // The `&&` keeps a failed put from being dereferenced here; the line above has already
    // reported it.
    EXPECT_TRUE(put.outcome && put.outcome->Converged);
    return put.identity;
  }
  // Another version under key, as a writer that breaks the rules would add.
  void append(const std::string& key, const std::string& bytes) {
    // Goes straight to the backend, below the record store, so the bytes need not be a record or
    // match the identity in the key.
    const auto id = local->Append(Context{}, key, bytes);
    EXPECT_TRUE(id.has_value()) << id.error().message();
  }
};

MorvakRun inspect(std::vector<std::string> words) { return RunMorvak(Words({{"run", "inspect"}, words})); }

TEST(RunInspect, EveryStageUnacceptedWhateverTheStoreHolds) {
  RunStore s;
  // An ASSERT, since the acceptance and the expected answer below are both built on kRunId.
  ASSERT_EQ(s.put(delivery::fixture::deliveryRunFixture()), kRunId);
  // An acceptance of a stage of that run changes nothing: only the run is read.
  auto acceptance = delivery::fixture::stageAcceptanceFixture();
  acceptance.spec.run = kRunId;
  // One of the run's own stages, so a verb that did take acceptances into account would show a
  // difference in the first stage of the answer.
  acceptance.spec.stage = "api/build";
  s.put(acceptance);

  auto empty = delivery::fixture::deliveryRunFixture();
  // Without its stages the record has other canonical bytes and so another identity, and it is
  // stored beside the first run instead of under its key.
  empty.spec.stages = json::List<std::string>::Empty();
  const std::string emptyId = s.put(empty);

  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string answer;
  };
  // The rest of a stage object after its name: `{"stage":"api/build"` with this added reads
  // `{"stage":"api/build","accepted":false,"result":""}`.
  const std::string stage = ",\"accepted\":false,\"result\":\"\"}";
  // The second case also spells the option `-store=DIR`, with one dash and an equals sign, which
  // must mean the same as `--store DIR`.
  const Case cases[] = {
      {"three stages in the run's order", {"--store", s.root, kRunId},
       "{\"run\":\"" + kRunId + "\",\"plan\":\"" + digestOf("b2") +
           "\",\"scope\":\"prod\",\"stages\":[{\"stage\":\"api/build\"" + stage + ",{\"stage\":\"api/deploy\"" +
           stage + ",{\"stage\":\"web/build\"" + stage + "]}\n"},
      {"no stage", {"-store=" + s.root, emptyId},
       "{\"run\":\"" + emptyId + "\",\"plan\":\"" + digestOf("b2") + "\",\"scope\":\"prod\",\"stages\":[]}\n"},
  };
  for (const auto& c : cases) {
    const MorvakRun r = inspect(c.words);
    EXPECT_EQ(r.exit, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    // The whole output is compared, so the order of the fields and the closing newline count too.
    EXPECT_EQ(r.out, c.answer) << c.name;
  }
}

// Exit 2 stands for words that are refused before a store is opened, exit 1 for a store that does
// not open or a record that cannot be read from it.
TEST(RunInspect, Refusals) {
  RunStore s;
  // Under the run's key: bytes that do not decode; under another run's key
  // a ticket; under a third two different runs.
  s.append(kRunKey, "not a record");
  const auto ticket = delivery::fixture::stageTicketFixture();
  const std::string ticketBytes = delivery::EncodeRecord(&ticket)->bytes;
  // Written out, not computed from ticketBytes, so the identity in the refusal is held against a
  // fixed value.
  const std::string ticketId = "f83dd75928f5eeba9c7a1dac836e54d6374a5111d44015a8754368240effcaf9";
  const std::string otherRun = digestOf("ab");
  // The ticket is a well-formed record in the wrong place: it decodes, and is refused because its
  // kind and identity are not those the key stands for.
  s.append("morvak/v1alpha2/objects/delivery-run/ab/" + otherRun, ticketBytes);
  const std::string forked = digestOf("cd");
  const std::string forkedKey = "morvak/v1alpha2/objects/delivery-run/cd/" + forked;
  s.append(forkedKey, delivery::EncodeRecord(&ticket)->bytes);
  // With a second, different version the read already fails at `read-versions`, before either
  // value is judged as a record; the cases above fail at `get`.
  s.append(forkedKey, "another value");

  s.dir.File("file", "x");
  // Neither `fresh` nor `fresh/store` exists, so a verb that created its store directory would
  // leave a trace for the check at the end.
  const std::string fresh = s.dir.at("fresh/store");

  const RefusalCase cases[] = {
      {"no word", {}, 2, kRunUsage},
      {"no --store", {kRunId}, 2, kRunUsage},
      {"an empty --store", {"--store=", kRunId}, 2, kRunUsage},
      {"two words, as the general usage text shows", {"--store", s.root, "prod", kRunId}, 2, kRunUsage},
      {"an option after the word is a word", {kRunId, "--store", s.root}, 2, kRunUsage},
      {"a store under a regular file", {"--store", s.dir.at("file/store"), kRunId}, 1,
       "REFUSING: opening the state backend at " + s.dir.at("file/store") + ": local backend root " +
           s.dir.at("file/store") + " is not a directory\n"},
      {"a store that does not exist", {"--store", fresh, kRunId}, 1,
       "REFUSING: opening the state backend at " + fresh + ": local backend root " + fresh + " does not exist\n"},
      {"not a digest: refused as a key, not as absent", {"--store", s.root, "8F7944A6A15030BFA4A0CAD69FF8F98E68122E579C4B149EE3031337A23696C9"}, 1,
       "REFUSING: reading run 8F7944A6A15030BFA4A0CAD69FF8F98E68122E579C4B149EE3031337A23696C9: object "
       "reference.identity \"8F7944A6A15030BFA4A0CAD69FF8F98E68122E579C4B149EE3031337A23696C9\" is not a full "
       "nonzero lowercase SHA-256 digest\n"},
      {"stored bytes that do not decode", {"--store", s.root, kRunId}, 1,
       "REFUSING: reading run " + kRunId + ": get \"" + kRunKey + "\": corrupt: "},
      {"a ticket under a run's key", {"--store", s.root, otherRun}, 1,
       "REFUSING: reading run " + otherRun + ": get \"morvak/v1alpha2/objects/delivery-run/ab/" + otherRun +
           "\": corrupt: stored object is StageTicket/" + ticketId + ", not DeliveryRun/" + otherRun + "\n"},
      {"a divergent key", {"--store", s.root, forked}, 1,
       "REFUSING: reading run " + forked + ": read-versions \"" + forkedKey + "\": corrupt: immutable versions "},
  };
  ExpectRefusals({"run", "inspect"}, cases);

  // Looks at the parent `fresh` and not at `fresh/store`, so a path made only in part is noticed
  // as well. stat has to fail here.
  struct stat st {};
  EXPECT_NE(::stat(s.dir.at("fresh").c_str(), &st), 0) << "a read verb made a store";
}

TEST(RunInspect, AnotherVerbWord) {
  // The verb is refused before its options matter: the message names `list` and the verb that
  // exists, and says nothing of the store `x`.
  ExpectRefusal(RunMorvak({"run", "list", "--store", "x"}), 2, "unknown run verb \"list\" \u2014 expected inspect\n",
                "list");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
