#!/usr/bin/python3
"""Keeps plugins/symbol-order.txt from going stale unnoticed.

    symbol-order-check.py link <report> <link command...>
    symbol-order-check.py check <order file> <stamp> <reports...>

The build links each multi-call program through "link": it runs the link
command and writes the names of the order file that lld could not place in
that program (its "symbol ordering file" warnings) to the report; every
other line the linker prints passes through. "check" then fails when too
many of the file's names were placed in none of the programs: the functions
were renamed or removed since tools/order-symbols wrote the file, and runs
touch more pages of code than they need to. It touches the stamp when the
file is fresh enough.
"""
import pathlib
import re
import subprocess
import sys

# lld's warnings for a name of the ordering file that it cannot place.
WARNING = re.compile(r"warning: (?:symbol ordering file: no such symbol|.+?: unable to order \w+ symbol): (.+)$")
# The share of names found in no program above which the file counts as stale.
STALE_SHARE = 0.10


def link(report, command):
    result = subprocess.run(command, stderr=subprocess.PIPE, text=True, errors="replace", check=False)
    missing = []
    for line in result.stderr.splitlines():
        m = WARNING.search(line)
        if m:
            missing.append(m.group(1))
        else:
            print(line, file=sys.stderr)
    if result.returncode == 0:
        pathlib.Path(report).write_text("".join(name + "\n" for name in missing))
    return result.returncode


def check(order, stamp, reports):
    names = [line.strip() for line in pathlib.Path(order).read_text().splitlines() if line.strip()]
    stale = set(names)
    for report in reports:
        stale &= set(pathlib.Path(report).read_text().splitlines())
    if names and len(stale) > STALE_SHARE * len(names):
        print(f"{order} is stale: {len(stale)} of its {len(names)} functions are in none of the programs "
              f"(more than {STALE_SHARE:.0%}); run tools/order-symbols to write it again", file=sys.stderr)
        return 1
    pathlib.Path(stamp).write_text(f"{len(stale)} of {len(names)} names in no program\n")
    return 0


def main():
    if sys.argv[1] == "link":
        return link(sys.argv[2], sys.argv[3:])
    return check(sys.argv[2], sys.argv[3], sys.argv[4:])


if __name__ == "__main__":
    sys.exit(main())
