#!/usr/bin/python3
"""What `cmake --install` puts on a host, installed into a DESTDIR.

    install_test.py <build dir> <plugin dir>

- install_manifest.txt names every file the install made, and the build's
  every plugin is among them, so an uninstall by the manifest (xargs rm)
  leaves nothing behind.
- The installed plugins run, in a mount namespace of the test's own in which
  the DESTDIR's plugin directory is bound over the plugin directory (an
  installed entry names its program by its path there): every plugin under
  its own name, and under other names the way an admin makes them (a copy, a
  hard link, a symbolic link, another argv[0]).
Needs root (mount namespaces), as the test suite runs.
"""
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

BUILD = PLUGIN_DIR = None


def run(argv):
    result = subprocess.run(argv, capture_output=True, text=True, check=False, stdin=subprocess.DEVNULL)
    return result.returncode, result.stdout, result.stderr


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dest = pathlib.Path(cls.tmp.name) / "dest"
        env = dict(os.environ, DESTDIR=str(cls.dest))
        subprocess.run(["cmake", "--install", str(BUILD)], env=env, check=True, stdout=subprocess.DEVNULL)
        cls.manifest = (BUILD / "install_manifest.txt").read_text().splitlines()
        # The manifest names files by their place on the host, without the DESTDIR.
        cls.installed = sorted("/" + str(p.relative_to(cls.dest)) for p in cls.dest.rglob("*")
                               if p.is_symlink() or not p.is_dir())
        cls.plugins = sorted(p.name for p in (BUILD / "bin").iterdir())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_manifest_names_every_installed_file(self):
        self.assertEqual(sorted(self.manifest), self.installed)
        names = {pathlib.Path(p).name for p in self.manifest if pathlib.Path(p).parent == PLUGIN_DIR}
        self.assertEqual(sorted(set(self.plugins) - names), [])

    def test_an_uninstall_by_the_manifest_leaves_nothing(self):
        copy = pathlib.Path(self.tmp.name) / "copy"
        shutil.copytree(self.dest, copy, symlinks=True)
        for line in self.manifest:
            (copy / pathlib.Path(line).relative_to("/")).unlink()
        self.assertEqual([str(p) for p in copy.rglob("*") if not p.is_dir()], [])

    def test_the_installed_plugins_run_under_any_name(self):
        code, out, err = run(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", self.inside(),
                              "inside", sys.executable, __file__, "--inside", str(PLUGIN_DIR), *self.plugins])
        self.assertEqual((code, err), (0, ""), out)

    @classmethod
    def plugin_dir(cls):
        return cls.dest / PLUGIN_DIR.relative_to("/")

    def inside(self):
        """Shell commands that bind the installed plugin directory over its
        place; where that does not exist, an overlay on the nearest folder
        that does makes room for it. Then they run the rest of the arguments."""
        work = pathlib.Path(self.tmp.name)
        return f"""set -e
dir={shlex.quote(str(PLUGIN_DIR))}
up="$dir"
while [ ! -d "$up" ]; do up="$(dirname "$up")"; done
if [ "$up" != "$dir" ]; then
    mkdir -p {work}/upper {work}/work
    mount -t overlay overlay -o "lowerdir=$up,upperdir={work}/upper,workdir={work}/work" "$up"
    mkdir -p "$dir"
fi
mount --bind {shlex.quote(str(self.plugin_dir()))} "$dir"
exec "$@"
"""


def inside(plugin_dir, plugins):
    """Runs in the mount namespace; prints each failure, exits 1 on any."""
    failures = []

    def expect(what, argv, out, code=3):
        got = run(argv)
        if got != (code, out, ""):
            failures.append(f"{what}: {argv} gave {got}, not {(code, out, '')}")

    def version_of(plugin):
        code, out, _ = run([str(plugin_dir / plugin), "--version"])
        if code != 3 or not out.startswith(plugin + ": v") or out.count("\n") != 1 or not out.endswith("\n"):
            failures.append(f"{plugin} --version gave {code} {out!r}")
        return out

    with ThreadPoolExecutor(4) as pool:
        versions = dict(zip(plugins, pool.map(version_of, plugins)))
    dummy = versions["dummy"].removeprefix("dummy")
    with tempfile.TemporaryDirectory() as tmp:
        here = pathlib.Path(tmp)
        shutil.copy(plugin_dir / "dummy", here / "check_mycheck")
        shutil.copy(plugin_dir / "dummy", here / "dummy.orig")
        os.link(here / "check_mycheck", here / "check_hard")
        (here / "check_fd").symlink_to(plugin_dir / "open-handles")
        expect("a run", [str(plugin_dir / "dummy"), "--state", "warn", "--message", "hi"], "hi\n", 1)
        expect("a copy", [str(here / "check_mycheck"), "--state", "warn", "--message", "hi"], "hi\n", 1)
        expect("a copy", [str(here / "check_mycheck"), "--version"], "check_mycheck" + dummy)
        expect("a copy", [str(here / "dummy.orig"), "--version"], "dummy.orig" + dummy)
        expect("a hard link", [str(here / "check_hard"), "--version"], "check_hard" + dummy)
        expect("a symbolic link", [str(here / "check_fd"), "--version"],
               "check_fd" + versions["open-handles"].removeprefix("open-handles"))
        # The entry's file name: the kernel hands the program that, not argv[0].
        expect("exec -a", ["/bin/bash", "-c", 'exec -a check_foo "$0" --version', str(plugin_dir / "dummy")],
               "dummy" + dummy)
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "--inside":
        sys.exit(inside(pathlib.Path(sys.argv[2]), sys.argv[3:]))
    BUILD, PLUGIN_DIR = pathlib.Path(sys.argv.pop(1)).resolve(), pathlib.Path(sys.argv.pop(1))
    if os.environ.get("QMP_TEST_BIN_DIR"):
        # The tests of the programs again, on another build (the shipped one).
        BUILD = pathlib.Path(os.environ["QMP_TEST_BIN_DIR"]).resolve().parent
        cache = (BUILD / "CMakeCache.txt").read_text().splitlines()
        PLUGIN_DIR = pathlib.Path(next(line.split("=", 1)[1] for line in cache if line.startswith("QMP_PLUGIN_DIR:")))
    unittest.main()
