// AWS Signature Version 4 request signing, over OpenSSL's HMAC-SHA256 and
// SHA-256. The caller builds the path and the query in their final encoded
// form and sends exactly those bytes: the signer never re-encodes or
// normalises them, so what is signed is what goes on the wire.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvak::sigv4 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  // Empty when the credentials are not temporary.
  std::string session_token;
};

// One request as it will be sent.
struct Request {
  std::string method;
  // The encoded path, e.g. "/bucket/a//b" (see EncodePath).
  std::string path;
  // The canonical query, e.g. "prefix=a%2Fb&versions=" (see CanonicalQuery),
  // or empty.
  std::string query;
  // Header fields to sign beside the ones Sign adds; names in any case,
  // "host" among them.
  std::vector<std::pair<std::string, std::string>> headers;
  // Lowercase hexadecimal SHA-256 of the body.
  std::string payload_hash;
};

// Percent-encodes every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~"
// (uppercase hexadecimal), keeping "/" when keep_slash is set.
std::string UriEncode(std::string_view s, bool keep_slash);
// Each "/"-separated segment encoded once; empty segments are kept.
inline std::string EncodePath(std::string_view path) { return UriEncode(path, true); }
// Names and values encoded, pairs sorted by encoded name then value,
// joined as name=value with "&" (a parameter without value as "name=").
std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> params);

// "20130524T000000Z" of a moment, in UTC.
std::string AmzDate(std::chrono::system_clock::time_point t);

// The parts of a signature, each on its own for tests.
struct Signed {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;  // lowercase hexadecimal
  std::string signed_headers;
  std::string authorization;
};

// Signs request as made at amz_date ("YYYYMMDDTHHMMSSZ") for region and
// service. Header names are lowered, values trimmed and inner runs of
// blanks folded to one, fields sorted by name.
Signed SignRequest(const Request& request, const Credentials& credentials, std::string_view amz_date,
                   std::string_view region, std::string_view service);

// The signing key of a day ("YYYYMMDD"), region and service.
std::string SigningKey(std::string_view secret, std::string_view day, std::string_view region,
                       std::string_view service);

// Adds x-amz-date, x-amz-content-sha256 and, when the credentials carry a
// token, x-amz-security-token to request.headers, signs them all and gives
// the header fields to send: those of request.headers (host included) and
// Authorization.
std::vector<std::pair<std::string, std::string>> Sign(Request request, const Credentials& credentials,
                                                      std::string_view amz_date, std::string_view region,
                                                      std::string_view service);

// Sign for one set of credentials, region and service, keeping the signing
// key of the last day it signed for: four of a signature's five HMACs are
// made once a day instead of once a request. Thread-safe.
class Signer {
 public:
  Signer(Credentials credentials, std::string region, std::string service)
      : credentials_(std::move(credentials)), region_(std::move(region)), service_(std::move(service)) {}
  // As the function Sign.
  std::vector<std::pair<std::string, std::string>> Sign(Request request, std::string_view amz_date);

 private:
  const Credentials credentials_;
  const std::string region_;
  const std::string service_;
  std::mutex mu_;
  std::string day_;
  std::string key_;
};

}  // namespace morvak::sigv4
