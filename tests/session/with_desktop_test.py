#!/usr/bin/env python3
"""scripts/with-desktop when its X server runs but lets no client in: the
session's start waits until a client can connect, and otherwise ends that
server and tries a fresh display. An Xvfb stand-in on PATH starts the real
Xvfb, its first starts with a cookie no client of the session holds (as a
server that cannot be reached is seen from outside: it runs, and every
client is refused). The window manager is such a client too: an openbox
stand-in fails its first starts as openbox does when it cannot open the
display, and a fresh display is tried for it. A keyring daemon that takes
its name on the bus only a while after it has forked away is waited for,
and whatever the session started has ended when the script returns."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent.parent
WITH_DESKTOP = SOURCE / "scripts" / "with-desktop"

XVFB_STAND_IN = """#!/usr/bin/env bash
set -eu
starts=$(( $(cat "$XVFB_STATE/starts" 2>/dev/null || echo 0) + 1 ))
echo "$starts" >"$XVFB_STATE/starts"
echo "$$" >>"$XVFB_STATE/pids"
if [ "$starts" -le "$XVFB_REFUSING" ]; then
  xauth -q -f "$XVFB_STATE/cookie" add :0 MIT-MAGIC-COOKIE-1 0123456789abcdef0123456789abcdef
  exec "$XVFB_REAL" -auth "$XVFB_STATE/cookie" "$@"
fi
exec "$XVFB_REAL" "$@"
"""

OPENBOX_STAND_IN = """#!/usr/bin/env bash
set -eu
starts=$(( $(cat "$XVFB_STATE/wm-starts" 2>/dev/null || echo 0) + 1 ))
echo "$starts" >"$XVFB_STATE/wm-starts"
if [ "$starts" -le "$WM_FAILING" ]; then
  echo "Openbox-Message: Failed to open the display from the DISPLAY environment variable." >&2
  exit 1
fi
exec "$OPENBOX_REAL" "$@"
"""

KEYRING_STAND_IN = """#!/usr/bin/env bash
set -eu
daemonize=""
control=""
for arg in "$@"; do
  case $arg in
    --daemonize) daemonize=1 ;;
    --control-directory=*) control=${arg#*=} ;;
  esac
done
if [ -z "$daemonize" ]; then exec "$KEYRING_REAL" "$@"; fi
# Says where it runs at once, as the real one does once it has forked, and
# starts the real one only $KEYRING_LATE s later (a slow start under load).
password=$(cat)
( sleep "$KEYRING_LATE"; printf '%s' "$password" | "$KEYRING_REAL" "$@" ) \
  </dev/null >/dev/null 2>&1 &
echo "GNOME_KEYRING_CONTROL=$control"
echo "GNOME_KEYRING_PID=$!"
"""

# (refusing X starts, failing window manager starts, the session runs the
# command, X servers started)
CASES = [
    (0, 0, True, 1),
    (1, 0, True, 2),
    (3, 0, False, 3),
    (0, 1, True, 2),
    (1, 1, True, 3),
]


def running(pid):
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):  # gone before the open, or the read
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def marked(mark):
    """The processes whose environment holds `mark`."""
    found = []
    for environ in pathlib.Path("/proc").glob("[0-9]*/environ"):
        try:
            if mark.encode() in environ.read_bytes().split(b"\0"):
                found.append(environ.parent.name)
        except OSError:  # gone, or not ours to read
            pass
    return found


class WithDesktopTest(unittest.TestCase):
    def test_a_server_no_client_can_reach_is_replaced_by_a_fresh_display(self):
        real = shutil.which("Xvfb")
        real_wm = shutil.which("openbox")
        if real is None or real_wm is None:
            self.skipTest("needs Xvfb and openbox")
        for refusing, wm_failing, runs, started in CASES:
            with self.subTest(refusing=refusing, wm_failing=wm_failing), \
                    tempfile.TemporaryDirectory() as folder:
                state = pathlib.Path(folder)
                bin_folder = state / "bin"
                bin_folder.mkdir()
                stand_in = bin_folder / "Xvfb"
                stand_in.write_text(XVFB_STAND_IN)
                stand_in.chmod(0o755)
                wm_stand_in = bin_folder / "openbox"
                wm_stand_in.write_text(OPENBOX_STAND_IN)
                wm_stand_in.chmod(0o755)
                env = dict(os.environ, XVFB_STATE=str(state), XVFB_REAL=real,
                           XVFB_REFUSING=str(refusing), OPENBOX_REAL=real_wm,
                           WM_FAILING=str(wm_failing),
                           PATH=f"{bin_folder}{os.pathsep}{os.environ['PATH']}")
                run = subprocess.run(
                    ["bash", str(WITH_DESKTOP), "sh", "-c",
                     'xdpyinfo >/dev/null && echo "a client connected to $DISPLAY"'],
                    env=env, capture_output=True, text=True, timeout=240)
                if runs:
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertIn("a client connected to :", run.stdout)
                else:
                    self.assertNotEqual(run.returncode, 0)
                    self.assertNotIn("a client connected", run.stdout)
                    self.assertIn("no X server let a client connect", run.stderr)
                self.assertEqual((state / "starts").read_text().strip(), str(started), run.stderr)
                # Every X server it started has ended with it.
                pids = (state / "pids").read_text().split()
                self.assertEqual([p for p in pids if running(p)], [])

    def test_a_keyring_that_serves_late_is_waited_for_and_ends_with_the_session(self):
        real = shutil.which("gnome-keyring-daemon")
        if real is None or shutil.which("secret-tool") is None:
            self.skipTest("needs gnome-keyring and secret-tool")
        with tempfile.TemporaryDirectory() as folder:
            bin_folder = pathlib.Path(folder)
            stand_in = bin_folder / "gnome-keyring-daemon"
            stand_in.write_text(KEYRING_STAND_IN)
            stand_in.chmod(0o755)
            # Every process of the run carries this in its environment.
            mark = f"WITH_DESKTOP_TEST_RUN={os.getpid()}-{folder}"
            env = dict(os.environ, KEYRING_REAL=real, KEYRING_LATE="2",
                       PATH=f"{bin_folder}{os.pathsep}{os.environ['PATH']}")
            env[mark.split("=", 1)[0]] = mark.split("=", 1)[1]
            # A secret stored and read back at once; a client that D-Bus
            # handed to a second keyring would wait for a password for
            # ever (cut short here).
            run = subprocess.run(
                ["bash", str(WITH_DESKTOP), "sh", "-c",
                 "printf kept | timeout 30 secret-tool store --label=late test late-keyring &&"
                 " timeout 30 secret-tool lookup test late-keyring"],
                env=env, capture_output=True, text=True, timeout=240)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stdout, "kept")
            # No daemon of the session outlives it.
            self.assertEqual(marked(mark), [])


if __name__ == "__main__":
    unittest.main()
