#!/usr/bin/python3
"""The include graph of the tree, read once for the build and the checks.

    includes.py <source dir> <output file>

Writes, for CMake, what the #include lines decide (the output file is
rewritten only when its text changes, so the build re-configures only when an
include changes what it decides):

- QMP_PLUGIN_KIND_<plugin>: the program a plugin goes into. "dynamic" when its files
  reach the HTTP client, SMB or the library loader (lib/net/dynamic_library,
  or dlopen itself): a program that loads a library must use the host's C
  library. Otherwise "static-sqlite" when they reach SQLite, else
  "static".
- QMP_PLUGIN_USES_<plugin>: the library modules the plugin's files (but its
  tests) include themselves; the database plugins are those that use
  lib/frames/db_mysql.
- QMP_GROUP_<library source>: "<archive>;<unit>", where the archive is
  "loading" for a source that reaches the loader ("local" otherwise: the only
  archives a static program links) and the unit is "xml", "sqlite" or "rest":
  a source is compiled together only with sources of its own kind, since one
  call of pugixml or SQLite in a unit brings the library into every program
  that links the unit.
- QMP_HEADS_<file>: the include lines of a plugin's main.cpp and of each test
  file, with the plugin's own headers by their path in the tree; a unit that
  compiles several of these files includes them once at its head.

A module is a library file's path without its extension (lib/net/url for
url.hpp and url.cpp); a module reaches a seed when it is one or when its
header or source includes the header of a module that reaches it. testing/
layers.py reads includes with the same grammar (INCLUDE, includes()) and
tells tests apart by the same rule (is_test()).
"""
import pathlib
import re
import sys

# One grammar for an include line: blanks are allowed around the "#" and
# before the name, as the preprocessor allows them.
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"\n]+)"|<([^>\n]+)>)', re.MULTILINE)

# What makes a module's code a program's concern, by the library module or
# the system header it includes.
LOADING_MODULES = {"lib/net/url", "lib/net/smb", "lib/net/dynamic_library"}
# dlopen itself.
LOADING_HEADERS = {"dlfcn.h"}
SQLITE_HEADERS = {"sqlite3.h"}
XML_HEADERS = {"pugixml.hpp"}


def includes(path):
    """The includes of a file, in order: (name, system) pairs, system true for <...>."""
    text = pathlib.Path(path).read_text(errors="replace")
    return [(quoted or angled, not quoted) for quoted, angled in INCLUDE.findall(text)]


def is_test(path):
    """Whether a file is test code (test.cpp, *_test.cpp, a fuzz target *_fuzz.cpp): part of no program."""
    name = pathlib.Path(path).name
    return name == "test.cpp" or name.endswith("_test.cpp") or name.endswith("_fuzz.cpp")


def _files(folder, pattern="*"):
    return sorted(p for p in folder.glob(pattern) if p.is_file() and p.suffix in (".cpp", ".hpp"))


class Tree:
    def __init__(self, source):
        self.source = pathlib.Path(source)
        lib = self.source / "lib"
        # module -> (library modules it includes, system headers it includes)
        self.modules = {}
        self.sources = []
        for path in _files(lib, "*/*"):
            if is_test(path):
                continue
            rel = path.relative_to(self.source)
            module = str(rel.with_suffix(""))
            used, system = self.modules.setdefault(module, (set(), set()))
            for name, angled in includes(path):
                if angled:
                    system.add(name)
                elif name.startswith("lib/"):
                    used.add(str(pathlib.PurePosixPath(name).with_suffix("")))
            if path.suffix == ".cpp":
                self.sources.append(str(rel))
        self.loading = self.reaching(LOADING_MODULES, LOADING_HEADERS)
        self.sqlite = self.reaching(set(), SQLITE_HEADERS)
        self.xml = self.reaching(set(), XML_HEADERS)

    def reaching(self, seeds, headers):
        """The modules that reach one of the seeds or a file that includes one of the headers."""
        reached = {m for m in self.modules if m in seeds or self.modules[m][1] & headers}
        grown = True
        while grown:
            grown = False
            for module, (used, _) in self.modules.items():
                if module not in reached and used & reached:
                    reached.add(module)
                    grown = True
        return reached

    def group(self, source):
        module = str(pathlib.PurePosixPath(source).with_suffix(""))
        archive = "loading" if module in self.loading else "local"
        unit = "xml" if module in self.xml else "sqlite" if module in self.sqlite else "rest"
        return archive, unit

    def plugins(self):
        return sorted(p.parent.name for p in (self.source / "plugins").glob("*/main.cpp"))

    def uses(self, plugin):
        """The library modules and system headers that a plugin's files (all
        of its folder but its tests) include themselves."""
        used, system = set(), set()
        for path in _files(self.source / "plugins" / plugin):
            if is_test(path):
                continue
            for name, angled in includes(path):
                if angled:
                    system.add(name)
                elif name.startswith("lib/"):
                    used.add(str(pathlib.PurePosixPath(name).with_suffix("")))
        return used, system

    def kind(self, plugin):
        """The program kind of a plugin."""
        used, system = self.uses(plugin)
        if used & self.loading or system & LOADING_HEADERS:
            return "dynamic"
        if used & self.sqlite or system & SQLITE_HEADERS:
            return "static-sqlite"
        return "static"

    def heads(self, path):
        """The include lines of a file, a header beside it named by its path in the tree."""
        path = pathlib.Path(path)
        lines = []
        for name, angled in includes(path):
            if angled:
                lines.append(f"#include <{name}>")
                continue
            beside = path.parent / name
            if "/" not in name and beside.is_file():
                name = str(beside.relative_to(self.source))
            lines.append(f'#include "{name}"')
        return lines

    def tests(self):
        s = self.source
        return sorted(list(s.glob("lib/*/*_test.cpp")) + list(s.glob("plugins/*/test.cpp"))
                      + list(s.glob("plugins/*/*_test.cpp")) + list(s.glob("testing/*_test.cpp")))


def _bracket(text):
    return f"[==[{text}]==]"


def cmake(tree):
    out = ["# Written by tools/includes.py from the tree's #include lines."]
    for plugin in tree.plugins():
        out.append(f"set(QMP_PLUGIN_KIND_{plugin} {tree.kind(plugin)})")
        out.append(f"set(QMP_PLUGIN_USES_{plugin} {' '.join(sorted(tree.uses(plugin)[0]))})")
    for source in tree.sources:
        archive, unit = tree.group(source)
        out.append(f"set(QMP_GROUP_{source} {archive} {unit})")
    files = [tree.source / "plugins" / p / "main.cpp" for p in tree.plugins()] + tree.tests()
    for path in files:
        rel = path.relative_to(tree.source)
        heads = " ".join(_bracket(line) for line in tree.heads(path))
        out.append(f"set(QMP_HEADS_{rel} {heads})")
    return "\n".join(out) + "\n"


def main():
    source, output = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    text = cmake(Tree(source))
    if not output.is_file() or output.read_text() != text:
        output.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
