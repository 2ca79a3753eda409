// The S3 backend beside the same requests issued raw through libcurl, in one
// program, against the radosgw test peer (started here, about 10 s):
//
//   S3ReadVersions     morvak: S3::ReadVersions of a key with 1000 versions
//                      of 64 bytes: one version listing and 1000 exact reads,
//                      each signed, the listing parsed with pugixml.
//   RawListAndGet      the peer: the same listing and the same 1000 GETs,
//                      with their signed header fields made before timing,
//                      the bodies appended to strings. The floor of those
//                      requests on this machine.
//   SignRequest        one sigv4::Sign of a version read, the key chain
//                      included.
//   SignerSign         the same through the client's sigv4::Signer, which
//                      keeps the day's signing key.
//   RawHmacChain       the floor of any signature: the four-step key chain,
//                      the final HMAC and one SHA-256 (OpenSSL one-shots).
//
// Goals: S3ReadVersions within 1.1 times RawListAndGet (signing and XML
// vanish beside the network), and SignRequest a small multiple of
// RawHmacChain (it also builds the canonical request text).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "delivery/backend/s3.h"
#include "platform/sigv4.h"
#include "testsupport/s3_peers.h"

namespace morvak {
namespace {

using delivery::backend::S3;

constexpr int kVersions = 1000;

struct Fixture {
  const testsupport::S3Peer* peer = nullptr;
  std::unique_ptr<S3> s3;
  // The raw requests: URL and signed header lines.
  std::vector<std::pair<std::string, std::vector<std::string>>> raw;
};

std::vector<std::string> SignedLines(const testsupport::S3Peer& peer, const std::string& path,
                                     const std::string& query) {
  const std::string host = peer.endpoint.substr(peer.endpoint.find("//") + 2);
  const auto fields =
      sigv4::Sign({"GET", path, query, {{"Host", host}}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                  {peer.access_key, peer.secret_key, ""}, sigv4::AmzDate(std::chrono::system_clock::now()), peer.region,
                  "s3");
  std::vector<std::string> lines;
  for (const auto& [name, value] : fields) lines.push_back(name + ": " + value);
  return lines;
}

Fixture* Setup(benchmark::State& state) {
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    std::string why;
    f->peer = testsupport::Radosgw(&why);
    if (f->peer == nullptr) {
      std::fprintf(stderr, "skipped: %s\n", why.c_str());
      return f;
    }
    auto opened = delivery::backend::OpenS3(f->peer->endpoint, f->peer->region, f->peer->versioned_bucket, "bench",
                                            f->peer->access_key, f->peer->secret_key, "");
    f->s3 = *std::move(opened);
    for (int i = 0; i < kVersions; ++i) {
      if (!f->s3->Append(Context(), "k", std::string(64, static_cast<char>('a' + i % 26)))) std::abort();
    }
    const auto set = f->s3->ReadVersions(Context(), "k");
    if (!set) std::abort();
    const std::string bucket = "/" + f->peer->versioned_bucket;
    const std::string list_query = sigv4::CanonicalQuery({{"prefix", "bench/k"}, {"versions", ""}});
    f->raw.emplace_back(f->peer->endpoint + bucket + "?" + list_query, SignedLines(*f->peer, bucket, list_query));
    for (const auto& v : set->Versions) {
      const std::string q = sigv4::CanonicalQuery({{"versionId", v.ID}});
      f->raw.emplace_back(f->peer->endpoint + bucket + "/bench/k?" + q, SignedLines(*f->peer, bucket + "/bench/k", q));
    }
    return f;
  }();
  if (fixture->peer == nullptr) state.SkipWithError("radosgw is not installed");
  return fixture;
}

std::size_t Append(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void BM_S3ReadVersions(benchmark::State& state) {
  Fixture* f = Setup(state);
  if (f->peer == nullptr) return;
  for (auto _ : state) {
    auto set = f->s3->ReadVersions(Context(), "k");
    if (!set || set->Versions.size() != kVersions) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(set);
  }
}

void BM_RawListAndGet(benchmark::State& state) {
  Fixture* f = Setup(state);
  if (f->peer == nullptr) return;
  for (auto _ : state) {
    for (const auto& [url, lines] : f->raw) {
      CURL* h = curl_easy_init();
      curl_slist* list = nullptr;
      for (const auto& l : lines) list = curl_slist_append(list, l.c_str());
      std::string body;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Append);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      long status = 0;
      if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("raw request failed");
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) state.SkipWithError("raw request refused");
      benchmark::DoNotOptimize(body);
      curl_slist_free_all(list);
      curl_easy_cleanup(h);
    }
  }
}

void BM_SignRequest(benchmark::State& state) {
  const sigv4::Credentials c{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  for (auto _ : state) {
    auto fields = sigv4::Sign({"GET", "/versioned/bench/k", "versionId=abcdefghijklmnopqrstuvwxyz012345",
                               {{"Host", "127.0.0.1:7480"}},
                               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                              c, "20150830T123600Z", "us-east-1", "s3");
    benchmark::DoNotOptimize(fields);
  }
}

void BM_SignerSign(benchmark::State& state) {
  sigv4::Signer signer({"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""}, "us-east-1", "s3");
  for (auto _ : state) {
    auto fields = signer.Sign({"GET", "/versioned/bench/k", "versionId=abcdefghijklmnopqrstuvwxyz012345",
                               {{"Host", "127.0.0.1:7480"}},
                               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                              "20150830T123600Z");
    benchmark::DoNotOptimize(fields);
  }
}

void BM_RawHmacChain(benchmark::State& state) {
  const std::string secret = "AWS4wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const std::string text(300, 'c');  // about a canonical request's length
  for (auto _ : state) {
    unsigned char k[EVP_MAX_MD_SIZE], next[EVP_MAX_MD_SIZE], digest[SHA256_DIGEST_LENGTH];
    unsigned int n = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>("20150830"),
         8, k, &n);
    for (const char* part : {"us-east-1", "s3", "aws4_request"}) {
      HMAC(EVP_sha256(), k, static_cast<int>(n), reinterpret_cast<const unsigned char*>(part), std::strlen(part), next,
           &n);
      std::memcpy(k, next, n);
    }
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    HMAC(EVP_sha256(), k, static_cast<int>(n), digest, sizeof digest, next, &n);
    benchmark::DoNotOptimize(next);
  }
}

BENCHMARK(BM_S3ReadVersions)->Name("S3ReadVersions")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawListAndGet)->Name("RawListAndGet")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignRequest)->Name("SignRequest");
BENCHMARK(BM_SignerSign)->Name("SignerSign");
BENCHMARK(BM_RawHmacChain)->Name("RawHmacChain");

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) { return morvak::bench::Main(argc, argv); }
