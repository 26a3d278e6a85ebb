#!/usr/bin/python3
"""Fails on an include against the direction of the library's layers.

    layers.py <source dir> <layers file>

The layers file (written by the build) has one line per layer of lib/,
"<layer>:<layer it links>,...". A file under lib/<layer>/ may include
headers of its own layer and of the layers that layer links, directly or
through others; nothing under lib/ includes from plugins/, and only tests
(*_test.cpp) include from testing/.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def allowed_layers(table):
    direct = {}
    for line in table.splitlines():
        if not line.strip():
            continue
        layer, _, deps = line.partition(":")
        direct[layer] = [d for d in deps.split(",") if d]
    closure = {}
    for layer in direct:
        seen, todo = {layer}, list(direct[layer])
        while todo:
            dep = todo.pop()
            if dep not in seen:
                seen.add(dep)
                todo.extend(direct.get(dep, []))
        closure[layer] = seen
    return closure


def violations(source, closure):
    found = []
    lib = source / "lib"
    for path in sorted(lib.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        parts = path.relative_to(lib).parts
        if len(parts) != 2:
            found.append(f"{path.relative_to(source)}: lies outside the layer folders")
            continue
        layer = parts[0]
        if layer not in closure:
            found.append(f"{path.relative_to(source)}: folder {layer} is no layer of the build")
            continue
        is_test = path.name.endswith("_test.cpp")
        for header in INCLUDE.findall(path.read_text(errors="replace")):
            top = header.split("/")
            if top[0] == "testing" and is_test:
                continue
            if top[0] != "lib" or len(top) != 3:
                found.append(f"{path.relative_to(source)}: includes {header}, which is no library header")
            elif top[1] not in closure[layer]:
                found.append(f"{path.relative_to(source)}: layer {layer} includes {header} from layer {top[1]} above it")
    return found


def main():
    source, table = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]).read_text()
    found = violations(source, allowed_layers(table))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
