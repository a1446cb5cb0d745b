#!/usr/bin/env python3
"""The program `make run` starts: the objects `make test` builds, linked with
the local stand-in's origin as the service's default (its own origin file and
pages), in the same build folder: after `make test`, `make run` compiles
nothing of the program again.

  run_program_test.py SOURCE_DIR BUILD_DIR"""

import os
import re
import shlex
import subprocess
import sys
import unittest

SOURCE = None
BUILD = None


def ninja_commands(target):
    run = subprocess.run(["ninja", "-C", BUILD, "-t", "commands", target], capture_output=True,
                         text=True, timeout=120, check=True)
    return set(run.stdout.splitlines())


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    raise AssertionError(f"{name} is not in the build's cache")


class RunProgram(unittest.TestCase):
    def test_make_run_builds_and_starts_the_program_of_the_test_build(self):
        # Not the options of a `make test` this runs under (its jobserver, SANITIZE=1).
        env = {key: value for key, value in os.environ.items()
               if key not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        run = subprocess.run(["make", "-n", "run", f"BUILD={BUILD}"], cwd=SOURCE, env=env,
                             capture_output=True, text=True, timeout=120, check=True)
        lines = run.stdout.splitlines()
        builds = [shlex.split(line) for line in lines if line.startswith("cmake --build ")]
        ours = [words for words in builds if "tessavon-run" in words]
        self.assertEqual(len(ours), 1, run.stdout)
        self.assertEqual(ours[0][2], BUILD)
        # No build folder of its own is configured beside the test build's.
        configured = re.findall(r"cmake -S \. -B (\S+)", run.stdout)
        self.assertTrue(all(folder == BUILD for folder in configured), configured)
        self.assertIn(os.path.join(BUILD, "run-program", "tessavon"), run.stdout)

    def test_only_the_origin_and_the_pages_are_compiled_for_it(self):
        extra = ninja_commands("tessavon-run") - ninja_commands("tessavon")
        compiled = [line for line in extra if " -c " in line]
        self.assertEqual(len(compiled), 2, "\n".join(compiled))
        for line in compiled:
            source = shlex.split(line)[-1]
            self.assertIn(os.path.join("generated", "run", ""), source)

    def test_its_default_origin_is_the_stand_ins(self):
        origin = cache_value("TESSAVON_RUN_ORIGIN").encode()
        self.assertTrue(origin.startswith(b"http://127.0.0.1:"), origin)
        with open(os.path.join(BUILD, "run-program", "tessavon"), "rb") as program:
            # The whole text, ended where it ends (a sanitizer build puts a
            # guard zone, not a NUL, before a string).
            self.assertIn(origin + b"\0", program.read())
        with open(os.path.join(BUILD, "tessavon"), "rb") as program:
            self.assertNotIn(origin, program.read())


if __name__ == "__main__":
    SOURCE, BUILD = os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))
    unittest.main()
