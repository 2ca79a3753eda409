/*
 * Loads the project configuration under a root directory and reports it, either alone or held
 * against an operator's installation and policy. projectInspect goes from loading straight to its
 * answer. projectVerify first establishes that the policy is the one the installation names, and
 * only then loads the project and confirms it against both. Each returns at the first refusal, so
 * an answer is written only when all the steps before it have passed.
 */
#include "cmd/morvak/project.h"

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/misplaced.h"
#include "delivery/declarations/catalog.h"
#include "delivery/declarations/installation.h"
#include "delivery/declarations/policy.h"
#include "platform/filesystem.h"
#include "project/load.h"

namespace morvak::cli {
namespace {

constexpr char kRootHelp[] = "the repository root the project is anchored at";

// Gives 0 without a lock as well as for a lock that lists no providers; projectInspect reports the
// lock flag beside the count, which separates the two.
std::int64_t pinsOf(const project::Configuration& config) {
  return config.HasLock ? static_cast<std::int64_t>(config.LockDoc.spec.providers.size()) : 0;
}

}  // namespace

int projectInspect(Words words, Output& out, Output& err) {
  std::string root = ".";
  OptionSet set("project inspect");
  set.Text("root", &root, "DIR", kRootHelp);
  const auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  if (!positional->empty()) return verbUsage(err, "project", "inspect");

  PosixFileSystem fs;
  const auto config = project::Load(fs, root);
  // The loader's error is passed on without a prefix, unlike the identity error below, which names
  // its step.
  if (!config) return refuse(err, "%v", config.error());
  // Computed over the catalog as the loader assembled it, and able to fail even after a successful
  // load.
  const auto catalogIdentity = delivery::CatalogIdentity(config->CatalogDoc);
  if (!catalogIdentity) return refuse(err, "identifying the assembled catalog: %v", catalogIdentity.error());

  declared answer;
  answer.repository = config->ProjectDoc.spec.repository;
  answer.ref = config->ProjectDoc.spec.ref;
  answer.scope = config->ProjectDoc.spec.scope;
  answer.documents = json::List<std::string>(config->Documents);
  answer.catalogIdentity = *catalogIdentity;
  answer.components = static_cast<std::int64_t>(config->CatalogDoc.spec.components.size());
  answer.lock = config->HasLock;
  answer.pins = pinsOf(*config);
  return emit(out, err, answer);
}

int projectVerify(Words words, Output& out, Output& err) {
  std::string root = ".";
  std::string installationPath;
  std::string policyPath;
  OptionSet set("project verify");
  set.Text("root", &root, "DIR", kRootHelp);
  set.Text("installation", &installationPath, "FILE", "the operator-held installation this project runs under");
  set.Text("policy", &policyPath, "FILE", "the active policy the installation activated");
  const auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  // A missing option gets the usage line too, not an "is required" line.
  if (!positional->empty() || installationPath.empty() || policyPath.empty()) {
    return verbUsage(err, "project", "verify");
  }

  // The installation and the policy are matched before .morvak/ is read.
  const auto installationFile = readFile(installationPath, err, kInstallationFile);
  if (!installationFile) return kExitRefused;
  const auto installation = kInstallationFile.Decode(*installationFile);
  // A document of another kind in this place is named ahead of the decode error, which needs the
  // raw bytes since nothing was decoded.
  if (!installation) return refuse(err, "%sthe installation is not admissible: %v",
                  misplacedDocument(installationFile->bytes, delivery::Installation::kKind), installation.error());
  const auto policyFile = readFile(policyPath, err, kPolicyFile);
  if (!policyFile) return kExitRefused;
  const auto policy = kPolicyFile.Decode(*policyFile);
  if (!policy) return refuse(err, "%sthe active policy is not admissible: %v",
                                misplacedDocument(policyFile->bytes, delivery::Policy::kKind), policy.error());
  const auto policyIdentity = delivery::PolicyIdentity(*policy);
  if (!policyIdentity) return refuse(err, "identifying the active policy: %v", policyIdentity.error());
  // A policy can be admissible and still not be the activated one. Stopping here keeps Confirm
  // from judging the project against the wrong policy.
  if (*policyIdentity != installation->spec.policy) {
    return refuse(err, "this policy is %s; the installation activated %s", *policyIdentity, installation->spec.policy);
  }

  PosixFileSystem fs;
  const auto config = project::Load(fs, root);
  if (!config) return refuse(err, "%v", config.error());
  const auto bound = installation->Identity();
  // The repository, ref and scope come from the installation, not from the project, so the project
  // cannot vouch for itself.
  if (auto ok = config->Confirm(bound.repository, bound.ref, bound.scope, *policy); !ok) {
    return refuse(err, "%v", ok.error());
  }
  const auto catalogIdentity = delivery::CatalogIdentity(config->CatalogDoc);
  if (!catalogIdentity) return refuse(err, "identifying the assembled catalog: %v", catalogIdentity.error());

  // The answer reports the project's own repository, ref and scope, but only once Confirm has
  // accepted them. The policy identity equals the installation's by this point.
  confirmed answer;
  answer.repository = config->ProjectDoc.spec.repository;
  answer.ref = config->ProjectDoc.spec.ref;
  answer.scope = config->ProjectDoc.spec.scope;
  answer.catalogIdentity = *catalogIdentity;
  answer.policy = *policyIdentity;
  answer.pins = pinsOf(*config);
  return emit(out, err, answer);
}

}  // namespace morvak::cli
