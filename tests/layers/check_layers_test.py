#!/usr/bin/env python3
"""scripts/check-layers on small trees: each case writes a few files into a
fresh folder, runs the checker on it and expects it to pass or to name the
offending line. The last cases hold the checkout's own CMakeLists.txt, and a
copy with one link edge more, against the arrows."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent.parent
CHECKER = SOURCE / "scripts" / "check-layers"

# (name, files of the tree, the fault named or None when the tree is right)
CASES = [
    ("a layer includes one below it",
     {"src/base/a.hpp": "", "src/platform/p.hpp": '#include "base/a.hpp"\n',
      "src/recorder/r.cpp": '#include "base/a.hpp"\n#include "service/s.hpp"\n',
      "src/service/s.hpp": ""},
     None),
    ("a layer includes one above it",
     {"src/base/a.hpp": '#include "platform/p.hpp"\n', "src/platform/p.hpp": ""},
     "src/base/a.hpp:1: src/base/ may not include src/platform/"),
    ("two layers of one floor",
     {"src/state/x.hpp": '#include "local_asr/y.hpp"\n', "src/local_asr/y.hpp": ""},
     "src/state/x.hpp:1: src/state/ may not include src/local_asr/"),
    ("the shell reaches the recorder",
     {"src/shell/x.cpp": '#include "recorder/y.hpp"\n', "src/recorder/y.hpp": ""},
     "src/shell/x.cpp:1: src/shell/ may not include src/recorder/"),
    ("a desktop header outside the Linux back end",
     {"src/audio/x.cpp": "#include <pulse/simple.h>\n"},
     "src/audio/x.cpp:1: desktop header outside src/platform/linux/"),
    ("desktop headers in the Linux back end",
     {"src/platform/linux/y.cpp": '#include <gtk/gtk.h>\n#include "platform/tray.hpp"\n',
      "src/platform/tray.hpp": ""},
     None),
    ("the Linux back end reached past its interfaces",
     {"src/platform/x.cpp": '#include "platform/linux/y.hpp"\n',
      "src/platform/linux/y.hpp": ""},
     "src/platform/x.cpp:1: the Linux back end is reached only through src/platform/*.hpp"),
    ("a folder that is no layer",
     {"src/extra/x.hpp": ""},
     "src/extra/x.hpp: folder src/extra/ has no place in the layer order"),
    ("a test includes above its layer",
     {"tests/state/x_test.cpp": '#include "recorder/y.hpp"\n#include "support/z.hpp"\n'},
     "tests/state/x_test.cpp:1: tests/state/ may not include src/recorder/"),
    ("the benchmarks and helpers stand above everything",
     {"bench/x_bench.cpp": '#include "app/app.hpp"\n',
      "tests/support/h.hpp": '#include "recorder/y.hpp"\n'},
     None),
]


def run_checker(root: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECKER), str(root)], capture_output=True,
                          text=True, check=False)


class CheckLayers(unittest.TestCase):
    def expect(self, root: pathlib.Path, fault) -> None:
        ran = run_checker(root)
        if fault is None:
            self.assertEqual(ran.returncode, 0, ran.stderr)
        else:
            self.assertEqual(ran.returncode, 1, ran.stderr)
            self.assertIn(fault, ran.stderr)

    def test_cases(self):
        for name, files, fault in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                root = pathlib.Path(folder)
                for path, text in files.items():
                    (root / path).parent.mkdir(parents=True, exist_ok=True)
                    (root / path).write_text(text)
                self.expect(root, fault)

    def test_the_link_edges_are_the_arrows(self):
        cmake = (SOURCE / "CMakeLists.txt").read_text()
        edge = "tessavon_layer(tessavon_shell shell PUBLIC tessavon_state tessavon_context"
        self.assertIn(edge, cmake)
        for text, fault in [
            (cmake, None),
            (cmake.replace(edge, edge + " tessavon_local_asr"),
             "tessavon_shell links ['context', 'local_asr', 'state']"),
        ]:
            with self.subTest(fault), tempfile.TemporaryDirectory() as folder:
                root = pathlib.Path(folder)
                (root / "CMakeLists.txt").write_text(text)
                self.expect(root, fault)


if __name__ == "__main__":
    unittest.main()
