#!/usr/bin/env bash
# The whole road on the worked example, as a new user runs it: what the
# repository declares and its binding to the installation and policy; a plan
# compiled, verified and rendered for a reviewed change, and a change that
# plan compile cannot plan; the genesis trust bundle built and attested; the
# scope's genesis candidate planned, attested as planner and as plan-signer
# and imported into a fresh store; the store's state verified; then the
# change checked against that state, and its stored check judged live. Every
# file is written to $OUT when it is set (its store/ made afresh), else to a
# temporary directory removed at the end. Needs jq, to take bytes and
# identities out of the answers and to write records in canonical form.
set -u
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
MORVAK="${MORVAK:-$HERE/../build/default/morvak}"
# The real-key custody signer built with the tests; the example's signer
# scripts (keys/sign-as-<role>) run it with the published example keys.
# genesis import starts its signer with PATH, HOME and TMPDIR only, so the
# scripts also find it on PATH.
export MORVAK_KEY_SIGNER="${MORVAK_KEY_SIGNER:-$(dirname "$MORVAK")/morvak-key-signer}"
export PATH="$(dirname "$MORVAK_KEY_SIGNER"):$PATH"
command -v jq >/dev/null || { echo "run.sh: needs jq (apt-get install jq)" >&2; exit 2; }
[ -x "$MORVAK_KEY_SIGNER" ] || { echo "run.sh: no signer at $MORVAK_KEY_SIGNER (build it: bash scripts/dev.sh run)" >&2; exit 2; }
[ -x "$MORVAK" ] || { echo "run.sh: no program at $MORVAK (build it: bash scripts/dev.sh run)" >&2; exit 2; }
if [ -z "${OUT:-}" ]; then
  OUT="$(mktemp -d)"
  trap 'rm -rf "$OUT"' EXIT
fi
cd "$HERE"

# The compiler build the plans are attributed to.
ENGINE=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
# The reviewed commit the scope starts from: the change's base commit.
SOURCE=1111111111111111111111111111111111111111
# The genesis snapshot of shop.prod: fixed by the candidate's scope, source,
# policy and cursors (the changes' prior state names its transition).
GENESIS_SNAPSHOT=c7a0d571e5519dcb56838c146234b07fa7e81a1d09146c9f7a0c8e93b9186db2
CATALOG=shop/.morvak/catalog/web.json
POLICY=operator/policy.json

# Runs one verb as the road's next step and shows its answer and exit code;
# the answer's exact bytes stay in $OUT/answer (its standard error in
# $OUT/answer.err) until the next step. Gives the verb's exit code.
step() {
  printf '\n$ morvak %s\n' "$*"
  "$MORVAK" "$@" >"$OUT/answer" 2>"$OUT/answer.err"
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
keep() { cp "$OUT/answer" "$OUT/$1"; }

must project inspect --root shop
must project verify --root shop --installation operator/installation.json --policy "$POLICY"

# A change under docs/, a no-effect prefix: the plan runs no stage.
must plan compile --engine "$ENGINE" "$CATALOG" "$POLICY" changes/docs-only.json
jq -j .canonical "$OUT/answer" >"$OUT/docs-only.plan.json"
must plan verify "$OUT/docs-only.plan.json"
must plan render "$OUT/docs-only.plan.json"

# A change to the web component plans its deploy stage, whose executor this
# command cannot pin: plan compile resolves no trusted artifacts (plan check
# resolves them from a store), so the compile is refused.
step plan compile --engine "$ENGINE" "$CATALOG" "$POLICY" changes/web-page.json

# Trust: a genesis bundle built from the fourteen example public keys
# (keys/README.md: published EXAMPLE keys, never for real use), attested by
# its trust-root key, then the docs-only plan attested by the planner key.
# record verify proves each against the bundle.
PUBKEYS=()
for key in keys/*.pub; do
  role="$(basename "$key" .pub)"
  PUBKEYS+=(--pubkey "$role=$key")
done
must trust build --scope shop.prod "${PUBKEYS[@]}"
keep bundle.json
EPOCH="$(jq -r '.spec.epochs[0].epoch' "$OUT/bundle.json")"
key_of() { jq -r --arg role "$1" '.spec.epochs[0].keys[] | select(.role == $role) | .keyId' "$OUT/bundle.json"; }

must trust attest --epoch "$EPOCH" --key-id "$(key_of trust-root)" --signer "$HERE/keys/sign-as-trust-root" \
  "$OUT/bundle.json"
keep bundle.attestation.json
must record verify "$OUT/bundle.json" "$OUT/bundle.json" "$OUT/bundle.attestation.json"

must plan attest --epoch "$EPOCH" --key-id "$(key_of planner)" --signer "$HERE/keys/sign-as-planner" \
  --bundle "$OUT/bundle.json" "$OUT/docs-only.plan.json"
keep plan.attestation.json
# A plan needs a planner and a plan-signer attestation; plan attest makes
# the planner one only, so the proof names the one still missing.
step record verify "$OUT/docs-only.plan.json" "$OUT/bundle.json" "$OUT/plan.attestation.json"

# Genesis: the candidate names, by their record identities, the catalog, the
# policy and the trust bundle that generation 0 starts from, the source commit
# and the initial coordinate of each component. Its inputs are records in
# their canonical bytes, so the reviewed catalog and policy are written in
# that form first. The policy lists its members in canonical order, so its
# record identity is its content identity, the one plans and checks name.
jq -cjS . "$CATALOG" >"$OUT/catalog.json"
jq -cjS . "$POLICY" >"$OUT/policy.json"
must genesis plan --catalog "$OUT/catalog.json" --policy "$OUT/policy.json" --trust-bundle "$OUT/bundle.json" \
  --source "$SOURCE" --scope shop.prod --cursors operator/cursors.json
keep candidate.json

# The import needs both attestations of the candidate.
for role in planner plan-signer; do
  must genesis attest --role "$role" --bundle "$OUT/bundle.json" --epoch "$EPOCH" --key-id "$(key_of "$role")" \
    --signer "$HERE/keys/sign-as-$role" "$OUT/candidate.json"
  keep "candidate.$role.json"
done

# Generation 0 of shop.prod in a new store directory, its snapshot and
# transition attested by the controller key; then the chain proven from the
# store under the bundle.
rm -rf "$OUT/store"
must genesis import --store "$OUT/store" --candidate "$OUT/candidate.json" \
  --candidate-attestation "$OUT/candidate.planner.json" --candidate-attestation "$OUT/candidate.plan-signer.json" \
  --policy "$OUT/policy.json" --trust-bundle "$OUT/bundle.json" \
  --epoch "$EPOCH" --key-id "$(key_of controller)" --signer "$HERE/keys/sign-as-controller"
must state verify --store "$OUT/store" --trust "$OUT/bundle.json" shop.prod

# The docs-only change checked against generation 0 (its prior state is the
# genesis snapshot's projection): the plan and its advisory check attested
# as planner and stored. Then the stored check judged against the live world
# of changes/environment.json, which has not moved on.
must plan check --engine "$ENGINE" --store "$OUT/store" --bundle "$OUT/bundle.json" \
  --prior-snapshot "$GENESIS_SNAPSHOT" --epoch "$EPOCH" --key-id "$(key_of planner)" \
  --signer "$HERE/keys/sign-as-planner" "$CATALOG" "$POLICY" changes/docs-only.json
CHECK_ID="$(jq -r .checkIdentity "$OUT/answer")"
must check status --store "$OUT/store" --engine "$ENGINE" --bundle "$OUT/bundle.json" \
  "$CHECK_ID" "$POLICY" changes/environment.json
