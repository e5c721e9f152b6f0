#!/usr/bin/env python3
"""Idle cost of the program: for the program in the tray only (started with
--minimized) and with its window open on the Dashboard, over 60 s each, the
wake-ups per second, the CPU (per cent of one core) and the PSS of the
program and of each of its WebKit processes, beside a bare WebKitGTK window on
about:blank measured the same way in the same run.

Runs under a private Xvfb and session bus with a stand-in tray host and
notification server (tests/e2e/stub_peers.py); OBS is not running, as on a
machine where the user hasn't opened it yet.

Usage: idle_bench.py PROGRAM BARE_WEBVIEW [SECONDS]. Re-runs itself inside
dbus-run-session.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.normpath(os.path.join(HERE, "../tests/e2e"))
sys.path.insert(0, E2E)

from shell_e2e import program_env, start_display, start_stub_peers, stop, wait_for  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
SETTLE = 15  # seconds after start before measuring


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return found


def name_of(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def switches(pid):
    """Context switches of every thread of `pid`, by thread id."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            out[tid] = int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
        except (OSError, KeyError, ValueError):
            continue
    return out


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def measure(pids, seconds):
    """Wake-ups per second, CPU % of one core and PSS (MiB) of each pid."""
    before = {p: (switches(p), cpu_ticks(p)) for p in pids}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    rows = {}
    for p in pids:
        sw0, cpu0 = before[p]
        sw1 = switches(p)
        woke = sum(n - sw0.get(tid, 0) for tid, n in sw1.items())
        rows[p] = (woke / elapsed, 100.0 * (cpu_ticks(p) - cpu0) / TICKS / elapsed, pss_kib(p) / 1024)
    return rows


def processes_of(proc):
    """The process and its WebKit helpers, with their names."""
    pids = [proc.pid] + [c for c in children(proc.pid) if name_of(c).startswith("WebKit")]
    return [(p, "program" if p == proc.pid else name_of(p)) for p in pids]


def report(title, named, rows):
    print(f"\n{title}")
    print(f"  {'process':<22}{'wake-ups/s':>12}{'CPU %':>10}{'PSS MiB':>10}")
    total = [0.0, 0.0, 0.0]
    for pid, name in named:
        woke, cpu, pss = rows[pid]
        total = [total[0] + woke, total[1] + cpu, total[2] + pss]
        print(f"  {name:<22}{woke:>12.2f}{cpu:>10.3f}{pss:>10.1f}")
    print(f"  {'all':<22}{total[0]:>12.2f}{total[1]:>10.3f}{total[2]:>10.1f}")
    return total


def run_case(title, argv, env, seconds, ready=None):
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if ready:
            wait_for(lambda: ready(proc), 60, f"{title} ready")
        time.sleep(SETTLE)
        named = processes_of(proc)
        rows = measure([p for p, _ in named], seconds)
        return report(title, named, rows), rows[proc.pid]
    finally:
        stop(proc)


def main(program, bare, seconds):
    work = tempfile.mkdtemp(prefix="vantore-idle-bench-")
    procs = []
    try:
        env = program_env(work)
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)  # as on a desktop
        procs.append(start_display(env))
        os.environ["DISPLAY"] = env["DISPLAY"]
        _records, stubs = start_stub_peers(env, work)
        procs.append(stubs)
        has_web = lambda p: any(name_of(c).startswith("WebKitWeb") for c in children(p.pid))  # noqa: E731

        print(f"Idle over {seconds} s each, after {SETTLE} s to settle; CPU in per cent of one core.")
        _, tray = run_case("Tray only (--minimized)", [program, "--minimized"], env, seconds)
        window_total, window = run_case("Window open on the Dashboard", [program], env, seconds, has_web)
        bare_total, bare_main = run_case("Bare WebKitGTK window on about:blank", [bare], env, seconds, has_web)

        print("\nTargets")
        print(f"  tray only: {tray[0]:.2f} wake-ups/s (under 1), PSS {tray[2]:.1f} MiB (under 60 MB = 57.2 MiB)")
        print(f"  window: CPU of all processes {window_total[1]:.3f} % (under 0.15 %)")
        print(f"  window: program PSS {window[2]:.1f} MiB vs bare window {bare_main[2]:.1f} MiB: "
              f"{window[2] - bare_main[2]:+.1f} MiB (under 15 MiB); all processes "
              f"{window_total[2]:.1f} vs {bare_total[2]:.1f} MiB")
    finally:
        for proc in reversed(procs):
            stop(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: idle_bench.py PROGRAM BARE_WEBVIEW [SECONDS]")
    if os.environ.get("VANTORE_BENCH_IN_BUS") != "1":
        env = dict(os.environ, VANTORE_BENCH_IN_BUS="1")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        os.execvpe("dbus-run-session", ["dbus-run-session", "--", "/usr/bin/python3", os.path.abspath(__file__),
                                        *[os.path.abspath(a) if i < 2 else a for i, a in enumerate(sys.argv[1:])]], env)
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else 60)
