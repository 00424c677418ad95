#!/usr/bin/python3
"""Checks a device proof with libraries other than ours (PyJWT and cryptography).

usage: verify_proof.py TOKEN METHOD URL BODY_FILE THUMBPRINT
Prints "ok" and exits 0, or prints what is wrong and exits 1.
"""
import base64
import hashlib
import json
import sys
import urllib.parse

import jwt
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def fail(msg):
    print(msg)
    sys.exit(1)


def main():
    token, method, url, body_file, thumbprint = sys.argv[1:6]
    with open(body_file, "rb") as f:
        body = f.read()

    head_b64, payload_b64, sig_b64 = token.split(".")
    for name, seg in (("header", head_b64), ("payload", payload_b64), ("signature", sig_b64)):
        if "=" in seg:
            fail(name + " is padded")
    head_raw, payload_raw = unb64url(head_b64), unb64url(payload_b64)
    header, payload = json.loads(head_raw), json.loads(payload_raw)
    # Sorted keys, no blanks.
    for name, raw, obj in (("header", head_raw, header), ("payload", payload_raw, payload)):
        if raw.decode() != json.dumps(obj, separators=(",", ":"), sort_keys=True):
            fail(name + " is not compact with sorted keys: " + raw.decode())
    if sorted(header) != ["alg", "jwk", "typ"]:
        fail("header keys: %r" % sorted(header))
    if header["alg"] != "ES256" or header["typ"] != "brisel-proof+jwt":
        fail("header: %r" % header)
    if sorted(payload) != ["bh", "htm", "htu", "iat", "jti"]:
        fail("payload keys: %r" % sorted(payload))

    jwk = header["jwk"]
    if len(jwk["x"]) != 43 or len(jwk["y"]) != 43:
        fail("coordinates are not 43 characters")
    key = jwt.algorithms.ECAlgorithm.from_jwk(json.dumps(jwk))

    # PyJWT checks the ES256 signature against the header's key.
    claims = jwt.decode(token, key, algorithms=["ES256"])

    # And cryptography directly, from the raw r||s.
    sig = unb64url(sig_b64)
    if len(sig) != 64:
        fail("signature is %d bytes" % len(sig))
    der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    key.verify(der, (head_b64 + "." + payload_b64).encode(), ec.ECDSA(hashes.SHA256()))

    if claims["bh"] != b64url(hashlib.sha256(body).digest()):
        fail("bh does not match the body")
    if claims["htm"] != method.upper():
        fail("htm %r" % claims["htm"])
    u = urllib.parse.urlsplit(url)
    htu = u.scheme.lower() + "://" + u.netloc.lower() + urllib.parse.unquote(u.path)
    if claims["htu"] != htu:
        fail("htu %r, want %r" % (claims["htu"], htu))
    if not isinstance(claims["iat"], int):
        fail("iat is not a whole number")
    if len(unb64url(claims["jti"])) != 16:
        fail("jti is not 16 bytes")

    canon = json.dumps({"crv": jwk["crv"], "kty": jwk["kty"], "x": jwk["x"], "y": jwk["y"]}, separators=(",", ":"))
    if b64url(hashlib.sha256(canon.encode()).digest()) != thumbprint:
        fail("thumbprint differs")
    print("ok")


if __name__ == "__main__":
    main()
