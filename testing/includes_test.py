#!/usr/bin/python3
"""Tests of tools/includes.py, the reader of the include graph that decides
each plugin's program and the library's units.

    includes_test.py

On a copy of the small tree testing/fixtures/layers: plugin alpha reaches
lib/net/url through lib/families/jitsi, rocket and lib/frames/api; plugin
beta includes lib/core/txt alone.
"""
import os
import pathlib
import shutil
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tools"))
import includes  # noqa: E402

TREE = HERE / "fixtures" / "layers"


class Reader(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.tree = pathlib.Path(self.tmp.name) / "tree"
        shutil.copytree(TREE, self.tree)

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, file, text):
        path = self.tree / file
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def append(self, file, line):
        path = self.tree / file
        self.write(file, (path.read_text() if path.exists() else "") + line + "\n")

    def kinds(self):
        tree = includes.Tree(self.tree)
        return {plugin: tree.kind(plugin) for plugin in tree.plugins()}

    def test_the_fixture(self):
        self.assertEqual(self.kinds(), {"alpha": "dynamic", "beta": "static"})

    def test_what_a_plugin_reaches_decides_its_program(self):
        # (file, line added, beta's program)
        cases = [
            ("plugins/beta/main.cpp", '#include "lib/net/url.hpp"', "dynamic"),
            ("plugins/beta/main.cpp", '# include "lib/net/url.hpp"', "dynamic"),
            ("plugins/beta/main.cpp", '  #  include   "lib/families/jitsi.hpp"', "dynamic"),
            ("plugins/beta/main.cpp", "#include <dlfcn.h>", "dynamic"),
            # A file of the plugin's folder other than main.cpp counts too.
            ("plugins/beta/own.cpp", '#include "lib/net/url.hpp"', "dynamic"),
            # Through a library module that includes the loader itself.
            ("lib/core/txt.cpp", "#include <dlfcn.h>", "dynamic"),
            ("plugins/beta/main.cpp", "#include <sqlite3.h>", "static-sqlite"),
            ("lib/core/txt.hpp", '#include "lib/io/db_sqlite.hpp"\n#include <sqlite3.h>', "static-sqlite"),
            # The plugin's tests are no part of its program.
            ("plugins/beta/test.cpp", '#include "lib/net/url.hpp"', "static"),
            ("plugins/beta/own_test.cpp", "#include <dlfcn.h>", "static"),
            # Not an include.
            ("plugins/beta/main.cpp", '// #include "lib/net/url.hpp"', "static"),
            ("plugins/beta/main.cpp", 'const char* text = "#include <dlfcn.h>";', "static"),
        ]
        for file, line, kind in cases:
            with self.subTest(file=file, line=line):
                shutil.rmtree(self.tree)
                shutil.copytree(TREE, self.tree)
                self.append(file, line)
                self.assertEqual(self.kinds()["beta"], kind)

    def test_the_library_units(self):
        self.write("lib/net/url.cpp", '#include "lib/net/url.hpp"\n')
        self.write("lib/net/xml.cpp", "#include <pugixml.hpp>\n")
        self.append("lib/io/db_sqlite.hpp", "#include <sqlite3.h>")
        self.write("lib/io/cache.cpp", '#include "lib/io/db_sqlite.hpp"\n')
        tree = includes.Tree(self.tree)
        groups = {source: tree.group(source) for source in tree.sources}
        self.assertEqual(groups["lib/net/url.cpp"], ("loading", "rest"))
        self.assertEqual(groups["lib/families/jitsi.cpp"], ("loading", "rest"))
        self.assertEqual(groups["lib/io/cache.cpp"], ("local", "sqlite"))
        self.assertEqual(groups["lib/net/xml.cpp"], ("local", "xml"))
        self.assertEqual(groups["lib/core/txt.cpp"], ("local", "rest"))

    def test_heads_name_a_plugins_own_headers_by_their_path_in_the_tree(self):
        tree = includes.Tree(self.tree)
        self.assertEqual(tree.heads(self.tree / "plugins/alpha/main.cpp"),
                         ['#include "lib/families/jitsi.hpp"', '#include "plugins/alpha/own.hpp"'])

    def test_the_output_is_written_only_when_it_changes(self):
        out = pathlib.Path(self.tmp.name) / "graph.cmake"

        def write():
            sys.argv = ["includes.py", str(self.tree), str(out)]
            includes.main()
            return out.read_text(), out.stat().st_mtime_ns

        text, written = write()
        self.assertIn("set(QMP_PLUGIN_KIND_alpha dynamic)", text)
        self.assertIn("set(QMP_PLUGIN_KIND_beta static)", text)
        os.utime(out, ns=(written - 10**9, written - 10**9))
        self.append("plugins/beta/main.cpp", "int helper() { return 1; }")
        self.assertEqual(write()[1], written - 10**9)
        self.append("plugins/beta/main.cpp", '#include "lib/net/url.hpp"')
        text, now = write()
        self.assertNotEqual(now, written - 10**9)
        self.assertIn("set(QMP_PLUGIN_KIND_beta dynamic)", text)


if __name__ == "__main__":
    unittest.main()
