"""Reads the service's encrypted profile files, independently of the service.

Format: u64 LE plaintext length | u64 LE piece size (65536) | 16-byte IV |
AES-256-CBC (key = SHA-256 of the password) of the plaintext padded with
blanks to a multiple of 16. The password is a six-letter word, the device
id in decimal and the client version.

    python3 profile_reader.py --device-id 42 --client-version 1.2.3 in.prof out.txt
"""
import argparse
import hashlib
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The service's built-in word (PROFILE_PASSWORD_WORD overrides it there).
DEFAULT_WORD = "Vrmlqz"
PIECE_SIZE = 65536


def password(device_id, client_version, word=DEFAULT_WORD):
    return f"{word}{int(device_id)}{client_version}"


def decrypt(data, password_text):
    if len(data) < 32:
        raise ValueError("file shorter than the 32-byte header")
    length, piece = struct.unpack("<QQ", data[:16])
    if piece != PIECE_SIZE:
        raise ValueError(f"unexpected piece size {piece}")
    iv = data[16:32]
    body = data[32:]
    if len(body) % 16:
        raise ValueError("ciphertext is not a whole number of blocks")
    if len(body) < length:
        raise ValueError("ciphertext shorter than the stated length")
    key = hashlib.sha256(password_text.encode()).digest()
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    plain = dec.update(body) + dec.finalize()
    return plain[:length]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--device-id", default="0")
    ap.add_argument("--client-version", default="")
    ap.add_argument("--word", default=DEFAULT_WORD)
    ap.add_argument("input")
    ap.add_argument("output")
    a = ap.parse_args(argv)
    with open(a.input, "rb") as f:
        data = f.read()
    plain = decrypt(data, password(a.device_id, a.client_version, a.word))
    with open(a.output, "wb") as f:
        f.write(plain)
    return 0


if __name__ == "__main__":
    sys.exit(main())
