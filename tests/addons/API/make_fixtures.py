#!/usr/bin/env python3
"""Writes signing_fixtures.json: body hashes and compact JSON as Python's own libraries compute them."""
import hashlib
import json
import os


def body_hash(data: bytes) -> str:
    if len(data) > 256:
        data = data[:128] + data[-128:]
    return hashlib.blake2b(data, digest_size=64).hexdigest()


def pattern(n: int) -> str:
    return "".join(chr(33 + (i * 7) % 90) for i in range(n))


bodies = {
    "empty": "",
    "small json": '{"a":1}',
    "255 bytes": pattern(255),
    "256 bytes": pattern(256),
    "257 bytes": pattern(257),
    "1000 bytes": pattern(1000),
    "utf-8 above 256 bytes": "\u00e9" * 200,
}
compact = [
    {"a": "\u00e9t\u00e9", "b": [1, 2, {"c": None}], "d": True},
    {"emoji": "\U0001F600", "quote": "say \"hi\"\n", "x": 1.5},
]
out = {
    "bodyHashes": [{"name": k, "body": v, "hash": body_hash(v.encode())} for k, v in bodies.items()],
    "compactJSON": [{"value": v, "text": json.dumps(v, separators=(",", ":"), ensure_ascii=True)} for v in compact],
}
with open(os.path.join(os.path.dirname(__file__), "signing_fixtures.json"), "w", encoding="utf-8") as f:
    json.dump(out, f, indent=1, ensure_ascii=True)
    f.write("\n")
