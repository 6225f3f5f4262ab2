import os
import struct

import pytest

import ambrel

SERVICE = b"com.zorvik.Halvo"
NOT_FOUND = -25300
NOT_FOUND_MESSAGE = b"The specified item could not be found in the keychain."
TRUSTED_APPS = [
    b"/Applications/Zorvik Halvo.app/Contents/MacOS/HalvoDecommission",
    b"/Applications/Zorvik Halvo.app/Contents/MacOS/Halvo",
    b"/Applications/Zorvik Halvo.app/Contents/MacOS/HalvoUpgrade",
    b"/Applications/Zorvik Halvo.app/Contents/MacOS/HalvoUpgradeDaemon",
    b"/Applications/Zorvik Halvo.app/Contents/Resources/pramvel.app/Contents/MacOS/pramvel",
]


def read_keychain_file(path):
    """Independent reader of the keychain file: [(service, account, password, desc, apps)]."""
    data = open(path, "rb").read()
    assert data[:4] == b"VKCH"
    pos = 4
    version, count = struct.unpack_from("<II", data, pos)
    assert version == 1
    pos += 8

    def field():
        nonlocal pos
        (n,) = struct.unpack_from("<I", data, pos)
        value = data[pos + 4 : pos + 4 + n]
        pos += 4 + n
        return value

    items = []
    for _ in range(count):
        service, account, password, desc = field(), field(), field(), field()
        (napps,) = struct.unpack_from("<I", data, pos)
        pos += 4
        items.append((service, account, password, desc, [field() for _ in range(napps)]))
    assert pos == len(data)
    return items


@pytest.fixture
def keychain(tmp_path):
    os.chmod(tmp_path, 0o700)
    return os.fsencode(tmp_path / "login.keychain")


def expect_status(exc_info, function, status):
    exc = exc_info.value
    assert type(exc) is Exception
    message = ambrel.GetErrorMessage(status)
    assert exc.args == (f"{function} failed with {status}: {message!r}",)
    assert exc.errno == status


def test_store_read_modify_remove(keychain):
    ambrel.StoreKeychainItem(keychain, b"alice", b"DATAPLANE_SECRET", b"first")
    assert ambrel.GetKeychainItem(keychain, b"alice", b"DATAPLANE_SECRET") == b"first"
    ambrel.StoreKeychainItem(keychain, b"alice", b"DATAPLANE_SECRET", b"second")
    assert ambrel.GetKeychainItem(keychain, b"alice", b"DATAPLANE_SECRET") == b"second"

    items = read_keychain_file(keychain)
    assert items == [(SERVICE, b"DATAPLANE_SECRET (alice)", b"second", b"Halvo password", TRUSTED_APPS)]
    assert os.stat(keychain).st_mode & 0o777 == 0o600

    assert ambrel.RemoveKeychainItem(keychain, b"alice", b"DATAPLANE_SECRET") is None
    with pytest.raises(Exception) as exc_info:
        ambrel.GetKeychainItem(keychain, b"alice", b"DATAPLANE_SECRET")
    expect_status(exc_info, "GetKeychainItem", NOT_FOUND)
    assert read_keychain_file(keychain) == []


def test_not_found_status_and_message(keychain):
    assert ambrel.GetErrorMessage(NOT_FOUND) == NOT_FOUND_MESSAGE
    assert ambrel.GetErrorMessage(statuscode=0) == b"No error."
    with pytest.raises(Exception) as exc_info:
        ambrel.GetKeychainItem(keychain, b"bob", b"DATAPLANE_SECRET")
    assert str(exc_info.value).startswith("GetKeychainItem failed with -25300: b'")
    expect_status(exc_info, "GetKeychainItem", NOT_FOUND)
    with pytest.raises(Exception) as exc_info:
        ambrel.RemoveKeychainItem(keychain, b"bob", b"DATAPLANE_SECRET")
    expect_status(exc_info, "RemoveKeychainItem", NOT_FOUND)


def test_second_keychain_kept_apart(tmp_path, keychain):
    other = os.fsencode(tmp_path / "other.keychain")
    ambrel.StoreKeychainItem(keychain, b"alice", b"K", b"one")
    with pytest.raises(Exception) as exc_info:
        ambrel.GetKeychainItem(other, b"alice", b"K")
    expect_status(exc_info, "GetKeychainItem", NOT_FOUND)

    # The add lands in the keychain it was asked for, not in another one.
    ambrel.StoreKeychainItem(other, b"alice", b"K", b"two")
    ambrel.StoreKeychainItem(other, b"alice", b"K", b"three")
    assert ambrel.GetKeychainItem(keychain, b"alice", b"K") == b"one"
    assert ambrel.GetKeychainItem(other, b"alice", b"K") == b"three"
    assert len(read_keychain_file(keychain)) == 1
    assert len(read_keychain_file(other)) == 1


@pytest.mark.parametrize(
    "value",
    [b"", b"\x00", b"abc\x00def", b"\x00\x00tail", bytes(range(256)), b"\x00" * 70000],
    ids=["empty", "zero", "inner-zero", "leading-zeros", "all-bytes", "70000-zeros"],
)
def test_values_keep_bytes_after_zero(keychain, value):
    ambrel.StoreKeychainItem(keychain, b"u", b"k", value)
    assert ambrel.GetKeychainItem(keychain, b"u", b"k") == value


def test_empty_user_and_key(keychain):
    ambrel.StoreKeychainItem(keychain, b"", b"", b"v")
    assert read_keychain_file(keychain)[0][1] == b" ()"
    # Removing with neither user nor key looks for the empty account, not " ()".
    with pytest.raises(Exception) as exc_info:
        ambrel.RemoveKeychainItem(keychain, b"", b"")
    expect_status(exc_info, "RemoveKeychainItem", NOT_FOUND)
    assert ambrel.GetKeychainItem(keychain, b"", b"") == b"v"


def test_keyword_arguments(keychain):
    ambrel.StoreKeychainItem(keychainPath=keychain, user=b"u", key=b"k", password=b"p")
    assert ambrel.GetKeychainItem(key=b"k", user=b"u", keychainPath=keychain) == b"p"
    ambrel.RemoveKeychainItem(keychainPath=keychain, user=b"u", key=b"k")


@pytest.mark.parametrize("position", range(4))
def test_text_arguments_must_be_bytes(tmp_path, keychain, position):
    args = [keychain, b"u", b"k", b"p"]
    args[position] = args[position].decode()
    with pytest.raises(TypeError):
        ambrel.StoreKeychainItem(*args)
    if position < 3:
        with pytest.raises(TypeError):
            ambrel.GetKeychainItem(*args[:3])
        with pytest.raises(TypeError):
            ambrel.RemoveKeychainItem(*args[:3])
    assert not os.path.exists(keychain)


@pytest.mark.parametrize("position", range(3))
def test_embedded_zero_in_path_user_key_is_refused(keychain, position):
    args = [keychain, b"u", b"k"]
    args[position] += b"\x00more"
    with pytest.raises(ValueError):
        ambrel.StoreKeychainItem(*args, b"p")
    with pytest.raises(ValueError):
        ambrel.GetKeychainItem(*args)
    assert not os.path.exists(keychain)


@pytest.mark.parametrize(
    "arg, error",
    [(2**31, OverflowError), (-(2**31) - 1, OverflowError), (1.5, TypeError), ("1", TypeError), (None, TypeError)],
)
def test_error_message_argument_conversion(arg, error):
    with pytest.raises(error):
        ambrel.GetErrorMessage(arg)


def test_error_message_range():
    assert ambrel.GetErrorMessage(2**31 - 1) == b"Unknown keychain status 2147483647."
    assert ambrel.GetErrorMessage(-(2**31)) == b"Unknown keychain status -2147483648."
    assert ambrel.GetErrorMessage(1) == b"The access object for the item could not be created."


def test_unsafe_folder_is_refused(tmp_path):
    folder = tmp_path / "shared"
    folder.mkdir()
    os.chmod(folder, 0o1777)
    path = os.fsencode(folder / "x.keychain")
    with pytest.raises(Exception) as exc_info:
        ambrel.StoreKeychainItem(path, b"u", b"k", b"p")
    expect_status(exc_info, "StoreKeychainItem", -61)
    assert not os.path.exists(path)


def test_missing_folder_and_damaged_file(tmp_path, keychain):
    with pytest.raises(Exception) as exc_info:
        ambrel.StoreKeychainItem(os.fsencode(tmp_path / "nope" / "x.keychain"), b"u", b"k", b"p")
    expect_status(exc_info, "StoreKeychainItem", -25294)

    ambrel.StoreKeychainItem(keychain, b"u", b"k", b"p")
    data = open(keychain, "rb").read()
    for damaged in (data[:-1], b"junk", data + b"x"):
        with open(keychain, "wb") as f:
            f.write(damaged)
        with pytest.raises(Exception) as exc_info:
            ambrel.GetKeychainItem(keychain, b"u", b"k")
        expect_status(exc_info, "GetKeychainItem", -25295)


def test_odd_arguments_never_crash(tmp_path):
    # Run in a child so that a crash shows up as a failed exit, not a lost test run.
    import subprocess
    import sys

    os.chmod(tmp_path, 0o700)
    script = f"""
import itertools, ambrel
values = [None, b"", b"\\x00", b"x" * 5000, "", 0, -1, 2**70, 1.5, [], object(), {bytes(tmp_path / 'k')!r}]
for fn, n in [(ambrel.StoreKeychainItem, 4), (ambrel.GetKeychainItem, 3), (ambrel.RemoveKeychainItem, 3), (ambrel.GetErrorMessage, 1)]:
    for args in itertools.product(values, repeat=min(n, 2)):
        args = (args + (b"k",) * n)[:n]
        try:
            fn(*args)
        except Exception:
            pass
print("done")
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"
