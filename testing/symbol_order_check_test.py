#!/usr/bin/python3
"""Tests of tools/symbol-order-check.py: the link step keeps lld's warnings
about names of the order file apart, and the check fails on a stale file.

    symbol_order_check_test.py
"""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parent.parent / "tools" / "symbol-order-check.py"


def run(*args):
    return subprocess.run([sys.executable, str(CHECK), *args], capture_output=True, text=True, check=False)


class SymbolOrderCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = pathlib.Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_the_link_reports_the_names_it_could_not_place(self):
        linker = ("echo 'ld.lld: warning: symbol ordering file: no such symbol: gone' >&2; "
                  "echo 'ld.lld: warning: /usr/lib/libc.a(strlen.o): unable to order discarded symbol: "
                  "(below main)' >&2; echo 'ld.lld: warning: something else' >&2")
        result = run("link", str(self.dir / "report"), "/bin/sh", "-c", linker)
        self.assertEqual((result.returncode, result.stderr), (0, "ld.lld: warning: something else\n"))
        self.assertEqual((self.dir / "report").read_text(), "gone\n(below main)\n")

    def test_a_failed_link_fails_and_writes_no_report(self):
        result = run("link", str(self.dir / "report"), "/bin/sh", "-c", "echo 'undefined symbol: x' >&2; exit 1")
        self.assertEqual((result.returncode, result.stderr), (1, "undefined symbol: x\n"))
        self.assertFalse((self.dir / "report").exists())

    def test_a_name_counts_as_stale_when_no_program_has_it(self):
        order = self.dir / "order.txt"
        order.write_text("".join(f"f{i}\n" for i in range(20)))
        # f0 and f1 are in no program; f2 is in the second.
        (self.dir / "a").write_text("f0\nf1\nf2\n")
        (self.dir / "b").write_text("f0\nf1\n")
        stamp = self.dir / "stamp"
        fresh = run("check", str(order), str(stamp), str(self.dir / "a"), str(self.dir / "b"))
        self.assertEqual((fresh.returncode, fresh.stderr), (0, ""))
        self.assertEqual(stamp.read_text(), "2 of 20 names in no program\n")
        stamp.unlink()
        (self.dir / "b").write_text("f0\nf1\nf2\n")
        stale = run("check", str(order), str(stamp), str(self.dir / "a"), str(self.dir / "b"))
        self.assertEqual(stale.returncode, 1)
        self.assertEqual(stale.stderr, f"{order} is stale: 3 of its 20 functions are in none of the programs "
                                       "(more than 10%); run tools/order-symbols to write it again\n")
        self.assertFalse(stamp.exists())


if __name__ == "__main__":
    unittest.main()
