#include "platform/sigv4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvak::sigv4 {
namespace {
namespace MORVAK_TEST_UNIT {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The S3 examples of the signing documentation (examplebucket, 24 May 2013).
const Credentials kDocCredentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
// The public test suite's credentials (30 August 2015).
const Credentials kSuiteCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
constexpr char kToken[] =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwt"
    "hAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAk"
    "iY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

struct Case {
  std::string name;
  Request request;
  Credentials credentials;
  std::string date;
  std::string region;
  std::string service;
  std::string signed_headers;
  std::string signature;
};

TEST(SigV4, PublishedAndWorkedSignatures) {
  const std::string doc_host = "examplebucket.s3.amazonaws.com";
  const std::string doc_date = "20130524T000000Z";
  const std::string put_hash = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  const std::string suite_date = "20150830T123600Z";
  const std::vector<Case> cases = {
      {"documented GET object with a range",
       {"GET", "/test.txt", "",
        Fields{{"Host", doc_host}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash},
               {"x-amz-date", doc_date}},
        kEmptyHash},
       kDocCredentials, doc_date, "us-east-1", "s3", "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"documented PUT object with an encoded name",
       {"PUT", "/test%24file.text", "",
        Fields{{"Host", doc_host},
               {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
               {"x-amz-date", doc_date},
               {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
               {"x-amz-content-sha256", put_hash}},
        put_hash},
       kDocCredentials, doc_date, "us-east-1", "s3", "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"documented GET bucket lifecycle (parameter without value)",
       {"GET", "/", "lifecycle=",
        Fields{{"Host", doc_host}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", doc_date}}, kEmptyHash},
       kDocCredentials, doc_date, "us-east-1", "s3", "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"documented list objects",
       {"GET", "/", "max-keys=2&prefix=J",
        Fields{{"Host", doc_host}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", doc_date}}, kEmptyHash},
       kDocCredentials, doc_date, "us-east-1", "s3", "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"suite get-vanilla",
       {"GET", "/", "", Fields{{"Host", "example.amazonaws.com"}, {"X-Amz-Date", suite_date}}, kEmptyHash},
       kSuiteCredentials, suite_date, "us-east-1", "service", "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"suite get-vanilla-query-order-key-case (query sorted by the caller)",
       {"GET", "/", CanonicalQuery({{"Param2", "value2"}, {"Param1", "value1"}}),
        Fields{{"Host", "example.amazonaws.com"}, {"X-Amz-Date", suite_date}}, kEmptyHash},
       kSuiteCredentials, suite_date, "us-east-1", "service", "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"double slash kept, not normalised",
       {"GET", EncodePath("/bucket/p//k"), "",
        Fields{{"Host", "example.amazonaws.com"}, {"x-amz-content-sha256", kEmptyHash}, {"X-Amz-Date", suite_date}},
        kEmptyHash},
       kSuiteCredentials, suite_date, "us-east-1", "s3", "host;x-amz-content-sha256;x-amz-date",
       "9c09dc6abda4f816fa7849101e19c0ad33e4e26ba7dbb2d4edf1d62b2dab5cc2"},
      {"blank encoded once",
       {"GET", EncodePath("/bucket/a b"), "",
        Fields{{"Host", "example.amazonaws.com"}, {"x-amz-content-sha256", kEmptyHash}, {"X-Amz-Date", suite_date}},
        kEmptyHash},
       kSuiteCredentials, suite_date, "us-east-1", "s3", "host;x-amz-content-sha256;x-amz-date",
       "2e9a0275409e7a849548f1f787b2c34d5b70279dd7c70c3ce42d57102147fac2"},
      {"version listing with both markers, unsorted",
       {"GET", "/bucket",
        CanonicalQuery({{"versions", ""}, {"version-id-marker", "v1"}, {"prefix", "p//k"}, {"key-marker", "p//k"}}),
        Fields{{"Host", "127.0.0.1:9000"}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", suite_date}},
        kEmptyHash},
       kSuiteCredentials, suite_date, "eu-west-1", "s3", "host;x-amz-content-sha256;x-amz-date",
       "065e565cc3538f9aca3b689df54f7c3134f2b06958d568b5517afc0f87c76dbf"},
  };
  for (const Case& c : cases) {
    const Signed s = SignRequest(c.request, c.credentials, c.date, c.region, c.service);
    EXPECT_EQ(s.signed_headers, c.signed_headers) << c.name;
    EXPECT_EQ(s.signature, c.signature) << c.name << "\n" << s.canonical_request;
    EXPECT_EQ(s.authorization, "AWS4-HMAC-SHA256 Credential=" + c.credentials.access_key_id + "/" +
                                   c.date.substr(0, 8) + "/" + c.region + "/" + c.service +
                                   "/aws4_request, SignedHeaders=" + c.signed_headers + ", Signature=" + c.signature)
        << c.name;
  }
}

TEST(SigV4, SignAddsDatePayloadHashAndTokenOnlyWhenSet) {
  const std::string payload = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // "hello"
  const Request put{"PUT", "/bucket/k", "", Fields{{"Host", "127.0.0.1:9000"}}, payload};
  Credentials with_token = kSuiteCredentials;
  with_token.session_token = kToken;
  const auto fields = Sign(put, with_token, "20150830T123600Z", "us-east-1", "s3");
  const Fields want = {
      {"Host", "127.0.0.1:9000"},
      {"x-amz-date", "20150830T123600Z"},
      {"x-amz-content-sha256", payload},
      {"x-amz-security-token", kToken},
      {"Authorization",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
       "Signature=76ab91441c23289873345a10199e01a382a6e351d9e3d08ffd12dbc6017b3bac"},
  };
  EXPECT_EQ(fields, want);
  const auto plain = Sign(put, kSuiteCredentials, "20150830T123600Z", "us-east-1", "s3");
  ASSERT_EQ(plain.size(), 4u);
  for (const auto& [name, value] : plain) EXPECT_NE(name, "x-amz-security-token");
  EXPECT_NE(plain.back().second.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"), std::string::npos)
      << plain.back().second;
}

TEST(SigV4, SignerKeepsADaysKeyAndSignsAsTheFunctionDoes) {
  Credentials with_token = kSuiteCredentials;
  with_token.session_token = kToken;
  Signer signer(with_token, "eu-west-1", "s3");
  const Request get{"GET", "/bucket/k", "versionId=v1", Fields{{"Host", "127.0.0.1:9000"}}, kEmptyHash};
  for (const char* date : {"20150830T123600Z", "20150830T235959Z", "20150831T000000Z", "20150830T123600Z"}) {
    EXPECT_EQ(signer.Sign(get, date), Sign(get, with_token, date, "eu-west-1", "s3")) << date;
  }
}

TEST(SigV4, EncodingIsDoneOnceAndQueryIsSorted) {
  struct EncodeCase {
    std::string name, in, path, value;
  };
  const std::vector<EncodeCase> cases = {
      {"unreserved kept", "az-AZ.09_~", "az-AZ.09_~", "az-AZ.09_~"},
      {"slash kept in a path only", "p//k", "p//k", "p%2F%2Fk"},
      {"percent encoded, never taken as an escape", "a%20b", "a%2520b", "a%2520b"},
      {"blank, plus, equals and bytes above 0x7f", "a +=\xc3\xa9", "a%20%2B%3D%C3%A9", "a%20%2B%3D%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodePath(c.in), c.path) << c.name;
    EXPECT_EQ(UriEncode(c.in, false), c.value) << c.name;
  }
  EXPECT_EQ(CanonicalQuery({{"versions", ""}, {"prefix", "a/b"}, {"key-marker", "a/b c"}, {"version-id-marker", "x"}}),
            "key-marker=a%2Fb%20c&prefix=a%2Fb&version-id-marker=x&versions=");
  EXPECT_EQ(CanonicalQuery({{"versionId", "3/L4kqtJl40Nr8X8gdRQBpUMLUo"}}), "versionId=3%2FL4kqtJl40Nr8X8gdRQBpUMLUo");
  EXPECT_EQ(AmzDate(std::chrono::system_clock::time_point(std::chrono::seconds(1369353600))), "20130524T000000Z");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::sigv4
