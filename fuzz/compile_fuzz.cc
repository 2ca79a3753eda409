// Fuzzes the plan compiler from the compile input's bytes. Properties: no
// crash or sanitizer report on any input; an accepted input compiles again
// to the same bytes and view; the plan's identity is the SHA-256 of its
// canonical bytes, which decode back to the same plan and render the same
// view.
#include <cstdint>
#include <string_view>

#include "delivery/compiler/compiler.h"
#include "delivery/compiler/render.h"
#include "delivery/json/canonical.h"
#include "delivery/records/record.h"
#include "fuzz/fuzz_support.h"
#include "platform/sha256.h"
#include "testsupport/compiler_fixture.h"

namespace {

using namespace morvak::delivery;

const Compiler& compiler() {
  static const Compiler c = NewCompiler(fixture::kEngine, fixture::trustedRegistry(), fixture::compilerPolicy()).value();
  return c;
}

fixture::SeedSet compileSeeds() {
  const CompileInput quiet = fixture::reviewedChange(compiler().policyID);
  CompileInput patch = quiet;
  patch.spec.files[0].content = "0.9.0\n";  // asks for a writeback
  CompileInput unclassified = quiet;
  unclassified.spec.changes.push_back(fixture::change("elsewhere/x"));
  return {{"reviewed-change", canonicalJSON(quiet).value()},
          {"writeback", canonicalJSON(patch).value()},
          {"unclassified", canonicalJSON(unclassified).value()}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  morvak::fuzz::writeSeedsIfAsked(*argc, *argv, compileSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morvak::fuzz::broken;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto input = DecodeCompileInput(in);
  if (!input) return 0;
  auto result = compiler().Compile(*input);
  if (!result) return 0;
  auto again = compiler().Compile(*input);
  if (!again) broken("an accepted input is refused the second time", again.error().message());
  if (again->canonical != result->canonical || again->view != result->view) broken("two compiles differ");
  if (result->identity != morvak::Sha256Hex(result->canonical)) broken("identity is not the SHA-256 of the plan");
  auto decoded = DecodeRecord(result->canonical);
  if (!decoded) broken("a compiled plan does not decode", decoded.error().message());
  const auto* plan = dynamic_cast<const Plan*>(decoded->record.get());
  if (plan == nullptr || !(*plan == result->plan)) broken("a compiled plan reads back as another");
  auto view = RenderMarkdown(result->identity, compiler().policy.spec.limits.maxViewBytes, *plan);
  if (!view || *view != result->view) broken("a plan read back renders another view");
  return 0;
}
