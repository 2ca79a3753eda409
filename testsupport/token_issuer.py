#!/usr/bin/env python3
"""A bearer-token issuer for registry tests, on the standard library only.

    token_issuer.py PORT_FILE KEY_PEM CERT_PEM ISSUER LOG

Listens on 127.0.0.1 at a free port (written to PORT_FILE once it listens),
answers GET /token?scope=...&service=... with an RS256 JSON Web Token that
carries the certificate in its "x5c" header and grants the scope's actions,
signed by the openssl program, and appends each request's URL and
Authorization field to LOG, one JSON object a line.
"""
import base64
import http.server
import json
import os
import subprocess
import sys
import time
import urllib.parse

PORT_FILE, KEY, CERT, ISSUER, LOG = sys.argv[1:6]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def cert_der():
    pem = open(CERT).read()
    body = pem.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    return base64.b64decode("".join(body.split()))


X5C = base64.b64encode(cert_der()).decode()


def access_of(scopes):
    out = []
    for scope in scopes:
        parts = scope.split(":")
        if len(parts) >= 3:
            out.append({"type": parts[0], "name": ":".join(parts[1:-1]), "actions": parts[-1].split(",")})
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(json.dumps({"url": self.path, "authorization": self.headers.get("Authorization", "")}) + "\n")
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/token":
            self.send_error(404)
            return
        query = urllib.parse.parse_qs(url.query)
        now = int(time.time())
        header = {"typ": "JWT", "alg": "RS256", "x5c": [X5C]}
        claims = {
            "iss": ISSUER,
            "sub": "morvak-test",
            "aud": query.get("service", [""])[0],
            "exp": now + 600,
            "nbf": now - 60,
            "iat": now,
            "jti": b64url(os.urandom(12)),
            "access": access_of(query.get("scope", [])),
        }
        signing_input = (b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())).encode()
        sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", KEY], input=signing_input,
                             capture_output=True, check=True).stdout
        token = signing_input.decode() + "." + b64url(sig)
        body = json.dumps({"token": token, "expires_in": 600}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
