#!/usr/bin/python3
"""Fails on an include that the library's layer graph does not allow.

    layers.py <source dir> <layers file>

The layers file (written by the build) has one line per layer of lib/,
"<layer>:<layer it includes>,...", every layer it includes directly. Checked:

- A file under lib/<layer>/ includes headers of its own layer and of the
  layers its line names, nothing else: not a layer that is only reached
  through another, nothing of plugins/, and testing/ only from a test
  (includes.is_test: test.cpp, *_test.cpp, *_fuzz.cpp).
- The headers of one layer include each other without a cycle. Sources may
  call each other's modules (run.cpp starts the deadline, deadline.cpp ends
  the run through run's exit): that is no include cycle.
- A file under plugins/<name>/ includes from lib/, from its own folder and,
  in a test, from testing/; never another plugin's files.

Includes are read, and tests told apart, by the build's reader of the
include graph (tools/includes.py), with its grammar and its is_test.
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import includes  # noqa: E402


def quoted(path):
    """The headers a file includes with quotes, by the names it gives."""
    return [name for name, system in includes.includes(path) if not system]


def read_table(table):
    direct = {}
    for line in table.splitlines():
        if not line.strip():
            continue
        layer, _, deps = line.partition(":")
        direct[layer.strip()] = {d.strip() for d in deps.split(",") if d.strip()}
    return direct


def sources(folder):
    return sorted(p for p in folder.rglob("*") if p.suffix in (".cpp", ".hpp") and p.is_file())


def find_cycle(graph):
    """One include cycle of the graph (a list of nodes, the first repeated at
    the end), or none."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def library_violations(source, direct):
    found = []
    lib = source / "lib"
    modules = {}  # layer -> header -> headers of the same layer it includes
    for path in sources(lib):
        rel = path.relative_to(source)
        parts = path.relative_to(lib).parts
        if len(parts) != 2:
            found.append(f"{rel}: lies outside the layer folders")
            continue
        layer = parts[0]
        if layer not in direct:
            found.append(f"{rel}: folder {layer} is no layer of the build")
            continue
        edges = modules.setdefault(layer, {}).setdefault(path.stem, set()) if path.suffix == ".hpp" else None
        for header in quoted(path):
            top = header.split("/")
            if top[0] == "testing" and includes.is_test(path):
                continue
            if top[0] != "lib" or len(top) != 3:
                found.append(f"{rel}: includes {header}, which is no library header")
            elif top[1] == layer:
                other = pathlib.Path(top[2]).stem
                if edges is not None and other != path.stem:
                    edges.add(other)
            elif top[1] not in direct[layer]:
                found.append(f"{rel}: layer {layer} includes {header}, but {layer} does not build on {top[1]}")
    for layer in sorted(modules):
        cycle = find_cycle(modules[layer])
        if cycle:
            found.append(f"lib/{layer}: include cycle between headers: {' -> '.join(cycle)}")
    return found


def plugin_violations(source):
    found = []
    plugins = source / "plugins"
    if not plugins.is_dir():
        return found
    for path in sources(plugins):
        rel = path.relative_to(source)
        parts = path.relative_to(plugins).parts
        if len(parts) < 2:
            continue
        own = plugins / parts[0]
        for header in quoted(path):
            top = header.split("/")
            if top[0] == "lib":
                continue
            if top[0] == "testing":
                if not includes.is_test(path):
                    found.append(f"{rel}: includes {header}; only a plugin's tests include testing/")
                continue
            if top[0] == "plugins":
                target = (source / header).resolve()
            else:
                target = (path.parent / header).resolve()
            if not target.is_relative_to(own.resolve()):
                found.append(f"{rel}: includes {header}, a file of another plugin or outside the plugin")
    return found


def violations(source, direct):
    return library_violations(source, direct) + plugin_violations(source)


def main():
    source, table = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]).read_text()
    found = violations(source, read_table(table))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
