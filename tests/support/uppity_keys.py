#!/usr/bin/python3
"""Makes host keys for the test server "uppity" in the forms it reads: an RSA key in PuTTY's key
file format version 2 (unencrypted) for SSH-2, and an RSA key in the SSH-1 private key file format
(unencrypted) for SSH-1.

    uppity_keys.py FOLDER        writes FOLDER/host_rsa.ppk and FOLDER/host_rsa1
"""
import base64
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives.asymmetric import rsa


def ssh2_string(data):
    return struct.pack(">I", len(data)) + data


def ssh2_mpint(n):
    raw = n.to_bytes((n.bit_length() + 8) // 8, "big") if n else b""
    return ssh2_string(raw)


def ssh1_mpint(n):
    return struct.pack(">H", n.bit_length()) + n.to_bytes((n.bit_length() + 7) // 8, "big")


def lines64(data):
    text = base64.b64encode(data).decode()
    return [text[i:i + 64] for i in range(0, len(text), 64)]


def ppk_v2(key, comment):
    numbers = key.private_numbers()
    public = numbers.public_numbers
    algorithm = b"ssh-rsa"
    public_blob = ssh2_string(algorithm) + ssh2_mpint(public.e) + ssh2_mpint(public.n)
    private_blob = (ssh2_mpint(numbers.d) + ssh2_mpint(numbers.p) + ssh2_mpint(numbers.q) +
                    ssh2_mpint(numbers.iqmp))
    encryption = b"none"
    mac_key = hashlib.sha1(b"putty-private-key-file-mac-key").digest()  # no passphrase
    mac_data = (ssh2_string(algorithm) + ssh2_string(encryption) + ssh2_string(comment) +
                ssh2_string(public_blob) + ssh2_string(private_blob))
    mac = hmac.new(mac_key, mac_data, hashlib.sha1).hexdigest()
    public_lines = lines64(public_blob)
    private_lines = lines64(private_blob)
    out = ["PuTTY-User-Key-File-2: ssh-rsa", "Encryption: none", "Comment: " + comment.decode(),
           "Public-Lines: %d" % len(public_lines)] + public_lines
    out += ["Private-Lines: %d" % len(private_lines)] + private_lines + ["Private-MAC: " + mac]
    return ("\n".join(out) + "\n").encode()


def ssh1_private(key, comment):
    numbers = key.private_numbers()
    public = numbers.public_numbers
    # The reader's iqmp is the inverse of q mod p, written as d, iqmp, q, p.
    p, q = numbers.p, numbers.q
    iqmp = pow(q, -1, p)
    check = os.urandom(2)
    secret = check + check + ssh1_mpint(numbers.d) + ssh1_mpint(iqmp) + ssh1_mpint(q) + ssh1_mpint(p)
    secret += b"\0" * (-len(secret) % 8)
    return (b"SSH PRIVATE KEY FILE FORMAT 1.1\n\0" + b"\0" + struct.pack(">I", 0) +
            struct.pack(">I", public.n.bit_length()) + ssh1_mpint(public.n) + ssh1_mpint(public.e) +
            ssh2_string(comment) + secret)


def main():
    folder = sys.argv[1]
    for name, make in (("host_rsa.ppk", ppk_v2), ("host_rsa1", ssh1_private)):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(make(key, b"taliko-test"))
        os.chmod(path, 0o600)


if __name__ == "__main__":
    main()
