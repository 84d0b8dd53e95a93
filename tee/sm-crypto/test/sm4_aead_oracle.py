#!/usr/bin/env python3
"""SM4-GCM and SM4-CCM of the Mbed TLS cipher layer against a small reference GCM
(SP 800-38D) and CCM (SP 800-38C) built on python3-cryptography's SM4-ECB. The reference
modes are first checked against the same library's AES-GCM (16-byte nonce, so GHASH also
derives the counter block) and AES-CCM. HKDF-SM3 of the md layer against the library's
HKDF over SM3. Usage: sm4_aead_oracle.py TOOL"""
import os
import random
import subprocess
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM, AESGCM


def ecb(alg, key):
    enc = Cipher(alg(key), modes.ECB()).encryptor()
    return lambda block: enc.update(block)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def gf_mul(x, y):
    r = 0xE1 << 120
    z, v = 0, y
    for i in range(127, -1, -1):
        if (x >> i) & 1:
            z ^= v
        v = (v >> 1) ^ r if v & 1 else v >> 1
    return z


def ghash(h, data):
    y = 0
    for i in range(0, len(data), 16):
        y = gf_mul(y ^ int.from_bytes(data[i:i + 16], "big"), h)
    return y.to_bytes(16, "big")


def pad16(b):
    return b + bytes(-len(b) % 16)


def inc32(block):
    c = (int.from_bytes(block[12:], "big") + 1) & 0xFFFFFFFF
    return block[:12] + c.to_bytes(4, "big")


def gcm(enc, nonce, aad, pt, tag_len):
    h = int.from_bytes(enc(bytes(16)), "big")
    if len(nonce) == 12:
        j0 = nonce + b"\x00\x00\x00\x01"
    else:
        j0 = ghash(h, pad16(nonce) + bytes(8) + (8 * len(nonce)).to_bytes(8, "big"))
    ct, cb = b"", j0
    for i in range(0, len(pt), 16):
        cb = inc32(cb)
        ct += xor(pt[i:i + 16], enc(cb))
    s = ghash(h, pad16(aad) + pad16(ct) + (8 * len(aad)).to_bytes(8, "big") +
              (8 * len(ct)).to_bytes(8, "big"))
    return ct, xor(enc(j0), s)[:tag_len]


def ccm(enc, nonce, aad, pt, tag_len):
    q = 15 - len(nonce)
    flags = (0x40 if aad else 0) | (((tag_len - 2) // 2) << 3) | (q - 1)
    b = bytes([flags]) + nonce + len(pt).to_bytes(q, "big")
    if aad:
        b += pad16(len(aad).to_bytes(2, "big") + aad)
    b += pad16(pt)
    x = bytes(16)
    for i in range(0, len(b), 16):
        x = enc(xor(x, b[i:i + 16]))
    ctr = lambda i: bytes([q - 1]) + nonce + i.to_bytes(q, "big")
    ct = b"".join(xor(pt[i:i + 16], enc(ctr(1 + i // 16))) for i in range(0, len(pt), 16))
    return ct, xor(x[:tag_len], enc(ctr(0)))


def check_reference(rng):
    for _ in range(20):
        key, pt, aad = rng.randbytes(16), rng.randbytes(rng.randrange(70)), rng.randbytes(rng.choice([0, 20, 68]))
        nonce = rng.randbytes(16)
        ct, tag = gcm(ecb(algorithms.AES, key), nonce, aad, pt, 16)
        assert ct + tag == AESGCM(key).encrypt(nonce, pt, aad or None), "reference GCM"
        nonce, tag_len = rng.randbytes(rng.randrange(7, 14)), rng.choice([4, 6, 8, 10, 12, 14, 16])
        ct, tag = ccm(ecb(algorithms.AES, key), nonce, aad, pt, tag_len)
        assert ct + tag == AESCCM(key, tag_len).encrypt(nonce, pt, aad or None), "reference CCM"


def main():
    rng = random.Random(20260101)
    check_reference(rng)
    cases, lines = [], []
    for i in range(120):
        mode = "gcm" if i % 2 == 0 else "ccm"
        key, pt = rng.randbytes(16), rng.randbytes(rng.randrange(100))
        aad = rng.randbytes(rng.choice([0, 20, 68]))
        if mode == "gcm":
            nonce, tag_len = rng.randbytes(rng.choice([12, 16])), rng.choice([4, 8, 12, 13, 14, 15, 16])
            want = gcm(ecb(algorithms.SM4, key), nonce, aad, pt, tag_len)
        else:
            nonce, tag_len = rng.randbytes(rng.randrange(7, 14)), rng.choice([4, 6, 8, 10, 12, 14, 16])
            want = ccm(ecb(algorithms.SM4, key), nonce, aad, pt, tag_len)
        cases.append((mode, nonce, aad, pt, tag_len, want))
        h = lambda b: b.hex() or "-"
        lines.append(f"{mode} {key.hex()} {h(nonce)} {h(aad)} {h(pt)} {tag_len}")
    for _ in range(20):
        salt, ikm, info = rng.randbytes(rng.randrange(40)), rng.randbytes(rng.randrange(1, 80)), rng.randbytes(rng.randrange(30))
        length = rng.randrange(1, 200)
        okm = HKDF(algorithm=hashes.SM3(), length=length, salt=salt or None, info=info).derive(ikm)
        cases.append(("hkdf", okm))
        h = lambda b: b.hex() or "-"
        lines.append(f"hkdf {h(salt)} {h(ikm)} {h(info)} {length}")
    out = subprocess.run([sys.argv[1]], input="\n".join(lines) + "\n", capture_output=True,
                         text=True, check=True).stdout.splitlines()
    failed = 0
    for case, got, line in zip(cases, out, lines):
        if case[0] == "hkdf":
            want = case[1].hex()
        else:
            ct, tag = case[-1]
            want = f"{ct.hex() or '-'} {tag.hex()}"
        if got != want:
            failed += 1
            print(f"mismatch: {line}\n  got  {got}\n  want {want}")
    print(f"{len(cases) - failed} passed, {failed} failed" if failed else f"{len(cases)} cases agree")
    sys.exit(1 if failed or len(out) != len(cases) else 0)


if __name__ == "__main__":
    main()
