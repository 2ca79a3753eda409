/*
 * Two command verbs work here on a genesis candidate, the record that names a catalog, a policy, a
 * trust bundle and optional seed data for one scope. genesisPlan decodes the named files, gathers
 * their references into a candidate, checks it and writes its encoded bytes to the output.
 * genesisAttest takes such a candidate file, repeats the scope and candidate checks, adds checks
 * on the signer, and only then has a signer attest it. Both lean on the file readers above them,
 * which report a refusal to the error output and return an empty optional, so a caller just picks
 * the exit code.
 */
#include "cmd/morvak/genesis.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "cmd/morvak/bundle.h"
#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/misplaced.h"
#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/catalog.h"
#include "delivery/declarations/policy.h"
#include "delivery/json/strict.h"
#include "delivery/ledger/genesis.h"
#include "delivery/ledger/genesis_import.h"
#include "delivery/ledger/observation.h"
#include "delivery/records/attest.h"
#include "delivery/records/limits.h"
#include "delivery/records/signer_custody.h"
#include "delivery/records/trust.h"
#include "delivery/records/verifier.h"

namespace morvak::cli {

using delivery::RecordRef;

namespace {

// The record of one file's bytes, refused unless it is a T.
template <class T>
std::optional<genesisRef<T>> decodeGenesisRef(std::string_view path, const NamedFileBytes& file, Output& err) {
  auto decoded = kRecordFile.Decode(file);
  if (!decoded) {
    refuse(err, "%sdecoding %s: %v", misplacedDocument(file.bytes, T::kKind), path, decoded.error());
    return std::nullopt;
  }
  // The identity decoding gave is the record's: its canonical bytes are the
  // file's.
  RecordRef ref{std::string(decoded->record->recordKind()), decoded->identity};
  // The pointer looks into the decoded result, which ends with this function.
  const T* record = delivery::recordAs<T>(*decoded);
  // Both the kind string and the typed view must agree before the record counts as a T. The
  // message prints the kind the file really holds, so a policy given as the catalog is named as a
  // policy.
  if (ref.kind != T::kKind || record == nullptr) {
    refuse(err, "%s is a %s, want %s", path, ref.kind, T::kKind);
    return std::nullopt;
  }
  // The record is copied out because its owner is local; returning the pointer instead would leave
  // it dangling.
  return genesisRef<T>{std::move(ref), *record};
}

}  // namespace

// Reads one named file under the record size limits and decodes it as a T. An empty result means
// the file could not be read, did not decode or held another kind.
template <class T>
std::optional<genesisRef<T>> readGenesisRef(std::string_view path, Output& err) {
  const auto file = readFile(path, err, kRecordFile);
  if (!file) return std::nullopt;
  return decodeGenesisRef<T>(path, *file, err);
}

// Loads each file directly inside a folder as a T and returns references and records as two
// parallel lists, where index i of one belongs to index i of the other. One bad entry refuses the
// whole folder; nothing partial is returned.
template <class T>
std::optional<genesisRefs<T>> readGenesisRefs(std::string_view dir, StoreFileSystem& fs, Output& err) {
  genesisRefs<T> out;
  // No folder named is a success with empty lists, which is how an optional flag left out passes
  // through.
  if (dir.empty()) return out;
  const auto entries = fs.ListDirectory(std::string(dir));
  if (!entries) {
    refuse(err, "reading %s: %v", dir, entries.error());
    return std::nullopt;
  }
  std::vector<genesisRef<T>> loaded;
  for (const DirEntry& entry : *entries) {
    // Subfolders are skipped without descending, so records inside them are not seeded.
    if (entry.type == EntryType::kDirectory) continue;
    // Only the folder was named: an entry that is no regular file (a FIFO
    // would wait for a writer) is refused, not read as a named pipe is.
    const std::string path = std::string(dir) + "/" + entry.name;
    // The limit is one byte past the record bound, so that a file over the bound is read far
    // enough to show it.
    auto file = ReadRegularFile(path, static_cast<std::size_t>(kRecordFile.maxBytes) + 1);
    if (!file) {
      refuse(err, "reading %s: %v", path, file.error());
      return std::nullopt;
    }
    auto one = decodeGenesisRef<T>(path, *file, err);
    if (!one) return std::nullopt;
    loaded.push_back(*std::move(one));
  }
  // By reference, whatever the files are called.
  std::stable_sort(loaded.begin(), loaded.end(), [](const genesisRef<T>& a, const genesisRef<T>& b) {
    // Each kind here is already T's, so the identity decides. If a.json has identity 22 and z.json
    // has 11, z.json comes first, and renaming files cannot change the candidate. Two files with
    // the same identity both stay, side by side.
    return std::tie(a.ref.kind, a.ref.identity) < std::tie(b.ref.kind, b.ref.identity);
  });
  out.records.reserve(loaded.size());
  for (auto& one : loaded) {
    // Both lists are filled in the same pass after sorting, which keeps their indexes matched.
    out.refs.push_back(std::move(one.ref));
    out.records.push_back(std::move(one.record));
  }
  return out;
}

// The template bodies live in this source file, so code elsewhere can link only against the types
// instantiated here. A further record type needs its own line.
template std::optional<genesisRef<delivery::GenesisCandidate>> readGenesisRef(std::string_view, Output&);
template std::optional<genesisRef<delivery::Catalog>> readGenesisRef(std::string_view, Output&);
template std::optional<genesisRef<delivery::Policy>> readGenesisRef(std::string_view, Output&);
template std::optional<genesisRef<delivery::TrustBundle>> readGenesisRef(std::string_view, Output&);
template std::optional<genesisRefs<delivery::Observation>> readGenesisRefs(std::string_view, StoreFileSystem&,
                                                                           Output&);
template std::optional<genesisRefs<delivery::TrustedArtifact>> readGenesisRefs(std::string_view, StoreFileSystem&,
                                                                               Output&);

namespace {

// The seed list files have no bound of their own: a record's bound is
// ample for one scope's cursors or debt.
constexpr std::int64_t kMaxSeedListBytes = delivery::kMaxRecordBytes;

// Reads a JSON array of E in two steps: the bytes are parsed into a tree, then the tree is
// unpacked into the typed list. Either step can refuse.
template <class E>
std::optional<json::List<E>> readSeedList(std::string_view path, Output& err) {
  // An optional list that was not named is an empty list and no file is opened, so an empty
  // optional from here means a refusal.
  if (path.empty()) return json::List<E>::Empty();
  const auto file = readFile(path, err, static_cast<std::size_t>(kMaxSeedListBytes) + 1);
  if (!file) return std::nullopt;
  // Only the first value is read, so a file cut at the bound still reads
  // when that value ends within it.
  std::string_view bytes = file->bytes;
  // The extra byte read past the bound is dropped before parsing. With a bound of 10, a cut file
  // is parsed from its first 10 bytes: "[]" and padding still reads, while an array closing at
  // byte 11 does not.
  if (file->cut) bytes = bytes.substr(0, static_cast<std::size_t>(kMaxSeedListBytes));
  const auto tree = delivery::validateFirstJSONValue(bytes);
  if (!tree) {
    // A parse failure in a cut file comes from the cut or may do, so the size is reported instead
    // of a misleading syntax error. Taking the error unchecked relies on a cut file's full size
    // being over the bound.
    if (file->cut) {
      refuse(err, "decoding %s: %v", path,
             delivery::CheckDocumentSize("seed list", static_cast<std::int64_t>(file->size), kMaxSeedListBytes)
                 .error());
    } else {
      refuse(err, "decoding %s: %v", path, tree.error());
    }
    return std::nullopt;
  }
  json::List<E> list;
  if (auto read = delivery::strictUnmarshalTree(tree->root(), &list); !read) {
    refuse(err, "decoding %s: %v", path, read.error());
    return std::nullopt;
  }
  return list;
}

}  // namespace

std::optional<json::List<delivery::CoordinateCursor>> readCursors(std::string_view path, Output& err) {
  return readSeedList<delivery::CoordinateCursor>(path, err);
}

std::optional<json::List<delivery::DebtItem>> readDebt(std::string_view path, Output& err) {
  return readSeedList<delivery::DebtItem>(path, err);
}

// Builds a candidate from flags alone, with no positional words. Mistakes in the words end with
// the usage code before any file is opened; a file that cannot be used ends with the refused code,
// and the first one stops the run.
int genesisPlan(Words words, Output& out, Output& err) {
  std::string catalogPath, policyPath, bundlePath, source, scope, observationsDir, artifactsDir, cursorsPath,
      debtPath;
  OptionSet set("genesis plan");
  set.Text("catalog", &catalogPath, "FILE", "the reviewed, already-attested catalog record");
  set.Text("policy", &policyPath, "FILE", "the reviewed, already-attested policy record");
  set.Text("trust-bundle", &bundlePath, "FILE", "the attested genesis trust bundle");
  set.Text("source", &source, "COMMIT", "the exact reviewed commit this genesis import is anchored to");
  set.Text("scope", &scope, "SCOPE", "the delivery scope genesis is imported into");
  set.Text("observations", &observationsDir, "DIR", "optional directory of Observation records to seed");
  set.Text("artifacts", &artifactsDir, "DIR", "optional directory of TrustedArtifact records to seed");
  set.Text("cursors", &cursorsPath, "FILE", "optional JSON array of initial CoordinateCursor values");
  set.Text("debt", &debtPath, "FILE", "optional JSON array of initial DebtItem values");
  auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  if (!positional->empty()) return verbUsage(err, "genesis", "plan");
  // Only these five are required. The two folders and two seed lists may stay empty, which their
  // readers take as nothing to seed.
  if (!requireFlags(err, {{"catalog", catalogPath},
                          {"policy", policyPath},
                          {"trust-bundle", bundlePath},
                          {"source", source},
                          {"scope", scope}})) {
    return kExitUsage;
  }

  // The references go into the candidate; once it encodes, the records are
  // related to one another and the genesis they make is compiled on. Their
  // attestations are judged by the import.
  const auto catalog = readGenesisRef<delivery::Catalog>(catalogPath, err);
  if (!catalog) return kExitRefused;
  const auto policy = readGenesisRef<delivery::Policy>(policyPath, err);
  if (!policy) return kExitRefused;
  const auto bundle = readGenesisRef<delivery::TrustBundle>(bundlePath, err);
  if (!bundle) return kExitRefused;
  PosixStoreFileSystem fs;
  auto observations = readGenesisRefs<delivery::Observation>(observationsDir, fs, err);
  if (!observations) return kExitRefused;
  auto artifacts = readGenesisRefs<delivery::TrustedArtifact>(artifactsDir, fs, err);
  if (!artifacts) return kExitRefused;
  auto cursors = readCursors(cursorsPath, err);
  if (!cursors) return kExitRefused;
  auto debt = readDebt(debtPath, err);
  if (!debt) return kExitRefused;

  delivery::GenesisCandidate candidate;
  candidate.apiVersion = std::string(delivery::kSchemaVersion);
  candidate.kind = std::string(delivery::GenesisCandidate::kKind);
  auto& spec = candidate.spec;
  spec.scope = scope;
  spec.catalog = catalog->ref;
  spec.policy = policy->ref;
  spec.source = source;
  spec.trustBundle = bundle->ref;
  // Only the references travel into the candidate. The observation and artifact records were
  // decoded to prove their kind and obtain their identities, and are not used further.
  spec.artifacts = std::move(artifacts->refs);
  spec.observations = std::move(observations->refs);
  spec.cursors = *std::move(cursors);
  spec.debt = *std::move(debt);
  // Encoding comes before the checks but the bytes are written after them, so a refused candidate
  // leaves nothing on the output.
  const auto encoded = delivery::EncodeRecord(&candidate);
  if (!encoded) return refuse(err, "encoding the genesis candidate: %v", encoded.error());
  if (Status scoped = delivery::validateCandidateScope(bundle->record.spec.scope, spec.scope); !scoped) {
    return refuse(err, "%v", scoped.error());
  }
  // The rules the attestations and the import hold it to again.
  if (Status fits = delivery::CheckGenesisCandidate(candidate, catalog->record, policy->record); !fits) {
    return refuse(err, "%v", fits.error());
  }
  return writeExact(out, err, encoded->bytes);
}

// Signs one candidate file, given as the single positional word. The checks run from the cheapest
// inputs to the signer: words, candidate, key and epoch, scope, then catalog and policy.
int genesisAttest(Words words, Output& out, Output& err) {
  std::string role, bundlePath, catalogPath, policyPath, epoch, keyId, signerCmd;
  OptionSet set("genesis attest");
  set.Text("role", &role, "ROLE", "the attesting role: planner or plan-signer");
  set.Text("bundle", &bundlePath, "FILE", "the attested genesis trust bundle");
  set.Text("catalog", &catalogPath, "FILE", "the catalog record the candidate names");
  set.Text("policy", &policyPath, "FILE", "the policy record the candidate names");
  set.Text("epoch", &epoch, "DIGEST", "the active epoch digest the signer operates under");
  set.Text("key-id", &keyId, "DIGEST", "the signing key identity (digest of the public key)");
  set.Text("signer", &signerCmd, "CMD", "the custody subprocess command");
  auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  if (positional->size() != 1) return verbUsage(err, "genesis", "attest");
  // An omitted role is an empty string and fails here too, which is why the required list below
  // does not name it.
  if (role != "planner" && role != "plan-signer") {
    say(err, "usage: --role must be planner or plan-signer\n");
    return kExitUsage;
  }
  if (!requireFlags(err, {{"bundle", bundlePath},
                          {"catalog", catalogPath},
                          {"policy", policyPath},
                          {"epoch", epoch},
                          {"key-id", keyId},
                          {"signer", signerCmd}})) {
    return kExitUsage;
  }

  const auto candidateFile = readFile((*positional)[0], err, kRecordFile);
  if (!candidateFile) return kExitRefused;
  const auto decoded = kRecordFile.Decode(*candidateFile);
  if (!decoded) {
    return refuse(err, "%sdecoding genesis candidate: %v",
                  misplacedDocument(candidateFile->bytes, delivery::GenesisCandidate::kKind), decoded.error());
  }
  // This points into the decoded result, which must stay alive until the last use of the candidate
  // below.
  const auto* candidate = delivery::recordAs<delivery::GenesisCandidate>(*decoded);
  if (candidate == nullptr) return refuse(err, "this is a %s, not a genesis candidate", kindOf(*decoded->record));
  // What gets attested is the identity found by decoding, not the file's path.
  const RecordRef payload{std::string(delivery::GenesisCandidate::kKind), decoded->identity};

  const auto verifier = bundleVerifier(bundlePath, err);
  // Unlike the readers, this failure carries its own exit code, which is passed on unchanged.
  if (!verifier) return verifier.error();
  // The role before the epoch: a key of another role is the wrong key
  // whatever epoch it is named under.
  if (Status active = verifier->RequireActiveSigner(role, keyId, role); !active) {
    return refuse(err, "%v", active.error());
  }
  // The epoch given must equal the bundle's exactly, since the signer built below is bound to the
  // given one.
  if (epoch != verifier->ActiveEpoch()) {
    return refuse(err, "epoch %s is not the trust bundle's active epoch %s", epoch, verifier->ActiveEpoch());
  }
  if (Status scoped = delivery::validateCandidateScope(verifier->Scope(), candidate->spec.scope); !scoped) {
    return refuse(err, "%v", scoped.error());
  }
  // What genesis plan would refuse is not signed.
  const auto catalog = readGenesisRef<delivery::Catalog>(catalogPath, err);
  if (!catalog) return kExitRefused;
  const auto policy = readGenesisRef<delivery::Policy>(policyPath, err);
  if (!policy) return kExitRefused;
  if (Status fits = delivery::CheckGenesisCandidate(*candidate, catalog->record, policy->record); !fits) {
    return refuse(err, "%v", fits.error());
  }

  // The whole environment: the operator's custody program may need any of it.
  auto signer = delivery::NewRoundTripSigner(epoch, keyId, signerCmd);
  if (!signer) return refuse(err, "building signer: %v", signer.error());
  // The signer is built and used only once each check above has passed. The verifier is lent by
  // pointer and stays owned here for the length of the call.
  return signAndWrite(*signer, &*verifier, payload, role, "genesis candidate", out, err);
}

}  // namespace morvak::cli
