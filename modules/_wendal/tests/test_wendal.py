import io
import random
import struct
import zlib
import zipfile

import pytest

import _wendal


class RefCipher:
    """The published traditional zip cipher; the CRC step comes from zlib."""

    def __init__(self, password: bytes):
        self.keys = [0x12345678, 0x23456789, 0x34567890]
        for b in password.split(b"\x00")[0]:
            self.update(b)

    @staticmethod
    def crc(value, b):
        return ~zlib.crc32(bytes([b]), ~value & 0xFFFFFFFF) & 0xFFFFFFFF

    def update(self, b):
        k = self.keys
        k[0] = self.crc(k[0], b)
        k[1] = ((k[1] + (k[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k[2] = self.crc(k[2], k[1] >> 24)

    def stream(self):
        t = (self.keys[2] & 0xFFFF) | 2
        return ((t * (t ^ 1)) >> 8) & 0xFF

    def encrypt(self, data: bytes) -> bytes:
        out = bytearray()
        for p in data:
            out.append(p ^ self.stream())
            self.update(p)
        return bytes(out)


class Wendal:
    """Stand-in for the client's script-level proxy class."""

    def __init__(self, password):
        _wendal.Wendal_swiginit(self, _wendal.new_Wendal(password))

    def encrypt(self, data):
        return _wendal.Wendal_encrypt(self, data)

    def decrypt(self, data):
        return _wendal.Wendal_decrypt(self, data)


_wendal.Wendal_swigregister(Wendal)


def as_bytes(text):
    return text.encode("utf-8", "surrogateescape")


rng = random.Random(3)
PLAINTEXTS = [
    "",
    "a",
    "hello, world",
    "\x00zero\x00bytes\x00",
    "ünïcödé ☃ 𝄞",
    "".join(chr(rng.randrange(32, 0x2FFF)) for _ in range(3000)),
]


def test_docstring_says_weak():
    assert "weak by design" in _wendal.__doc__


@pytest.mark.parametrize("password", ["secret", "", "pässwörd"])
@pytest.mark.parametrize("plaintext", PLAINTEXTS)
def test_round_trip_against_reference(password, plaintext):
    cipher = Wendal(password).encrypt(plaintext)
    assert as_bytes(cipher) == RefCipher(password.encode()).encrypt(plaintext.encode())
    assert Wendal(password).decrypt(cipher) == plaintext


def test_non_utf8_ciphertext_decrypts():
    cipher = Wendal("secret").encrypt("some plain text")
    assert any(0xDC80 <= ord(c) <= 0xDCFF for c in cipher)  # not valid UTF-8 as bytes
    assert Wendal("secret").decrypt(cipher) == "some plain text"


def test_decrypt_accepts_every_byte():
    data = bytes(range(256)) * 4
    plain = _wendal.Wendal_decrypt(_wendal.new_Wendal("k"), data.decode("utf-8", "surrogateescape"))
    ref = RefCipher(b"k")
    want = bytearray()
    for c in data:
        want.append(c ^ ref.stream())
        ref.update(want[-1])
    assert as_bytes(plain) == bytes(want)


def test_split_calls_continue_one_stream():
    one = Wendal("pw")
    two = Wendal("pw")
    assert one.encrypt("ab") == two.encrypt("a") + two.encrypt("b")
    # Empty data leaves the keys where they were.
    three = Wendal("pw")
    assert three.encrypt("") == ""
    assert three.decrypt("") == ""
    assert three.encrypt("ab") == Wendal("pw").encrypt("ab")


def test_decrypt_in_pieces():
    cipher = Wendal("pw").encrypt("split across calls")
    d = Wendal("pw")
    assert d.decrypt(cipher[:5]) + d.decrypt(cipher[5:]) == "split across calls"


def test_password_stops_at_zero():
    assert Wendal("ab\x00cd").encrypt("data") == Wendal("ab").encrypt("data")
    assert as_bytes(Wendal("").encrypt("data")) == RefCipher(b"").encrypt(b"data")


def test_zipfile_reads_what_we_encrypt():
    name = "note.txt"
    content = "stored entry for the zip reader"
    while zlib.crc32(content.encode()) >> 24 >= 0x80:  # the check byte must be text
        content += "!"
    data = content.encode()
    crc = zlib.crc32(data)
    header = "ABCDEFGHIJK" + chr(crc >> 24)
    encrypted = as_bytes(Wendal("zip-pass").encrypt(header + content))
    assert len(encrypted) == 12 + len(data)

    fixed = struct.pack("<HHHHHIII", 20, 1, 0, 0, 0x21, crc, len(encrypted), len(data))
    local = b"PK\x03\x04" + fixed + struct.pack("<HH", len(name), 0) + name.encode() + encrypted
    central = (
        b"PK\x01\x02"
        + struct.pack("<H", 20)
        + fixed
        + struct.pack("<HHHHHII", len(name), 0, 0, 0, 0, 0, 0)
        + name.encode()
    )
    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 1, 1, len(central), len(local), 0)
    with zipfile.ZipFile(io.BytesIO(local + central + end)) as zf:
        assert zf.read(name, pwd=b"zip-pass") == data


def test_handles_and_deletion():
    handle = _wendal.new_Wendal("pw")
    assert type(handle).__name__ == "WendalHandle"
    assert _wendal.Wendal_encrypt(handle, "x") == Wendal("pw").encrypt("x")
    assert _wendal.delete_Wendal(handle) is None
    with pytest.raises(ValueError):
        _wendal.Wendal_encrypt(handle, "x")
    _wendal.delete_Wendal(handle)  # a second delete does no harm
    proxy = Wendal("pw")
    _wendal.delete_Wendal(proxy)
    with pytest.raises(ValueError):
        proxy.decrypt("x")


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda h: _wendal.new_Wendal(), "new_Wendal expected 1 argument, got 0"),
        (lambda h: _wendal.new_Wendal("a", "b"), "new_Wendal expected 1 argument, got 2"),
        (lambda h: _wendal.new_Wendal(b"pw"), "in method 'new_Wendal', argument 1"),
        (lambda h: _wendal.new_Wendal("\ud800"), "in method 'new_Wendal', argument 1"),
        (lambda h: _wendal.Wendal_encrypt(h), "Wendal_encrypt expected 2 arguments, got 1"),
        (lambda h: _wendal.Wendal_encrypt(h, "a", "b"), "Wendal_encrypt expected 2 arguments, got 3"),
        (lambda h: _wendal.Wendal_encrypt(object(), "a"), "in method 'Wendal_encrypt', argument 1"),
        (lambda h: _wendal.Wendal_encrypt(h, b"a"), "in method 'Wendal_encrypt', argument 2"),
        (lambda h: _wendal.Wendal_encrypt(h, None), "in method 'Wendal_encrypt', argument 2"),
        (lambda h: _wendal.Wendal_encrypt(h, "\udc80"), "in method 'Wendal_encrypt', argument 2"),
        (lambda h: _wendal.Wendal_decrypt(1, "a"), "in method 'Wendal_decrypt', argument 1"),
        (lambda h: _wendal.Wendal_decrypt(h, 5), "in method 'Wendal_decrypt', argument 2"),
        (lambda h: _wendal.Wendal_decrypt(h, "\ud800"), "in method 'Wendal_decrypt', argument 2"),
        (lambda h: _wendal.delete_Wendal("x"), "in method 'delete_Wendal', argument 1"),
        (lambda h: _wendal.Wendal_swiginit(object(), 1), "in method 'Wendal_swiginit', argument 2"),
        (lambda h: _wendal.Wendal_swigregister(1), "in method 'Wendal_swigregister', argument 1"),
        (lambda h: _wendal.Wendal_encrypt(h, data="a"), ""),
        (lambda h: _wendal.WendalHandle(), ""),
    ],
)
def test_bad_arguments_raise_type_error(call, text):
    handle = _wendal.new_Wendal("pw")
    with pytest.raises(TypeError) as exc_info:
        call(handle)
    assert text in str(exc_info.value)
    # A refused call leaves the key stream untouched.
    assert _wendal.Wendal_encrypt(handle, "abc") == Wendal("pw").encrypt("abc")


def test_odd_arguments_never_crash():
    # Run in a child so that a crash shows up as a failed exit, not a lost test run.
    import subprocess
    import sys

    script = """
import itertools, _wendal
h = _wendal.new_Wendal("pw")
dead = _wendal.new_Wendal("pw")
_wendal.delete_Wendal(dead)
values = [None, h, dead, "", "\\udcff", "\\ud800", b"x", 0, 2**70, [], object(), int]
fns = [_wendal.new_Wendal, _wendal.Wendal_encrypt, _wendal.Wendal_decrypt, _wendal.delete_Wendal,
       _wendal.Wendal_swigregister, _wendal.Wendal_swiginit]
for fn in fns:
    for n in range(4):
        for args in itertools.product(values, repeat=n):
            if fn is _wendal.delete_Wendal and h in args:
                continue
            try:
                fn(*args)
            except Exception:
                pass
print("done")
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"
