// The genesis verbs: `genesis plan` assembles a scope's unattested genesis
// candidate from reviewed records, `genesis attest` has the custody signer
// attest a candidate as planner or plan-signer, once the candidate and the
// catalog and policy it names pass every rule `genesis plan` holds them to.
// Both write exact canonical bytes. Also the readers of the genesis inputs, shared with the import.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/declarations/state.h"
#include "delivery/records/record.h"
#include "platform/json_value.h"
#include "platform/store_filesystem.h"

namespace morvak::cli {

// One record file of the wanted type and its reference.
template <class T>
struct genesisRef {
  delivery::RecordRef ref;
  T record;
};

// The records of a seed directory and their references, in the same order.
template <class T>
struct genesisRefs {
  json::List<delivery::RecordRef> refs = json::List<delivery::RecordRef>::Empty();
  std::vector<T> records;
};

// The one record in path, in its canonical bytes, of kind T::kKind. Its
// attestations are not looked at. On a refusal (written to err) nothing:
// the verb then exits kExitRefused. Defined for the record types of the
// genesis inputs.
template <class T>
std::optional<genesisRef<T>> readGenesisRef(std::string_view path, Output& err);

// Every entry of dir that is not a directory, read with readGenesisRef (a
// link is followed), in name order so the first bad file by name is the one
// reported; the records come out ordered by reference, repeats kept. An
// empty dir gives empty lists without reading anything.
template <class T>
std::optional<genesisRefs<T>> readGenesisRefs(std::string_view dir, StoreFileSystem& fs, Output& err);

// The JSON array of the first JSON value in path, members by name,
// undeclared ones refused, neither sorted nor judged: JSON null gives an
// absent list. An empty path gives an empty list without reading anything.
std::optional<json::List<delivery::CoordinateCursor>> readCursors(std::string_view path, Output& err);
std::optional<json::List<delivery::DebtItem>> readDebt(std::string_view path, Output& err);

int genesisPlan(Words words, Output& out, Output& err);
int genesisAttest(Words words, Output& out, Output& err);

}  // namespace morvak::cli
