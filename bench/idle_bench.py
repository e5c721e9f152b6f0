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
dbus-run-session. IDLE_CASES (default "tray,window,bare") picks the cases.
The PC monitor reads a still copy of /proc (a quiet machine) unless
IDLE_LIVE_PC=1.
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
# Seconds after start before measuring. The first minute holds the start-up
# retries of OBS and the sound server (1, 2, 4, … s apart until every 30 s);
# IDLE_SETTLE=120 measures the tray as it stays.
SETTLE = int(os.environ.get("IDLE_SETTLE", "15"))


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
    """Context switches, name and CPU ticks of every thread of `pid`, by
    thread id."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            count = int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read().rsplit(")", 1)[1].split()
            out[tid] = (count, fields["Name"].strip(), int(stat[11]) + int(stat[12]))
        except (OSError, KeyError, ValueError, IndexError):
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
    """Wake-ups per second, CPU % of one core and PSS (MiB) of each pid, and
    each pid's wake-ups per second by thread name (threads that woke)."""
    before = {p: (switches(p), cpu_ticks(p)) for p in pids}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    rows, threads = {}, {}
    for p in pids:
        sw0, cpu0 = before[p]
        sw1 = switches(p)
        by_name = {}
        for tid, (n, name, ticks) in sw1.items():
            by_name.setdefault(name, [0, 0, 0])
            earlier = sw0.get(tid, (0, name, 0))
            by_name[name][0] += n - earlier[0]
            by_name[name][1] += 1
            by_name[name][2] += ticks - earlier[2]
        woke = sum(n for n, _, _ in by_name.values())
        rows[p] = (woke / elapsed, 100.0 * (cpu_ticks(p) - cpu0) / TICKS / elapsed, pss_kib(p) / 1024)
        threads[p] = {
            name: (n / elapsed, count, 100.0 * ticks / TICKS / elapsed)
            for name, (n, count, ticks) in by_name.items()
            if n > 0 or ticks > 0
        }
    return rows, threads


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


def gl_libraries(pid):
    """GL drivers and compilers mapped into `pid` (Mesa's DRI drivers, LLVM,
    EGL and GLX vendor libraries)."""
    found = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            path = line.split()[-1] if line.count("/") else ""
            name = os.path.basename(path)
            if name.startswith(("libLLVM", "libEGL_", "libGLX_", "libgallium")) or "_dri.so" in name:
                found.add(name)
    return sorted(found)


def report_threads(named, threads):
    """The threads that woke or ran, by name (threads of one name added up):
    wake-ups per second and CPU %."""
    for pid, name in named:
        woke = sorted(threads[pid].items(), key=lambda item: (-item[1][2], -item[1][0]))
        if not woke:
            continue
        print(f"  {name} by thread (wake-ups/s, CPU %): " + ", ".join(
            f"{thread}{f' (x{count})' if count > 1 else ''} {rate:.2f}/{cpu:.3f}" for thread, (rate, count, cpu) in woke))


def run_case(title, argv, env, seconds, ready=None):
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if ready:
            wait_for(lambda: ready(proc), 60, f"{title} ready")
        time.sleep(SETTLE)
        named = processes_of(proc)
        rows, threads = measure([p for p, _ in named], seconds)
        total = report(title, named, rows)
        report_threads(named, threads)
        gl = gl_libraries(proc.pid)
        print(f"  web processes: {sum(1 for _, n in named if n.startswith('WebKitWeb'))}; "
              f"GL libraries mapped by the program: {', '.join(gl) if gl else 'none'}")
        return total, rows[proc.pid]
    finally:
        stop(proc)


def main(program, bare, seconds, cases):
    work = tempfile.mkdtemp(prefix="vantore-idle-bench-")
    procs = []
    try:
        env = program_env(work)
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)  # as on a desktop
        if os.environ.get("IDLE_LIVE_PC") != "1":
            # A still copy of the PC's figures, read the same way every 5 s:
            # a quiet machine, where the busy shared machine's own load would
            # otherwise raise CPU alerts (and their notifications) mid-run.
            root = os.path.join(work, "pc")
            os.makedirs(os.path.join(root, "proc"))
            for name in ("stat", "meminfo", "net/dev", "diskstats"):
                os.makedirs(os.path.dirname(os.path.join(root, "proc", name)), exist_ok=True)
                shutil.copyfile(f"/proc/{name}", os.path.join(root, "proc", name))
            env["QUORVANE_VANTORE_SYSMON_ROOT"] = root
        procs.append(start_display(env))
        os.environ["DISPLAY"] = env["DISPLAY"]
        _records, stubs = start_stub_peers(env, work)
        procs.append(stubs)
        has_web = lambda p: any(name_of(c).startswith("WebKitWeb") for c in children(p.pid))  # noqa: E731

        print(f"Load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        print(f"Idle over {seconds} s each, after {SETTLE} s to settle; CPU in per cent of one core.")
        if "tray" in cases:
            _, tray = run_case("Tray only (--minimized)", [program, "--minimized"], env, seconds)
        if "window" in cases:
            window_total, window = run_case("Window open on the Dashboard", [program], env, seconds, has_web)
        if "bare" in cases:
            bare_total, bare_main = run_case("Bare WebKitGTK window on about:blank", [bare], env, seconds, has_web)

        print(f"\nLoad average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        print("\nTargets")
        if "tray" in cases:
            print(f"  tray only: {tray[0]:.2f} wake-ups/s (under 1), PSS {tray[2]:.1f} MiB (under 60 MB = 57.2 MiB)")
        if "window" in cases:
            print(f"  window: CPU of all processes {window_total[1]:.3f} % (under 0.15 %)")
        if "window" in cases and "bare" in cases:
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
    cases = os.environ.get("IDLE_CASES", "tray,window,bare").split(",")
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else 60, cases)
