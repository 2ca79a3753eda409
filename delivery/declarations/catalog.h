// delivery/declarations/: what a repository and an operator declare. This
// file (the catalog) with stage.h (a catalog stage and its value
// expressions), policy.h with action.h (the delivery policy and its
// actions), artifacts.h (trusted artifacts and the registry built from the
// policy's anchors), installation.h, project.h (project and provider lock),
// state.h (the state projection), version.h (bump words and the table of
// coordinate schemes) and decoders.h (the decoders of its record kinds). It
// uses delivery/records/ and what that uses.
//
// The repository catalog: the components a repository is made of, the paths
// each owns and the stages that deliver it, the dependencies between them,
// the bootstrap groups it selects and the components it retires. Also the
// merge of a repository's catalog fragments, the canonical form and the
// content identity taken over it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "delivery/declarations/stage.h"
#include "delivery/json/jsonschema.h"
#include "delivery/records/record.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// Catalog fragments are 1 to this many bytes.
inline constexpr std::int64_t kMaxCatalogFragmentBytes = 1048576;
// A repository's catalog directory holds 1 to this many fragments.
inline constexpr std::size_t kMaxCatalogFragments = 512;

// How a projection file is written, and its file mode.
inline constexpr std::array<std::string_view, 1> kProjectionRenderers = {"coordinate-line-v1"};
inline constexpr std::array<std::string_view, 1> kProjectionModes = {"100644"};
// What a dependency does: carry a change's impact on, or only order stages.
inline constexpr std::array<std::string_view, 2> kDependencyImpacts = {"propagate", "order-only"};

// A repository file holding the component's coordinate as one line.
struct ProjectionSpec {
  std::string path;
  std::string renderer;  // "coordinate-line-v1"
  std::string mode;      // "100644"

  MORVAK_JSON(ProjectionSpec, path, renderer, mode)
};

struct ComponentSpec {
  std::string id;
  std::string type;
  json::List<std::string> owns;  // repository paths
  std::string bump;              // "none", "patch", "minor" or "major"
  std::string versionPolicy;
  std::string initial;  // the first coordinate
  std::optional<ProjectionSpec> projection;
  json::List<StageSpec> stages;

  MORVAK_JSON(ComponentSpec, id, type, owns, bump, versionPolicy, initial, projection, stages)
};

// An edge from component `from` to component `to`: the `to` stage
// beforeStage waits for the `from` stage afterStage.
struct DependencySpec {
  std::string id;
  std::string from;
  std::string to;
  std::string impact;  // "propagate" or "order-only"
  std::string bump;
  std::string afterStage;
  std::string beforeStage;

  MORVAK_JSON(DependencySpec, id, from, to, impact, bump, afterStage, beforeStage)
};

// A component no longer active, with the stages that still run for it.
struct RetirementSpec {
  std::string component;
  json::List<StageSpec> stages;

  MORVAK_JSON(RetirementSpec, component, stages)
};

struct CatalogSpec {
  json::List<ComponentSpec> components;
  json::List<DependencySpec> dependencies;
  json::List<std::string> bootstrapGroups;
  json::List<RetirementSpec> retirements;

  MORVAK_JSON(CatalogSpec, components, dependencies, bootstrapGroups, retirements)
};

// The catalog document, and the record kind "RepositoryCatalog".
struct Catalog final : RecordOf<Catalog> {
  static constexpr std::string_view kKind = "RepositoryCatalog";
  std::string apiVersion;
  std::string kind;
  CatalogSpec spec;

  // The envelope, four explicit spec lists, then validateCatalog.
  Status validateRecord() const override;
  MORVAK_JSON_RECORD(Catalog)
};

// The rules one catalog must satisfy on its own; the first broken one is
// reported. Reads only its spec member. Absent dependencies and retirements are
// taken as empty; every other absent list is refused.
Status validateCatalog(const Catalog& catalog);

// One named fragment of a repository's catalog; the name is used in
// messages only.
struct CatalogFragment {
  std::string Name;
  std::string Data;
};

// One fragment held to the document form (envelope and four explicit spec
// lists); the catalog rules are left to the merge.
Result<Catalog> decodeCatalogFragment(std::string_view name, std::string_view data);

// The fragments' members appended in the order given, each id claimed by
// one fragment only, and the result validated.
Result<Catalog> MergeCatalog(const std::vector<CatalogFragment>& fragments);

// MergeCatalog one fragment at a time, so that a reader of many fragments
// holds the bytes of only the one being added: Start with the number of
// fragments, Add each in order, then Finish. The first failure ends it.
class CatalogMerger {
 public:
  // Refuses a number of fragments no catalog may have.
  static Result<CatalogMerger> Start(std::size_t fragments);
  // Decodes one fragment and appends its members; name is used in messages
  // only. Keeps nothing of data.
  Status Add(std::string_view name, std::string_view data);
  // The merged catalog, validated.
  Result<Catalog> Finish() &&;

 private:
  CatalogMerger();
  // Where each fragment's elements begin in the merged lists.
  struct fragmentStart {
    std::string name;
    std::size_t components = 0;
    std::size_t dependencies = 0;
    std::size_t retirements = 0;
  };
  Catalog merged_;
  std::vector<fragmentStart> starts_;
  // Claim key (kind word, NUL, id) to the name of the fragment that made it.
  std::unordered_map<std::string, std::string> claims_;
};

// A deep copy with every list present and sorted by its key; projections,
// apiVersion and kind unchanged. Validates nothing.
Catalog canonicalCatalog(const Catalog& catalog);
// The canonical form of one list of stages, as a new list.
json::List<StageSpec> canonicalStages(const json::List<StageSpec>& stages);

// The content identity: the SHA-256 of the canonical JSON of the canonical
// copy, so it does not depend on declaration order or on null versus empty
// lists. Fails only when the canonical encoding does. Callers pass
// validated catalogs.
Result<std::string> CatalogIdentity(const Catalog& catalog);

MORVAK_JSON_EXTERN(ProjectionSpec, ComponentSpec, DependencySpec, RetirementSpec, CatalogSpec, Catalog)

}  // namespace morvak::delivery
