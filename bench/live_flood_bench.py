#!/usr/bin/env python3
"""The live-flood benchmark: what a fast live transcript leaves behind in the
program and in the pages' web process, and how far the pages fall behind it.

  python3 bench/live_flood_bench.py [--build build] [--program PATH] [--rounds 3]
                                    [--every 5] [--length 120] [--settle 40] [--quiet 20]
                                    [--lag-bound 300]

Runs itself in a private desktop (scripts/with-desktop) with the stand-in
service on loopback, signed in (a token in the session's keyring). A copy of
`pacat` named `zoom` holds the microphone, so the program records a call by
itself, with window "main" open and its recorder panel opened (a click on
the status strip's Recorder button). Once the recording's live-transcript
socket has been open `--settle` seconds, the stand-in sends a line every
`--every` ms for `--length` seconds (`tessavon-standin --live-flood`).

Each round prints, for the program's own process and for the pages' web
process (the web process that ran longest during the flood; the portal's is
another), the memory (RSS, /proc/PID/smaps_rollup) as the flood starts, at
its highest during it, and `--quiet` seconds after the pages have caught up,
with the growth from start to end, and the share of a core each used
through the flood; and the pages' lag: the seconds from the
flood's last line until the program and the pages' web process have both
been quiet (below a tenth of a core each, over a second), that is, until
the pages show the newest line and do nothing more. A lag not over after
`--lag-bound` seconds is printed as infinite. Then the medians of the rounds, with the load
average: on a shared machine compare only figures taken in the same minutes.
"""

import argparse
import os
import pathlib
import queue
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
import idle_bench  # noqa: E402  (its sampling of a process tree)
import recording_bench  # noqa: E402  (its stand-in lines, tones and folders)

ROOT = pathlib.Path(__file__).resolve().parent.parent
QUIET_SHARE = 0.10  # of a core: below it a process is taken as done


def cpu_and_rss(root_pid):
    """By process under `root_pid`: (CPU ns so far, RSS in kB)."""
    _, _, run_ns, rss, _ = idle_bench.sample(root_pid)
    cpu = {}
    for (pid, _), ns in run_ns.items():
        cpu[pid] = cpu.get(pid, 0) + ns
    return {pid: (cpu.get(pid, 0), rss.get(pid, 0)) for pid in rss}


def web_processes(sampled):
    return [pid for pid in sampled if idle_bench.process_name(pid).startswith("WebKitWebProces")]


def window_main():
    """The X window of window "main", once it shows."""
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tessavon$"],
                               capture_output=True, text=True).stdout.split()
        if found:
            return found[0]
        time.sleep(0.5)
    raise SystemExit("live_flood_bench: window \"main\" did not show in 90 s")


def open_panel(window):
    """A click on the status strip's Recorder button, the strip's last, at the
    right end of the window's foot."""
    geometry = dict(line.split("=", 1) for line in subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", window],
        capture_output=True, text=True, check=True).stdout.split())
    width, height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
    subprocess.run(["xdotool", "mousemove", "--window", window, str(width - 24),
                    str(height - 20), "click", "1"], check=True)


def one_round(command, env, standin, args):
    process = recording_bench.spawn(command, env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
    try:
        window = window_main()
        time.sleep(20)  # its pages load, and the strip shows once the portal has not claimed its bar
        open_panel(window)
        zoom = recording_bench.spawn([str(pathlib.Path(os.environ["HOME"]) / "bin/zoom"),
                                      "--record", "--device=virtual_mic"],
                                     stdout=subprocess.DEVNULL)
        try:
            return measure_flood(process, standin, args)
        finally:
            idle_bench.stop(zoom)
    finally:
        idle_bench.stop(process)
        standin.wait_for("session ended", 60)


def measure_flood(process, standin, args):
    if standin.wait_for("session started", 120) is None:
        raise SystemExit("live_flood_bench: the program started no recording in 120 s")
    if standin.wait_for("live flood started", args.settle + 60) is None:
        raise SystemExit("live_flood_bench: the flood did not start (no live transcript?)")
    start = cpu_and_rss(process.pid)
    started_at = time.monotonic()
    peak = {pid: rss for pid, (_, rss) in start.items()}
    ended_at = None
    # Through the flood: the highest memory of each process.
    while ended_at is None:
        try:
            line = standin.lines.get(timeout=1.0)
            if "live flood ended" in line:
                ended_at = time.monotonic()
        except queue.Empty:  # a second without a line
            pass
        for pid, (_, rss) in cpu_and_rss(process.pid).items():
            peak[pid] = max(peak.get(pid, 0), rss)
        if process.poll() is not None:
            raise SystemExit(f"live_flood_bench: the program ended ({process.returncode})")
    during = cpu_and_rss(process.pid)
    pages = max(web_processes(during),
                key=lambda pid: during[pid][0] - start.get(pid, (0, 0))[0])
    # After it: until both are quiet over a second.
    lag = None
    before = during
    while time.monotonic() - ended_at < args.lag_bound:
        time.sleep(1.0)
        now = cpu_and_rss(process.pid)
        for pid, (_, rss) in now.items():
            peak[pid] = max(peak.get(pid, 0), rss)
        busy = [(now[pid][0] - before[pid][0]) / 1e9 for pid in (process.pid, pages)
                if pid in now and pid in before]
        before = now
        if len(busy) == 2 and max(busy) < QUIET_SHARE:
            lag = time.monotonic() - 1.0 - ended_at
            break
    time.sleep(args.quiet)
    end = cpu_and_rss(process.pid)
    row = {}
    flood_s = ended_at - started_at
    for name, pid in (("program", process.pid), ("pages", pages)):
        used_ns = during.get(pid, (0, 0))[0] - start.get(pid, (0, 0))[0]
        row[f"{name} core in flood"] = used_ns / 1e9 / flood_s
        row[f"{name} MB at start"] = start.get(pid, (0, 0))[1] / 1024
        row[f"{name} MB at peak"] = peak.get(pid, 0) / 1024
        row[f"{name} MB at end"] = end.get(pid, (0, 0))[1] / 1024
        row[f"{name} MB grown"] = row[f"{name} MB at end"] - row[f"{name} MB at start"]
    row["lag s"] = lag if lag is not None else float("inf")
    return row


def built(args, name):
    """(the build folder, the program) of `args`, once they and the tools a
    recording of the stand-in needs are there; else `name` says what is missing."""
    build = pathlib.Path(args.build).resolve()
    program = pathlib.Path(args.program).resolve() if args.program else build / "tessavon"
    missing = [str(b) for b in (program, build / "tessavon-standin") if not b.exists()]
    missing += [tool for tool in ("sox", "pacat", "xdotool") if shutil.which(tool) is None]
    if missing:
        raise SystemExit(f"{name}: {', '.join(missing)} missing; build the program "
                         "and the stand-in, and run scripts/install-deps")
    return build, program


def inside(args):
    build, program = built(args, "live_flood_bench")
    home = pathlib.Path(os.environ["HOME"])
    standin_dir = home / "live-flood-bench-standin"
    standin, standin_lines, origin = recording_bench.signed_in_standin(
        build, standin_dir, "live_flood_bench",
        ["--live-flood", str(args.every), str(args.length), str(args.settle)])
    outside = []
    try:
        # The speaker's voice for as long as the run lasts; the meeting
        # application that holds the microphone starts with each round.
        outside += recording_bench.play("mic_feed", 3600, 440)
        zoom = home / "bin/zoom"
        zoom.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(shutil.which("pacat"), zoom)

        rows = []
        for n in range(args.rounds):
            env = recording_bench.fresh_folders(home / "live-flood-bench" / f"round-{n}", origin)
            row = one_round([str(program)], env, standin_lines, args)
            rows.append(row)
            print(f"round {n + 1}: " + ", ".join(f"{k} {v:.1f}" for k, v in row.items()))
            sys.stdout.flush()
        print(f"\na live line every {args.every} ms for {args.length} s "
              f"({pathlib.Path(program).name}; medians of {len(rows)} rounds, ranges; "
              f"load average {os.getloadavg()[0]:.2f})")
        for figure in rows[0]:
            values = [r[figure] for r in rows]
            print(f"{figure:<24}{statistics.median(values):>10.1f}   "
                  f"({min(values):.1f} to {max(values):.1f})")
        sys.stdout.flush()
    finally:
        for process in reversed(outside):
            idle_bench.stop(process)
        standin.terminate()
        standin.wait(timeout=20)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--program", help="the program to measure (default: BUILD/tessavon)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--every", type=int, default=5, help="ms between the flood's lines")
    parser.add_argument("--length", type=int, default=120, help="seconds the flood lasts")
    parser.add_argument("--settle", type=int, default=40,
                        help="seconds of recording before the flood")
    parser.add_argument("--quiet", type=float, default=20.0,
                        help="seconds after the pages caught up before the end's memory")
    parser.add_argument("--lag-bound", type=float, default=300.0,
                        help="seconds after the flood that the pages may take to catch up")
    args = parser.parse_args()
    idle_bench.in_private_desktop("live_flood_bench", __file__, lambda: inside(args))


if __name__ == "__main__":
    main()
