#!/usr/bin/env python3
"""The PC monitor inside the real program, under Xvfb and a private session
bus, driven through WebKitWebDriver.

1. The monitor's root folder pointed at a fixture laptop with Intel and NVIDIA
   graphics (the NVIDIA figures from a stand-in of its management library)
   whose CPU package reads 97 °C, beside a board sensor's bogus 115 °C "CPU",
   and whose NVIDIA GPU reads 92 °C: the tiles name and measure the NVIDIA GPU
   alone, a busy kernel thread is not among the apps, both temperature
   warnings reach the stub notification server and the Notifications page;
   system-sensors.png.
2. This machine: the System page's tiles, charts and process rows come from
   real samples, the page turns one-second sampling on and leaving it turns it
   off again (seen in the events' times), the stored minutes seeded in the
   database chart under "1 hour" and "24 hours"; system.png.

Usage: system_e2e.py PROGRAM. Re-runs itself inside dbus-run-session.
"""
import base64
import json
import os
import re
import sqlite3
import sys
import tempfile
import threading
import time

from shell_e2e import (check, close_session, open_session, program_env, report, run_in_session_bus,
                       start_display, start_stub_peers, stop_peers, wait_for)

def js_wait(wd, condition, timeout, what):
    return wait_for(lambda: wd.run(f"return ({condition})"), timeout, what)


def click(wd, selector):
    wd.run(f"document.querySelector({selector!r}).click(); return true")


def text_of(wd, testid):
    return wd.run(f"const e = document.querySelector('[data-testid={testid}]'); return e ? e.textContent : ''")


def screenshot(wd, name):
    """Takes the docs' picture when VANTORE_SHOTS names a folder (docs/ for the README)."""
    folder = os.environ.get("VANTORE_SHOTS")
    if not folder:
        return
    time.sleep(0.5)  # let the newest sample paint
    png = base64.b64decode(wd.s("GET", "/screenshot"))
    with open(os.path.join(folder, name), "wb") as f:
        f.write(png)
    print(f"wrote {os.path.join(folder, name)} ({len(png)} bytes)", flush=True)


def listen_samples(wd):
    wd.run("""window.__samples = [];
        window.vantore.listen('core', e => { if (e.kind === 'system.sample') window.__samples.push(e.ts); });
        return 1""")


def on_five_second_beat(gaps):
    """Samples 5 s apart. A sanitized program on a busy machine may miss a
    tick (a 10 s gap): the samples still keep the 5 s beat, never the page's
    1 s, and at least one gap is a single beat."""
    return (all(g >= 4.5 and abs(g - 5 * round(g / 5)) <= 0.6 for g in gaps)
            and any(g <= 5.6 for g in gaps))


def sample_gaps(wd, since):
    times = wd.run(f"return window.__samples.filter(t => t >= {since})")
    return [round(b - a, 2) for a, b in zip(times, times[1:])]


# The NVIDIA GPU as the stand-in management library reports it.
NVML_ENV = {"FAKE_NVML_COUNT": "1", "FAKE_NVML_BUS": "00000000:01:00.0", "FAKE_NVML_PCI_ID": "10de:2520",
            "FAKE_NVML_TEMP": "92", "FAKE_NVML_UTIL": "64", "FAKE_NVML_MEM": f"{12 * 2**30},{int(9.8 * 2**30)}",
            "FAKE_NVML_NAME": "NVIDIA GeForce RTX 3060"}
KERNEL_THREAD_FLAGS = 0x00208040


def nvml_folder(program, work):
    """A folder holding the stand-in library as libnvidia-ml.so.1, for LD_LIBRARY_PATH."""
    fake = os.environ.get("VANTORE_FAKE_NVML") or os.path.join(os.path.dirname(program), "sysmon", "libfake-nvml.so")
    check(os.path.exists(fake), f"the stand-in NVIDIA library is built ({fake})")
    folder = os.path.join(work, "nvml")
    os.makedirs(folder, exist_ok=True)
    os.symlink(os.path.abspath(fake), os.path.join(folder, "libnvidia-ml.so.1"))
    return folder


class FixturePc:
    """A /proc and /sys tree of a laptop with Intel and NVIDIA graphics, a hot
    CPU package and GPU; its counters move every half second as a busy PC's
    would."""

    def __init__(self, root):
        self.root = root
        self.stop_flag = threading.Event()
        self.started = self.last = time.monotonic()
        self.busy = self.idle = 0
        self.write("/sys/class/hwmon/hwmon0/name", "coretemp\n")
        self.write("/sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n")
        self.write("/sys/class/hwmon/hwmon0/temp1_input", "97000\n")
        self.write("/sys/class/hwmon/hwmon0/temp2_label", "Core 0\n")
        self.write("/sys/class/hwmon/hwmon0/temp2_input", "99000\n")
        # The board's sensor chip says "CPU" of a sensor that reads nonsense.
        self.write("/sys/class/hwmon/hwmon2/name", "asus_wmi_sensors\n")
        self.write("/sys/class/hwmon/hwmon2/temp1_label", "CPU Temperature\n")
        self.write("/sys/class/hwmon/hwmon2/temp1_input", "115000\n")
        intel = "/sys/class/drm/card0/device"
        self.write(f"{intel}/vendor", "0x8086\n")
        self.write(f"{intel}/device", "0x9a49\n")
        self.write(f"{intel}/uevent", "DRIVER=i915\nPCI_SLOT_NAME=0000:00:02.0\n")
        nvidia = "/sys/class/drm/card1/device"
        self.write(f"{nvidia}/vendor", "0x10de\n")
        self.write(f"{nvidia}/device", "0x2520\n")
        self.write(f"{nvidia}/uevent", "DRIVER=nvidia\nPCI_SLOT_NAME=0000:01:00.0\n")
        self.write("/usr/share/misc/pci.ids",
                   "8086  Intel Corporation\n\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]\n"
                   "10de  NVIDIA Corporation\n\t2520  GA106M [GeForce RTX 3060 Mobile / Max-Q]\n")
        self.write("/proc/meminfo", "MemTotal:       32768000 kB\nMemFree:         2000000 kB\n"
                                    "MemAvailable:   7800000 kB\n")
        os.makedirs(self.at("/sys/block/nvme0n1/device"), exist_ok=True)
        # (pid, name, share of one CPU); the kernel's worker has no program.
        self.procs = [(4120, "obs", 1.8), (5211, "chromium", 0.7), (7001, "gamescope", 3.2), (812, "pipewire", 0.1),
                      (95, "kworker/u32:3-events_unbound", 5.0)]
        for pid, name, _ in self.procs:
            os.makedirs(self.at(f"/proc/{pid}"), exist_ok=True)
            link = self.at(f"/proc/{pid}/exe")
            if not name.startswith("kworker") and not os.path.lexists(link):
                os.symlink(f"/usr/bin/{name}", link)
            self.write(f"/proc/{pid}/statm", "100000 50000 0 0 0 0 0\n")
        self.step()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def at(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def write(self, path, text):
        file = self.at(path)
        os.makedirs(os.path.dirname(file), exist_ok=True)
        tmp = file + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, file)

    def step(self):
        # Counters follow the time since the start, so any two reads see the
        # rates of a PC whose load swings every few seconds.
        now = time.monotonic()
        t = (now - self.started) * 100  # clock ticks per CPU
        dt = (now - self.last) * 100 * 16
        self.last = now
        load = 0.55 + 0.15 * ((int(t) // 300) % 3)
        self.busy += int(dt * load)
        self.idle += int(dt * (1 - load))
        user = self.busy * 4 // 5
        system = self.busy - user
        idle = self.idle
        sec = t / 100
        cpus = "".join(f"cpu{i} 1 0 1 1 0 0 0 0 0 0\n" for i in range(16))
        self.write("/proc/stat", f"cpu  {user} 0 {system} {idle} 0 0 0 0 0 0\n{cpus}intr 1 0\nctxt 1\n")
        self.write("/proc/net/dev",
                   "Inter-|   Receive                                                |  Transmit\n"
                   " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
                   f"    lo: {int(sec * 900000)} 1 0 0 0 0 0 0 {int(sec * 900000)} 1 0 0 0 0 0 0\n"
                   f"  eth0: {int(sec * 180000)} 1 0 0 0 0 0 0 {int(sec * 800000)} 1 0 0 0 0 0 0\n")
        self.write("/proc/diskstats", f" 259       0 nvme0n1 1 0 {int(sec * 2400)} 0 1 0 {int(sec * 12800)} 0 0 0 0\n")
        for pid, name, share in self.procs:
            ticks = int(t * share)
            flags = KERNEL_THREAD_FLAGS if name.startswith("kworker") else 4194560
            self.write(f"/proc/{pid}/stat", f"{pid} ({name}) S 1 1 1 0 -1 {flags} 100 0 0 0 {ticks} 0 0 0 20 0 1 0 100 "
                                            "1000000 50000 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n")

    def run(self):
        while not self.stop_flag.wait(0.2):
            self.step()

    def close(self):
        self.stop_flag.set()
        self.thread.join()


def fixture_checks(program, env, records, work):
    pc = FixturePc(os.path.join(work, "fixture-pc"))
    libs = nvml_folder(program, work)
    env = dict(env, QUORVANE_VANTORE_SYSMON_ROOT=pc.root, **NVML_ENV,
               LD_LIBRARY_PATH=":".join(p for p in (libs, env.get("LD_LIBRARY_PATH")) if p))
    driver, wd = open_session(program, env)
    try:
        started = time.monotonic()
        js_wait(wd, "document.querySelector('.sidebar') !== null", 30, "the front end rendered")
        click(wd, '[data-route="system"]')
        js_wait(wd, "(document.querySelector('[data-testid=tile-cpu]') || {}).textContent?.includes('97°C')", 30,
                "the CPU tile shows the fixture's 97 °C")
        js_wait(wd, "(document.querySelector('[data-testid=tile-gpu]') || {}).textContent?.includes('92°C')", 30,
                "the GPU tile shows the NVIDIA GPU's 92 °C")
        gpu = text_of(wd, "tile-gpu")
        check("GeForce RTX 3060" in gpu and "64%" in gpu and "Iris" not in gpu,
              f"the GPU tile names the NVIDIA GPU and shows its load ({gpu})")
        vram = text_of(wd, "tile-vram")
        check("9.8 GB of 12.0 GB" in vram, f"the VRAM tile shows the NVIDIA GPU's memory ({vram})")
        cpu = text_of(wd, "tile-cpu")
        check("16 threads" in cpu and "115" not in cpu, f"the CPU tile counts 16 threads and shows the package ({cpu})")
        js_wait(wd, "document.querySelectorAll('[data-testid=proc]').length >= 4", 20, "the fixture's processes listed")
        names = wd.run("return [...document.querySelectorAll('[data-testid=proc] .sys-proc-name span')].map(e => e.textContent)")
        check(not any(n.startswith("kworker") for n in names) and "gamescope" in names,
              f"the busy kernel thread is not among the apps ({names})")
        obs = wd.run("""const r = [...document.querySelectorAll('[data-testid=proc]')]
            .find(r => r.querySelector('.sys-proc-name span').textContent === 'obs');
            return r ? (r.querySelector('.chip') || {}).textContent : null""")
        check(obs == "OBS", f"the obs row carries the OBS chip ({obs})")

        want = {"CPU temperature at 97°C", "GPU temperature at 92°C"}
        toasts = wait_for(lambda: want <= {t["summary"] for t in records.all("toast")} and records.all("toast"), 90,
                          "both temperature warnings as desktop notifications")
        print(f"figure: warnings raised {time.monotonic() - started:.1f} s after the program started", flush=True)
        check(want <= {t["summary"] for t in toasts}, f"the notification server got both warnings ({toasts})")
        screenshot(wd, "system-sensors.png")

        click(wd, '[data-route="notify"]')
        js_wait(wd, "document.querySelectorAll('[data-testid=notification]').length >= 2", 20, "notification rows")
        titles = wd.run("return [...document.querySelectorAll('[data-testid=notification] .note-title')].map(e => e.textContent)")
        check(want <= set(titles), f"the Notifications page lists both warnings ({titles})")
        wd.call("DELETE", f"/session/{wd.session}")
    finally:
        close_session(driver)
        pc.close()


def real_process(pid, name):
    """Whether `pid` runs (or ran a moment ago) as a program called `name`."""
    try:
        exe = os.path.basename(os.readlink(f"/proc/{pid}/exe")).removesuffix(" (deleted)")
    except OSError:
        exe = None
    try:
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
    except OSError:
        return True  # it ended since the sample
    if name in (exe, comm) or comm.startswith(name[:15]) or name.startswith(comm):
        return True
    # A kernel worker (no executable) renames itself after the work it runs:
    # "kworker/u32:0+flush-254:0" one moment, "kworker/u32:0-events" the next.
    return exe is None and re.split(r"[+-]", name, 1)[0] == re.split(r"[+-]", comm, 1)[0]


def seed_minutes(data_dir):
    """Stored minutes for the last day: a busy evening, and a gap while the PC was off."""
    os.makedirs(data_dir, exist_ok=True)
    db = sqlite3.connect(os.path.join(data_dir, "vantore.db"))
    db.execute("CREATE TABLE IF NOT EXISTS metrics_minute (minute INTEGER PRIMARY KEY, data TEXT NOT NULL)")
    now = int(time.time() // 60)
    rows = []
    for m in range(now - 1439, now):
        if now - 700 < m < now - 600:
            continue
        phase = (m % 180) / 180
        rows.append((m, json.dumps({"cpu": 20 + 30 * phase, "ram": 40 + 10 * phase, "gpu": 30 + 40 * phase, "vram": 25,
                                    "up": 300000 + 500000 * phase, "down": 120000, "cpu_temp": 55, "gpu_temp": 60})))
    db.executemany("INSERT OR REPLACE INTO metrics_minute(minute, data) VALUES (?, ?)", rows)
    db.commit()
    db.close()
    return len(rows)


def this_machine_checks(program, env):
    seeded = seed_minutes(env["QUORVANE_VANTORE_DATA"])
    driver, wd = open_session(program, env)
    try:
        js_wait(wd, "document.querySelector('.sidebar') !== null", 30, "the front end rendered")
        listen_samples(wd)
        # Hidden: samples every 5 s.
        wait_for(lambda: len(sample_gaps(wd, 0)) >= 2, 30, "two gaps between hidden samples")
        hidden = sample_gaps(wd, 0)
        check(on_five_second_beat(hidden), f"without the System page samples come every 5 s ({hidden})")

        click(wd, '[data-route="system"]')
        shown_at = wd.run("return Date.now() / 1000")
        wait_for(lambda: len(sample_gaps(wd, shown_at + 5.5)) >= 4, 30, "one-second samples while the page shows")
        fast = sample_gaps(wd, shown_at + 5.5)
        check(all(0.6 <= g <= 1.5 for g in fast), f"the System page brings one-second samples ({fast})")

        js_wait(wd, "/\\d+%/.test((document.querySelector('[data-testid=tile-cpu] .tile-value') || {}).textContent)",
                20, "the CPU tile shows a load")
        cores = os.cpu_count()
        check(f"{cores} threads" in text_of(wd, "tile-cpu"), f"the CPU tile counts this machine's {cores} threads")
        ram = text_of(wd, "tile-ram")
        check(" of " in ram and "GB" in ram, f"the RAM tile shows used of total ({ram})")
        js_wait(wd, "document.querySelectorAll('[data-testid=proc]').length >= 3", 20, "process rows from real samples")
        rows = wd.run("""return [...document.querySelectorAll('[data-testid=proc]')]
            .map(r => [Number(r.dataset.pid), r.querySelector('.sys-proc-name span').textContent])""")
        check(all(real_process(pid, name) for pid, name in rows),
              f"every row is a process of this machine under its own name ({rows})")
        runs = wd.run("return (document.querySelector('path[data-series=cpu]').getAttribute('d').match(/L/g) || []).length")
        check(runs >= 3, f"the CPU chart draws the live samples ({runs} segments)")
        screenshot(wd, "system.png")

        wd.run("[...document.querySelectorAll('button')].find(b => b.textContent === '1 hour').click(); return 1")
        js_wait(wd, "document.querySelector('[data-testid=chart-cpu-gpu] [data-testid=axis-left]').textContent === '1 h ago'",
                10, "the hour range")
        js_wait(wd, "(document.querySelector('path[data-series=cpu]').getAttribute('d').match(/L/g) || []).length >= 50",
                10, "the stored minutes of the last hour charted")
        wd.run("[...document.querySelectorAll('button')].find(b => b.textContent === '24 hours').click(); return 1")
        js_wait(wd, "(document.querySelector('path[data-series=cpu]').getAttribute('d').match(/M/g) || []).length >= 2",
                10, "the day's minutes charted with the gap while the PC was off")
        print(f"{seeded} stored minutes seeded", flush=True)

        # Leaving the page: back to 5 s.
        click(wd, '[data-route="dash"]')
        left_at = wd.run("return Date.now() / 1000")
        wait_for(lambda: len(sample_gaps(wd, left_at + 1.5)) >= 2, 30, "samples after leaving the page")
        slow = sample_gaps(wd, left_at + 1.5)
        check(on_five_second_beat(slow), f"leaving the System page brings back 5 s samples ({slow})")
        wd.call("DELETE", f"/session/{wd.session}")
    finally:
        close_session(driver)


def main(program):
    work = tempfile.mkdtemp(prefix="vantore-system-e2e-")
    procs = []
    try:
        env = program_env(work)
        procs.append(start_display(env))
        records, stubs = start_stub_peers(env, work)
        procs.append(stubs)
        fixture_checks(program, dict(env, QUORVANE_VANTORE_DATA=os.path.join(work, "data-fixture")), records, work)
        this_machine_checks(program, env)
    finally:
        stop_peers(work, procs)
    return report()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: system_e2e.py PROGRAM")
    run_in_session_bus(__file__, sys.argv[1])
    sys.exit(main(sys.argv[1]))
