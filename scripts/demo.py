"""Short demo of the extension modules: a keychain item, a rolling checksum, a cipher round trip."""
import os
import shutil
import sys
import tempfile

import _wendal
import ambrel
import trevick


def keychain_demo():
    folder = tempfile.mkdtemp(prefix="velmar-demo-")  # private (0700) folder
    try:
        path = os.fsencode(os.path.join(folder, "demo.keychain"))
        ambrel.StoreKeychainItem(path, b"alice", b"DATAPLANE_SECRET", b"s3cret\x00tail")
        value = ambrel.GetKeychainItem(path, b"alice", b"DATAPLANE_SECRET")
        print(f"keychain: stored and read back {value!r}")
        ambrel.RemoveKeychainItem(path, b"alice", b"DATAPLANE_SECRET")
        try:
            ambrel.GetKeychainItem(path, b"alice", b"DATAPLANE_SECRET")
        except Exception as exc:  # the module raises plain Exception with errno
            print(f"keychain: after removal: errno {exc.errno}: {exc}")
    finally:
        shutil.rmtree(folder)


def checksum_demo():
    data = b"the quick brown fox jumps over the lazy dog"
    size = 16
    checksum, a, b = trevick.weakcksum(data, 0, size)
    print(f"checksum: weak over {data[:size]!r} = {checksum}")
    checksum, a, b = trevick.rollingcksum(data[0:1], data[size : size + 1], a, b, size)
    recomputed = trevick.weakcksum(data, 1, size)[0]
    print(f"checksum: rolled one byte = {checksum}, recomputed = {recomputed}")
    cut = trevick.Trevick(2, 4096, False, b"").next_chunk(data, len(data))
    print(f"checksum: cut point (window {trevick.WINDOW_SIZE}) at index {cut}")
    return checksum == recomputed


def cipher_demo():
    text = "backup of /Users/alice"
    encrypted = _wendal.Wendal_encrypt(_wendal.new_Wendal("zip-password"), text)
    decrypted = _wendal.Wendal_decrypt(_wendal.new_Wendal("zip-password"), encrypted)
    print(f"cipher: {text!r} -> {encrypted.encode('utf-8', 'surrogateescape').hex()} -> {decrypted!r}")
    return decrypted == text


def service_demo():
    # Plays the desktop client: starts pramvel, calls it, then ends it by the lock.
    from deskclient import Service
    with tempfile.TemporaryDirectory() as tmp:
        with Service.start(os.path.join(tmp, "svc")) as svc:
            r = svc.call("/healthcheck", token=None)
            print(f"service: listening on 127.0.0.1:{svc.port}, /healthcheck -> {r.status_code}")
            svc.release()
            code = svc.wait_exit()
            print(f"service: lock released, exit status {code}")
            return r.status_code == 200 and code == 0


def main():
    keychain_demo()
    ok = checksum_demo() and cipher_demo() and service_demo()
    print("demo: ok" if ok else "demo: FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
