// The store opener and the trust loader, in process: their answers and the
// refusal of each step.
#include "cmd/morvak/opener.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "delivery/backend/backend.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "platform/context.h"
#include "platform/store_filesystem.h"
#include "testsupport/policy_fixture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trust_fixture.h"

namespace morvak::cli {
namespace {
namespace MORVAK_TEST_UNIT {

namespace fixture = delivery::fixture;

// Only the epoch is given here, and the bundle goes through a file as encoded bytes, so the checks
// below cover reading and decoding as well as the answer. Success must leave the error stream
// empty.
TEST(LoadTrust, AnUnattestedBundleIsTrustAsItStands) {
  testsupport::TempDir dir;
  const auto epoch = fixture::epochOf("genesis", "active", {fixture::keyFromSeed(1, "controller")});
  const auto bundle = fixture::bundleOf({epoch});
  dir.File("bundle.json", delivery::EncodeRecord(&bundle)->bytes);
  StringOutput err;
  const auto verifier = loadTrust(dir.at("bundle.json"), err);
  // ASSERT, not EXPECT, because the lines below dereference the verifier.
  ASSERT_TRUE(verifier.has_value()) << err.text();
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(verifier->Scope(), "prod");
  EXPECT_EQ(verifier->ActiveEpoch(), epoch.epoch);
}

TEST(LoadTrust, Refusals) {
  testsupport::TempDir dir;
  const auto bundle = fixture::bundleOf({fixture::epochOf("genesis", "active", {fixture::keyFromSeed(1, "controller")})});
  const std::string canonical = delivery::EncodeRecord(&bundle)->bytes;
  // The same members with the envelope after the `spec` member: valid JSON, not canonical.
  const auto spec = canonical.find(",\"spec\":");
  // The split below counts from this index, so the test stops here if the member is not found.
  ASSERT_NE(spec, std::string::npos);
  // With {"a":1,"spec":2} the comma is at 6 and the size is 16: substr(7, 8) gives "spec":2
  // without the closing brace, substr(1, 5) gives "a":1 without the opening one, and the joined
  // text is {"spec":2,"a":1}.
  dir.File("reordered.json", "{" + canonical.substr(spec + 1, canonical.size() - spec - 2) + "," +
                                 canonical.substr(1, spec - 1) + "}");
  // Encoded the same way as the bundle, so that its kind is what the refusal has to name.
  const auto policy = fixture::policyFixture();
  dir.File("policy.json", delivery::EncodeRecord(&policy)->bytes);

  struct Case {
    std::string name;
    std::string path;
    std::string err;  // whole, or up to another part's cause when it does not end in a line feed
  };
  const Case cases[] = {
      {"unreadable", dir.at("absent.json"), "REFUSING: reading " + dir.at("absent.json") + ": "},
      {"not in canonical form, refused before its kind is looked at", dir.at("reordered.json"),
       "REFUSING: the trust bundle is not an admissible record: TrustBundle bytes are not the canonical form of "
       "their semantics\n"},
      {"a policy", dir.at("policy.json"), "REFUSING: the trust bundle is a DeliveryPolicy\n"},
  };
  for (const auto& c : cases) {
    StringOutput err;
    const auto verifier = loadTrust(c.path, err);
    ASSERT_FALSE(verifier.has_value()) << c.name;
    EXPECT_EQ(verifier.error(), 1) << c.name;
    // A final line feed marks an expectation compared whole. The unreadable case ends in ": " and
    // is compared as a prefix, since rfind from position 0 can match only at the start.
    if (c.err.back() == '\n') {
      EXPECT_EQ(err.text(), c.err) << c.name;
    } else {
      EXPECT_EQ(err.text().rfind(c.err, 0), 0u) << c.name << ": " << err.text();
    }
  }
}

// A backend that counts its Close calls and otherwise refuses everything.
class ClosingBackend final : public delivery::backend::Backend {
 public:
  // The count belongs to the test, so it can still be read after the block that held the store has
  // ended.
  explicit ClosingBackend(int* closes) : closes_(closes) {}
  Result<delivery::backend::VersionID> Append(const Context&, std::string_view, std::string_view) override {
    return Failf("not used");
  }
  void Close() override { ++*closes_; }
  Result<delivery::backend::Listing> List(const Context&, std::string_view) override { return Failf("not used"); }
  Status VisitVersions(const Context&, std::string_view, delivery::backend::VersionVisitor&) override {
    return Failf("not used");
  }

 private:
  int* closes_;
};

TEST(OpenedStore, ClosedOnceWhicheverWayTheVerbLeaves) {
  int closes = 0;
  {
    openedStore opened(std::make_unique<ClosingBackend>(&closes));
    opened.close();
    opened.close();
    EXPECT_EQ(closes, 1);
  }
  // The destructor has run by now, so a count still at 1 shows that it does not repeat an explicit
  // close.
  EXPECT_EQ(closes, 1) << "closed again when it went";
  {
    openedStore opened(std::make_unique<ClosingBackend>(&closes));
    // Both objects go at the end of the block, and the count rises from 1 to 2, so just one of the
    // two destructors closed the backend.
    openedStore moved(std::move(opened));
  }
  EXPECT_EQ(closes, 2) << "a moved store is closed by its new holder only";
  {
    // Built without a backend, so close has nothing to call and the count must stay at 2.
    openedStore zero;
    zero.close();
  }
  EXPECT_EQ(closes, 2);
}

// The empty text is passed on as it is, which is why the expected line has nothing between "at "
// and the colon.
TEST(OpenStore, AnEmptyDirectoryTextIsRefusedByTheBackend) {
  PosixStoreFileSystem fs;
  StringOutput err;
  const auto opened = openStore(fs, "", err);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), 1);
  EXPECT_EQ(err.text(), "REFUSING: opening the state backend at : local backend root is empty\n");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
