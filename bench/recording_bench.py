#!/usr/bin/env python3
"""The recording benchmark: what the whole program costs while it records a
call, beside a bare capture of the same two streams in the same minutes.

  python3 bench/recording_bench.py [--build build] [--rounds 3] [--settle 30] [--window 40]
                                   [--only main|minimized] [--threads] [--processes]

Runs itself in a private desktop (scripts/with-desktop) with the stand-in
service on loopback, signed in (a token in the session's keyring). A tone
plays into the virtual microphone's feed and into the call's sink, and a
copy of `pacat` named `zoom` holds the microphone: the program sees a Zoom
call and records it by itself. Two comparisons, each in rounds:

  main       the program with window "main" open on the portal, its status
             strip showing the recording (the clock, the recorder's state,
             the live lines the stand-in writes);
  minimized  the program `--minimized`: the floating bar shows the recording.

The reference is what a recording needs at the least: two `parec | sox`
pipelines, one for the microphone and one for the call's sink's monitor,
each capturing its source in the format and at the rate the program asks
for (32-bit float, the source's own rate and channels) and converting it to
16 kHz mono 16-bit, as the program does before it sends.

In each round the program starts, and once the stand-in has said its
recording's start the reference starts beside it; both are measured over the
same `--window` seconds, after `--settle` seconds (window "main" and the
portal have loaded by then; on a busy machine give them longer), so that a
change of the machine's load lands on both. Each side's figure is the CPU
time of every thread of every process it started (the program's web
processes included), in milliseconds a second (/proc/PID/task/*/schedstat),
and the thread wake-ups a second (the voluntary context switches); each as
the median of the rounds with their range, and the ratio program /
reference. The threads are looked at every 0.2 s through the window: a
thread that ends inside it keeps what it had run by its last look, and how
many ended is a figure of its own; one that starts inside it counts from
zero. The load average is printed with them. The processes that play the
tones and hold the microphone belong to neither side.
"""

import argparse
import json
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
import idle_bench  # noqa: E402  (its sampling of a process tree)

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Seconds the pipelines run before they are measured: they start in moments.
REFERENCE_SETTLE = 5


def source_format(name):
    """(rate, channels) of a PulseAudio source, as `pactl` lists it."""
    listed = subprocess.run(["pactl", "list", "short", "sources"], capture_output=True,
                            text=True, check=True).stdout
    for line in listed.splitlines():
        fields = line.split("\t")
        if len(fields) >= 4 and fields[1] == name:
            words = fields[3].split()  # e.g. "s16le 2ch 44100Hz"
            return int(words[2].rstrip("Hz")), int(words[1].rstrip("ch"))
    raise SystemExit(f"recording_bench: the sound server has no source {name}")


def reference_command(sources):
    """One shell that runs a `parec | sox` pipeline for each source."""
    pipelines = []
    for source in sources:
        rate, channels = source_format(source)
        pipelines.append(
            f"parec --device={source} --raw --format=float32le --rate={rate} "
            f"--channels={channels} --latency-msec=20 | "
            f"sox -q -t raw -e floating-point -b 32 -r {rate} -c {channels} - "
            f"-t raw -e signed-integer -b 16 -r 16000 -c 1 - > /dev/null &")
    return ["bash", "-c", " ".join(pipelines) + " wait"]


class Lines:
    """A process's output lines, read as they come."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, words, bound):
        deadline = time.monotonic() + bound
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if words in line:
                return line


# How often the threads are looked at through a window: a thread that ends
# inside it loses at most what it ran since its last look.
LOOK_EVERY = 0.2


def thread_counts(root_pid):
    """(voluntary context switches, nanoseconds run) of every thread of the
    tree under `root_pid`, by (pid, tid)."""
    counts = {}
    for pid in idle_bench.descendants(root_pid):
        tasks = pathlib.Path(f"/proc/{pid}/task")
        try:
            tids = [t.name for t in tasks.iterdir()]
        except OSError:
            continue
        for tid in tids:
            woken = idle_bench.read_int_fields(tasks / tid / "status",
                                               {"voluntary_ctxt_switches"})
            try:
                run = int((tasks / tid / "schedstat").read_text().split()[0])
            except (OSError, ValueError, IndexError):
                continue  # ended meanwhile
            if woken:
                counts[(pid, tid)] = (woken["voluntary_ctxt_switches"], run)
    return counts


class Tally:
    """What every thread of one side did over a window, from its looks."""

    def __init__(self, root_pid):
        self.root_pid = root_pid
        self.first = thread_counts(root_pid)
        self.last = dict(self.first)
        self.now = set(self.first)

    def look(self):
        counts = thread_counts(self.root_pid)
        self.last.update(counts)
        self.now = set(counts)

    def grown(self, index):
        """By thread, how much a count grew; a thread new to the window from zero."""
        return {key: last[index] - self.first.get(key, (0, 0))[index]
                for key, last in self.last.items()}

    def figures(self, window):
        woken, run = self.grown(0), self.grown(1)
        return {
            "CPU ms/s": sum(run.values()) / 1e6 / window,
            "wake-ups/s": sum(woken.values()) / window,
            "threads ended": len(set(self.last) - self.now),
        }

    def show(self, window, threads, processes):
        woken, run = self.grown(0), self.grown(1)
        if processes:
            for pid in sorted({p for p, _ in run}):
                print(f"  {pid:>8} {idle_bench.process_name(pid):<16} "
                      f"{idle_bench.by_process(run, pid) / 1e6 / window:8.2f} CPU ms/s "
                      f"{idle_bench.by_process(woken, pid) / window:8.2f} wake-ups/s")
        if threads:
            for count, (pid, tid) in sorted(((n, key) for key, n in run.items()),
                                            reverse=True)[:12]:
                if count:
                    ended = "" if (pid, tid) in self.now else "  (ended)"
                    print(f"  {count / 1e6 / window:8.2f} CPU ms/s "
                          f"{woken.get((pid, tid), 0) / window:8.2f} wake-ups/s  "
                          f"{idle_bench.thread_name(pid, tid)}{ended}")


def measure_together(sides, window, threads, processes):
    """The figures of each side (name: root pid) over the same `window` s."""
    tallies = {name: Tally(pid) for name, pid in sides.items()}
    end = time.monotonic() + window
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        time.sleep(min(LOOK_EVERY, left))
        for tally in tallies.values():
            tally.look()
    for name, tally in tallies.items():
        if threads or processes:
            print(f"{name}:")
            tally.show(window, threads, processes)
    return {name: tally.figures(window) for name, tally in tallies.items()}


def spawn(command, env=None, stdin=subprocess.DEVNULL, **kwargs):
    return subprocess.Popen(command, env=env, stdin=stdin, **kwargs)


def run_round(reference, command, env, standin, settle, window, threads, processes):
    """One round: the program records, the reference runs beside it, and
    both are measured over the same seconds."""
    program = spawn(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pipelines = None
    try:
        if standin.wait_for("session started", 120) is None:
            raise SystemExit("recording_bench: the program started no recording in 120 s")
        # A group of its own, so that its pipelines end with it.
        pipelines = spawn(reference, stdout=subprocess.DEVNULL, start_new_session=True)
        time.sleep(max(settle, REFERENCE_SETTLE))
        for process, name in ((program, "the program"), (pipelines, "the reference")):
            if process.poll() is not None:
                raise SystemExit(f"recording_bench: {name} ended early ({process.returncode})")
        if threads or processes:
            print(f"{' '.join(pathlib.Path(c).name for c in command)}, beside the reference:")
        return measure_together({"reference": pipelines.pid, "program": program.pid}, window,
                                threads, processes)
    finally:
        if pipelines is not None:
            try:
                os.killpg(pipelines.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            pipelines.wait()
        idle_bench.stop(program)
        # Its end of the session, before the next round's start.
        standin.wait_for("session ended", 30)


def fresh_folders(run_dir, origin):
    """Settings and state of a first start, signed in to the stand-in."""
    if run_dir.exists():
        shutil.rmtree(run_dir)
    env = idle_bench.folders_env(run_dir)
    settings = run_dir / "config/tessavon/settings.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"app_origin": origin}))
    return env


def signed_in_standin(build, folder, name, options=()):
    """The stand-in service (with `options`) on a free loopback port, keeping
    its files in `folder`, and a token for it in the session's keyring: the
    process, its output lines and its origin."""
    standin = spawn([str(build / "tessavon-standin"), str(folder), *options, "--http",
                     str(idle_bench.free_port())], stdout=subprocess.PIPE, text=True)
    lines = Lines(standin.stdout)
    if lines.wait_for("stand-in service at", 60) is None:
        standin.kill()
        raise SystemExit(f"{name}: the stand-in service did not start")
    subprocess.run(["secret-tool", "store", "--label=Tessavon", "xdg:schema",
                    "com.tessavon.desktop.Credential", "service", "Tessavon", "account",
                    "portal-token"], input=f"{name}-token", text=True, check=True)
    return standin, lines, (folder / "standin-origin").read_text().strip()


def tone(seconds, frequency):
    """`sox` making a quiet tone of 16 kHz mono 16-bit samples on its output."""
    return ["sox", "-q", "-n", "-t", "raw", "-r", "16000", "-c", "1", "-e", "signed-integer",
            "-b", "16", "-", "synth", str(seconds), "sine", str(frequency), "vol", "0.3"]


def play(sink, seconds, frequency):
    """A tone played into `sink` for `seconds`: the two processes."""
    synth = spawn(tone(seconds, frequency), stdout=subprocess.PIPE)
    player = spawn(["pacat", "--playback", f"--device={sink}", "--raw", "--format=s16le",
                    "--rate=16000", "--channels=1"], stdin=synth.stdout)
    synth.stdout.close()
    return [synth, player]


def inside(args):
    build = pathlib.Path(args.build).resolve()
    program = pathlib.Path(args.program).resolve() if args.program else build / "tessavon"
    for binary in (program, build / "tessavon-standin"):
        if not binary.exists():
            raise SystemExit(f"recording_bench: {binary} is missing; build it first")
    for tool in ("sox", "parec", "pacat"):
        if shutil.which(tool) is None:
            raise SystemExit(f"recording_bench: {tool} is missing; run scripts/install-deps")

    home = pathlib.Path(os.environ["HOME"])
    standin_dir = home / "recording-bench-standin"
    standin, standin_lines, origin = signed_in_standin(build, standin_dir, "recording_bench")
    outside = []
    try:
        # The call's sound and the speaker's voice for as long as the run lasts,
        # and a meeting application holding the microphone.
        seconds = 3600
        outside += play("mic_feed", seconds, 440)
        outside += play("call_sink", seconds, 660)
        zoom = home / "bin/zoom"
        zoom.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(shutil.which("pacat"), zoom)
        outside.append(spawn([str(zoom), "--record", "--device=virtual_mic"],
                             stdout=subprocess.DEVNULL))
        reference = reference_command(["virtual_mic", "call_sink.monitor"])

        kinds = [("main", [str(program)], 'window "main" open on the portal'),
                 ("minimized", [str(program), "--minimized"], "--minimized (the floating bar)")]
        for kind, command, title in kinds:
            if args.only not in (None, kind):
                continue
            rows = []
            for n in range(args.rounds):
                env = fresh_folders(home / "recording-bench" / f"{kind}-{n}", origin)
                rows.append(run_round(reference, command, env, standin_lines, args.settle,
                                      args.window, args.threads, args.processes))
            idle_bench.report(f"recording a call, {title}, beside two parec | sox pipelines",
                              rows, os.getloadavg()[0])
    finally:
        for process in reversed(outside):
            idle_bench.stop(process)
        standin.send_signal(signal.SIGTERM)
        standin.wait(timeout=20)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--program", help="the program to measure (default: BUILD/tessavon)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=30.0,
                        help="seconds of recording before the window")
    parser.add_argument("--window", type=float, default=40.0)
    parser.add_argument("--only", choices=["main", "minimized"])
    parser.add_argument("--threads", action="store_true",
                        help="also print the busiest threads of each side in each round")
    parser.add_argument("--processes", action="store_true",
                        help="also print each process's CPU in each round")
    args = parser.parse_args()
    idle_bench.in_private_desktop("recording_bench", __file__, lambda: inside(args))


if __name__ == "__main__":
    main()
