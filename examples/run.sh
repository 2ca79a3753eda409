#!/usr/bin/env bash
# The whole road on the worked example, as a new user runs it. First the
# scope shop.prod, whose policy anchors no executor: what the repository
# declares and its binding to the installation and policy; a plan compiled,
# verified and rendered for a reviewed change without a store, and a change
# that plan compile cannot plan; the genesis trust bundle built and attested;
# the scope's genesis candidate planned, attested as planner and as
# plan-signer and imported into a fresh store; the store's state verified;
# the change checked against that state, and its stored check judged live.
# Then the scope shop.pinned, whose policy pins the deploy executor by a
# trusted artifact: the artifact's attestations proven, the artifact seeded
# by the scope's genesis import, and a change that runs the web/deploy stage
# checked into a stored, attested plan and judged live.
#
# Every signature comes from the example's custody signer scripts
# (keys/sign-as-<role>), which need openssl and coreutils alone. Every file
# is written to $OUT when it is set (made when it does not exist, its
# store/ made afresh), else to a temporary directory removed at the end.
# Every path the script writes or removes lies below $OUT, and the script
# stops before any write when $OUT cannot be made. Needs jq, to take bytes and
# identities out of the answers. MORVAK names the program; else the one
# built by `bash scripts/dev.sh run`, else the test build's, else morvak on
# PATH.
set -u
# Sets the variable $1 to the folder the path $2 names, as the kernel finds
# it: CDPATH and OLDPWD play no part ("-" is the folder ./-), links are
# followed, and nothing cd prints is taken. The value is that folder's
# absolute name without links (the "." after it keeps a name's final line
# feeds from $(...)).
set_folder() {
  local path="$2" found
  case "$path" in /*) ;; *) path="./$path" ;; esac
  found="$(CDPATH='' && cd -P -- "$path" >/dev/null && pwd -P && echo .)" || return 1
  printf -v "$1" '%s' "${found%$'\n.'}"
}
case "${BASH_SOURCE[0]}" in */*) SCRIPT_DIR="${BASH_SOURCE[0]%/*}/" ;; *) SCRIPT_DIR=. ;; esac
set_folder HERE "$SCRIPT_DIR" && [ -n "$HERE" ] ||
  { echo "run.sh: cannot find the folder of this script" >&2; exit 2; }
readonly HERE
if [ -z "${MORVAK:-}" ]; then
  for MORVAK in "$HERE/../build/run/morvak" "$HERE/../build/default/morvak" "$(command -v morvak)"; do
    [ -x "$MORVAK" ] && break
  done
fi
for tool in jq openssl basenc; do
  command -v "$tool" >/dev/null || { echo "run.sh: needs $tool (apt-get install jq openssl coreutils)" >&2; exit 2; }
done
case "$MORVAK" in */*) ;; *) MORVAK="$(command -v "$MORVAK")" ;; esac
[ -n "$MORVAK" ] || { echo "run.sh: no morvak in build/run, build/default or on PATH (build it: bash scripts/dev.sh run, or set MORVAK)" >&2; exit 2; }
[ -x "$MORVAK" ] || { echo "run.sh: no program at $MORVAK" >&2; exit 2; }
set_folder MORVAK_DIR "${MORVAK%/*}/" || { echo "run.sh: no program at $MORVAK" >&2; exit 2; }
MORVAK="$MORVAK_DIR/${MORVAK##*/}"
# $OUT is checked once, before anything is written, and then fixed: an
# empty text here would put every path below at the root. The root is told
# by the folder, not by its name: bash prints // for //, and a link or a
# trailing .. names / by another text. A path whose missing folders mkdir -p
# would make on the way to the root (/new/..) is refused before it makes them.
no_usable_out() {
  echo "run.sh: OUT names no usable folder (not the root, and one this user can enter)" >&2
  exit 2
}
if [ -z "${OUT:-}" ]; then
  OUT="$(mktemp -d)" && [ -n "$OUT" ] || { echo "run.sh: cannot make a temporary directory" >&2; exit 2; }
  trap 'rm -rf -- "${OUT:?}"' EXIT
else
  { [ "$OUT" -ef / ] || [ "$(realpath -m -- "$OUT")" -ef / ]; } && no_usable_out
  mkdir -p -- "$OUT" || { echo "run.sh: cannot make OUT=$OUT" >&2; exit 2; }
fi
set_folder OUT "$OUT" && [ -n "$OUT" ] && ! [ "$OUT" -ef / ] || no_usable_out
readonly OUT
cd "$HERE" || exit 2

# The compiler build the plans are attributed to.
ENGINE=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
# The reviewed commit both scopes start from: the changes' base commit.
SOURCE=1111111111111111111111111111111111111111
# The genesis snapshots: fixed by each candidate's scope, source, policy and
# cursors (the changes' prior states name their transitions).
GENESIS_SNAPSHOT=c7a0d571e5519dcb56838c146234b07fa7e81a1d09146c9f7a0c8e93b9186db2
PINNED_SNAPSHOT=506d0682fc5b24a6d0c62784f6bded580325863ac43a93878a0f70f9237e74e3
CATALOG=shop/.morvak/catalog/web.json
POLICY=operator/policy.json
PINNED_POLICY=operator/policy-pinned.json

# Runs one verb as the road's next step and shows its answer and exit code;
# the answer's exact bytes stay in $OUT/answer (its standard error in
# $OUT/answer.err) until the next step. Gives the verb's exit code.
step() {
  printf '\n$ morvak %s\n' "$*"
  "$MORVAK" "$@" >"${OUT:?}/answer" 2>"${OUT:?}/answer.err"
  local code=$? f
  for f in "$OUT/answer" "$OUT/answer.err"; do
    cat "$f"
    # Some answers are exact record bytes without a final newline.
    [ -s "$f" ] && [ "$(tail -c 1 "$f")" != "" ] && echo
  done
  printf '(exit %d)\n' "$code"
  return "$code"
}

# Runs a step the rest of the road builds on: the road stops where it fails.
must() {
  step "$@" || { echo "run.sh: the road stops here" >&2; exit 1; }
}

# Keeps the last answer's exact bytes as $OUT/$1.
keep() { cp "${OUT:?}/answer" "${OUT:?}/${1:?}"; }

# The trust bundle of scope $1 from the fourteen example public keys
# (keys/README.md: published EXAMPLE keys, never for real use), kept as
# $OUT/$2.
build_bundle() {
  local key role pubkeys=()
  for key in keys/*.pub; do
    role="$(basename "$key" .pub)"
    pubkeys+=(--pubkey "$role=$key")
  done
  must trust build --scope "$1" "${pubkeys[@]}"
  keep "$2"
}
epoch_of() { jq -r '.spec.epochs[] | select(.status == "active") | .epoch' "$OUT/$1"; }
key_of() { jq -r --arg role "$2" '.spec.epochs[] | select(.status == "active") | .keys[] | select(.role == $role) | .keyId' "$OUT/$1"; }

# Genesis of scope $1 from the trust bundle $OUT/$2 and the policy record $3;
# further words go to both genesis plan and genesis import (the seed
# artifacts). The candidate names, by their record identities, the catalog,
# the policy and the trust bundle that generation 0 starts from, the source
# commit and the initial coordinate of each component. Its inputs are records
# in their canonical bytes: records/ holds the reviewed catalog and policies
# in that form (examples/README.md). The policies list their members in
# canonical order, so each record identity is the content identity that
# plans and checks name. The import needs the candidate's planner and
# plan-signer attestations, and has generation 0 attested by the controller
# key; the chain is then proven from the store under the bundle.
genesis() {
  local scope="$1" name="$2" bundle="$OUT/$2" policy="$3" role epoch
  shift 3
  epoch="$(epoch_of "$name")"
  must genesis plan --catalog records/catalog.json --policy "$policy" --trust-bundle "$bundle" \
    --source "$SOURCE" --scope "$scope" --cursors operator/cursors.json "$@"
  keep "$scope.candidate.json"
  for role in planner plan-signer; do
    must genesis attest --role "$role" --bundle "$bundle" --catalog records/catalog.json --policy "$policy" \
      --epoch "$epoch" --key-id "$(key_of "$name" "$role")" --signer "$HERE/keys/sign-as-$role" \
      "$OUT/$scope.candidate.json"
    keep "$scope.candidate.$role.json"
  done
  must genesis import --store "$OUT/store" --candidate "$OUT/$scope.candidate.json" \
    --candidate-attestation "$OUT/$scope.candidate.planner.json" \
    --candidate-attestation "$OUT/$scope.candidate.plan-signer.json" \
    --catalog records/catalog.json --policy "$policy" --trust-bundle "$bundle" "$@" \
    --epoch "$epoch" --key-id "$(key_of "$name" controller)" --signer "$HERE/keys/sign-as-controller"
  must state verify --store "$OUT/store" --trust "$bundle" "$scope"
}

# Writes the attestation file $1 into the store as the program that holds its
# role would: one version file under the attestation's key, framed by the
# "morvak-object/2 " header and written whole before it is linked in under a
# fresh random name. Only trusted artifacts are published this way here.
publish() {
  local identity role epoch key id
  identity="$(jq -r .spec.payload.identity "$1")"
  role="$(jq -r .spec.role "$1")"
  epoch="$(jq -r .spec.epoch "$1")"
  id="$(openssl rand -hex 16)"
  # Each part of the key is a name of its own: none may be empty or climb.
  local part
  for part in "$identity" "$role" "$epoch" "$id"; do
    case "$part" in "" | null | . | .. | */*) echo "run.sh: $1 gives no usable store key" >&2; exit 1 ;; esac
  done
  key="morvak/v1alpha2/attestations/trusted-artifact/${identity:0:2}/$identity/$role/$epoch"
  printf '\n$ publish %s\n%s/.morvak-versions/%s\n' "$1" "$key" "$id"
  (
    umask 027 # directories 0750 and version files 0640, as morvak makes them
    store="${OUT:?}/store"
    mkdir -p "$store/$key/.morvak-versions" "$store/.morvak-tmp" || exit 1
    { printf 'morvak-object/2 %s\n' "$id"; cat "$1"; } >"$store/.morvak-tmp/object-$id" || exit 1
    ln "$store/.morvak-tmp/object-$id" "$store/$key/.morvak-versions/$id" || exit 1
    rm "$store/.morvak-tmp/object-$id"
  )
}

must project inspect --root shop
must project verify --root shop --installation operator/installation.json --policy "$POLICY"

# A change under docs/, a no-effect prefix: the plan runs no stage.
must plan compile --engine "$ENGINE" "$CATALOG" "$POLICY" changes/docs-only.json
jq -j .canonical "$OUT/answer" >"$OUT/docs-only.plan.json"
must plan verify "$OUT/docs-only.plan.json"
must plan render "$OUT/docs-only.plan.json"

# A change to the web component plans its deploy stage, whose executor this
# command cannot pin: plan compile resolves no trusted artifacts (plan check
# resolves them from a store, as shop.pinned shows below), so the compile is
# refused.
step plan compile --engine "$ENGINE" "$CATALOG" "$POLICY" changes/web-page.json

# Trust: the genesis bundle of shop.prod, attested by its trust-root key,
# then the docs-only plan attested by the planner key. record verify proves
# each against the bundle.
build_bundle shop.prod bundle.json
EPOCH="$(epoch_of bundle.json)"
must trust attest --epoch "$EPOCH" --key-id "$(key_of bundle.json trust-root)" \
  --signer "$HERE/keys/sign-as-trust-root" "$OUT/bundle.json"
keep bundle.attestation.json
must record verify "$OUT/bundle.json" "$OUT/bundle.json" "$OUT/bundle.attestation.json"

must plan attest --epoch "$EPOCH" --key-id "$(key_of bundle.json planner)" --signer "$HERE/keys/sign-as-planner" \
  --bundle "$OUT/bundle.json" "$OUT/docs-only.plan.json"
keep plan.attestation.json
# A plan needs a planner and a plan-signer attestation; plan attest makes
# the planner one only, so the proof names the one still missing.
step record verify "$OUT/docs-only.plan.json" "$OUT/bundle.json" "$OUT/plan.attestation.json"

# Generation 0 of shop.prod in a new store directory.
rm -rf -- "${OUT:?}/store"
genesis shop.prod bundle.json records/policy.json

# The docs-only change checked against generation 0 (its prior state is the
# genesis snapshot's projection): the plan and its advisory check attested
# as planner and stored. Then the stored check judged against the live world
# of changes/environment.json, which has not moved on.
must plan check --engine "$ENGINE" --store "$OUT/store" --bundle "$OUT/bundle.json" \
  --prior-snapshot "$GENESIS_SNAPSHOT" --epoch "$EPOCH" --key-id "$(key_of bundle.json planner)" \
  --signer "$HERE/keys/sign-as-planner" "$CATALOG" "$POLICY" changes/docs-only.json
CHECK_ID="$(jq -r .checkIdentity "$OUT/answer")"
must check status --store "$OUT/store" --engine "$ENGINE" --bundle "$OUT/bundle.json" \
  "$CHECK_ID" "$POLICY" changes/environment.json

# shop.pinned: the same repository under a policy that pins the deploy
# executor by the trusted artifact artifacts/web-deployer.json. A trusted
# artifact needs a publisher and an artifact-signer attestation, made once
# in this scope's epoch by attestations/make.sh; record verify proves them
# under the scope's bundle.
build_bundle shop.pinned bundle-pinned.json
PINNED_EPOCH="$(epoch_of bundle-pinned.json)"
must record verify artifacts/web-deployer.json "$OUT/bundle-pinned.json" \
  attestations/web-deployer.publisher.json attestations/web-deployer.artifact-signer.json

# Generation 0 of shop.pinned in the same store, with the artifact seeded:
# the candidate names it, and the import stores it.
genesis shop.pinned bundle-pinned.json records/policy-pinned.json --artifacts artifacts

# The import stores the artifact record but not its attestations, which the
# programs that publish artifacts write into the store.
publish attestations/web-deployer.publisher.json
publish attestations/web-deployer.artifact-signer.json

# The web change checked against generation 0 of shop.pinned: plan check
# resolves the policy's anchor from the store, so the deploy stage's
# executor is pinned and the plan runs web/deploy. Then its check judged
# against changes/environment-pinned.json.
must plan check --engine "$ENGINE" --store "$OUT/store" --bundle "$OUT/bundle-pinned.json" \
  --prior-snapshot "$PINNED_SNAPSHOT" --epoch "$PINNED_EPOCH" --key-id "$(key_of bundle-pinned.json planner)" \
  --signer "$HERE/keys/sign-as-planner" "$CATALOG" "$PINNED_POLICY" changes/web-page-pinned.json
PINNED_CHECK_ID="$(jq -r .checkIdentity "$OUT/answer")"
must check status --store "$OUT/store" --engine "$ENGINE" --bundle "$OUT/bundle-pinned.json" \
  "$PINNED_CHECK_ID" "$PINNED_POLICY" changes/environment-pinned.json
