// A delivery policy fixture shared by the policy's tests and the fuzz
// seeds. Header-only and free of GoogleTest.
#pragma once

#include "delivery/declarations/policy.h"

namespace morvak::delivery::fixture {

// A valid policy that fills every list, none of them in canonical order.
inline constexpr char kPolicyFixture[] = R"json({
  "apiVersion": "morvak/v1alpha2",
  "kind": "DeliveryPolicy",
  "spec": {
    "catalogPath": ".morvak/catalog",
    "unknownChanges": "refuse",
    "noEffectPrefixes": ["docs","README.md"],
    "authorityPrefixes": [
      {
        "path": "policy",
        "class": "policy",
        "component": "platform"
      },
      {
        "path": "executors",
        "class": "executor",
        "component": "platform"
      }
    ],
    "policySnapshot": {
      "component": "platform",
      "stage": "publish",
      "output": "policy"
    },
    "materializerPaths": ["versions","deploy/coords"],
    "actions": [
      {
        "id": "deploy",
        "componentTypes": ["service","job"],
        "provider": "kube",
        "executor": "sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
        "credentialClass": "deployer",
        "inputs": [{"name":"source","type":"git-object","binding":"subject-head","role":"source","required":true,"immutable":true,"sensitive":false,"maxBytes":0,"maxItems":0,"maxItemBytes":0},{"name":"image","type":"digest","binding":"plan","role":"artifact","required":true,"immutable":true,"sensitive":false,"maxBytes":0,"maxItems":0,"maxItemBytes":0},{"name":"token","type":"secret-ref","binding":"plan","role":"secret-reference","required":true,"immutable":false,"sensitive":false,"maxBytes":256,"maxItems":0,"maxItemBytes":0},{"name":"version","type":"semver","binding":"coordinate","role":"coordinate","required":true,"immutable":true,"sensitive":false,"maxBytes":0,"maxItems":0,"maxItemBytes":0}],
        "outputs": [{"name":"release","type":"digest","binding":"provider","role":"evidence","required":true,"immutable":true,"sensitive":false,"maxBytes":0,"maxItems":0,"maxItemBytes":0},{"name":"notes","type":"string-list","binding":"provider","role":"value","required":false,"immutable":false,"sensitive":false,"maxBytes":4096,"maxItems":16,"maxItemBytes":256}],
        "permissions": [{"resourcePrefix":"kube:prod","verbs":["update","get"]},{"resourcePrefix":"kube:dev","verbs":["get"]}],
        "effectKinds": ["update","create"],
        "effectPredicates": [{"effectKind":"update","observer":"registry","kind":"manifest","expected":{"binding":"input","type":"digest","value":"","input":"image"}}],
        "effectProofs": [{"effectKind":"update","observer":"registry","kind":"manifest","expected":{"binding":"input","type":"digest","value":"","input":"image"}},{"effectKind":"create","observer":"forge","kind":"status","expected":{"binding":"literal","type":"string","value":"success","input":""}},{"effectKind":"create","observer":"registry","kind":"manifest","expected":{"binding":"input","type":"digest","value":"","input":"image"}}],
        "resourcePrefixes": ["kube:prod","kube:dev"],
        "secretPrefixes": ["vault:deploy"],
        "lockPrefixes": ["lock:prod","lock:dev"],
        "observerIds": ["registry","forge"],
        "retryClass": "standard",
        "timeoutSeconds": 600,
        "destructiveAllowed": false
      },
      {
        "id": "build",
        "componentTypes": ["service"],
        "provider": "ci",
        "executor": "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
        "credentialClass": "builder",
        "inputs": [],
        "outputs": [],
        "permissions": [],
        "effectKinds": [],
        "effectPredicates": [],
        "effectProofs": [],
        "resourcePrefixes": [],
        "secretPrefixes": [],
        "lockPrefixes": [],
        "observerIds": [],
        "retryClass": "standard",
        "timeoutSeconds": 60,
        "destructiveAllowed": true
      }
    ],
    "observers": [
      {
        "id": "registry",
        "executor": "sha256:eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
        "checks": [{"kind":"tag","expectedType":"string","freshness":"live-read"},{"kind":"manifest","expectedType":"digest","freshness":"immutable"}],
        "resourcePrefixes": ["oci:registry.example","oci:mirror.example"]
      },
      {
        "id": "forge",
        "executor": "sha256:ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "checks": [{"kind":"status","expectedType":"string","freshness":"live-read"}],
        "resourcePrefixes": ["forge:repo"]
      }
    ],
    "versionPolicies": [
      {
        "id": "semver",
        "scheme": "semver"
      },
      {
        "id": "counter",
        "scheme": "counter"
      }
    ],
    "bootstrapGroups": [
      {
        "id": "core",
        "members": ["db","api"]
      },
      {
        "id": "base",
        "members": ["b","a"]
      }
    ],
    "trustedArtifacts": [
      {
        "kind": "TrustedArtifact",
        "identity": "1111111111111111111111111111111111111111111111111111111111111111"
      },
      {
        "kind": "TrustedArtifact",
        "identity": "2222222222222222222222222222222222222222222222222222222222222222"
      }
    ],
    "limits": {
      "maxChanges": 16384,
      "maxComponents": 1024,
      "maxDependencies": 8192,
      "maxStages": 8192,
      "maxDepth": 1024,
      "maxFanOut": 1024,
      "maxInputs": 256,
      "maxOutputs": 256,
      "maxEffects": 256,
      "maxChecks": 256,
      "maxLocks": 128,
      "maxDebt": 4096,
      "maxWriteback": 1024,
      "maxPlanBytes": 8388608,
      "maxViewBytes": 1048576,
      "maxBootstrapSize": 256
    }
  }
})json";

// The fixture decoded; a default policy should it ever stop decoding, which
// the policy's tests and the seed tests would report.
inline Policy policyFixture() {
  // Decodes the text anew on each call, so a test can change the policy it gets without touching
  // another caller's. The entries of the text refer to each other by name, and an edit has to
  // follow those links to keep them in agreement. For example, the update predicate of deploy
  // takes its expected digest from the input image, which that action declares with type digest;
  // its observer registry stands in the action's observerIds and in the observers list, where the
  // manifest check expects a digest too. The same update entry appears again under effectProofs.
  auto decoded = DecodePolicy(kPolicyFixture);
  // Tests the result before reading it, since only a successful decode holds a policy. Both arms
  // have type Policy, so the caller gets a value of its own that does not refer to the local
  // result. The reason for a failed decode is dropped here; a test that needs the message calls
  // DecodePolicy on kPolicyFixture itself. The fallback carries none of the fixture's entries, so
  // a test that looks up the action deploy or the observer registry must not take their presence
  // for granted.
  return decoded ? *decoded : Policy{};
}

}  // namespace morvak::delivery::fixture
