#!/usr/bin/env python3
"""The program's command line: help, the version and a refused option are
answered before anything starts, with no display, no log and no file
written.

  command_line_test.py PROGRAM"""

import os
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None

# The arguments, the exit status, and what stdout and stderr begin with.
CASES = [
    (["--help"], 0, "Usage: tessavon ", ""),
    (["-h"], 0, "Usage: tessavon ", ""),
    (["--minimized", "--help"], 0, "Usage: tessavon ", ""),
    (["--version"], 0, "Tessavon ", ""),
    (["--bogus"], 2, "", "tessavon: unknown option --bogus\n\nUsage: tessavon "),
    (["-x", "--help"], 2, "", "tessavon: unknown option -x\n"),
    (["tessavon://open", "--minimized", "-"], 2, "", "tessavon: unknown option -\n"),
]


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, folders, names in os.walk(folder) for name in names + folders)


class CommandLine(unittest.TestCase):
    def test_answered_without_a_display_or_a_log(self):
        for arguments, status, out, err in CASES:
            with self.subTest(arguments=arguments), tempfile.TemporaryDirectory() as home:
                env = {key: value for key, value in os.environ.items()
                       if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
                env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                           XDG_DATA_HOME=os.path.join(home, "data"),
                           XDG_STATE_HOME=os.path.join(home, "state"),
                           XDG_CACHE_HOME=os.path.join(home, "cache"))
                run = subprocess.run([PROGRAM] + arguments, env=env, capture_output=True,
                                     text=True, timeout=60)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertTrue(run.stdout.startswith(out), run.stdout)
                self.assertTrue(run.stderr.startswith(err), run.stderr)
                if status == 0 and out.startswith("Usage"):
                    for option in ("--minimized", "--version", "-h, --help"):
                        self.assertIn(option, run.stdout)
                self.assertEqual(files_under(home), [])

    def test_a_start_with_no_display_says_so_in_one_sentence(self):
        # No display is an ordinary mistake: the terminal shows why, and the
        # status says the start failed; nothing reads as a crash.
        with tempfile.TemporaryDirectory() as home:
            env = {key: value for key, value in os.environ.items()
                   if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                       XDG_DATA_HOME=os.path.join(home, "data"),
                       XDG_STATE_HOME=os.path.join(home, "state"),
                       XDG_CACHE_HOME=os.path.join(home, "cache"),
                       XDG_RUNTIME_DIR=home)
            run = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=60)
            self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertEqual(run.stderr, "Tessavon could not start: there is no display to show it on\n")
            self.assertNotIn("panic", run.stdout)
            self.assertNotIn(" error ", run.stdout)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
