// The registry reader against one raw libcurl GET of the same bytes, in one
// program, from the same scripted server on 127.0.0.1 (a child process):
//
//   ManifestDigest/N   morvak: ociRegistry::ManifestDigest of a manifest of
//                      N bytes, answered 200 at once (no challenge): the URL
//                      check, the request, the capped read, the lenient
//                      decode, the digest and the header check.
//   RawGet/N           the peer: one libcurl easy GET of the same URL with
//                      the same Accept header, the body appended to a string.
//                      The floor of fetching those bytes at all.
//   RawGetHashed/N     the same and one SHA-256 of the bytes (OpenSSL's
//                      one-shot SHA256): the floor of a read with evidence.
//
// Goal: ManifestDigest within 1.2 times RawGet at each N. Before the timed
// runs the program prints the peak resident memory one 1 MiB read adds in a
// fresh child process, for both, beside the 1 MiB cap.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>
#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "observer/oci.h"
#include "platform/allocator.h"
#include "testsupport/scripted_http_server.h"

namespace morvak {
namespace {

constexpr std::size_t kSmall = 1024;
constexpr std::size_t kLarge = 1048576;

// A manifest of exactly n bytes: schemaVersion 2 and padding in an annotation.
std::string Manifest(std::size_t n) {
  const std::string head = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","annotations":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(n - head.size() - tail.size(), 'p') + tail;
}

testsupport::ScriptedHTTPServer& Server(std::size_t n) {
  static testsupport::ScriptedHTTPServer small(testsupport::ScriptedAnswer::Json(200, Manifest(kSmall)));
  static testsupport::ScriptedHTTPServer large(testsupport::ScriptedAnswer::Json(200, Manifest(kLarge)));
  return n == kSmall ? small : large;
}

std::size_t Append(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string RawGet(const std::string& url) {
  std::string body;
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Accept: " + std::string(observer::kManifestAccept)).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(h) != CURLE_OK) std::abort();
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return body;
}

void BM_ManifestDigest(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto reader = observer::newOCIRegistry(Server(n).base(), "", "s");
  if (!reader) std::abort();
  for (auto _ : state) {
    auto got = (*reader)->ManifestDigest(Context(), "team/app", "v1");
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().message().c_str());
      std::abort();
    }
    benchmark::DoNotOptimize(got->value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_RawGet(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string url = Server(n).base() + "/v2/team/app/manifests/v1";
  for (auto _ : state) {
    std::string body = RawGet(url);
    if (body.size() != n) std::abort();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The raw GET and one OpenSSL SHA-256 of the bytes: the floor of any read
// that must also give the evidence digest of what it read.
void BM_RawGetHashed(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string url = Server(n).base() + "/v2/team/app/manifests/v1";
  for (auto _ : state) {
    std::string body = RawGet(url);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), md);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK(BM_ManifestDigest)->Name("ManifestDigest")->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_RawGet)->Name("RawGet")->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_RawGetHashed)->Name("RawGetHashed")->Arg(kSmall)->Arg(kLarge);

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long out = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') out = std::strtol(line + n + 1, nullptr, 10);
  }
  std::fclose(f);
  return out;
}

// The peak resident memory one read of the 1 MiB answer adds, measured in a
// child: a read of the small answer first loads and warms everything but the
// size, free memory goes back to the system, and the peak mark is reset to
// the current size before the large read.
template <class Read>
long PeakKiB(Read read) {
  const pid_t pid = fork();
  if (pid == 0) {
    read(kSmall);
    malloc_trim(0);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const long before = StatusKiB("VmRSS");
    read(kLarge);
    const long added = StatusKiB("VmHWM") - before;
    _exit(static_cast<int>(std::clamp<long>(added / 32, 0, 255)));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) * 32L : -1;
}

void ReportPeakMemory() {
  // The servers start here, not in the measuring children.
  Server(kSmall);
  const long digest = PeakKiB([](std::size_t n) {
    auto reader = observer::newOCIRegistry(Server(n).base(), "", "s");
    if (!reader || !(*reader)->ManifestDigest(Context(), "team/app", "v1")) std::abort();
  });
  const long raw =
      PeakKiB([](std::size_t n) { benchmark::DoNotOptimize(RawGet(Server(n).base() + "/v2/team/app/manifests/v1")); });
  std::printf("peak resident memory a 1 MiB read adds (32 KiB steps, cap 1024 KiB): ManifestDigest %ld KiB, "
              "RawGet %ld KiB\n",
              digest, raw);
}

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) {
  morvak::RetainFreedMemory();
  morvak::ReportPeakMemory();
  return morvak::bench::Main(argc, argv);
}
