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
command -v jq >/dev/null || { echo "run.sh: needs jq (apt-get install jq)" >&2; exit 2; }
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
  "$MORVAK" "$@"
  printf '(exit %d)\n' "$?"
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
