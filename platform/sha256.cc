#include "platform/sha256.h"

#include <cstdlib>
#include <memory>

#include "platform/crypto_library.h"

namespace morvak {

namespace {

// Fetched once for the process: EVP_sha256() with EVP_Digest looks the
// implementation up and allocates a context on every call, which costs more
// than hashing a short input. A function-local static is initialised once
// even when threads race to it; the reference is never released.
const EVP_MD* Sha256Md() {
  static const EVP_MD* const md = Crypto().EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { Crypto().EVP_MD_CTX_free(ctx); }
};

// One context per thread, reset by every EVP_DigestInit_ex2.
EVP_MD_CTX* ThreadMdCtx() {
  thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(Crypto().EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  const EVP_MD* md = Sha256Md();
  EVP_MD_CTX* ctx = ThreadMdCtx();
  unsigned int len = 0;
  // These fail only when OpenSSL cannot allocate or lacks its default
  // provider; nothing sensible survives that.
  const CryptoLibrary& c = Crypto();
  if (md == nullptr || ctx == nullptr || c.EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      c.EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 || c.EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  const Sha256Digest d = Sha256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xF];
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.resize(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace morvak
