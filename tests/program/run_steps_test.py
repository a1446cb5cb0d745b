#!/usr/bin/env python3
"""The steps `make run` takes before the program starts, run again with
nothing to do: `scripts/install-deps` asks the package database once and
installs only what is missing; whisper.cpp is built and installed again only
for another source or a file of its install that is gone;
`scripts/install-desktop-entries` writes no file and asks the desktop's
databases nothing when they already say what it would make them say, and does
its whole work when they do not.

  run_steps_test.py SOURCE_DIR"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
BOUND = 120  # seconds; only catches a hang

# Each stand-in logs its arguments; dpkg-query answers from FAKE_STATUS
# ("name=status" lines; a package not named there is not installed).
FAKES = {
    "dpkg-query": r"""#!/usr/bin/env bash
echo "dpkg-query $*" >>"$FAKE_LOG"
format=""
names=()
for a in "$@"; do
  case $a in
    -f=*) format=${a#-f=} ;;
    -*) ;;
    *) names+=("$a") ;;
  esac
done
exec awk -v format="$format" -v names="${names[*]}" '
  { at = index($0, "="); status[substr($0, 1, at - 1)] = substr($0, at + 1) }
  END {
    n = split(names, list, " ")
    for (i = 1; i <= n; i++) {
      name = list[i]
      if (!(name in status)) {
        print "dpkg-query: no packages found matching " name > "/dev/stderr"
        missing = 1
        continue
      }
      out = format
      gsub(/\$\{Package\}/, name, out)
      gsub(/\$\{Status\}/, status[name], out)
      printf "%s", out
    }
    exit missing
  }' "$FAKE_STATUS"
""",
    "apt-get": "#!/bin/sh\necho \"apt-get $*\" >>\"$FAKE_LOG\"\n",
    # Its install makes the files its build folder's manifest names.
    "cmake": r"""#!/usr/bin/env bash
echo "cmake $*" >>"$FAKE_LOG"
if [ "$1" = --build ] && [ -n "${FAKE_BUILD_FAILS:-}" ]; then exit 1; fi
if [ "$1" = --install ]; then
  while IFS= read -r f; do mkdir -p "$(dirname "$f")" && : >"$f"; done <"$2/install_manifest.txt"
fi
""",
    "sudo": "#!/bin/sh\nexec \"$@\"\n",
    "npm": "#!/bin/sh\necho \"npm $*\" >>\"$FAKE_LOG\"\nexit 1\n",
    "update-desktop-database": r"""#!/usr/bin/env bash
echo "update-desktop-database $*" >>"$FAKE_LOG"
dir=${!#}
{
  echo "[MIME Cache]"
  for entry in "$dir"/*.desktop; do
    types=$(sed -n 's/^MimeType=//p' "$entry" | tr ';' ' ')
    for t in $types; do echo "$t=$(basename "$entry");"; done
  done
} >"$dir/mimeinfo.cache"
""",
}


class Fakes:
    """A folder of stand-in commands put first on PATH, and their log."""

    def __init__(self, top, names):
        self.bin = os.path.join(top, "bin")
        self.log = os.path.join(top, "calls.log")
        os.makedirs(self.bin)
        open(self.log, "w", encoding="utf-8").close()
        for name in names:
            path = os.path.join(self.bin, name)
            with open(path, "w", encoding="utf-8") as script:
                script.write(FAKES[name])
            os.chmod(path, 0o755)

    def env(self, **more):
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], FAKE_LOG=self.log)
        env.update(more)
        return env

    def calls(self, command=None):
        with open(self.log, encoding="utf-8") as log:
            lines = log.read().splitlines()
        open(self.log, "w", encoding="utf-8").close()
        return [line for line in lines if command is None or line.split()[0] == command]


def packages_of_install_deps():
    """The package names scripts/install-deps lists."""
    with open(os.path.join(SOURCE, "scripts", "install-deps"), encoding="utf-8") as script:
        text = script.read()
    body = text[text.index("packages=(") + len("packages=("):]
    body = body[:body.index("\n)")]
    names = []
    for line in body.splitlines():
        names += line.split("#", 1)[0].split()
    return names


def every_package_installed(top):
    """Stand-ins for the package tools and cmake, with a package database that
    says every package of scripts/install-deps is installed: the fakes and
    the database's file."""
    fakes = Fakes(top, ["dpkg-query", "apt-get", "sudo", "npm", "cmake"])
    status = os.path.join(top, "status")
    with open(status, "w", encoding="utf-8") as f:
        f.write("".join(f"{name}=install ok installed\n" for name in packages_of_install_deps()))
    return fakes, status


class InstallDeps(unittest.TestCase):
    def run_install_deps(self, status_lines):
        with tempfile.TemporaryDirectory() as top:
            fakes = Fakes(top, ["dpkg-query", "apt-get", "sudo", "npm"])
            status = os.path.join(top, "status")
            with open(status, "w", encoding="utf-8") as f:
                f.write("".join(f"{name}={value}\n" for name, value in status_lines.items()))
            run = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "install-deps")],
                                 env=fakes.env(FAKE_STATUS=status), capture_output=True, text=True,
                                 timeout=BOUND)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            return fakes.calls()

    def test_the_package_database_is_asked_once_and_only_the_missing_are_installed(self):
        packages = packages_of_install_deps()
        self.assertIn("xdotool", packages)
        self.assertIn("openbox", packages)
        installed = "install ok installed"
        cases = [
            # (what the database says beside "installed" for the rest, what is installed)
            ({}, []),
            ({"xdotool": None}, ["xdotool"]),
            ({"xdotool": None, "openbox": "deinstall ok config-files"}, ["openbox", "xdotool"]),
            ({"openbox": "install ok half-configured"}, ["openbox"]),
        ]
        for differing, expected in cases:
            with self.subTest(differing=differing):
                status = {name: installed for name in packages}
                for name, value in differing.items():
                    if value is None:
                        del status[name]
                    else:
                        status[name] = value
                calls = self.run_install_deps(status)
                asked = [line for line in calls if line.startswith("dpkg-query ")]
                self.assertEqual(len(asked), 1, asked[:3])
                installs = [line.split() for line in calls if line.startswith("apt-get ")
                            and " install " in line]
                if not expected:
                    self.assertEqual([line for line in calls if line.startswith("apt-get ")], [])
                    continue
                self.assertEqual(len(installs), 1, calls)
                named = [word for word in installs[0][2:] if not word.startswith("-")]
                self.assertEqual(sorted(named), expected)
                self.assertNotIn("npm", " ".join(calls))


class WhisperStep(unittest.TestCase):
    def test_whisper_is_built_and_installed_only_when_its_install_is_not_that_of_its_source(self):
        with tempfile.TemporaryDirectory() as top:
            fakes, status = every_package_installed(top)
            build = os.path.join(top, "build-whisper")
            os.makedirs(build)
            open(os.path.join(build, "CMakeCache.txt"), "w", encoding="utf-8").close()
            library = os.path.join(build, "prefix", "lib", "libwhisper.a")
            with open(os.path.join(build, "install_manifest.txt"), "w", encoding="utf-8") as f:
                f.write(library + "\n" + os.path.join(build, "prefix", "include", "whisper.h"))
            stamp = os.path.join(build, "installed-source")
            with open(os.path.join(SOURCE, "third_party", "whisper.cpp", ".tessavon-source"),
                      encoding="utf-8") as source:
                source_stamp = source.read()
            # Not the options of a `make test` this runs under.
            env = {key: value for key, value in fakes.env(FAKE_STATUS=status).items()
                   if key not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}

            def make_whisper(**more):
                run = subprocess.run(["make", "--no-print-directory", "whisper",
                                      f"WHISPER_BUILD={build}"], cwd=SOURCE, env=dict(env, **more),
                                     capture_output=True, text=True, timeout=BOUND)
                return run.returncode, [call.split()[:2] for call in fakes.calls("cmake")]

            both = [["cmake", "--build"], ["cmake", "--install"]]
            self.assertEqual(make_whisper(), (0, both))
            with open(stamp, encoding="utf-8") as f:
                self.assertEqual(f.read(), source_stamp)
            self.assertTrue(os.path.isdir(os.path.join(build, "prefix", "bin")))
            self.assertEqual(make_whisper(), (0, []))
            # A file of the install is gone.
            os.remove(library)
            self.assertEqual(make_whisper(), (0, both))
            # Installed from another source.
            with open(stamp, "w", encoding="utf-8") as f:
                f.write("sha512-another\n")
            self.assertEqual(make_whisper(), (0, both))
            self.assertEqual(make_whisper(), (0, []))
            # A build that failed leaves no stamp: the next one builds again.
            os.remove(library)
            code, calls = make_whisper(FAKE_BUILD_FAILS="1")
            self.assertNotEqual(code, 0)
            self.assertEqual(calls, [["cmake", "--build"]])
            self.assertFalse(os.path.exists(stamp))
            self.assertEqual(make_whisper(), (0, both))


class RunWithoutADisplay(unittest.TestCase):
    def test_make_run_stops_before_it_builds_or_writes_into_the_home_folder(self):
        with tempfile.TemporaryDirectory() as top:
            fakes, status = every_package_installed(top)
            # whisper.cpp installed from this source, and a configured build folder.
            whisper = os.path.join(top, "build-whisper")
            os.makedirs(os.path.join(whisper, "prefix", "bin"))
            open(os.path.join(whisper, "CMakeCache.txt"), "w", encoding="utf-8").close()
            open(os.path.join(whisper, "install_manifest.txt"), "w", encoding="utf-8").close()
            shutil.copy(os.path.join(SOURCE, "third_party", "whisper.cpp", ".tessavon-source"),
                        os.path.join(whisper, "installed-source"))
            build = os.path.join(top, "build")
            os.makedirs(build)
            open(os.path.join(build, "build.ninja"), "w", encoding="utf-8").close()
            open(os.path.join(build, "CMakeCache.txt"), "w", encoding="utf-8").close()
            home = os.path.join(top, "home")
            os.makedirs(home)
            env = {key: value for key, value in fakes.env(FAKE_STATUS=status, HOME=home).items()
                   if key not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "DISPLAY",
                                  "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CONFIG_HOME")}
            # No display named, and one named that nothing serves.
            for display, said in ((None, "there is no display"), (":977", "does not answer")):
                with self.subTest(display=display):
                    run = subprocess.run(
                        ["make", "--no-print-directory", "run", f"BUILD={build}",
                         f"WHISPER_BUILD={whisper}"], cwd=SOURCE,
                        env=env if display is None else dict(env, DISPLAY=display),
                        capture_output=True, text=True, timeout=BOUND)
                    self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
                    self.assertIn(said, run.stderr)
                    self.assertEqual(fakes.calls("cmake"), [])
                    self.assertEqual(os.listdir(home), [])
                    self.assertFalse(os.path.exists(os.path.join(build, "run")))


class InstallDesktopEntries(unittest.TestCase):
    def setUp(self):
        if shutil.which("xdg-mime") is None:
            self.skipTest("xdg-mime (xdg-utils, from scripts/install-deps) is not installed")
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        self.fakes = Fakes(self.top, ["update-desktop-database"])
        home = os.path.join(self.top, "home")
        self.data = os.path.join(home, ".local", "share")
        self.config = os.path.join(home, ".config")
        self.env = self.fakes.env(HOME=home, XDG_DATA_HOME=self.data, XDG_CONFIG_HOME=self.config)
        # xdg-mime's own tools are the real ones: its calls are told apart by a
        # wrapper that logs them.
        real = self.xdg_mime = shutil.which("xdg-mime")
        wrapper = os.path.join(self.fakes.bin, "xdg-mime")
        with open(wrapper, "w", encoding="utf-8") as script:
            script.write(f"#!/bin/sh\necho \"xdg-mime $*\" >>\"$FAKE_LOG\"\nexec {real} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        self.entry = os.path.join(self.data, "applications", "com.tessavon.Desktop.desktop")
        self.files = [
            self.entry,
            os.path.join(self.data, "icons/hicolor/128x128/apps/com.tessavon.Desktop.png"),
            os.path.join(self.data, "icons/hicolor/32x32/apps/com.tessavon.Desktop.png"),
            os.path.join(self.config, "mimeapps.list"),
            os.path.join(self.data, "applications", "mimeinfo.cache"),
        ]

    def install(self, program):
        run = subprocess.run(
            ["bash", os.path.join(SOURCE, "scripts", "install-desktop-entries"), program],
            env=self.env, capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn(f"links open {program}", run.stdout)
        return self.fakes.calls()

    def stamps(self):
        return {path: (os.stat(path).st_ino, os.stat(path).st_mtime_ns) for path in self.files}

    def default_handler(self):
        run = subprocess.run([self.xdg_mime, "query", "default", "x-scheme-handler/tessavon"],
                             env=self.env, capture_output=True, text=True, timeout=BOUND)
        return run.stdout.strip()

    def test_run_again_it_changes_nothing_and_asks_nothing(self):
        first = self.install("/opt/tessavon/bin/tessavon")
        self.assertEqual(len([c for c in first if c.startswith("xdg-mime default")]), 1, first)
        self.assertEqual(len([c for c in first if c.startswith("update-desktop-database")]), 1,
                         first)
        written = self.stamps()
        self.assertEqual(self.install("/opt/tessavon/bin/tessavon"), [])
        self.assertEqual(self.stamps(), written)
        self.assertEqual(self.default_handler(), "com.tessavon.Desktop.desktop")

    def test_what_no_longer_says_what_it_should_is_made_again(self):
        self.install("/opt/tessavon/bin/tessavon")
        # The program moved: the entry names the new place, and the cache is made again.
        calls = self.install("/home/someone/tessavon/tessavon")
        with open(self.entry, encoding="utf-8") as entry:
            self.assertIn("Exec=/home/someone/tessavon/tessavon %u\n", entry.read())
        self.assertEqual([c.split()[0] for c in calls], ["update-desktop-database"])
        # Another program took the links: they are given back.
        with open(os.path.join(self.config, "mimeapps.list"), "w", encoding="utf-8") as listed:
            listed.write("[Default Applications]\nx-scheme-handler/tessavon=other.desktop\n")
        calls = self.install("/home/someone/tessavon/tessavon")
        self.assertEqual([c.split()[:2] for c in calls], [["xdg-mime", "default"]])
        self.assertEqual(self.default_handler(), "com.tessavon.Desktop.desktop")
        # An icon that differs is written again; the rest is left.
        icon = self.files[2]
        with open(icon, "wb") as changed:
            changed.write(b"not the icon")
        before = self.stamps()
        self.assertEqual(self.install("/home/someone/tessavon/tessavon"), [])
        after = self.stamps()
        with open(icon, "rb") as written, \
                open(os.path.join(SOURCE, "icons", "tessavon-32.png"), "rb") as source:
            self.assertEqual(written.read(), source.read())
        self.assertEqual({p: s for p, s in after.items() if p != icon},
                         {p: s for p, s in before.items() if p != icon})
        # The cache lost the entry: it is made again.
        os.remove(self.files[4])
        calls = self.install("/home/someone/tessavon/tessavon")
        self.assertEqual([c.split()[0] for c in calls], ["update-desktop-database"])


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
