#!/usr/bin/python3
"""Fails when a plugin unit or a library module runs code before main.

    initialisers.py <build dir>

A multi-call program runs the initialisers of every plugin and library
module it holds at each start of any of its plugins, so none may have one:
a constant that needs code to build (a std::vector, a std::string, a struct
holding one, a global with a destructor) is a function or a function-local
static instead. GCC names the function that runs a unit's initialisers
_GLOBAL__sub_I_<first symbol>; the sanitizers' own constructors have other
names.
"""
import pathlib
import subprocess
import sys

build = pathlib.Path(sys.argv[1])
objects = sorted(build.glob("CMakeFiles/qmp-*.dir/multicall/*.o"))
objects += sorted(build.glob("CMakeFiles/qmp_*.dir/lib/*/*.o"))
objects += sorted(build.glob("CMakeFiles/qmp_*.dir/units/*.o"))
objects += sorted(build.glob("CMakeFiles/qmp_plugin_*.dir/plugins/*/*.o"))
# Only what the build makes now: a build folder keeps the objects of an
# earlier configuration (library sources compiled one by one, then in units).
targets = subprocess.run(["ninja", "-C", str(build), "-t", "targets", "all"], capture_output=True, text=True)
if targets.returncode == 0:
    current = {line.split(":")[0] for line in targets.stdout.splitlines()}
    objects = [obj for obj in objects if str(obj.relative_to(build)) in current]
if not objects:
    sys.exit(f"no objects of the programs under {build}")
found = []
for obj in objects:
    symbols = subprocess.run(["nm", "--defined-only", str(obj)], capture_output=True, text=True, check=True).stdout
    for line in symbols.splitlines():
        name = line.split()[-1]
        if name.startswith("_GLOBAL__sub_I"):
            demangled = subprocess.run(["c++filt", name.removeprefix("_GLOBAL__sub_I_")], capture_output=True,
                                       text=True).stdout.strip()
            found.append(f"{obj.relative_to(build)}: initialiser of the unit of {demangled}")
for line in found:
    print(line)
sys.exit(1 if found else 0)
