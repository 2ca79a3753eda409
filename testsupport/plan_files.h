// A compiled delivery plan's canonical bytes for the command-line tests.
#pragma once

#include <string>

#include "delivery/compiler/compiler.h"
#include "delivery/compiler/plan.h"
#include "testsupport/compiler_fixture.h"

namespace morvak::testsupport {

// The plan the compiler makes of a reviewed change to web and api under the
// compiler fixture's policy and catalog (subject scope "prod"); empty when
// the compiler refuses, which the tests then report.
inline std::string CompiledPlanBytes() {
  using namespace delivery;
  auto compiler = NewCompiler(fixture::kEngine, fixture::trustedRegistry(), fixture::compilerPolicy());
  if (!compiler) return "";
  CompileInput in = fixture::compileInput(fixture::quietCatalog(), fixture::quietCatalog(), compiler->policyID);
  in.spec.files = {{"versions/api", "100644", std::string(40, 'e'), "1.0.0\n"}};
  in.spec.prior.spec.coordinates = {{"web", "3"}, {"api", "1.0.0"}};
  in.spec.changes = {fixture::change("web/b"), fixture::change("services/api/a")};
  auto result = compiler->Compile(in);
  return result ? result->canonical : "";
}

}  // namespace morvak::testsupport
