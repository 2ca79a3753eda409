#!/usr/bin/env bash
# How the two attestations beside this script were made, once: the example
# trusted artifact (../artifacts/web-deployer.json) attested as publisher
# and as artifact-signer, the two roles a TrustedArtifact needs, in the
# active epoch of the shop.pinned trust bundle. No morvak verb attests a
# trusted artifact (the programs that publish artifacts do), so this script
# builds each attestation's signing input itself, has it signed by the
# example's custody signer of the role (../keys/sign-as-<role>) and writes
# the attestation in its canonical bytes. Ed25519 signatures are
# deterministic: running it again writes the same bytes.
#
#   MORVAK=path/to/morvak bash examples/attestations/make.sh
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# Only trust build is used, for the bundle's epoch and key identities.
MORVAK="$(realpath "${MORVAK:-$HERE/../../build/run/morvak}")"
cd "$HERE/.."

ARTIFACT=artifacts/web-deployer.json
IDENTITY="$(sha256sum "$ARTIFACT" | cut -d' ' -f1)"
# The epoch and key identities are those of the bundle that the road
# builds for shop.pinned from the example public keys.
PUBKEYS=()
for key in keys/*.pub; do PUBKEYS+=(--pubkey "$(basename "$key" .pub)=$key"); done
BUNDLE="$("$MORVAK" trust build --scope shop.pinned "${PUBKEYS[@]}")"
EPOCH="$(jq -r '.spec.epochs[] | select(.status == "active") | .epoch' <<<"$BUNDLE")"

# One field of the signing input: a blank, its length in bytes, a blank, itself.
field() { printf ' %d %s' "${#1}" "$1"; }

for role in publisher artifact-signer; do
  keyid="$(jq -r --arg role "$role" '.spec.epochs[] | select(.status == "active") | .keys[] | select(.role == $role) | .keyId' <<<"$BUNDLE")"
  input="morvak.attestation.v2$(field morvak/v1alpha2)$(field TrustedArtifact)$(field "$IDENTITY")$(field "$role")"
  input+="$(field "$EPOCH")$(field 0)$(field "$keyid")$(field ed25519)"
  signature="$(printf '%s' "$input" | basenc --base16 -w0 | tr A-F a-f | { cat; echo; } | "keys/sign-as-$role" | tr A-F a-f)"
  # The attestation's members in canonical order: every value here is plain
  # ASCII without escapes, so these bytes are its RFC 8785 form.
  printf '{"apiVersion":"morvak/v1alpha2","kind":"Attestation","spec":{"algorithm":"ed25519","controllerTerm":0,"epoch":"%s","keyId":"%s","payload":{"identity":"%s","kind":"TrustedArtifact"},"role":"%s","signature":"%s"}}' \
    "$EPOCH" "$keyid" "$IDENTITY" "$role" "$signature" >"attestations/web-deployer.$role.json"
done
