#!/usr/bin/python3
"""Configure refuses a plugin directory whose installed entries could not start.

    plugin_dir_test.py <source dir> <build dir>

An installed entry names its program on its first line ("#!<dir>/qmp-static
dummy"): the kernel ends the program's path at a blank or tab, the line at a
line break, and reads 256 bytes of it at most. Configure runs (no build) in
scratch build directories, with the build's own options so that they make
its programs: a directory that holds a blank, a tab or a line break, one that
is not absolute, and one a byte too long for the longest entry are refused
with a message that names the directory and says why. The longest directory
that fits is accepted, and the longest entry that configure wrote starts its
plugin (the build's program standing in the directory), where with one byte
more the kernel could not start it.
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

SOURCE = BUILD = None
# The build's options that decide which programs there are.
OPTIONS = ("QMP_SANITIZE", "QMP_STATIC_RUNTIME", "QMP_MULTICALL", "QMP_MULTICALL_STATIC")


def words(text):
    """The text with its white space as single blanks: CMake folds a message's lines."""
    return " ".join(text.split())


def cache(name):
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return None


class PluginDir(unittest.TestCase):
    def setUp(self):
        # In the build directory, where the build's programs run already
        # (a temporary directory may be mounted noexec).
        tmp = tempfile.TemporaryDirectory(dir=BUILD)
        self.addCleanup(tmp.cleanup)
        self.tmp = pathlib.Path(tmp.name)

    def configure(self, *options):
        """Configures the tree in a scratch build directory: (exit code, output, build directory)."""
        build = pathlib.Path(tempfile.mkdtemp(dir=self.tmp))
        own = [f"-D{name}={cache(name)}" for name in OPTIONS if cache(name) is not None]
        result = subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), "-DQMP_TESTS=OFF", *own, *options],
                                capture_output=True, text=True, check=False, stdin=subprocess.DEVNULL)
        return result.returncode, result.stdout + result.stderr, build

    def test_a_directory_that_an_entry_cannot_name_is_refused(self):
        entry = "an installed entry names its program on its first line"
        cases = [
            ("/opt/my plugins", f'"/opt/my plugins" holds a blank: {entry}'),
            ("/opt/my\tplugins", f'"/opt/my plugins" holds a tab: {entry}'),
            ("/opt/my\nplugins", f'"/opt/my plugins" holds a line break: {entry}'),
        ]
        # A directory that does not start at the root, whatever type it is
        # given with: without one, CMake would make it absolute against the
        # working directory (the source tree, with tools/build) or expand its
        # "~". (CMake expands the "~" of a value typed PATH on its command
        # line before configure sees it.)
        for kind in ("", ":PATH", ":STRING"):
            cases += [(f"{kind}={directory}", f'"{directory}" is not an absolute path: the plugins\' directory must '
                       "start at the root")
                      for directory in ("plugins", "relative/plugins", "./plugins", "~/plugins")
                      if not (kind == ":PATH" and directory.startswith("~"))]
        for directory, message in cases:
            with self.subTest(directory=directory):
                given = directory if directory[0] in ":=" else f"={directory}"
                code, out, _ = self.configure(f"-DQMP_PLUGIN_DIR{given}")
                self.assertNotEqual(code, 0, out)
                self.assertIn(f"QMP_PLUGIN_DIR {message}", words(out))

    def test_the_longest_directory_that_fits_and_one_byte_more(self):
        # The longest first line of the build's entries, and what is left of
        # the kernel's 256 bytes for a directory.
        lines = [p.read_bytes().split(b"\n")[0].decode() for p in (BUILD / "entries").iterdir()]
        longest = [line for line in lines if len(line) == max(map(len, lines))]
        fits = 256 - (len(longest[0]) + 1 - len(cache("QMP_PLUGIN_DIR")))
        name = longest[0].split()[-1]
        program = pathlib.Path(longest[0].split()[0]).name

        def directory(length):
            # With characters a shell must be kept from reading (the
            # entry's second line quotes the path).
            base = f"{self.tmp}/{length}'$d/"
            self.assertLess(len(base), length, f"the scratch directory {self.tmp} leaves no room for the test")
            path = base + "/".join(["d" * 100] * 3)[:length - len(base)]
            return path[:-1] + "d" if path.endswith("/") else path

        with ThreadPoolExecutor(2) as pool:
            (ok, ok_out, ok_build), (refused, refused_out, _) = pool.map(
                lambda length: self.configure(f"-DQMP_PLUGIN_DIR={directory(length)}"), (fits, fits + 1))
        self.assertEqual(ok, 0, ok_out)
        self.assertNotEqual(refused, 0, refused_out)
        # The message names one of the longest entries.
        messages = [f'QMP_PLUGIN_DIR "{directory(fits + 1)}" is too long: the first line of the entry {other} '
                    f'("#!{directory(fits + 1)}/{kind} {other}") takes 257 bytes with its line break, and the '
                    f'kernel reads at most 256 bytes of it. A directory of at most {fits} bytes fits.'
                    for kind, other in (pathlib.Path(line).name.split() for line in longest)]
        self.assertTrue(any(message in words(refused_out) for message in messages), (messages, refused_out))

        entry = (ok_build / "entries" / name).read_bytes()
        self.assertEqual(len(entry.split(b"\n")[0]) + 1, 256)
        for length, runs in ((fits, True), (fits + 1, False)):
            with self.subTest(length=length):
                place = pathlib.Path(directory(length))
                place.mkdir(parents=True)
                (place / program).symlink_to(BUILD / "multicall" / program)
                (place / name).write_bytes(entry.replace(directory(fits).encode(), str(place).encode()))
                (place / name).chmod(0o755)
                if runs:
                    self.assertEqual(start(place / name), (3, name))
                    self.assertEqual(start("/bin/sh", place / name), (3, name))
                else:
                    self.assertNotEqual(start(place / name), (3, name))


def start(*argv):
    """Runs `argv --version`: (exit code, the version line up to its version) or the error of the start."""
    try:
        result = subprocess.run([*map(str, argv), "--version"], capture_output=True, text=True, check=False)
    except OSError as e:
        return e.strerror
    return result.returncode, re.sub(r": v.*", "", result.stdout.strip())


if __name__ == "__main__":
    SOURCE = pathlib.Path(sys.argv.pop(1)).resolve()
    BUILD = pathlib.Path(sys.argv.pop(1)).resolve()
    unittest.main()
