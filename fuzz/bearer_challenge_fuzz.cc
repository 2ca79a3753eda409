// Fuzzes the registry reader's bearer challenge parser. Properties: no crash
// or sanitizer report on any input, work linear in the input; a found
// challenge has a non-empty realm, no piece of it holds the "," it was split
// at, no value begins or ends with a double quote, and no name holds "=".
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "observer/oci.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  morvak::fuzz::writeSeedsIfAsked(*argc, *argv, [] {
    return morvak::delivery::fixture::SeedSet{
        {"registry", R"(Bearer realm="https://auth.test/token",service="registry.test",scope="repository:a/b:pull")"},
        {"invalid_token",
         R"(Bearer realm="http://127.0.0.1:1/token",service="s",scope="repository:a:pull",error="invalid_token")"},
        {"comma_in_quotes", R"(Bearer realm="r",scope="repository:a:pull,push")"},
        {"basic", R"(Basic realm="r")"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morvak::fuzz::broken;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto got = morvak::observer::parseBearerChallenge(in);
  if (!got) return 0;
  if (!in.starts_with("Bearer ")) broken("a challenge without the Bearer prefix");
  if (got->realm.empty()) broken("a challenge with an empty realm");
  auto check_value = [](std::string_view v) {
    if (v.find(',') != std::string_view::npos) broken("a value holds a comma", v);
    if (!v.empty() && (v.front() == '"' || v.back() == '"')) broken("a value keeps an outer quote", v);
  };
  check_value(got->realm);
  for (const auto& [name, value] : got->params) {
    if (name.find('=') != std::string::npos || name.find(',') != std::string::npos) broken("a name holds = or ,", name);
    if (name == "realm") broken("the realm among the parameters");
    check_value(value);
  }
  return 0;
}
