/*
 * Pins the exact error texts of the installation decoder and of its endpoint and secret checks,
 * and with them the order in which the rules run. One handwritten document and one value built in
 * code describe the same installation. Text edits on the document reach faults that the typed
 * value cannot hold, such as an unknown member, while changes to the value go through roundTrip,
 * which encodes and decodes it again. An empty message stands for success throughout.
 */
#include "delivery/declarations/installation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery/json/canonical.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// The raw string below spells both digests out again, so a change here has to be made there too,
// or the comparison with valid() fails.
const std::string kTrustBundle = "6b7c0f2d9e4a31c85f02a7d4e9b1c36f8a05d2e7b94c1f60a3d8e52b7c19f04e";
const std::string kPolicy = "0d3e9a61c4b7f2058e1a6c9d3b70f4e28a5c1d9e6b03f7a42c8e5d1b9f60a37c";

// Written by hand: members out of canonical order and spread over lines, as
// an operator might keep the file.
const std::string kDocument = R"({
  "kind": "Installation",
  "apiVersion": "morvak/v1alpha2",
  "spec": {
    "repository": "team/app",
    "ref": "main",
    "scope": "prod",
    "backend": {"kind": "s3", "location": "https://s3.example.net/ledger", "secret": {"provider": "vault", "path": "kv/backend"}},
    "authority": {
      "secret": {"path": "kv/authority", "provider": "vault"},
      "endpoint": "https://vault.example.net:8200",
      "mount": "morvak",
      "installation": "team-app"
    },
    "trustBundle": "6b7c0f2d9e4a31c85f02a7d4e9b1c36f8a05d2e7b94c1f60a3d8e52b7c19f04e",
    "policy": "0d3e9a61c4b7f2058e1a6c9d3b70f4e28a5c1d9e6b03f7a42c8e5d1b9f60a37c",
    "broker": {"endpoint": "broker.internal:9443/token", "audience": "morvak.broker"}
  }
}
)";

// Has to match kDocument member for member. Each call builds a new value, so a case can break its
// copy without touching the next one.
Installation valid() {
  Installation in;
  in.apiVersion = "morvak/v1alpha2";
  in.kind = "Installation";
  InstallationSpec& s = in.spec;
  s.repository = "team/app";
  s.ref = "main";
  s.scope = "prod";
  s.backend = {"s3", "https://s3.example.net/ledger", SecretRef{"vault", "kv/backend"}};
  s.authority = {"https://vault.example.net:8200", "morvak", "team-app", SecretRef{"vault", "kv/authority"}};
  s.trustBundle = kTrustBundle;
  s.policy = kPolicy;
  s.broker = {"broker.internal:9443/token", "morvak.broker"};
  return in;
}

// The document road for a value: its canonical bytes, decoded.
Result<Installation> roundTrip(const Installation& in) {
  // Encoding does not apply the installation's rules, so a broken value still reaches
  // DecodeInstallation and is refused there. If encoding itself fails, the failure is recorded and
  // an empty document is decoded in its place, which yields the size error.
  auto bytes = canonicalJSON(in);
  EXPECT_TRUE(bytes) << messageOf(bytes);
  return DecodeInstallation(bytes ? *bytes : std::string());
}

TEST(DecodeInstallation, ReadsAnyLayoutTheStrictReaderAccepts) {
  auto decoded = DecodeInstallation(kDocument);
  ASSERT_TRUE(decoded) << messageOf(decoded);
  // Comparing whole values also catches a member that was read into the wrong place, which a check
  // for success alone would miss.
  EXPECT_EQ(*decoded, valid());
  EXPECT_EQ(decoded->Identity(), (InstallationIdentity{"team/app", "main", "prod"}));
  // The bindings go by position, so this reads the identity as a caller that unpacks it would:
  // repository, ref, scope.
  const auto [repository, ref, scope] = decoded->Identity();
  EXPECT_EQ(repository + " " + ref + " " + scope, "team/app main prod");
}

TEST(DecodeInstallation, SizeBound) {
  // Empty input is refused for its size, before the parser could report a syntax error.
  EXPECT_EQ(messageOf(DecodeInstallation("")), "installation size 0 is outside 1..1048576 bytes");
  // Trailing white space is part of the size and otherwise harmless.
  std::string atBound = kDocument;
  // Pads with blanks to exactly the limit. The next string is one byte longer, so the two together
  // show that the bound is inclusive.
  atBound.resize(1048576, ' ');
  EXPECT_EQ(messageOf(DecodeInstallation(atBound)), "");
  std::string over = atBound + " ";
  EXPECT_EQ(messageOf(DecodeInstallation(over)), "installation size 1048577 is outside 1..1048576 bytes");
}

TEST(DecodeInstallation, StrictReaderComesBeforeTheRules) {
  struct Case {
    std::string name;
    std::string from;
    std::string to;
    std::string want;
  };
  // Each case swaps one piece of kDocument for another. The second drops "kind" and adds "x" in a
  // single edit, so the document has two faults and the expected message shows that the missing
  // member is reported first.
  const std::vector<Case> cases = {
      // Only the backend's secret is optional.
      {"authority secret null", R"("secret": {"path": "kv/authority", "provider": "vault"})", R"("secret": null)",
       "decoding installation: JSON null at $.spec.authority.secret is not valid for SecretRef"},
      {"missing member before an unknown one", R"("kind": "Installation",)", R"("x": 2,)",
       "decoding installation: missing JSON field \"kind\" at $"},
      {"unknown member", R"("ref": "main",)", R"("ref": "main", "branch": "main",)",
       "decoding installation: unknown JSON field \"branch\" at $.spec"},
  };
  for (const Case& c : cases) {
    std::string doc = kDocument;
    const auto at = doc.find(c.from);
    // A case whose text no longer occurs in kDocument stops the test here; replace() would throw
    // on npos.
    ASSERT_NE(at, std::string::npos) << c.name;
    doc.replace(at, c.from.size(), c.to);
    auto decoded = DecodeInstallation(doc);
    EXPECT_EQ(messageOf(decoded), c.want) << c.name;
    if (!decoded) {
      // The parser's own error has to stay reachable beneath the "decoding installation" prefix.
      EXPECT_NE(decoded.error().cause(), nullptr) << c.name;
    }
  }

  // Counterpart of the first case: the backend may go without a secret, where the authority may
  // not.
  Installation noBackendSecret = valid();
  noBackendSecret.spec.backend.secret.reset();
  EXPECT_EQ(messageOf(roundTrip(noBackendSecret)), "");
}

// Case i breaks its own rule and every later one, so its message proves that
// its rule is tested before all that follow it; the rules' own messages come
// back unwrapped.
TEST(DecodeInstallation, EachRuleInStepOrder) {
  // If the unbroken value were refused, the messages below would prove nothing, so the test stops
  // at once.
  ASSERT_EQ(messageOf(roundTrip(valid())), "");
  struct Case {
    std::string name;
    std::function<void(Installation&)> breakRule;
    std::string want;
  };
  // The sequence has to follow validateInstallation step by step; a new rule there needs a case at
  // the same position here. The backend secret case breaks provider and path together, so it also
  // shows that the provider is tested first.
  const std::vector<Case> cases = {
      {"apiVersion", [](Installation& in) { in.apiVersion = "morvak/v1alpha1"; },
       "installation apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](Installation& in) { in.kind = "Project"; },
       "installation kind \"Project\" is unsupported (accepted: Installation)"},
      {"repository", [](Installation& in) { in.spec.repository = "Team/app"; },
       "installation repository \"Team/app\" is not canonical lowercase <owner>/<name>"},
      {"ref", [](Installation& in) { in.spec.ref = "refs/heads/main"; },
       "installation ref \"refs/heads/main\" is unsupported (accepted: main)"},
      {"scope", [](Installation& in) { in.spec.scope = "Prod"; },
       "installation scope \"Prod\" is not a canonical identifier"},
      {"backend kind", [](Installation& in) { in.spec.backend.kind = "S3"; },
       "installation backend kind \"S3\" is not one of local, s3"},
      {"backend location", [](Installation& in) { in.spec.backend.location = "https://key@s3.example.net"; },
       "installation backend location \"https://key@s3.example.net\" carries userinfo; a credential is named by "
       "reference"},
      {"backend secret", [](Installation& in) { in.spec.backend.secret = SecretRef{"Vault", "/x"}; },
       "installation backend secret.provider \"Vault\" is not a canonical identifier"},
      {"authority endpoint", [](Installation& in) { in.spec.authority.endpoint = "https://vault/?token=x"; },
       "installation authority endpoint \"https://vault/?token=x\" carries a query string or fragment; a "
       "credential is named by reference"},
      {"authority mount", [](Installation& in) { in.spec.authority.mount = "Kv"; },
       "installation authority mount \"Kv\" is not a canonical identifier"},
      {"authority installation", [](Installation& in) { in.spec.authority.installation = "team_app"; },
       "installation authority installation \"team_app\" is not a canonical identifier"},
      {"authority secret", [](Installation& in) { in.spec.authority.secret = {"vault", "/x"}; },
       "installation authority secret.path \"/x\" is not a bounded resource identifier"},
      {"trustBundle", [](Installation& in) { in.spec.trustBundle = "sha256:" + kTrustBundle; },
       "installation trustBundle \"sha256:" + kTrustBundle + "\" is not a full nonzero lowercase SHA-256 digest"},
      {"policy", [](Installation& in) { in.spec.policy = std::string(64, '0'); },
       "installation policy \"" + std::string(64, '0') + "\" is not a full nonzero lowercase SHA-256 digest"},
      {"broker endpoint", [](Installation& in) { in.spec.broker.endpoint = ""; },
       "installation broker endpoint is empty or exceeds 512 bytes"},
      {"broker audience", [](Installation& in) { in.spec.broker.audience = ""; },
       "installation broker audience \"\" is not a canonical identifier"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Installation in = valid();
    // Starts at i, so earlier members stay valid. For "backend kind", i is 5: repository, ref and
    // scope still pass, while the kind and the ten rules after it are broken, and only the kind
    // may be reported.
    for (std::size_t j = i; j < cases.size(); ++j) cases[j].breakRule(in);
    EXPECT_EQ(messageOf(roundTrip(in)), cases[i].want) << cases[i].name;
  }
}

TEST(DecodeInstallation, RefAndKindEdges) {
  struct Case {
    std::string name;
    std::function<void(Installation&)> mutate;
    std::string want;
  };
  // The local backend keeps the https location and the secret from valid(), and the path location
  // stays with kind s3: neither location nor secret is tied to the kind.
  const std::vector<Case> cases = {
      {"master", [](Installation& in) { in.spec.ref = "master"; },
       "installation ref \"master\" is unsupported (accepted: main)"},
      {"local backend", [](Installation& in) { in.spec.backend.kind = "local"; }, ""},
      {"backend path location", [](Installation& in) { in.spec.backend.location = "/var/lib/morvak/ledger"; }, ""},
  };
  for (const Case& c : cases) {
    Installation in = valid();
    c.mutate(in);
    EXPECT_EQ(messageOf(roundTrip(in)), c.want) << c.name;
  }
}

TEST(ValidateEndpoint, Edges) {
  const std::string euro = "\xe2\x82\xac";  // U+20AC, three bytes
  std::string euros;
  // With 170 copies the string would have 510 bytes and pass; a count of characters would accept
  // 171 as well.
  for (int i = 0; i < 171; ++i) euros += euro;  // 513 bytes, 171 characters
  struct Case {
    std::string name;
    std::string value;
    std::string want;
  };
  // Several cases break two rules at once to fix their order: length, then control characters,
  // then the first of "#", "?" and "@". The NUL case passes its length of 3, since a plain literal
  // would end at "a" and be accepted. The literal "b\xc3\xbc" is split because the "c" of "cher"
  // would otherwise be read as a further hex digit. "%40" passes, as nothing is decoded before the
  // scan.
  const std::vector<Case> cases = {
      {"one byte", "h", ""},
      {"512 bytes", std::string(512, 'h'), ""},
      {"513 bytes", std::string(513, 'h'), "L is empty or exceeds 512 bytes"},
      {"bytes not characters", euros, "L is empty or exceeds 512 bytes"},
      {"empty", "", "L is empty or exceeds 512 bytes"},
      {"length before control", std::string(512, 'h') + " ", "L is empty or exceeds 512 bytes"},
      {"no scheme needed, non-ASCII passes", "b\xc3\xbc" "cher.example/" + euro + "!~%40", ""},
      {"U+0080 passes", "a\xc2\x80", ""},
      {"blank", "https://a b", "L \"https://a b\" contains a control character"},
      {"tab", "https://a\tb", "L \"https://a\\tb\" contains a control character"},
      {"NUL", std::string("a\0b", 3), "L \"a\\x00b\" contains a control character"},
      {"DEL", "a\x7f", "L \"a\\x7f\" contains a control character"},
      {"control before at sign", "u@h x", "L \"u@h x\" contains a control character"},
      {"query", "https://h/?a=1", "L \"https://h/?a=1\" carries a query string or fragment; a credential is named by reference"},
      {"fragment", "https://h/#top", "L \"https://h/#top\" carries a query string or fragment; a credential is named by reference"},
      {"at sign after question mark", "https://h/?u@x", "L \"https://h/?u@x\" carries a query string or fragment; a credential is named by reference"},
      {"at sign before hash", "https://u@h/#x", "L \"https://u@h/#x\" carries userinfo; a credential is named by reference"},
      {"at sign in a path", "h/p@x", "L \"h/p@x\" carries userinfo; a credential is named by reference"},
  };
  for (const Case& c : cases) EXPECT_EQ(messageOf(validateEndpoint("L", c.value)), c.want) << c.name;
}

TEST(ValidateSecretReference, Edges) {
  // 255 + 1 + 256 = 512 bytes, the longest path accepted; one more "b" is refused.
  const std::string path512 = std::string(255, 'a') + "/" + std::string(256, 'b');
  struct Case {
    std::string name;
    std::string provider;
    std::string path;
    std::string want;
  };
  // Provider and path follow different rules: capitals and "@" pass in a path, while "Vault" fails
  // as a provider. In "kv::app" the colons separate segments just as a slash does, which leaves an
  // empty one between them. The "provider before path" case has both parts wrong and expects only
  // the provider's message.
  const std::vector<Case> cases = {
      {"plain", "vault", "kv/data/app", ""},
      {"every allowed character", "vault.eu-1", "Team:Repo/path@x+y_z.1", ""},
      {"512-byte path", "vault", path512, ""},
      {"513-byte path", "vault", path512 + "b", "S.path \"" + path512 + "b\" is not a bounded resource identifier"},
      {"provider before path", "Vault", "", "S.provider \"Vault\" is not a canonical identifier"},
      {"empty provider", "", "kv/app", "S.provider \"\" is not a canonical identifier"},
      {"empty path", "vault", "", "S.path \"\" is not a bounded resource identifier"},
      {"blank in path", "vault", "kv/a b", "S.path \"kv/a b\" is not a bounded resource identifier"},
      {"dot-dot segment", "vault", "kv/../root", "S.path \"kv/../root\" contains an unsafe segment"},
      {"empty segment", "vault", "kv::app", "S.path \"kv::app\" contains an unsafe segment"},
  };
  for (const Case& c : cases) {
    // The label "S" comes back as "S.provider" or "S.path", so the message tells which half was
    // refused.
    EXPECT_EQ(messageOf(validateSecretReference("S", c.provider, c.path)), c.want) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
