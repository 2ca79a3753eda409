#include "cmd/morvak/misplaced.h"

#include <algorithm>
#include <optional>
#include <set>

#include "cmd/morvak/artifact.h"
#include "cmd/morvak/check.h"
#include "cmd/morvak/conventions.h"
#include "cmd/morvak/genesis_import.h"
#include "cmd/morvak/plan.h"
#include "cmd/morvak/plan_check.h"
#include "cmd/morvak/plan_compare.h"
#include "cmd/morvak/project.h"
#include "cmd/morvak/run.h"
#include "cmd/morvak/state.h"
#include "cmd/morvak/verify.h"
#include "cmd/morvak/worker.h"
#include "delivery/compiler/plan.h"
#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/installation.h"
#include "delivery/declarations/project.h"
#include "delivery/declarations/state.h"
#include "delivery/json/strict.h"
#include "delivery/ledger/check_status.h"
#include "delivery/ledger/observation.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"

namespace morvak::cli {
namespace {

using documentSchema = const delivery::StructSchemaBase& (*)();

// The documents a user hands the program that are no record but carry a
// `kind` member; the records' kinds come from the kind registry.
constexpr std::string_view kDocumentKinds[] = {
    delivery::CompileInput::kKind,     delivery::Installation::kKind,    delivery::Project::kKind,
    delivery::ProviderLock::kKind,     delivery::CheckEnvironmentDocument::kKind, delivery::ObserverAnswer::kKind,
    delivery::Attestation::kKind,      delivery::StateProjection::kKind,
};

// A document without a `kind` member, told by its members alone.
struct memberShape {
  documentSchema schema;
  std::string_view noun;  // empty: the noun of the structure's name
};

const memberShape kMemberShapes[] = {
    {&delivery::describedSchemaOf<delivery::ArtifactProvenance>, ""},
    {&delivery::describedSchemaOf<identity>, "the answer of version"},
    {&delivery::describedSchemaOf<compiled>, "the answer of plan compile"},
    {&delivery::describedSchemaOf<planCheckResult>, "the answer of plan check"},
    {&delivery::describedSchemaOf<planCompareResult>, "the answer of plan compare"},
    {&delivery::describedSchemaOf<inspected>, "the answer of record inspect or plan verify"},
    {&delivery::describedSchemaOf<verified>, "the answer of record verify"},
    {&delivery::describedSchemaOf<checkStatusAnswer>, "the answer of check status"},
    {&delivery::describedSchemaOf<declared>, "the answer of project inspect"},
    {&delivery::describedSchemaOf<confirmed>, "the answer of project verify"},
    {&delivery::describedSchemaOf<reconstructed>, "the answer of state inspect or state verify"},
    {&delivery::describedSchemaOf<runView>, "the answer of run inspect"},
    {&delivery::describedSchemaOf<ticketAuthority>, "the answer of worker verify-ticket"},
    {&delivery::describedSchemaOf<artifactProof>, "the answer of artifact verify"},
    {&delivery::describedSchemaOf<genesisResult>, "the answer of genesis import"},
};

// "DeliveryPolicy" as the refusals say it: "a delivery policy".
std::string nounOf(std::string_view name) {
  std::string words;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      if (!words.empty()) words += ' ';
      words += static_cast<char>(c - 'A' + 'a');
    } else {
      words += c;
    }
  }
  const bool vowel = !words.empty() && std::string_view("aeiou").find(words.front()) != std::string_view::npos;
  return (vowel ? "an " : "a ") + words;
}

bool knownKind(std::string_view kind) {
  const auto records = delivery::ledgerKindNames();
  return std::find(records.begin(), records.end(), kind) != records.end() ||
         std::find(std::begin(kDocumentKinds), std::end(kDocumentKinds), kind) != std::end(kDocumentKinds);
}

struct recognisedDocument {
  std::string key;  // the kind, or the structure's name
  std::string noun;
};

std::optional<recognisedDocument> recognise(std::string_view bytes) {
  const auto document = delivery::validateFirstJSONValue(bytes);
  if (!document) return std::nullopt;
  const json::Value root = document->root();
  if (!root.is_object()) return std::nullopt;
  if (const auto kind = root.Find("kind"); kind && kind->is_string() && knownKind(kind->text())) {
    return recognisedDocument{std::string(kind->text()), nounOf(kind->text())};
  }
  std::set<std::string_view> members;
  for (const auto& m : root.members()) members.insert(m.name);
  for (const memberShape& shape : kMemberShapes) {
    const delivery::StructSchemaBase& schema = shape.schema();
    std::set<std::string_view> described;
    for (std::size_t i = 0; i < schema.size(); ++i) described.insert(schema.json_name(i));
    if (described != members) continue;
    const std::string noun = shape.noun.empty() ? nounOf(schema.name()) : std::string(shape.noun);
    return recognisedDocument{std::string(schema.name()), noun};
  }
  return std::nullopt;
}

}  // namespace

std::string misplacedDocument(std::string_view bytes, std::string_view wanted) {
  const auto found = recognise(bytes);
  if (!found || found->key == wanted) return "";
  const auto records = delivery::ledgerKindNames();
  // A record of another kind is a record, which is all a verb that reads
  // any record wants.
  if (wanted.empty() && std::find(records.begin(), records.end(), found->key) != records.end()) return "";
  return "this is " + found->noun + ", not " + (wanted.empty() ? std::string("a record") : nounOf(wanted)) + ": ";
}

}  // namespace morvak::cli
