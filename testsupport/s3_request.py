#!/usr/bin/env python3
"""One signed request to an S3-compatible test peer, for the peer's set-up
(buckets, versioning, a delete marker, temporary credentials): an
independent signer beside the one under test, so that the set-up never
depends on it.

  s3_request.py ENDPOINT REGION SERVICE METHOD PATH QUERY [BODY]

The access key, secret and optional token come from S3_ACCESS_KEY,
S3_SECRET_KEY and S3_TOKEN. QUERY is "" or name=value pairs joined by "&",
not yet encoded. Prints the status line's code and then the body; exits 1
unless the status is 2xx.
"""
import datetime
import hashlib
import hmac
import os
import sys
import urllib.error
import urllib.parse
import urllib.request


def sign(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def main():
    endpoint, region, service, method, path, query = sys.argv[1:7]
    body = sys.argv[7].encode() if len(sys.argv) > 7 else b""
    access = os.environ["S3_ACCESS_KEY"]
    secret = os.environ["S3_SECRET_KEY"]
    token = os.environ.get("S3_TOKEN", "")
    host = urllib.parse.urlsplit(endpoint).netloc
    now = datetime.datetime.utcnow()
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    day = now.strftime("%Y%m%d")
    payload = hashlib.sha256(body).hexdigest()
    headers = {"host": host, "x-amz-content-sha256": payload, "x-amz-date": amz_date}
    if token:
        headers["x-amz-security-token"] = token
    if body and service == "sts":
        headers["content-type"] = "application/x-www-form-urlencoded"
    pairs = sorted(tuple(p.split("=", 1)) if "=" in p else (p, "") for p in query.split("&") if p)
    enc = lambda s: urllib.parse.quote(s, safe="-_.~")
    canonical_query = "&".join(k + "=" + v for k, v in sorted((enc(k), enc(v)) for k, v in pairs))
    names = sorted(headers)
    canonical = "\n".join([
        method, path, canonical_query,
        "".join(n + ":" + headers[n].strip() + "\n" for n in names),
        ";".join(names), payload,
    ])
    scope = "/".join([day, region, service, "aws4_request"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = sign(sign(sign(sign(("AWS4" + secret).encode(), day), region), service), "aws4_request")
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        access, scope, ";".join(names), signature)
    url = endpoint + path + ("?" + canonical_query if canonical_query else "")
    request = urllib.request.Request(url, data=body if method in ("PUT", "POST") else None, method=method)
    for name, value in headers.items():
        if name != "host":
            request.add_header(name, value)
    # urllib would call any body a form, which moto_server then reads as empty.
    if body and service == "s3":
        request.add_header("Content-Type", "application/octet-stream")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        # Far more than any set-up request needs, however loaded the machine.
        with opener.open(request, timeout=300) as answer:
            status, text = answer.status, answer.read()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read()
    print(status)
    sys.stdout.write(text.decode(errors="replace"))
    sys.exit(0 if 200 <= status < 300 else 1)


if __name__ == "__main__":
    main()
