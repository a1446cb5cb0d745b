#!/usr/bin/env python3
"""The long-text benchmark: what one long line from the service costs the
program and the pages' web processes over a long recording.

  python3 bench/long_text_bench.py [--build build] [--program PATH] [--bytes 400000]
                                   [--after 20] [--length 240] [--settle 15] [--every 10]

Runs itself in a private desktop (scripts/with-desktop) with the stand-in
service on loopback, signed in (a token in the session's keyring). A copy of
`pacat` named `zoom` holds the microphone, so the program records a call by
itself, with window "main" open and its recorder panel opened: every
recorder state goes to each of its pages. Once the recording's audio has
lasted `--after` seconds, the stand-in sends one `transcript_final` of
`--bytes` bytes on the audio socket (`tessavon-standin --large-final`); the
recorder state carries that line from then on, four times a second while the
meters move.

The memory (RSS, /proc/PID/smaps_rollup) of the program's own process and of
its web processes together is looked at every `--every` seconds: just
before the line, `--settle` seconds after it (what the line itself costs,
once), at the end of `--length` seconds of recording after it, and once the
call has ended and the recording stopped. The figure that counts is the
growth from the settled look to the end: a state that leaves its copies
behind grows by the line's size at each publish and each page (megabytes a
second); one that does not stays within a few MB. With the load average:
on a shared machine compare only figures taken in the same minutes.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
import idle_bench  # noqa: E402  (its sampling of a process tree)
import live_flood_bench  # noqa: E402  (window "main" and its panel, the memory by process)
import recording_bench  # noqa: E402  (its stand-in lines, tones and folders)


def memory_mb(root_pid):
    """(the program's RSS, its web processes' RSS together), in MB."""
    sampled = live_flood_bench.cpu_and_rss(root_pid)
    program = sampled.get(root_pid, (0, 0))[1] / 1024
    pages = sum(sampled[pid][1] for pid in live_flood_bench.web_processes(sampled)) / 1024
    return program, pages


def measure(process, zoom, standin, args):
    if standin.wait_for("session started", 120) is None:
        raise SystemExit("long_text_bench: the program started no recording in 120 s")
    # Just before the line: its audio has lasted nearly `--after` seconds.
    time.sleep(max(args.after - 3, 0))
    looks = {"before the line": memory_mb(process.pid)}
    if standin.wait_for("large final sent", args.after + 60) is None:
        raise SystemExit("long_text_bench: the stand-in sent no long line")
    sent_at = time.monotonic()
    time.sleep(args.settle)
    looks["settled"] = memory_mb(process.pid)
    highest = list(looks["settled"])
    while time.monotonic() - sent_at < args.length:
        time.sleep(min(args.every, max(args.length - (time.monotonic() - sent_at), 0.1)))
        if process.poll() is not None:
            raise SystemExit(f"long_text_bench: the program ended ({process.returncode})")
        now = memory_mb(process.pid)
        highest = [max(a, b) for a, b in zip(highest, now)]
    looks["at the end"] = memory_mb(process.pid)
    looks["highest after settling"] = tuple(highest)
    # The call ends: the recording stops by itself.
    idle_bench.stop(zoom)
    if standin.wait_for("session ended", 180) is None:
        raise SystemExit("long_text_bench: the recording did not stop within 180 s of the call")
    time.sleep(args.settle)
    looks["after the stop"] = memory_mb(process.pid)
    return looks


def inside(args):
    build, program = live_flood_bench.built(args, "long_text_bench")
    home = pathlib.Path(os.environ["HOME"])
    standin, standin_lines, origin = recording_bench.signed_in_standin(
        build, home / "long-text-bench-standin", "long_text_bench",
        ["--large-final", str(args.bytes), str(args.after)])
    outside = []
    try:
        outside += recording_bench.play("mic_feed", 3600, 440)
        zoom_binary = home / "bin/zoom"
        zoom_binary.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(shutil.which("pacat"), zoom_binary)
        env = recording_bench.fresh_folders(home / "long-text-bench", origin)
        process = recording_bench.spawn([str(program)], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        try:
            window = live_flood_bench.window_main()
            time.sleep(20)  # its pages load, and the strip shows
            live_flood_bench.open_panel(window)
            zoom = recording_bench.spawn([str(zoom_binary), "--record", "--device=virtual_mic"],
                                         stdout=subprocess.DEVNULL)
            try:
                looks = measure(process, zoom, standin_lines, args)
            finally:
                idle_bench.stop(zoom)
        finally:
            idle_bench.stop(process)
        print(f"one final line of {args.bytes} bytes after {args.after} s of a recording, "
              f"then {args.length} s more ({program.name}; load average "
              f"{os.getloadavg()[0]:.2f})")
        print(f"{'MB':<26}{'program':>10}{'pages':>10}")
        for name, (own, pages) in looks.items():
            print(f"{name:<26}{own:>10.1f}{pages:>10.1f}")
        settled, end = looks["settled"], looks["at the end"]
        print(f"{'grown after settling':<26}{end[0] - settled[0]:>10.1f}"
              f"{end[1] - settled[1]:>10.1f}")
        sys.stdout.flush()
    finally:
        for process in reversed(outside):
            idle_bench.stop(process)
        standin.terminate()
        standin.wait(timeout=20)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(live_flood_bench.ROOT / "build"))
    parser.add_argument("--program", help="the program to measure (default: BUILD/tessavon)")
    parser.add_argument("--bytes", type=int, default=400_000, help="the long line's size")
    parser.add_argument("--after", type=int, default=20,
                        help="seconds of the recording's audio before the line")
    parser.add_argument("--length", type=float, default=240.0,
                        help="seconds the recording goes on after the line")
    parser.add_argument("--settle", type=float, default=15.0,
                        help="seconds after the line (and after the stop) before a look")
    parser.add_argument("--every", type=float, default=10.0, help="seconds between looks")
    args = parser.parse_args()
    idle_bench.in_private_desktop("long_text_bench", __file__, lambda: inside(args))


if __name__ == "__main__":
    main()
