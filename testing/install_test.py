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
  hard link, a symbolic link, another argv[0]), and read by a shell.
- Installs that replace every file while checks start all the time break no
  start, and leave no file the manifest does not name.
- Each file is synced to the disk before it is renamed over the old one,
  and the directory after the renames (seen with strace), so a power loss
  leaves the old file or the whole new one.
Needs root (mount namespaces), as the test suite runs.
"""
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

BUILD = PLUGIN_DIR = None


def run(argv):
    result = subprocess.run(argv, capture_output=True, text=True, check=False, stdin=subprocess.DEVNULL)
    return result.returncode, result.stdout, result.stderr


def install(build, dest, env=None):
    """Installs the build into the DESTDIR `dest`; returns the manifest's lines."""
    env = dict(os.environ, **(env or {}), DESTDIR=str(dest))
    subprocess.run(["cmake", "--install", str(build)], env=env, check=True, stdout=subprocess.DEVNULL)
    return (build / "install_manifest.txt").read_text().splitlines()


def files_in(dest):
    """The files under the DESTDIR `dest` by their place on the host, as the manifest names them."""
    return sorted("/" + str(p.relative_to(dest)) for p in dest.rglob("*") if p.is_symlink() or not p.is_dir())


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dest = pathlib.Path(cls.tmp.name) / "dest"
        cls.manifest = install(BUILD, cls.dest)
        cls.installed = files_in(cls.dest)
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
        code, out, err = self.run_inside(self.dest, "--inside", str(PLUGIN_DIR), *self.plugins)
        self.assertEqual((code, err), (0, ""), out)

    def test_a_reinstall_breaks_no_check_that_starts_meanwhile(self):
        dest = pathlib.Path(self.tmp.name) / "reinstall"
        install(BUILD, dest)
        code, out, err = self.run_inside(dest, "--reinstall", str(PLUGIN_DIR), str(BUILD), str(dest))
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(sorted((BUILD / "install_manifest.txt").read_text().splitlines()), files_in(dest))

    def test_each_file_is_synced_before_its_rename(self):
        dest = pathlib.Path(self.tmp.name) / "synced"
        log = pathlib.Path(self.tmp.name) / "strace.log"
        env = dict(os.environ, DESTDIR=str(dest))
        subprocess.run(["strace", "-f", "-qq", "-y", "-e", "signal=none", "-e", "trace=fsync,rename,renameat,renameat2",
                        "-o", str(log), "cmake", "--install", str(BUILD)],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        directory = str(dest / PLUGIN_DIR.relative_to("/"))
        synced, renamed, unfinished = {}, {}, {}
        for number, line in enumerate(log.read_text().splitlines()):
            # strace pads the process id to five columns: split at the run of spaces.
            pid, call = line.split(None, 1)
            # A call another process interrupted is written in two pieces.
            if call.endswith("<unfinished ...>"):
                unfinished[pid] = call.removesuffix("<unfinished ...>")
                continue
            if call.startswith("<... "):
                call = unfinished.pop(pid, "") + call.split("resumed>", 1)[1]
            if call.startswith("fsync(") and call.endswith(") = 0"):
                synced.setdefault(call[call.index("<") + 1:call.rindex(">")], []).append(number)
            elif call.startswith("rename") and call.endswith(" = 0"):
                renamed[call.split('"')[-2]] = number
        names = [pathlib.Path(p).name for p in self.manifest if pathlib.Path(p).parent == PLUGIN_DIR]
        self.assertEqual(sorted(renamed), sorted(f"{directory}/{name}" for name in names))
        for name in names:
            with self.subTest(name=name):
                self.assertIn(f"{directory}/.{name}.new", synced)
                self.assertLess(min(synced[f"{directory}/.{name}.new"]), renamed[f"{directory}/{name}"])
        self.assertIn(directory, synced)
        self.assertGreater(max(synced[directory]), max(renamed.values()))

    def run_inside(self, dest, *arguments):
        """Runs this file with the arguments in a mount namespace where the
        DESTDIR `dest`'s plugin directory stands at its place."""
        return run(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", self.inside(dest),
                    "inside", sys.executable, __file__, *arguments])

    def inside(self, dest):
        """Shell commands that bind the plugin directory installed into `dest`
        over its place; where that does not exist, an overlay on the nearest
        folder that does makes room for it. Then they run the rest of the
        arguments."""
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
mount --bind {shlex.quote(str(dest / PLUGIN_DIR.relative_to("/")))} "$dir"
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
        # A shell reads the entry's second line (where a noexec mount keeps
        # an admin from starting it): the same plugin, with every argument,
        # under the name the shell was given.
        message = """a 'b' "c" $d `e` \\ *"""
        for shell in ("/bin/sh", "/bin/bash"):
            expect(f"{shell} <entry>", [shell, str(plugin_dir / "dummy"), "--state", "crit", "--message", message],
                   message + "\n", 2)
            expect(f"{shell} <entry>", [shell, str(plugin_dir / "dummy"), "--version"], "dummy" + dummy)
            expect(f"{shell} <copy>", [shell, str(here / "check_mycheck"), "--version"], "check_mycheck" + dummy)
            expect(f"{shell} <link>", [shell, str(here / "check_fd"), "--version"],
                   "check_fd" + versions["open-handles"].removeprefix("open-handles"))
        # Where the program cannot be started either, the shell says why and fails.
        got = run(["unshare", "--mount", "/bin/sh", "-c", 'mount -o remount,bind,noexec "$0" && exec sh "$0/dummy"',
                   str(plugin_dir)])
        if got[:2] != (126, "") or "Permission denied" not in got[2]:
            failures.append(f"sh <entry> of a noexec mount gave {got}")
    for line in failures:
        print(line)
    return 1 if failures else 0


def reinstall(plugin_dir, build, dest, installs=8, starters=4):
    """Runs in the mount namespace: starts dummy with a state and a plugin of
    each other program, all the time, while `installs` installs of the build
    into `dest` replace every file. Prints each start that went wrong, exits
    1 on any."""
    program_of = {}
    for entry in sorted(plugin_dir.iterdir()):
        with open(entry, "rb") as f:
            head = f.readline()
        if head.startswith(b"#!"):
            program_of.setdefault(head.split()[0], entry.name)
    starts = [([str(plugin_dir / "dummy"), "--state", "crit", "--message", "now"], (2, "now\n", ""))]
    for plugin in program_of.values():
        argv = [str(plugin_dir / plugin), "--version"]
        starts.append((argv, run(argv)))
    stop = threading.Event()
    ran = []

    def starter(turn):
        while not stop.is_set():
            argv, expected = starts[turn % len(starts)]
            turn += 1
            began = time.monotonic()
            try:
                got = run(argv)
            except OSError as e:
                got = repr(e)
            ran.append((began, time.monotonic(), argv, got, expected))

    threads = [threading.Thread(target=starter, args=(n,)) for n in range(starters)]
    for thread in threads:
        thread.start()
    spans = []
    try:
        # Once each loop has made a start, their starts no longer begin together.
        while len(ran) < starters:
            time.sleep(0.01)
        for _ in range(installs):
            began = time.monotonic()
            # Every file is written again, as by an install of a new build.
            install(build, dest)
            spans.append((began, time.monotonic()))
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    failures = [f"{argv} gave {got}, not {expected}" for _, _, argv, got, expected in ran if got != expected]
    for line in failures[:20]:
        print(line)
    if failures:
        print(f"{len(failures)} of {len(ran)} starts went wrong")
    # The test means something only where programs were started while files were replaced.
    during = sum(1 for b, *_ in ran if any(begin < b < end for begin, end in spans))
    if not during:
        print(f"none of {len(ran)} starts began during an install")
    return 1 if failures or not during else 0


if __name__ == "__main__":
    if sys.argv[1] == "--inside":
        sys.exit(inside(pathlib.Path(sys.argv[2]), sys.argv[3:]))
    if sys.argv[1] == "--reinstall":
        sys.exit(reinstall(*map(pathlib.Path, sys.argv[2:5])))
    BUILD, PLUGIN_DIR = pathlib.Path(sys.argv.pop(1)).resolve(), pathlib.Path(sys.argv.pop(1))
    if os.environ.get("QMP_TEST_BIN_DIR"):
        # The tests of the programs again, on another build (the shipped one).
        BUILD = pathlib.Path(os.environ["QMP_TEST_BIN_DIR"]).resolve().parent
        cache = (BUILD / "CMakeCache.txt").read_text().splitlines()
        PLUGIN_DIR = pathlib.Path(next(line.split("=", 1)[1] for line in cache if line.startswith("QMP_PLUGIN_DIR:")))
    unittest.main()
