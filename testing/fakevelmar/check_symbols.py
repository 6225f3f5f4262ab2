#!/usr/bin/env python3
"""Each library given defines every function velmar.h declares; the fake's own
control interface (namespace fakevelmar) is left out of the comparison."""
import re
import subprocess
import sys


def declared(header):
    text = open(header, encoding="utf-8").read()
    return set(re.findall(r"^VELMAR_API\s+[^;(]*?\b(\w+)\(", text, re.M))


def defined(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in ("T", "W"):
            names.add(parts[2].split("@")[0])
    return names


def main():
    header, libs = sys.argv[1], sys.argv[2:]
    want = declared(header)
    bad = False
    for lib in libs:
        have = {n for n in defined(lib) if not n.startswith("_ZN10fakevelmar")}
        missing = sorted(want - have)
        extra = sorted(n for n in have - want if not n.startswith("_"))
        if missing:
            bad = True
            print(f"{lib}: {len(missing)} declared functions not defined: {' '.join(missing)}")
        if extra:
            bad = True
            print(f"{lib}: exports not in velmar.h: {' '.join(extra)}")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
