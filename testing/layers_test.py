#!/usr/bin/python3
"""Tests of testing/layers.py with the build's own layer table.

    layers_test.py <layers file>

A small tree (testing/fixtures/layers) keeps to the graph; each case plants
one include into a copy of it and expects the check to fail, naming it.
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
CHECK = HERE / "layers.py"
TREE = HERE / "fixtures" / "layers"
TABLE = None

# (file, include planted into it, a text the check must print)
PLANTED = [
    # An include the direct edges refuse although the layer reaches it
    # through another: os builds on core alone, io on cli and core.
    ("lib/os/memory.hpp", "lib/io/db_sqlite.hpp", "lib/os/memory.hpp: layer os includes lib/io/db_sqlite.hpp"),
    ("lib/io/disk.hpp", "lib/check/table.hpp", "lib/io/disk.hpp: layer io includes lib/check/table.hpp"),
    ("lib/families/jitsi.hpp", "lib/os/memory.hpp", "layer families includes lib/os/memory.hpp"),
    ("lib/net/url.hpp", "lib/check/table.hpp", "layer net includes lib/check/table.hpp"),
    # Upwards.
    ("lib/core/txt.hpp", "lib/cli/run.hpp", "layer core includes lib/cli/run.hpp"),
    ("lib/frames/api.hpp", "lib/families/rocket.hpp", "layer frames includes lib/families/rocket.hpp"),
    # A cycle between two modules of one layer (jitsi already includes rocket).
    ("lib/families/rocket.hpp", "lib/families/jitsi.hpp",
     "lib/families: include cycle between headers: jitsi -> rocket -> jitsi"),
    ("lib/io/disk.hpp", "plugins/alpha/own.hpp", "lib/io/disk.hpp: includes plugins/alpha/own.hpp, which is no library header"),
    ("lib/net/url.hpp", "testing/http.hpp", "lib/net/url.hpp: includes testing/http.hpp"),
    # Plugins: no other plugin's files, nothing of testing/ outside tests.
    ("plugins/alpha/main.cpp", "plugins/beta/main.cpp", "plugins/alpha/main.cpp: includes plugins/beta/main.cpp"),
    ("plugins/alpha/main.cpp", "../beta/main.cpp", "plugins/alpha/main.cpp: includes ../beta/main.cpp"),
    ("plugins/beta/main.cpp", "../alpha/own.hpp", "plugins/beta/main.cpp: includes ../alpha/own.hpp"),
    ("plugins/alpha/own.hpp", "testing/run.hpp", "plugins/alpha/own.hpp: includes testing/run.hpp"),
    ("plugins/beta/main.cpp", "testing/run.hpp", "plugins/beta/main.cpp: includes testing/run.hpp"),
]


def run_check(tree):
    return subprocess.run([sys.executable, str(CHECK), str(tree), str(TABLE)],
                          capture_output=True, text=True, check=False)


class Layers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.tree = pathlib.Path(self.tmp.name) / "tree"
        shutil.copytree(TREE, self.tree)

    def tearDown(self):
        self.tmp.cleanup()

    def plant(self, file, header):
        path = self.tree / file
        path.write_text(path.read_text() + f'#include "{header}"\n')

    def test_the_fixture_keeps_to_the_graph(self):
        result = run_check(self.tree)
        self.assertEqual((result.returncode, result.stdout), (0, ""))

    def test_planted_includes_fail(self):
        for file, header, expected in PLANTED:
            with self.subTest(file=file, header=header):
                shutil.rmtree(self.tree)
                shutil.copytree(TREE, self.tree)
                self.plant(file, header)
                result = run_check(self.tree)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(expected, result.stdout)

    def test_an_include_cycle_through_three_modules(self):
        (self.tree / "lib/families/ipmi.hpp").write_text('#include "lib/families/jitsi.hpp"\n')
        self.plant("lib/families/rocket.hpp", "lib/families/ipmi.hpp")
        result = run_check(self.tree)
        self.assertEqual(result.returncode, 1)
        self.assertIn("include cycle between headers: ipmi -> jitsi -> rocket -> ipmi", result.stdout)

    def test_sources_may_use_each_other(self):
        # rocket.cpp calling into jitsi while jitsi's header includes
        # rocket's is no include cycle; a header including itself is none.
        self.plant("lib/families/rocket.cpp", "lib/families/jitsi.hpp")
        self.plant("lib/core/txt.hpp", "lib/core/txt.hpp")
        result = run_check(self.tree)
        self.assertEqual((result.returncode, result.stdout), (0, ""))


if __name__ == "__main__":
    TABLE = pathlib.Path(sys.argv.pop(1)).resolve()
    unittest.main()
