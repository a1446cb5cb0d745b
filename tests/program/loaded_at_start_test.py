#!/usr/bin/env python3
"""The libraries the program loads when it starts: the web engine (WebKitGTK
with JavaScriptCore and libsoup, a hundred libraries with theirs) is loaded
when the first web view needs it, and the sound server's client library
(with its sound file and codec libraries) at the first connection, never at
the start, which a start in the tray would otherwise wait for. Read from the
dynamic loader's own account (LD_DEBUG=files) of the program answering
`--version`.

  loaded_at_start_test.py PROGRAM"""

import os
import re
import subprocess
import sys
import unittest

PROGRAM = None
WEB_ENGINE = ("libwebkit2gtk-", "libjavascriptcoregtk-", "libsoup-")
SOUND_CLIENT = ("libpulse.", "libpulse-", "libpulsecommon-", "libsndfile.")


def loaded_at_start(program):
    env = dict(os.environ, LD_DEBUG="files")
    run = subprocess.run([program, "--version"], env=env, capture_output=True, text=True,
                         timeout=60, check=True)
    return run.stdout, {os.path.basename(m) for m in
                        re.findall(r"file=(\S+) \[0\];\s+needed by", run.stderr)}


class LoadedAtStart(unittest.TestCase):
    def test_the_web_engine_waits_for_the_first_web_view(self):
        answer, loaded = loaded_at_start(PROGRAM)
        self.assertTrue(answer.startswith("Tessavon "), answer)
        # The loader's account is read right: the tray's toolkit is there.
        self.assertTrue(any(name.startswith("libgtk-3") for name in loaded), sorted(loaded))
        early = sorted(name for name in loaded if name.startswith(WEB_ENGINE))
        self.assertEqual(early, [], "loaded at the start")

    def test_the_sound_client_waits_for_the_first_connection(self):
        _, loaded = loaded_at_start(PROGRAM)
        self.assertTrue(any(name.startswith("libgtk-3") for name in loaded), sorted(loaded))
        early = sorted(name for name in loaded if name.startswith(SOUND_CLIENT))
        self.assertEqual(early, [], "loaded at the start")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
