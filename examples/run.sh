#!/usr/bin/env bash
# The main job on the worked example, as a new user runs it: what the
# repository declares, its binding to the installation and policy, then a
# plan compiled, verified and rendered for a reviewed change, and a change
# that this command cannot plan. The plan is written to $OUT when it is set,
# else to a temporary directory removed at the end. Needs jq, to take the
# plan's bytes out of the compile answer.
set -u
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
MORVAK="${MORVAK:-$HERE/../build/default/morvak}"
# The real-key custody signer built with the tests; the example's signer
# scripts (keys/sign-as-<role>) run it with the published example keys.
export MORVAK_KEY_SIGNER="${MORVAK_KEY_SIGNER:-$(dirname "$MORVAK")/morvak-key-signer}"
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
CATALOG=shop/.morvak/catalog/web.json
POLICY=operator/policy.json

step() {
  printf '\n$ morvak %s\n' "$*"
  "$MORVAK" "$@" >"$OUT/answer" 2>&1
  local code=$?
  cat "$OUT/answer"
  # Some answers are exact record bytes without a final newline.
  [ -s "$OUT/answer" ] && [ "$(tail -c 1 "$OUT/answer")" != "" ] && echo
  printf '(exit %d)\n' "$code"
}

step project inspect --root shop
step project verify --root shop --installation operator/installation.json --policy "$POLICY"

# A change under docs/, a no-effect prefix: the plan runs no stage.
step plan compile --engine "$ENGINE" "$CATALOG" "$POLICY" changes/docs-only.json
"$MORVAK" plan compile --engine "$ENGINE" "$CATALOG" "$POLICY" changes/docs-only.json |
  jq -j .canonical >"$OUT/docs-only.plan.json"
step plan verify "$OUT/docs-only.plan.json"
step plan render "$OUT/docs-only.plan.json"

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
step trust build --scope shop.prod "${PUBKEYS[@]}"
"$MORVAK" trust build --scope shop.prod "${PUBKEYS[@]}" >"$OUT/bundle.json"
EPOCH="$(jq -r '.spec.epochs[0].epoch' "$OUT/bundle.json")"
key_of() { jq -r --arg role "$1" '.spec.epochs[0].keys[] | select(.role == $role) | .keyId' "$OUT/bundle.json"; }

step trust attest --epoch "$EPOCH" --key-id "$(key_of trust-root)" --signer "$HERE/keys/sign-as-trust-root" "$OUT/bundle.json"
"$MORVAK" trust attest --epoch "$EPOCH" --key-id "$(key_of trust-root)" --signer "$HERE/keys/sign-as-trust-root" \
  "$OUT/bundle.json" >"$OUT/bundle.attestation.json"
step record verify "$OUT/bundle.json" "$OUT/bundle.json" "$OUT/bundle.attestation.json"

step plan attest --epoch "$EPOCH" --key-id "$(key_of planner)" --signer "$HERE/keys/sign-as-planner" \
  --bundle "$OUT/bundle.json" "$OUT/docs-only.plan.json"
"$MORVAK" plan attest --epoch "$EPOCH" --key-id "$(key_of planner)" --signer "$HERE/keys/sign-as-planner" \
  --bundle "$OUT/bundle.json" "$OUT/docs-only.plan.json" >"$OUT/plan.attestation.json"
# A plan needs a planner and a plan-signer attestation; plan attest makes
# the planner one only, so the proof names the one still missing.
step record verify "$OUT/docs-only.plan.json" "$OUT/bundle.json" "$OUT/plan.attestation.json"
