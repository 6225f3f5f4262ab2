#!/usr/bin/env python3
"""Writes the fake's definition of every function of velmar.h that the
hand-written part does not define: each one hands its arguments, described by
kind, to the fake's call model and returns what that model answers."""
import re
import sys

INTS = {"uint64_t", "int64_t", "uint32_t", "int32_t", "uint8_t", "int8_t"}


def parse(header):
    text = open(header, encoding="utf-8").read()
    opaque = re.findall(r"typedef struct (\w+) \1;", text)
    funcs = []
    for m in re.finditer(r"^VELMAR_API\s+([^;(]*?)\b(\w+)\(([^)]*)\);", text, re.M):
        ret, name, params = " ".join(m.group(1).split()), m.group(2), " ".join(m.group(3).split())
        plist = []
        if params and params != "void":
            for p in params.split(","):
                p = p.strip()
                pm = re.match(r"(.*?)(\w+)$", p)
                plist.append((" ".join(pm.group(1).split()), pm.group(2)))
        funcs.append((ret.strip(), name, plist))
    return opaque, funcs


def arg_call(ptype, pname):
    t = ptype.replace(" *", "*").strip()
    if t in INTS:
        return f'c.num("{pname}", static_cast<int64_t>({pname}));'
    if t == "float":
        return f'c.real("{pname}", {pname});'
    if t == "bool":
        return f'c.flag("{pname}", {pname});'
    if t == "const char*":
        return f'c.text("{pname}", {pname});'
    if t in ("uint8_t*", "const uint8_t*"):
        return f'c.raw("{pname}", {pname});'
    if t == "Buffer":
        return f'c.buffer("{pname}", {pname});'
    if t.endswith("*"):
        base = t[:-1].strip()
        return f'c.ptr("{pname}", "{base}", {pname});'
    return f'(void){pname}; c.value("{pname}", "{t}");'


def ret_expr(ret, opaque):
    r = ret.replace(" *", "*").strip()
    if r == "void":
        return "c.finish();"
    if r == "int64_t":
        return "return c.finish_status();"
    if r == "uint64_t":
        return "c.finish(); return 0;"
    if r == "Buffer":
        return "return c.finish_buffer();"
    if r == "ErrInfo*":
        return "return c.finish_err();"
    if r.endswith("*"):
        base = r[:-1].strip()
        return f'return c.finish_make<{base}>("{base}");'
    raise SystemExit(f"gen_stubs: no return rule for {ret}")


def write_types(opaque, funcs, out):
    lines = ["// Generated from velmar.h by gen_stubs.py; do not edit.", "#pragma once",
             '#include "fake_obj.h"', ""]
    for t in opaque:
        lines.append(f"struct {t} : fakevelmar::detail::Obj {{}};")
    lines += ["", "namespace fakevelmar::detail {",
              "inline constexpr const char* kExports[] = {"]
    lines += [f'    "{name}",' for _, name, _ in funcs]
    lines += ["};", "}  // namespace fakevelmar::detail", ""]
    open(out, "w", encoding="utf-8").write("\n".join(lines))


def main():
    header, types_out, handwritten, out = sys.argv[1], sys.argv[2], sys.argv[3:-1], sys.argv[-1]
    own = set()
    for f in handwritten:
        own |= set(re.findall(r"^[A-Za-z][\w\s\*]*?\b(\w+)\(", open(f, encoding="utf-8").read(), re.M))
    opaque, funcs = parse(header)
    write_types(opaque, funcs, types_out)
    lines = ["// Generated from velmar.h by gen_stubs.py; do not edit.",
             '#include "fake_model.h"', "", "extern \"C\" {", ""]
    for ret, name, params in funcs:
        if name in own:
            continue
        sig = ", ".join(f"{t} {n}" for t, n in params) or "void"
        lines.append(f"{ret} {name}({sig}) {{")
        lines.append(f'  fakevelmar::detail::Call c("{name}");')
        for t, n in params:
            lines.append("  " + arg_call(t, n))
        lines.append("  " + ret_expr(ret, opaque))
        lines.append("}")
        lines.append("")
    lines.append("}  // extern \"C\"")
    open(out, "w", encoding="utf-8").write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
