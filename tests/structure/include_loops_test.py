#!/usr/bin/env python3
"""The include-loop check on small trees of its own: a folder it is told to check but
cannot read anything from fails the check, so a renamed or emptied folder never passes
unread; a folder with sources is read and judged as before."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("include_loops.py")


def run(*args):
    done = subprocess.run([sys.executable, str(CHECK), *map(str, args)], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout + done.stderr


class IncludeLoopsCheck(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = pathlib.Path(tmp.name)
        self.write("good/a.h", '#pragma once\n#include "good/b.h"\n')
        self.write("good/b.h", "#pragma once\n")
        (self.root / "empty").mkdir()
        self.write("docs/notes.md", "# no source here\n")
        self.write("docs/sub/tool.py", "print()\n")
        self.write("docs/sub/header.hpp", "#pragma once\n")
        self.write("plain.h", "#pragma once\n")

    def write(self, name, text):
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def test_a_folder_with_nothing_to_read_fails_and_says_which(self):
        cases = [
            # (arguments after the root, the folder named, what the message says)
            (["missing"], "missing", "does not exist"),
            (["empty"], "empty", "holds no .h or .cpp file"),
            (["docs"], "docs", "holds no .h or .cpp file"),
            (["plain.h"], "plain.h", "is not a folder"),
            # One folder with sources does not hide another with none.
            (["good", "empty"], "empty", "holds no .h or .cpp file"),
            (["missing", "good"], "missing", "does not exist"),
            (["--folders", "good", "empty"], "empty", "holds no .h or .cpp file"),
            (["--folders", "missing"], "missing", "does not exist"),
        ]
        for args, folder, says in cases:
            with self.subTest(args=args):
                flag = args[:1] if args[0] == "--folders" else []
                code, out = run(*flag, self.root, *args[len(flag):])
                self.assertNotEqual(code, 0, out)
                self.assertIn(f"{folder}: {says}", out)
                self.assertNotIn("files read", out)

    def test_a_root_that_does_not_exist_fails(self):
        code, out = run(self.root / "gone", "good")
        self.assertNotEqual(code, 0, out)
        self.assertIn("good: does not exist", out)

    def test_folders_with_sources_are_read_and_judged(self):
        # A folder holding one header, deep down, is enough to read.
        self.write("deep/x/y/z.cpp", '#include "good/a.h"\n')
        cases = [
            (["good"], 0, "2 files read, 0 include loop(s)"),
            (["deep"], 0, "1 files read, 0 include loop(s)"),
            (["good", "deep"], 0, "3 files read, 0 include loop(s)"),
            (["--folders", "good", "deep"], 0, "3 files read, 0 folder loop(s)"),
        ]
        for args, expected, says in cases:
            with self.subTest(args=args):
                flag = args[:1] if args[0] == "--folders" else []
                code, out = run(*flag, self.root, *args[len(flag):])
                self.assertEqual(code, expected, out)
                self.assertIn(says, out)

    def test_a_loop_still_fails(self):
        self.write("good/b.h", '#pragma once\n#include "good/a.h"\n')
        code, out = run(self.root, "good")
        self.assertEqual(code, 1, out)
        self.assertIn("include loop: good/a.h <-> good/b.h", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
