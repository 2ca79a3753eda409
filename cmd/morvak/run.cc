/*
 * Answers `run inspect` with one stored run as JSON. The words are checked before the store is
 * opened, the record is then fetched by kind and identity, and viewOf shapes it for emit. A
 * failure at one step returns its exit code and ends the command there.
 */
#include "cmd/morvak/run.h"

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/opener.h"
#include "delivery/backend/backend.h"
#include "platform/context.h"
#include "platform/store_filesystem.h"

namespace morvak::cli {

runView viewOf(const std::string& word, const delivery::DeliveryRun& run) {
  // A run without stages keeps the list at Empty(), which is written as `[]`.
  runView view{word, run.spec.plan, run.spec.scope, json::List<stageView>::Empty()};
  for (const std::string& stage : run.spec.stages) view.stages.push_back(stageView{stage, false, ""});
  return view;
}

int runInspect(Words words, Output& out, Output& err) {
  std::string storeDir;
  OptionSet set("run inspect");
  set.Text("store", &storeDir, "DIR", "directory of a local delivery-state backend");
  const auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  // A missing --store gets the usage line too, not an "is required" line.
  if (positional->size() != 1 || storeDir.empty()) return verbUsage(err, "run", "inspect");
  const std::string& word = (*positional)[0];

  PosixStoreFileSystem fs;
  auto opened = openStore(fs, storeDir, err);
  if (!opened) return opened.error();
  // GetRecord hands back only a record of this kind and identity.
  const auto record = opened->store().GetRecord(Context{}, delivery::DeliveryRun::kKind, word);
  if (!record) {
    // Only absence gets this wording; a corrupt record, or a word that is no digest, goes to the
    // refusal below with its cause.
    if (delivery::backend::IsAbsent(record.error())) return refuse(err, "no run %s exists in this store", word);
    return refuse(err, "reading run %s: %v", word, record.error());
  }
  return emit(out, err, viewOf(word, static_cast<const delivery::DeliveryRun&>(**record)));
}

}  // namespace morvak::cli
