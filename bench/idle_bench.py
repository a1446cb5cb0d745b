#!/usr/bin/env python3
"""The idle benchmark: what the program costs while nothing happens, beside
reference programs started the same way in the same run.

  python3 bench/idle_bench.py [--build build] [--rounds 3] [--settle 8] [--main-settle 90]
                              [--window 20] [--only tray|main] [--setting KEY=JSON] [--threads]
                              [--processes]

Runs itself in a private desktop (scripts/with-desktop) with a stand-in tray
host (idle_tray_watcher) and the stand-in service on loopback, signed in
(a token in the session's keyring). Two comparisons, each in rounds that
start both programs one after the other:

  tray  the program `--minimized` beside idle_tray_reference, the smallest
        GTK 3 program with an AppIndicator;
  main  the program with window "main" open on the stand-in's portal page
        beside WebKitGTK's MiniBrowser on the same page.

For each it prints, over `--window` seconds after `--settle` seconds
(`--main-settle` for `main`) of quiet: wake-ups per second (the voluntary
context switches of every thread of the program and of every process it
started, web processes included, from /proc/PID/task/*/status: each ends a
thread's sleep), apart from them the preemptions per second (the
involuntary switches, which grow with the machine's load rather than with
the program's work), CPU milliseconds per second (the run time of every
thread in nanoseconds, /proc/PID/task/*/schedstat, rather than the 10 ms
ticks of /proc/PID/stat), RSS and PSS of all those processes
(smaps_rollup), and for `tray` the time from the start to the first
registration of a tray item by the process started (the stand-in host tells
the registering process); each as the median of the rounds and as the ratio program /
reference, with the range of the rounds. Before the rounds of each
comparison both programs are started once and stopped unmeasured, so that
the first round's start does not read from disk what the others find in
memory. Counts (wake-ups, CPU time) hold on a loaded machine better than
wall times: the load average is printed with them. A thread that ends
within the window takes its counts with it; one that starts within it
counts from zero.

Why `main` settles longer: each web process runs one full garbage collection
some 30 to 45 s after its page has loaded (JavaScriptCore's marking threads,
about 500 thread wake-ups in a fifth of a second), and 60 s after its start
the program makes its first log upload (then every ten minutes) and its first
update check (then every four hours): the check asks GIO for the proxy, which
loads GIO's proxy modules and GSettings (a dconf worker thread and D-Bus
calls), and looks up the maker's site; together some 30 to 40 wake-ups of
the program's own process within a few seconds. A window that takes in those
one-time events (`--main-settle 50 --window 15` does) measures the start,
not the rest; run with `--main-settle 8` to see them.

The program's portal page has its grants only in a build whose default
origin is the stand-in's (`make run`'s build-run); elsewhere the page still
loads and idles, without the bridge.
"""

import argparse
import json
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
MINIBROWSER = pathlib.Path("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser")


def descendants(root_pid):
    """The process and every process below it, alive now."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry.name))
    found, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def read_int_fields(path, names):
    values = {}
    try:
        for line in pathlib.Path(path).read_text().splitlines():
            key, _, rest = line.partition(":")
            if key in names:
                values[key] = int(rest.split()[0])
    except OSError:
        pass
    return values


def sample(root_pid):
    """By thread: voluntary and involuntary context switches and the
    nanoseconds run; by process, its memory in kB."""
    woken, preempted, run_ns, rss, pss = {}, {}, {}, {}, {}
    for pid in descendants(root_pid):
        tasks = pathlib.Path(f"/proc/{pid}/task")
        try:
            tids = [t.name for t in tasks.iterdir()]
        except OSError:
            continue
        for tid in tids:
            fields = read_int_fields(tasks / tid / "status",
                                     {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"})
            if not fields:
                continue  # ended meanwhile
            woken[(pid, tid)] = fields.get("voluntary_ctxt_switches", 0)
            preempted[(pid, tid)] = fields.get("nonvoluntary_ctxt_switches", 0)
            try:
                # Time on the processor, time waiting for it, time slices.
                run_ns[(pid, tid)] = int((tasks / tid / "schedstat").read_text().split()[0])
            except (OSError, ValueError, IndexError):
                pass
        memory = read_int_fields(f"/proc/{pid}/smaps_rollup", {"Rss", "Pss"})
        rss[pid] = memory.get("Rss", 0)
        pss[pid] = memory.get("Pss", 0)
    return woken, preempted, run_ns, rss, pss


def grown(before, after):
    """By key, how much each count grew; a key new in `after` from zero."""
    return {key: n - before.get(key, 0) for key, n in after.items()}


def thread_name(pid, tid):
    try:
        process = pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
        thread = pathlib.Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
    except OSError:
        return f"{pid}/{tid}"
    return f"{process}/{thread}"


def process_name(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return str(pid)


def by_process(counts, pid):
    return sum(n for (p, _), n in counts.items() if p == pid)


def measure(root_pid, window, detail=False, processes=False):
    woken0, preempted0, run0, _, _ = sample(root_pid)
    time.sleep(window)
    woken1, preempted1, run1, rss, pss = sample(root_pid)
    woken = grown(woken0, woken1)
    run = grown(run0, run1)
    if processes:
        for pid in sorted(pss):
            print(f"  {pid:>8} {process_name(pid):<16} PSS {pss[pid] / 1024:7.1f} MB  "
                  f"RSS {rss[pid] / 1024:7.1f} MB  {by_process(woken, pid) / window:7.2f} "
                  f"wake-ups/s  {by_process(run, pid) / 1e6 / window:7.2f} CPU ms/s")
    if detail:
        by_thread = sorted(((n, key) for key, n in woken.items()), reverse=True)
        for count, (pid, tid) in by_thread[:12]:
            if count:
                print(f"  {count / window:8.2f}/s  {run.get((pid, tid), 0) / 1e6 / window:7.2f} "
                      f"CPU ms/s  {thread_name(pid, tid)}")
    return {
        "wake-ups/s": sum(woken.values()) / window,
        "preemptions/s": sum(grown(preempted0, preempted1).values()) / window,
        "CPU ms/s": sum(run.values()) / 1e6 / window,
        "RSS MB": sum(rss.values()) / 1024.0,
        "PSS MB": sum(pss.values()) / 1024.0,
    }


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class TrayHost:
    """idle_tray_watcher: the registration instants, read as they come."""

    def __init__(self, binary):
        self.process = subprocess.Popen([str(binary)], stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise SystemExit("idle_bench: the stand-in tray host did not start")
        os.set_blocking(self.process.stdout.fileno(), False)

    def drain(self):
        """Drops the registrations already told."""
        while self.process.stdout.readline():
            pass

    def registered_after(self, started_ns, pid, bound):
        """Milliseconds from `started_ns` to the first registration made
        after it by the process `pid`. Any other line is passed over: a
        registration of an earlier subject (a second one of the same start, or
        one at the last instant) or of another program."""
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                time.sleep(0.005)
                continue
            instant, _, by = line.split()
            if int(by) == pid and int(instant) >= started_ns:
                return (int(instant) - started_ns) / 1e6
        return None


class NoTrayItem(SystemExit):
    """The subject registered no tray item in time."""


def run_subject(command, env, settle, window, tray=None, detail=False, tray_bound=60,
                processes=False):
    started = time.monotonic_ns()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        figures = {}
        if tray is not None:
            to_tray = tray.registered_after(started, process.pid, tray_bound)
            if to_tray is None:
                raise NoTrayItem(f"idle_bench: {command[0]} registered no tray item "
                                 f"in {tray_bound} s")
            figures["start to tray ms"] = to_tray
        time.sleep(settle)
        if process.poll() is not None:
            raise SystemExit(f"idle_bench: {command[0]} ended early ({process.returncode})")
        if detail or processes:
            print(f"{pathlib.Path(command[0]).name}:")
        figures.update(measure(process.pid, window, detail, processes))
        return figures
    finally:
        stop(process)


def run_reference(command, env, settle, window, tray):
    """The reference, started again when it registers nothing: now and then
    (more often under load) its AppIndicator looks up the watcher and never
    calls it (seen with dbus-monitor: no RegisterStatusNotifierItem, the
    program idle in its main loop). Each such start is said."""
    for attempt in range(3):
        try:
            return run_subject(command, env, settle, window, tray, tray_bound=15)
        except NoTrayItem as missing:
            tray.drain()  # a registration at the last instant is not the next start's
            print(f"{missing}; started again", flush=True)
    raise SystemExit(f"idle_bench: {command[0]} registered no tray item in three starts")


def warm_up(commands, env, tray=None, settle=8.0):
    """Starts each command once and stops it, measuring nothing, so that the
    measured rounds all find the files they read (libraries, icons, fonts,
    caches) in memory: otherwise whichever starts first pays for reading them
    from disk, which a median of three hides. With a tray host, each runs
    until its tray item is registered (or 15 s), else `settle` seconds."""
    for command in commands:
        started = time.monotonic_ns()
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            if tray is not None:
                tray.registered_after(started, process.pid, 15)
            else:
                time.sleep(settle)
        finally:
            stop(process)
    if tray is not None:
        tray.drain()
    print(f"warm-up: {', '.join(pathlib.Path(c[0]).name for c in commands)} started once each "
          "and stopped, not measured", flush=True)


def report(title, rows, load):
    """Each figure's median over the rounds, its range, and the ratio of the
    medians program / reference."""
    print(f"\n{title} (medians of {len(rows)} rounds, with their ranges; load average {load})")
    print(f"{'figure':<20}{'reference':>12}{'range':>18}{'program':>12}{'range':>18}{'ratio':>9}")

    def spread(values):
        return f"{min(values):.2f}-{max(values):.2f}"

    for figure in rows[0]["reference"]:
        refs = [r["reference"][figure] for r in rows]
        ours_all = [r["program"][figure] for r in rows]
        ref = statistics.median(refs)
        ours = statistics.median(ours_all)
        ratio = f"{ours / ref:.2f}" if ref > 0 else "-"
        print(f"{figure:<20}{ref:>12.2f}{spread(refs):>18}{ours:>12.2f}{spread(ours_all):>18}"
              f"{ratio:>9}")
    sys.stdout.flush()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def folders_env(run_dir):
    """The environment with the XDG folders under `run_dir`."""
    return dict(os.environ, **{
        "XDG_CONFIG_HOME": str(run_dir / "config"),
        "XDG_DATA_HOME": str(run_dir / "data"),
        "XDG_STATE_HOME": str(run_dir / "state"),
        "XDG_CACHE_HOME": str(run_dir / "cache"),
    })


def inside(args):
    build = pathlib.Path(args.build).resolve()
    program = pathlib.Path(args.program).resolve() if args.program else build / "tessavon"
    for binary in (program, build / "tessavon-standin", build / "idle_tray_reference",
                   build / "idle_tray_watcher"):
        if not binary.exists():
            raise SystemExit(f"idle_bench: {binary} is missing; build it first")

    home = pathlib.Path(os.environ["HOME"])
    run_dir = home / "idle-bench"
    env = folders_env(run_dir)
    # Settings to measure with (the stand-in adds its own address to them).
    settings_path = run_dir / "config/tessavon/settings.json"
    settings_path.parent.mkdir(parents=True, exist_ok=True)
    chosen = dict(item.split("=", 1) for item in args.setting)
    settings_path.write_text(json.dumps({key: json.loads(value) for key, value in chosen.items()}))
    port = free_port()
    standin = subprocess.Popen(
        [str(build / "tessavon-standin"), str(run_dir / "standin"),
         str(run_dir / "config/tessavon/settings.json"), "--http", str(port)],
        stdout=subprocess.DEVNULL)
    tray = None
    try:
        origin_file = run_dir / "standin/standin-origin"
        for _ in range(300):
            if origin_file.exists() and origin_file.read_text():
                break
            time.sleep(0.05)
        origin = origin_file.read_text().strip()
        # Signed in: the token in the keyring, as the sign-in page leaves it.
        subprocess.run(["secret-tool", "store", "--label=Tessavon", "xdg:schema",
                        "com.tessavon.desktop.Credential", "service", "Tessavon", "account",
                        "portal-token"], input="idle-bench-token", text=True, check=True)
        tray = TrayHost(build / "idle_tray_watcher")

        if args.only in (None, "tray"):
            warm_up([[str(build / "idle_tray_reference")], [str(program), "--minimized"]], env,
                    tray)
            rows = []
            for _ in range(args.rounds):
                rows.append({
                    "reference": run_reference([str(build / "idle_tray_reference")], env,
                                               args.settle, args.window, tray),
                    "program": run_subject([str(program), "--minimized"], env, args.settle,
                                           args.window, tray, args.threads),
                })
            report("--minimized, signed in, nothing recording, beside idle_tray_reference",
                   rows, os.getloadavg()[0])

        if args.only in (None, "main"):
            if not MINIBROWSER.exists():
                print(f"\nwindow \"main\": {MINIBROWSER} is not installed "
                      "(Debian's libwebkit2gtk-4.1-0 ships it); skipped")
            else:
                warm_up([[str(MINIBROWSER), origin + "/dashboard"], [str(program)]], env,
                        settle=args.settle)
                rows = []
                for _ in range(args.rounds):
                    rows.append({
                        "reference": run_subject([str(MINIBROWSER), origin + "/dashboard"], env,
                                                 args.main_settle, args.window,
                                                 processes=args.processes),
                        "program": run_subject([str(program)], env, args.main_settle, args.window,
                                               detail=args.threads, processes=args.processes),
                    })
                report(f"window \"main\" on {origin}/dashboard beside MiniBrowser", rows,
                       os.getloadavg()[0])
    finally:
        if tray is not None:
            stop(tray.process)
        stop(standin)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--program", help="the program to measure (default: BUILD/tessavon)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=8.0)
    parser.add_argument("--main-settle", type=float, default=90.0,
                        help="seconds before measuring window \"main\" and MiniBrowser")
    parser.add_argument("--window", type=float, default=20.0)
    parser.add_argument("--only", choices=["tray", "main"])
    parser.add_argument("--setting", action="append", default=[], metavar="KEY=JSON",
                        help="a setting to measure with, e.g. auto_record=false")
    parser.add_argument("--threads", action="store_true",
                        help="also print the program's busiest threads in each round")
    parser.add_argument("--processes", action="store_true",
                        help="also print each process's memory, wake-ups and CPU in each round "
                             "of window \"main\"")
    args = parser.parse_args()
    in_private_desktop("idle_bench", __file__, lambda: inside(args))


def in_private_desktop(name, script, run):
    """Calls `run` inside a private desktop: the script `script` started
    again with its arguments in scripts/with-desktop, unless it is already
    that second start."""
    marker = f"TESSAVON_{name.upper()}_INSIDE"
    if os.environ.get(marker) == "1":
        run()
        return
    if shutil.which("Xvfb") is None:
        raise SystemExit(f"{name}: Xvfb is missing; run scripts/install-deps")
    env = dict(os.environ, **{marker: "1"})
    sys.exit(subprocess.call(["bash", str(ROOT / "scripts/with-desktop"), sys.executable,
                              str(pathlib.Path(script).resolve())] + sys.argv[1:], env=env))


if __name__ == "__main__":
    main()
