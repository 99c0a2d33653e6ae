#!/usr/bin/python3
"""Cross-checks our cryptography against Python's `cryptography` package, in both directions.

Usage: interop.py <path of e2ee_interop_tool>. The labels come from the browser page's module,
so this also proves the page and the program agree on them.
"""
import base64
import hashlib
import hmac
import json
import os
import re
import struct
import subprocess
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.asymmetric import padding as asym_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text, validate=True)


def hkdf(ikm, length, info, salt=None):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


OAEP = asym_padding.OAEP(mgf=asym_padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def read_labels():
    root = os.environ.get("QVN_SOURCE_ROOT", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    with open(os.path.join(root, "static", "js", "E2EELabels.js"), encoding="ascii") as f:
        return dict(re.findall(r'export const (\w+) = "([^"]*)";', f.read()))


def commitment(labels, key, chunk_size, file_size, name):
    commit_key = hkdf(key, 32, labels["COMMITMENT_INFO"].encode(), labels["COMMITMENT_SALT"].encode())
    header = labels["COMMITMENT_HEADER"].encode() + struct.pack(">QQ", chunk_size, file_size) + name.encode()
    return hmac.new(commit_key, header, hashlib.sha256).digest()


def nonce(base, index):
    return base[:8] + struct.pack(">I", index)


def packed_aad(name, size, index):
    return name.encode() + struct.pack(">QI", size, index)


def text_aad(name, size, index):
    return f"{name}|{size}|{index}".encode()


def make_frame(key, base, name, size, index, block):
    sealed = AESGCM(key).encrypt(nonce(base, index), block, text_aad(name, size, index))
    ct, tag = sealed[:-16], sealed[-16:]
    return b"\xe7\x51\x01" + struct.pack(">QI", index, len(ct)) + tag + ct


def open_frame(key, base, name, size, frame):
    check(frame[:3] == b"\xe7\x51\x01", "frame magic and version")
    index, length = struct.unpack(">QI", frame[3:15])
    tag, ct = frame[15:31], frame[31:]
    check(len(ct) == length, "frame length field")
    return index, AESGCM(key).decrypt(nonce(base, index), ct + tag, text_aad(name, size, index))


def build_request(labels, our_rsa_pem):
    ec_key = ec.generate_private_key(ec.SECP384R1())
    ec_pub = ec_key.public_key().public_bytes(serialization.Encoding.DER,
                                               serialization.PublicFormat.SubjectPublicKeyInfo)
    ec_priv = ec_key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                   serialization.NoEncryption())
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    rsa_pem = rsa_key.public_key().public_bytes(serialization.Encoding.PEM,
                                                serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    message = "GET\n/api/v1/upload\n1700000000\nh\u00e9llo"
    endorsement = ec.generate_private_key(ec.SECP384R1())
    token, server_key = "session-token-abc", "server-public-key-text"
    voucher = endorsement.sign(hashlib.sha256((token + server_key).encode()).digest(), ec.ECDSA(hashes.SHA256()))
    secret = os.urandom(32)
    our_rsa = serialization.load_pem_public_key(our_rsa_pem.encode())

    hkdf_in = {"ikm": os.urandom(22), "salt": os.urandom(13), "info": os.urandom(10), "length": 42}
    gcm_key, gcm_nonce, gcm_aad, gcm_plain = os.urandom(32), os.urandom(12), b"aad bytes", os.urandom(100)

    key, base, name, size = os.urandom(32), os.urandom(12), "n\u00e4me.txt", 2100
    data = os.urandom(size)
    chunk = 1000
    frames = [make_frame(key, base, name, size, i, data[i * chunk:(i + 1) * chunk]) for i in range(3)]
    blocks = []
    for i in range(3):
        sealed = AESGCM(key).encrypt(nonce(base, i), data[i * chunk:(i + 1) * chunk], packed_aad(name, size, i))
        blocks.append({"index": i, "ciphertext": b64(sealed[:-16]), "tag": b64(sealed[-16:])})

    cbc_key, iv = os.urandom(32), os.urandom(16)
    padder = padding.PKCS7(128).padder()
    padded = padder.update("gr\u00fc\u00df dich".encode()) + padder.finalize()
    enc = Cipher(algorithms.AES(cbc_key), modes.CBC(iv)).encryptor()
    cbc_ct = iv + enc.update(padded) + enc.finalize()

    request = {
        "rsaPublicKeyPem": rsa_pem,
        "ecPublicKey": b64(ec_pub), "ecPrivateKey": b64(ec_priv),
        "message": message, "signature": b64(ec_key.sign(message.encode(), ec.ECDSA(hashes.SHA256()))),
        "voucher": {"token": token, "serverKey": server_key, "voucher": b64(voucher),
                    "endorsementKey": b64(endorsement.public_key().public_bytes(
                        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo))},
        "wrappedSecret": b64(our_rsa.encrypt(secret, OAEP)),
        "hkdf": {k: (b64(v) if isinstance(v, bytes) else v) for k, v in hkdf_in.items()},
        "gcm": {"key": b64(gcm_key), "nonce": b64(gcm_nonce), "aad": b64(gcm_aad),
                "ciphertextWithTag": b64(AESGCM(gcm_key).encrypt(gcm_nonce, gcm_plain, gcm_aad))},
        "frames": {"key": b64(key), "nonceBase": b64(base), "filename": name, "filesize": size,
                   "frames": [b64(f) for f in frames]},
        "httpBlocks": {"key": b64(key), "nonceBase": b64(base), "filename": name, "filesize": size,
                       "blocks": blocks},
        "commitment": {"key": b64(key), "chunkSize": 262144, "filesize": size, "filename": name,
                       "commitment": b64(commitment(labels, key, 262144, size, name))},
        "cbc": {"key": b64(cbc_key), "ciphertext": b64(cbc_ct)},
        "blake2b": {"data": b64(data[:300])},
    }
    expected = {"ec_key": ec_key, "ec_pub": ec_pub, "rsa_key": rsa_key, "message": message, "secret": secret,
                "hkdf": hkdf(hkdf_in["ikm"], 42, hkdf_in["info"], hkdf_in["salt"]), "gcm_plain": gcm_plain,
                "data": data, "chunk": chunk, "blake": data[:300]}
    return request, expected


def verify_checked(checked, exp):
    check(checked["signatureValid"] is True, "we verify their ECDSA signature")
    check(checked["otherMessageValid"] is False, "we reject their signature over another message")
    check(unb64(checked["derivedPublicKey"]) == exp["ec_pub"], "we derive their public key from PKCS#8")
    check(checked["voucherValid"] is True, "we accept their voucher")
    check(unb64(checked["unwrappedSecret"]) == exp["secret"], "we unwrap their RSA-OAEP")
    check(unb64(checked["hkdf"]) == exp["hkdf"], "HKDF agrees")
    check(unb64(checked["gcmPlaintext"]) == exp["gcm_plain"], "we open their AES-GCM")
    data, chunk = exp["data"], exp["chunk"]
    for i, frame in enumerate(checked["frames"]):
        check(frame["index"] == i and unb64(frame["plaintext"]) == data[i * chunk:(i + 1) * chunk],
              f"we open their frame {i}")
    check(len(checked["frames"]) == 3, "three frames opened")
    for i, plain in enumerate(checked["httpPlaintexts"]):
        check(unb64(plain) == data[i * chunk:(i + 1) * chunk], f"we open their HTTP block {i}")
    check(checked["commitmentValid"] is True, "we verify their commitment")
    check(checked["cbcPlaintext"] == "gr\u00fc\u00df dich", "we open their AES-CBC")
    blake = exp["blake"]
    check(checked["blake2b16"] == hashlib.blake2b(blake, digest_size=16).hexdigest(), "BLAKE2b-128 agrees")
    check(checked["blake2b64"] == hashlib.blake2b(blake).hexdigest(), "BLAKE2b-512 agrees")
    check(checked["sha256"] == hashlib.sha256(blake).hexdigest(), "SHA-256 agrees")
    check(checked["hmac"] == hmac.new(b"interop key", blake, hashlib.sha256).hexdigest(), "HMAC-SHA256 agrees")


def verify_ours(ours, exp, labels):
    message = exp["message"].encode()
    our_pub = serialization.load_der_public_key(unb64(ours["ecPublicKey"]))
    check(isinstance(our_pub, ec.EllipticCurvePublicKey) and our_pub.curve.name == "secp384r1", "our key is P-384")
    our_priv = serialization.load_der_private_key(unb64(ours["ecPrivateKey"]), password=None)
    check(our_priv.public_key().public_bytes(serialization.Encoding.DER,
                                             serialization.PublicFormat.SubjectPublicKeyInfo)
          == unb64(ours["ecPublicKey"]), "our PKCS#8 and SPKI belong together")
    for field, key in (("signature", our_pub), ("signatureWithTheirKey", exp["ec_key"].public_key())):
        try:
            key.verify(unb64(ours[field]), message, ec.ECDSA(hashes.SHA256()))
        except InvalidSignature:
            check(False, f"they verify our {field}")
        try:
            key.verify(unb64(ours[field]), message + b"x", ec.ECDSA(hashes.SHA256()))
            check(False, f"our {field} verified over another message")
        except InvalidSignature:
            pass

    raw = unb64(ours["ecies"]["output"])
    ephemeral = serialization.load_der_public_key(raw[:120])
    check(ephemeral.curve.name == "secp384r1", "ECIES ephemeral key is P-384")
    shared = exp["ec_key"].exchange(ec.ECDH(), ephemeral)
    ecies_key = hkdf(shared, 32, labels["ECIES_INFO"].encode())
    plain = AESGCM(ecies_key).decrypt(raw[120:132], raw[132:], None)
    check(plain == unb64(ours["ecies"]["plaintext"]), "they open our ECIES")
    check(len(raw) == 120 + 12 + len(plain) + 16, "ECIES layout")

    cbc = ours["cbc"]
    blob = unb64(cbc["ciphertext"])
    dec = Cipher(algorithms.AES(unb64(cbc["key"])), modes.CBC(blob[:16])).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    text = unpadder.update(dec.update(blob[16:]) + dec.finalize()) + unpadder.finalize()
    check(text.decode() == cbc["plaintext"], "they open our AES-CBC")

    share = ours["share"]
    init = share["init"]
    check(list(init) == ["wrappedContentKey", "nonceBase", "filename", "filesize", "chunkSize", "commitment"],
          "init response keys")
    key = exp["rsa_key"].decrypt(unb64(init["wrappedContentKey"]), OAEP)
    base = exp["rsa_key"].decrypt(unb64(init["nonceBase"]), OAEP)
    check(len(key) == 32 and len(base) == 12, "they unwrap our content key and nonce base")
    name, size, chunk = share["filename"], share["filesize"], init["chunkSize"]
    check(unb64(init["commitment"]) == commitment(labels, key, chunk, size, name), "they verify our commitment")
    check(unb64(init["commitment"]) != commitment(labels, key, chunk * 2, size, name),
          "our commitment binds the chunk size")
    data = unb64(share["plaintext"])
    joined = b""
    for i, frame in enumerate(share["frames"]):
        index, plain = open_frame(key, base, name, size, unb64(frame))
        check(index == i, f"our frame {i} index")
        joined += plain
    check(joined == data, "they open our data-channel frames")
    tags = {t["chunkIndex"]: unb64(t["tag"]) for t in share["tags"]}
    joined = b""
    for i, ct in enumerate(share["httpBlocks"]):
        ct = unb64(ct)
        check(len(ct) == min(chunk, size - i * chunk), f"our HTTP block {i} is bare")
        joined += AESGCM(key).decrypt(nonce(base, i), ct + tags[i], packed_aad(name, size, i))
    check(joined == data, "they open our HTTP blocks with the served tags")
    try:
        AESGCM(key).decrypt(nonce(base, 0), unb64(share["httpBlocks"][0]) + tags[0], text_aad(name, size, 0))
        check(False, "an HTTP tag verified under the text AAD")
    except InvalidTag:
        pass

    upload = ours["upload"]
    e2ee = upload["e2ee"]
    check(list(e2ee) == ["tags", "nonceBase", "commitment", "chunkSize", "filesize", "filename"],
          "upload commit keys")
    ukey, ubase = unb64(upload["key"]), unb64(e2ee["nonceBase"])
    check([t["chunkIndex"] for t in e2ee["tags"]] == [0, 1, 2], "upload tags sorted")
    check(unb64(e2ee["commitment"]) == commitment(labels, ukey, e2ee["chunkSize"], e2ee["filesize"],
                                                  e2ee["filename"]), "they verify our upload commitment")
    joined = b""
    for t in e2ee["tags"]:
        i = t["chunkIndex"]
        joined += AESGCM(ukey).decrypt(nonce(ubase, i), unb64(upload["chunks"][i]) + unb64(t["tag"]),
                                       packed_aad(e2ee["filename"], e2ee["filesize"], i))
    check(joined == data, "they open our upload chunks")


def main():
    tool = sys.argv[1]
    labels = read_labels()
    expected_lengths = {"COMMITMENT_SALT": 11, "COMMITMENT_INFO": 17, "COMMITMENT_HEADER": 17, "ECIES_INFO": 16,
                        "CREDENTIAL_STORE_INFO": 29}
    for name, length in expected_lengths.items():
        check(len(labels.get(name, "").encode("ascii")) == length, f"page label {name} has {length} bytes")
    proc = subprocess.Popen([tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    hello = json.loads(proc.stdout.readline())
    check(hello["labels"] == labels, "program and page labels agree")
    request, expected = build_request(labels, hello["rsaPublicKeyPem"])
    out, _ = proc.communicate(json.dumps(request) + "\n", timeout=120)
    check(proc.returncode == 0, f"tool exit status {proc.returncode}")
    if proc.returncode == 0:
        reply = json.loads(out)
        verify_checked(reply["checked"], expected)
        verify_ours(reply["ours"], expected, labels)
    if failures:
        print(f"{len(failures)} interop check(s) failed")
        return 1
    print("interop: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
