#include "platform/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "platform/crypto_library.h"
#include "platform/sha256.h"

namespace morvak::sigv4 {
namespace {

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const CryptoLibrary& c = Crypto();
  c.HMAC(c.EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks dropped, inner runs folded to one blank.
std::string TrimFold(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> params) {
  for (auto& [name, value] : params) {
    name = UriEncode(name, false);
    value = UriEncode(value, false);
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string SigningKey(std::string_view secret, std::string_view day, std::string_view region,
                       std::string_view service) {
  const std::string k_date = Hmac("AWS4" + std::string(secret), day);
  const std::string k_region = Hmac(k_date, region);
  const std::string k_service = Hmac(k_region, service);
  return Hmac(k_service, "aws4_request");
}

namespace {

// SignRequest with the day's signing key already made.
Signed SignWithKey(const Request& request, const Credentials& credentials, std::string_view amz_date,
                   std::string_view region, std::string_view service, std::string_view signing_key) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) fields.emplace_back(Lower(name), TrimFold(value));
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A name given twice is signed once, its values joined by commas.
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& f : fields) {
    if (!merged.empty() && merged.back().first == f.first) {
      merged.back().second += "," + f.second;
    } else {
      merged.push_back(std::move(f));
    }
  }
  Signed out;
  std::string canonical_headers;
  for (const auto& [name, value] : merged) {
    canonical_headers += name + ":" + value + "\n";
    if (!out.signed_headers.empty()) out.signed_headers.push_back(';');
    out.signed_headers += name;
  }
  out.canonical_request = request.method + "\n" + request.path + "\n" + request.query + "\n" + canonical_headers +
                          "\n" + out.signed_headers + "\n" + request.payload_hash;
  const std::string_view day = amz_date.substr(0, 8);
  const std::string scope =
      std::string(day) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  out.string_to_sign =
      "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" + Sha256Hex(out.canonical_request);
  out.signature = HexEncode(Hmac(signing_key, out.string_to_sign));
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                      ", SignedHeaders=" + out.signed_headers + ", Signature=" + out.signature;
  return out;
}

// The three fields every request carries beside the caller's.
void AddAmzFields(Request& request, const Credentials& credentials, std::string_view amz_date) {
  request.headers.emplace_back("x-amz-date", std::string(amz_date));
  request.headers.emplace_back("x-amz-content-sha256", request.payload_hash);
  if (!credentials.session_token.empty()) {
    request.headers.emplace_back("x-amz-security-token", credentials.session_token);
  }
}

std::vector<std::pair<std::string, std::string>> Fields(Request request, Signed s) {
  auto headers = std::move(request.headers);
  headers.emplace_back("Authorization", std::move(s.authorization));
  return headers;
}

}  // namespace

Signed SignRequest(const Request& request, const Credentials& credentials, std::string_view amz_date,
                   std::string_view region, std::string_view service) {
  return SignWithKey(request, credentials, amz_date, region, service,
                     SigningKey(credentials.secret_access_key, amz_date.substr(0, 8), region, service));
}

std::vector<std::pair<std::string, std::string>> Sign(Request request, const Credentials& credentials,
                                                      std::string_view amz_date, std::string_view region,
                                                      std::string_view service) {
  AddAmzFields(request, credentials, amz_date);
  Signed s = SignRequest(request, credentials, amz_date, region, service);
  return Fields(std::move(request), std::move(s));
}

std::vector<std::pair<std::string, std::string>> Signer::Sign(Request request, std::string_view amz_date) {
  AddAmzFields(request, credentials_, amz_date);
  const std::string_view day = amz_date.substr(0, 8);
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (day_ != day) {
      key_ = SigningKey(credentials_.secret_access_key, day, region_, service_);
      day_ = std::string(day);
    }
    key = key_;
  }
  Signed s = SignWithKey(request, credentials_, amz_date, region_, service_, key);
  return Fields(std::move(request), std::move(s));
}

}  // namespace morvak::sigv4
