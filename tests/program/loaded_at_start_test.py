#!/usr/bin/env python3
"""The libraries the program loads when it starts: the web engine (WebKitGTK
with JavaScriptCore and libsoup, a hundred libraries with theirs) is loaded
when the first web view needs it, the sound server's client library (with
its sound file and codec libraries) at the first connection, the Unicode
library at the first transcript local speech cleans, the archive library at
the first update unpacked, and the keyring library when the sign-in token is
read (off the main thread), never at the start, which a start in the tray
would otherwise wait for. Read from the dynamic loader's own account
(LD_DEBUG=files) of the program answering `--version`.

  loaded_at_start_test.py PROGRAM"""

import os
import re
import subprocess
import sys
import unittest

PROGRAM = None
# What waits for its first use: the libraries' names begin so.
LATER = {
    "the web engine, for the first web view": ("libwebkit2gtk-", "libjavascriptcoregtk-",
                                               "libsoup-"),
    "the sound client, for the first connection": ("libpulse.", "libpulse-", "libpulsecommon-",
                                                   "libsndfile."),
    "the Unicode library, for the first transcript cleaned": ("libicuuc.", "libicudata."),
    "the archive library, for the first update unpacked": ("libarchive.",),
    "the keyring library, for the token's read on the blocking pool": ("libsecret-1.",),
}


def loaded_at_start(program):
    env = dict(os.environ, LD_DEBUG="files")
    run = subprocess.run([program, "--version"], env=env, capture_output=True, text=True,
                         timeout=60, check=True)
    return run.stdout, {os.path.basename(m) for m in
                        re.findall(r"file=(\S+) \[0\];\s+needed by", run.stderr)}


class LoadedAtStart(unittest.TestCase):
    def test_what_a_first_use_needs_waits_for_it(self):
        answer, loaded = loaded_at_start(PROGRAM)
        self.assertTrue(answer.startswith("Tessavon "), answer)
        # The loader's account is read right: the tray's toolkit is there.
        self.assertTrue(any(name.startswith("libgtk-3") for name in loaded), sorted(loaded))
        for what, names in LATER.items():
            with self.subTest(what):
                early = sorted(name for name in loaded if name.startswith(names))
                self.assertEqual(early, [], "loaded at the start")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
