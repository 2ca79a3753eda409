#!/usr/bin/env python3
"""Checks, or brings back, every identity pinned as hex in the worked example
and the tests. scripts/pins.json lists each pin: its value, what it is the
identity of, how it is worked out ("from") and every place that holds it
("at": a file, which holds it in full or as its first eight digits and an
ellipsis, or FILE:NAME, a C++ constant or shell variable of that file).

    python3 scripts/pins.py [--morvak PROGRAM]          check; exit 1 naming each fault
    python3 scripts/pins.py --write [--morvak PROGRAM]  rewrite every stale pin in place

bash scripts/dev.sh pins builds the program and runs the second.

A document's identity is worked out here, apart from the program: the
SHA-256 of its canonical JSON (RFC 8785, written below), a catalog's or a
policy's content identity over a copy with every list sorted, a key's and
an epoch's over their tagged tuples. Only what exists solely as the outcome
of the road (the bundle trust build gives, the genesis candidates,
snapshots, transitions and checkpoints, the chain digests: "from" "road")
is taken from a run of examples/run.sh with PROGRAM, and printed as such;
without --morvak those pins are held to their places only, and --write
rewrites the documents' pins alone. --write also writes records/ from the
example's documents, and with PROGRAM makes the artifact's attestations
again (examples/attestations/make.sh), which sign its identity.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MANIFEST = "scripts/pins.json"
COMMAND = "bash scripts/dev.sh pins"
HEX64 = re.compile(r"(?<![0-9a-f])[0-9a-f]{64}(?![0-9a-f])")
SHORT = re.compile(r"(?<![0-9a-f])([0-9a-f]{8})\u2026")
FANNED = re.compile(r"(?<![0-9a-f])([0-9a-f]{2})/([0-9a-f]{8})\u2026")


class Stale(Exception):
    pass


class NotReached(Stale):
    """The road stopped before the step that gives this identity."""


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# --- canonical JSON -------------------------------------------------------


def _no_duplicates(pairs):
    out = {}
    for k, v in pairs:
        if k in out:
            raise Stale("repeated member %r" % k)
        out[k] = v
    return out


def _refuse_fraction(text):
    raise Stale("number %s: only integers are written here" % text)


def parse(text):
    return json.loads(text, object_pairs_hook=_no_duplicates, parse_float=_refuse_fraction,
                      parse_constant=_refuse_fraction)


_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _string(s):
    out = ['"']
    for ch in s:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _utf16(name):
    return name.encode("utf-16-be")


def canonical(value):
    """RFC 8785 bytes of a parsed value (integers only, no fractions)."""
    if value is None:
        return b"null"
    if value is True:
        return b"true"
    if value is False:
        return b"false"
    if isinstance(value, int):
        if abs(value) > 2**53:
            raise Stale("integer %d is beyond 2^53" % value)
        return str(value).encode()
    if isinstance(value, str):
        return _string(value).encode("utf-8")
    if isinstance(value, list):
        return b"[" + b",".join(canonical(v) for v in value) + b"]"
    if isinstance(value, dict):
        members = sorted(value.items(), key=lambda kv: _utf16(kv[0]))
        return b"{" + b",".join(_string(k).encode("utf-8") + b":" + canonical(v) for k, v in members) + b"}"
    raise Stale("cannot write %r as JSON" % (value,))


# --- the copy with every list sorted --------------------------------------


def _sorted_texts(lst):
    return sorted(lst or [], key=lambda s: s.encode("utf-8"))


def _by(*members):
    return lambda item: tuple(item[m].encode("utf-8") for m in members)


def _stages(stages):
    out = []
    for st in stages or []:
        st = dict(st)
        for m in ("needs", "locks", "resolvesDebt"):
            st[m] = _sorted_texts(st.get(m))
        st["inputs"] = sorted(st.get("inputs") or [], key=_by("name"))
        st["effects"] = sorted(st.get("effects") or [], key=_by("resource", "kind"))
        for m in ("predicates", "postconditions"):
            st[m] = sorted(st.get(m) or [], key=_by("observer", "resource", "kind"))
        out.append(st)
    return sorted(out, key=_by("id"))


def _catalog_content(doc):
    doc = json.loads(json.dumps(doc))
    spec = doc["spec"]
    for m in ("components", "dependencies", "bootstrapGroups", "retirements"):
        spec[m] = spec.get(m) or []
    spec["bootstrapGroups"] = _sorted_texts(spec["bootstrapGroups"])
    for c in spec["components"]:
        c["owns"] = _sorted_texts(c.get("owns"))
        c["stages"] = _stages(c.get("stages"))
    for r in spec["retirements"]:
        r["stages"] = _stages(r.get("stages"))
    spec["components"].sort(key=_by("id"))
    spec["dependencies"].sort(key=_by("id"))
    spec["retirements"].sort(key=_by("component"))
    return doc


def _policy_content(doc):
    doc = json.loads(json.dumps(doc))
    spec = doc["spec"]
    for m in ("noEffectPrefixes", "materializerPaths"):
        spec[m] = _sorted_texts(spec.get(m))
    spec["authorityPrefixes"] = sorted(spec.get("authorityPrefixes") or [], key=_by("path"))
    template = _by("effectKind", "observer", "kind")
    for a in spec.get("actions") or []:
        for m in ("componentTypes", "effectKinds", "resourcePrefixes", "secretPrefixes", "lockPrefixes", "observerIds"):
            a[m] = _sorted_texts(a.get(m))
        for m in ("inputs", "outputs"):
            a[m] = sorted(a.get(m) or [], key=_by("name"))
        a["permissions"] = sorted(a.get("permissions") or [], key=_by("resourcePrefix"))
        for g in a["permissions"]:
            g["verbs"] = _sorted_texts(g.get("verbs"))
        for m in ("effectPredicates", "effectProofs"):
            a[m] = sorted(a.get(m) or [], key=template)
    spec["actions"] = sorted(spec.get("actions") or [], key=_by("id"))
    for o in spec.get("observers") or []:
        o["checks"] = sorted(o.get("checks") or [], key=_by("kind"))
        o["resourcePrefixes"] = _sorted_texts(o.get("resourcePrefixes"))
    spec["observers"] = sorted(spec.get("observers") or [], key=_by("id"))
    spec["versionPolicies"] = sorted(spec.get("versionPolicies") or [], key=_by("id"))
    for g in spec.get("bootstrapGroups") or []:
        g["members"] = _sorted_texts(g.get("members"))
    spec["bootstrapGroups"] = sorted(spec.get("bootstrapGroups") or [], key=_by("id"))
    spec["trustedArtifacts"] = spec.get("trustedArtifacts") or []
    return doc


CONTENT = {"DeliveryPolicy": _policy_content, "RepositoryCatalog": _catalog_content}


# --- tuples of texts ------------------------------------------------------


def domain_digest(tag, fields):
    data = tag.encode()
    for f in fields:
        b = f.encode()
        data += b" %d %s" % (len(b), b)
    return sha256(data)


def key_identity(path):
    key = read(path).decode().strip()
    if not re.fullmatch(r"[0-9a-f]{64}", key):
        raise Stale("%s holds no public key in hexadecimal" % path)
    return domain_digest("morvak.key.v1", ["ed25519", key])


# --- the text of a source: a file, or a C++ constant or shell variable of one


def read(path):
    with open(os.path.join(ROOT, path), "rb") as f:
        return f.read()


class _Cpp:
    """The value of a C++ string constant of one file: adjacent literals
    (raw or plain), std::string(text), std::string(count, 'c'), other
    constants of the same file, joined by +."""

    _SPACE = re.compile(r"(?:\s|//[^\n]*)*")
    _RAW = re.compile(r'R"([^(\s]*)\(')
    _PLAIN = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
    _REPEAT = re.compile(r"std::string\(\s*(\d+)\s*,\s*'(.)'\s*\)")
    _NAME = re.compile(r"[A-Za-z_]\w*")

    def __init__(self, src, where):
        self.src, self.where, self.seen = src, where, set()

    def constant(self, name):
        if name in self.seen:
            raise Stale("%s: %s is defined through itself" % (self.where, name))
        self.seen.add(name)
        m = re.compile(r"\b%s\s*\(\s*(\d+)\s*,\s*'(.)'\s*\)\s*;" % re.escape(name)).search(self.src)
        if m:
            return m.group(2) * int(m.group(1))
        m = _definition(self.src, name)
        if not m:
            raise Stale("%s: no string constant %s" % (self.where, name))
        value, pos = self.expr(m.end())
        if not self.src.startswith(";", pos):
            raise Stale("%s: %s is not a string constant" % (self.where, name))
        self.seen.discard(name)
        return value

    def skip(self, pos):
        return self._SPACE.match(self.src, pos).end()

    def expr(self, pos):
        out = []
        while True:
            value, pos = self.term(self.skip(pos))
            out.append(value)
            pos = self.skip(pos)
            if not self.src.startswith("+", pos):
                return "".join(out), pos
            pos += 1

    def term(self, pos):
        src, out = self.src, []
        while True:
            raw = self._RAW.match(src, pos)
            plain = self._PLAIN.match(src, pos)
            if raw:
                end = src.find(")" + raw.group(1) + '"', raw.end())
                if end < 0:
                    raise Stale("%s: unterminated raw string" % self.where)
                out.append(src[raw.end():end])
                pos = self.skip(end + len(raw.group(1)) + 2)
            elif plain:
                out.append(re.sub(r"\\(.)", lambda e: {"n": "\n", "t": "\t"}.get(e.group(1), e.group(1)),
                                  plain.group(1)))
                pos = self.skip(plain.end())
            else:
                break
        if out:
            return "".join(out), pos
        repeat = self._REPEAT.match(src, pos)
        if repeat:
            return repeat.group(2) * int(repeat.group(1)), repeat.end()
        if src.startswith("std::string(", pos):
            value, pos = self.expr(pos + len("std::string("))
            if not src.startswith(")", pos):
                raise Stale("%s: not a string expression at byte %d" % (self.where, pos))
            return value, pos + 1
        name = self._NAME.match(src, pos)
        if not name:
            raise Stale("%s: not a string expression at byte %d" % (self.where, pos))
        return self.constant(name.group(0)), name.end()


def _definition(src, name):
    return re.compile(r"\b%s\s*(?:\[\])?\s*=\s*" % re.escape(name)).search(src)


def text_of(source):
    path, _, name = source.partition(":")
    data = read(path)
    if not name:
        return data
    return _Cpp(data.decode("utf-8"), path).constant(name).encode("utf-8")


# --- working a pin out ----------------------------------------------------


def _edited(doc, edits, where):
    """The document with the members that edits names by dotted paths set."""
    for path, value in sorted(edits.items()):
        node, names = doc, path.split(".")
        for name in names[:-1]:
            node = node.get(name) if isinstance(node, dict) else None
        if not isinstance(node, dict) or names[-1] not in node:
            raise Stale("%s has no member %s" % (where, path))
        node[names[-1]] = value
    return doc


def work_out(source, road):
    how, = [k for k in source if k != "with"]
    what, edits = source[how], source.get("with")
    if how == "record":
        data = text_of(what)
        if canonical(parse(data)) != data:
            raise Stale("%s is not in its canonical bytes" % what)
        return sha256(canonical(_edited(parse(data), edits, what)) if edits else data)
    if how == "document":
        return sha256(canonical(_edited(parse(text_of(what)), edits or {}, what)))
    if how == "content":
        doc = _edited(parse(text_of(what)), edits or {}, what)
        if doc.get("kind") not in CONTENT:
            raise Stale("%s: no content identity for kind %r" % (what, doc.get("kind")))
        return sha256(canonical(CONTENT[doc["kind"]](doc)))
    if how == "key":
        return key_identity(what)
    if how == "epoch":
        scope, keys = what.split(" ", 1)
        ids = sorted(key_identity(os.path.join(keys, k)) for k in os.listdir(os.path.join(ROOT, keys)) if k.endswith(".pub"))
        return domain_digest("morvak.epoch.v1", [scope, "genesis"] + ids)
    if how == "road":
        if road is None:
            return None
        if what not in road:
            raise NotReached(what)
        return road[what]
    raise Stale("unknown source %r" % how)


# --- the places that hold a pin ---------------------------------------------


def holds(place, value):
    """Whether the place holds value (a file: in full or as its eight-digit
    short form followed by an ellipsis; a named constant: exactly)."""
    path, _, name = place.partition(":")
    src = read(path).decode("utf-8")
    if not name:
        return value in src or (value[:8] + "\u2026") in src
    m = _definition(src, name)
    if m and src.startswith('"%s"' % value, m.end()):
        return True
    return bool(re.search(r"^%s=%s$" % (re.escape(name), value), src, re.M))


def rewrite(place, old, new):
    path, _, name = place.partition(":")
    full = os.path.join(ROOT, path)
    src = read(path).decode("utf-8")
    if name:
        m = _definition(src, name)
        if m and src.startswith('"%s"' % old, m.end()):
            src = src[:m.end()] + '"%s"' % new + src[m.end() + len(old) + 2:]
        else:
            src = re.sub(r"^(%s=)%s$" % (re.escape(name), old), r"\g<1>" + new, src, flags=re.M)
    else:
        # A store key spells an identity after its first two digits.
        src = src.replace("%s/%s\u2026" % (old[:2], old[:8]), "%s/%s\u2026" % (new[:2], new[:8]))
        src = src.replace(old, new).replace(old[:8] + "\u2026", new[:8] + "\u2026")
    with open(full, "w", encoding="utf-8", newline="") as f:
        f.write(src)


# --- the road -------------------------------------------------------------


def run_road(morvak):
    """The identities only the road makes, from one run of examples/run.sh:
    '<scope> bundle' (the bundle trust build gives), '<scope> candidate',
    '<scope> snapshot', '<scope> transition', '<scope> checkpoint' and
    '<scope> chain'. Steps after a stale pin may fail; the road's genesis
    steps come first. The bundles and candidates are hashed here from the
    files the road keeps, and each snapshot is read from its stored
    transition; the rest is as the answers give it."""
    with tempfile.TemporaryDirectory() as out:
        env = dict(os.environ, MORVAK=os.path.abspath(morvak), OUT=out)
        done = subprocess.run(["bash", os.path.join(ROOT, "examples/run.sh")], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1800)
        log = done.stdout.decode("utf-8", "replace")
        road = {}
        for scope, bundle in (("shop.prod", "bundle.json"), ("shop.pinned", "bundle-pinned.json")):
            for what, name in (("bundle", bundle), ("candidate", scope + ".candidate.json")):
                path = os.path.join(out, name)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        road["%s %s" % (scope, what)] = sha256(f.read())
        # Each step prints "$ morvak VERB ..." and then its answer, one JSON
        # document on a line.
        lines = log.splitlines()
        for i, line in enumerate(lines):
            step = re.match(r"\$ morvak (genesis import|state verify) .*?(shop\.\w+)?$", line)
            if not step or i + 1 >= len(lines):
                continue
            try:
                answer = json.loads(lines[i + 1])
            except ValueError:
                continue
            if step.group(1) == "genesis import":
                scope = answer.get("scope")
                for what in ("candidate", "snapshot", "transition", "checkpoint"):
                    if isinstance(answer.get(what), str):
                        road["%s %s" % (scope, what)] = answer[what]
            elif step.group(2) and isinstance(answer.get("chain"), str):
                road["%s chain" % step.group(2)] = answer["chain"]
        # The snapshot is named by the stored transition: a version file
        # under the transition's key, its bytes after the one header line.
        for key in [k for k in road if k.endswith(" transition")]:
            t = road[key]
            versions = os.path.join(out, "store/morvak/v1alpha2/objects/state-transition", t[:2], t, ".morvak-versions")
            for name in sorted(os.listdir(versions)) if os.path.isdir(versions) else []:
                with open(os.path.join(versions, name), "rb") as f:
                    record = f.read().split(b"\n", 1)[-1]
                if sha256(record) == t:
                    road[key.replace(" transition", " snapshot")] = parse(record)["spec"]["snapshot"]
        return road, done.returncode, log


# --- check and write ------------------------------------------------------


def load():
    with open(os.path.join(ROOT, MANIFEST), encoding="utf-8") as f:
        manifest = json.load(f)
    values = [p["value"] for p in manifest["pins"]]
    if len(set(values)) != len(values) or not all(re.fullmatch(r"[0-9a-f]{64}", v) for v in values):
        sys.exit("pins: %s: every pin's value is 64 lowercase hexadecimal digits, no two alike" % MANIFEST)
    return manifest


def derived_files(manifest, write):
    """records/ written from the example's documents, in their canonical
    bytes: the faults, or (write) whether any file was rewritten."""
    faults, moved = [], False
    for d in manifest["derived"]:
        want = canonical(parse(read(d["from"])))
        if read(d["file"]) != want:
            if write:
                with open(os.path.join(ROOT, d["file"]), "wb") as f:
                    f.write(want)
                print("pins: wrote %s, the canonical bytes of %s" % (d["file"], d["from"]))
                moved = True
            else:
                faults.append("%s is not the canonical bytes of %s" % (d["file"], d["from"]))
    return moved if write else faults


def survey(manifest, road):
    """(pin, worked-out value or None, faults) for every pin, and the road's
    identities it needed and did not get."""
    result, missing = [], []
    for pin in manifest["pins"]:
        faults, values = [], set()
        for source in pin["from"]:
            try:
                v = work_out(source, road)
            except NotReached as e:
                missing.append(str(e))
                continue
            except Stale as e:
                faults.append(str(e))
                continue
            if v is not None:
                values.add(v)
        if len(values) > 1:
            faults.append("its sources disagree: %s" % ", ".join(sorted(values)))
        value = values.pop() if len(values) == 1 else None
        result.append((pin, value, faults))
    return result, missing


def unknown_hex(manifest):
    """64-hex and short identities in the example's files that no pin names."""
    known = {p["value"] for p in manifest["pins"]} | set(manifest["notIdentities"])
    short = {v[:8] for v in known}
    faults = []
    for folder, _, files in os.walk(os.path.join(ROOT, "examples")):
        rel = os.path.relpath(folder, ROOT)
        if rel.startswith(os.path.join("examples", "keys")):
            continue
        for name in sorted(files):
            if not name.endswith((".json", ".md", ".sh")):
                continue
            path = os.path.join(rel, name)
            src = read(path).decode("utf-8")
            for v in sorted(set(HEX64.findall(src))):
                if v not in known and len(set(v)) > 2:
                    faults.append("%s holds %s, which no pin of %s names" % (path, v, MANIFEST))
            for fan, v in sorted(set(FANNED.findall(src))):
                if not v.startswith(fan):
                    faults.append("%s holds %s/%s\u2026, a store key whose folder is not the identity's first two digits" %
                                  (path, fan, v))
            for v in sorted(set(SHORT.findall(src))):
                if v not in short and len(set(v)) > 2:
                    faults.append("%s holds %s\u2026, which no pin of %s names" % (path, v, MANIFEST))
    return faults


def main():
    global ROOT
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--write", action="store_true", help="rewrite every stale pin in place")
    ap.add_argument("--morvak", help="the built program, to run the worked example")
    ap.add_argument("--root", default=ROOT, help="the repository (default: the one holding this script)")
    args = ap.parse_args()
    ROOT = os.path.abspath(args.root)
    manifest = load()
    faults, road = [], None
    if args.write:
        # The documents first, until nothing moves (an artifact's identity
        # stands in a policy, whose identity is pinned too); the attestations
        # and the road are made from them.
        for _ in range(8):
            moved = derived_files(manifest, True)
            moved = write_pins(manifest, survey(manifest, None)[0]) or moved
            if not moved:
                break
        if args.morvak:
            make = subprocess.run(["bash", os.path.join(ROOT, "examples/attestations/make.sh")],
                                  env=dict(os.environ, MORVAK=os.path.abspath(args.morvak)))
            if make.returncode != 0:
                faults.append("examples/attestations/make.sh exits %d" % make.returncode)
            # A stale pin stops the road at the step that reads it: each run
            # brings back what the road got to, the next goes further.
            for _ in range(4):
                road, code, log = run_road(args.morvak)
                report_road(road, code)
                if not write_pins(manifest, survey(manifest, road)[0]):
                    break
    else:
        faults += derived_files(manifest, False)
    if args.morvak:
        road, code, log = run_road(args.morvak)
        report_road(road, code)
        if code != 0:
            print("the worked example exits %d; its last lines:\n%s" % (code, "\n".join(log.splitlines()[-20:])))
    surveyed, missing = survey(manifest, road)
    if missing:
        faults.append("the worked example stopped before it gave %s (a stale pin it reads on the way stops it)" %
                      ", ".join(missing))
    for pin, value, pin_faults in surveyed:
        faults += ["%s (%s): %s" % (pin["value"][:12], pin["of"], f) for f in pin_faults]
        if value is not None and value != pin["value"]:
            faults.append("%s is stale: %s is now %s" % (pin["value"], pin["of"], value))
        for place in pin["at"]:
            if not holds(place, pin["value"]):
                faults.append("%s does not hold %s, %s" % (place, pin["value"], pin["of"]))
    faults += unknown_hex(manifest)
    if road is None:
        print("pins: the road's own identities were held to their places only (no --morvak)")
    if faults:
        for f in faults:
            print("pins: " + f, file=sys.stderr)
        print("pins: %d fault%s; bring the pinned identities back with `%s`" %
              (len(faults), "" if len(faults) == 1 else "s", COMMAND), file=sys.stderr)
        return 1
    print("pins: all %d pinned identities hold in their %d places" %
          (len(manifest["pins"]), sum(len(p["at"]) for p in manifest["pins"])))
    return 0


def report_road(road, code):
    print("pins: from the worked example (examples/run.sh, exit %d), the identities only the road makes:" % code)
    for what in sorted(road):
        print("  %-22s %s" % (what, road[what]))


def write_pins(manifest, surveyed):
    """Rewrites each pin whose worked-out value moved, in every place and in
    the manifest; tells whether any moved."""
    moved = False
    for pin, value, _ in surveyed:
        if value is None or value == pin["value"]:
            continue
        for place in pin["at"]:
            rewrite(place, pin["value"], value)
        print("pins: %s is now %s (%s), in %s" % (pin["value"], value, pin["of"], ", ".join(pin["at"])))
        # A variant of a fixture may set a member to another pin's value.
        for other in manifest["pins"]:
            for source in other["from"]:
                if "with" in source:
                    source["with"] = json.loads(json.dumps(source["with"]).replace(pin["value"], value))
        pin["value"] = value
        moved = True
    if moved:
        with open(os.path.join(ROOT, MANIFEST), "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=2, ensure_ascii=False)
            f.write("\n")
    return moved


if __name__ == "__main__":
    sys.exit(main())
