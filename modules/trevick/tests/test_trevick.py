import copy
import pickle
import random

import pytest

import trevick

M32 = 2**32
M64 = 2**64


def s8(b):
    return b - 256 if b >= 128 else b


def s32(v):
    v %= M32
    return v - M32 if v >= 2**31 else v


def plain_weak(data):
    s1 = s2 = 0
    for b in data:
        s1 = (s1 + s8(b)) % M64
        s2 = (s2 + s1) % M64
    return ((s2 << 32) | s1) % M64, s1, s2


def plain_chunk_hashes(window, data, version):
    """Rolling hash by full recomputation over the window (versions other than 1)."""
    window = list(window)
    hashes = []
    for b in data:
        window = window[1:] + [b]
        hashes.append(s32(sum(x * pow(7, 31 - k, M32) for k, x in enumerate(window))))
    return hashes, window


def pick(hashes, best):
    result = 0
    for i, h in enumerate(hashes):
        if h >= best:
            best, result = h, i
    return result


def test_window_size():
    assert trevick.WINDOW_SIZE == 32


@pytest.mark.parametrize(
    "p, spos, length, want",
    [
        (bytes([1, 2, 3]), 0, 3, (42949672966, 6, 10)),
        (b"\xff", 0, 1, (M64 - 1, M64 - 1, M64 - 1)),
        (b"xx\x01\x02\x03yy", 2, 3, (42949672966, 6, 10)),
        (b"abc", 3, 0, (0, 0, 0)),
        (b"", 0, 0, (0, 0, 0)),
    ],
)
def test_weakcksum_examples(p, spos, length, want):
    assert trevick.weakcksum(p, spos, length) == want


def test_weakcksum_matches_plain_recomputation():
    rng = random.Random(7)
    data = bytes(rng.randrange(256) for _ in range(600))
    for spos, length in [(0, 600), (13, 64), (100, 1), (599, 1), (250, 300)]:
        assert trevick.weakcksum(p=data, spos=spos, len=length) == plain_weak(data[spos : spos + length])


def test_rollingcksum_example():
    assert trevick.rollingcksum(b"\x01", b"\x03", 6, 10, 3) == (15 * M32 + 8, 8, 15)


@pytest.mark.parametrize("blocksize", [1, 16, 700])
def test_window_rolls_match_plain_recomputation(blocksize):
    rng = random.Random(blocksize)
    data = bytes(rng.randrange(256) for _ in range(blocksize + 200))
    _, a, b = trevick.weakcksum(data, 0, blocksize)
    drifted = False
    for i in range(len(data) - blocksize):
        removed, new = data[i : i + 1], data[i + blocksize : i + blocksize + 1]
        checksum, a, b = trevick.rollingcksum(removed=removed, new=new, a=a, b=b, blocksize=blocksize)
        want = plain_weak(data[i + 1 : i + 1 + blocksize])
        assert (checksum, a) == want[:2]
        # A removed byte of 0x80 and above is widened without sign extension,
        # which shifts b by a multiple of 2^32 that the checksum does not see.
        # so b matches exactly only until the first such byte leaves the window.
        drifted = drifted or removed[0] >= 0x80
        assert b % M32 == want[2] % M32
        if not drifted:
            assert b == want[2]


def test_ascii_window_rolls_keep_b_exact():
    data = b"The quick brown fox jumps over the lazy dog. " * 20
    blocksize = 37
    _, a, b = trevick.weakcksum(data, 0, blocksize)
    for i in range(len(data) - blocksize):
        _, a, b = trevick.rollingcksum(data[i : i + 1], data[i + blocksize : i + blocksize + 1], a, b, blocksize)
        assert (a, b) == plain_weak(data[i + 1 : i + 1 + blocksize])[1:]


@pytest.mark.parametrize("version", [0, 2, -5])
@pytest.mark.parametrize("primed", [False, True])
def test_next_chunk_matches_plain_recomputation(version, primed):
    rng = random.Random(version * 10 + primed)
    ibuf = bytes(rng.randrange(256) for _ in range(40))
    t = trevick.Trevick(version, 4096, primed, ibuf)
    window = list(ibuf[:32]) if primed else [0] * 32
    for size in (0, 1, 5, 31, 32, 33, 200):
        piece = bytes(rng.randrange(256) for _ in range(size + 3))
        hashes, window = plain_chunk_hashes(window, piece[:size], version)
        assert t.next_chunk(piece, size) == pick(hashes, -(2**31))


def test_next_chunk_ties_take_the_later_index():
    t = trevick.Trevick(2, 0, False, b"")
    assert t.next_chunk(bytes(64), 64) == 63
    assert trevick.Trevick(1, 0, False, b"").next_chunk(bytes(10), 10) == 9


def test_next_chunk_count_zero_and_negative():
    t = trevick.Trevick(2, 0, False, b"")
    assert t.next_chunk(b"abc", 0) == 0
    assert t.next_chunk(b"abc", -4) == 0


def test_version_one_restarts_hash_but_keeps_window():
    # The window left by the first call is subtracted without having been added.
    t = trevick.Trevick(1, 0, True, b"\x07" * 32)
    data = b"\x00" * 8
    hashes = version_one_hashes([7] * 32, data)
    assert all(x < 0 for x in hashes)
    assert t.next_chunk(data, len(data)) == 0

    # With another version the hash is the window's true sum, and the largest wins.
    t2 = trevick.Trevick(2, 0, True, b"\x07" * 32)
    model, _ = plain_chunk_hashes([7] * 32, data, 2)
    assert t2.next_chunk(b=data, count=len(data)) == pick(model, -(2**31))


def version_one_hashes(window, data):
    """Version 1: the hash restarts at 0 each call; the window carries over."""
    power = pow(7, 32, M32)
    h = 0
    hashes = []
    for i, b in enumerate(data):
        pos = i % 32
        h = (h * 7 - window[pos] * power + b) % M32
        window[pos] = b
        hashes.append(s32(h))
    return hashes


def test_version_one_matches_model_across_calls():
    rng = random.Random(11)
    window = [0] * 32
    t = trevick.Trevick(1, 0, False, b"")
    for size in (32, 64, 96):  # multiples of 32 keep the model's position at 0
        piece = bytes(rng.randrange(256) for _ in range(size))
        assert t.next_chunk(piece, size) == pick(version_one_hashes(window, piece), 0)


def test_false_bf_starts_empty():
    primed_with_zeros = trevick.Trevick(2, 0, True, bytes(32))
    unprimed = trevick.Trevick(version=2, chksize=0, bf=[], ibuf=b"\xff" * 32)
    data = bytes(range(200))
    assert unprimed.next_chunk(data, 200) == primed_with_zeros.next_chunk(data, 200)


@pytest.mark.parametrize(
    "call",
    [
        lambda: trevick.weakcksum(b"abc", 1, 3),
        lambda: trevick.weakcksum(b"abc", 2**32 - 1, 2),
        lambda: trevick.rollingcksum(b"", b"a", 0, 0, 1),
        lambda: trevick.rollingcksum(b"a", b"", 0, 0, 1),
        lambda: trevick.Trevick(1, 0, True, b"x" * 31),
        lambda: trevick.Trevick(1, 0, False, b"").next_chunk(b"abc", 4),
        lambda: trevick.Trevick(1, 0, False, b"").next_chunk(b"", 2**31 - 1),
    ],
)
def test_out_of_bounds_is_refused(call):
    with pytest.raises(ValueError):
        call()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: trevick.weakcksum(b"abc", -1, 1), OverflowError),
        (lambda: trevick.weakcksum(b"abc", 0, 2**32), OverflowError),
        (lambda: trevick.weakcksum(b"abc", 0.0, 1), TypeError),
        (lambda: trevick.weakcksum("abc", 0, 1), TypeError),
        (lambda: trevick.weakcksum(bytearray(b"abc"), 0, 1), TypeError),
        (lambda: trevick.rollingcksum(b"a", b"b", 2**64, 0, 1), OverflowError),
        (lambda: trevick.rollingcksum(b"a", b"b", 0, -1, 1), OverflowError),
        (lambda: trevick.rollingcksum(b"a", b"b", 0, 0, "1"), TypeError),
        (lambda: trevick.rollingcksum(b"a", "b", 0, 0, 1), TypeError),
        (lambda: trevick.Trevick(2**31, 0, False, b""), OverflowError),
        (lambda: trevick.Trevick(0, -(2**31) - 1, False, b""), OverflowError),
        (lambda: trevick.Trevick(0, 0, False, ""), TypeError),
        (lambda: trevick.Trevick(0, 0, False), TypeError),
        (lambda: trevick.Trevick(0, 0, False, b"").next_chunk(b"", 2**31), OverflowError),
        (lambda: trevick.Trevick(0, 0, False, b"").next_chunk("", 0), TypeError),
        (lambda: trevick.weakcksum(b"abc", 0), TypeError),
    ],
)
def test_bad_arguments_raise(call, error):
    with pytest.raises(error):
        call()


def test_bf_truth_value_errors_propagate():
    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError):
        trevick.Trevick(0, 0, Bad(), b"")


def test_instances_cannot_be_pickled():
    t = trevick.Trevick(1, 0, False, b"")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError):
            pickle.dumps(t, protocol)
    with pytest.raises(TypeError):
        copy.copy(t)


def test_odd_arguments_never_crash():
    # Run in a child so that a crash shows up as a failed exit, not a lost test run.
    import subprocess
    import sys

    script = """
import itertools, trevick
values = [None, b"", b"\\xff" * 40, "", 0, -1, 31, 32, 2**31, 2**64, 1.5, []]
t = trevick.Trevick(1, 0, False, b"")
for fn, n in [(trevick.weakcksum, 3), (trevick.rollingcksum, 5), (trevick.Trevick, 4), (t.next_chunk, 2)]:
    for args in itertools.product(values, repeat=min(n, 3)):
        args = (args + (1,) * n)[:n]
        try:
            fn(*args)
        except Exception:
            pass
print("done")
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"
