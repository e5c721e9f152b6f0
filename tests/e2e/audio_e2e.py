#!/usr/bin/env python3
"""The Audio page inside the real program against a private PulseAudio
daemon, under Xvfb and a private session bus, driven through WebKitWebDriver,
each change checked through pactl.

Both cards list the daemon's devices; the level meter moves while paplay
plays into SinkA; a slider move reaches pactl; a sink loaded through pactl
appears without reloading (audio.png is taken then); mute shows "SinkA
muted" and pactl agrees; unloading the new sink raises "SinkC disconnected"
at the stub notification server and on the Notifications page.

Usage: audio_e2e.py PROGRAM. Re-runs itself inside dbus-run-session.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

from shell_e2e import (check, close_session, open_session, program_env, report, run_in_session_bus,
                       start_display, start_stub_peers, stop, stop_peers, wait_for)
from system_e2e import click, js_wait, screenshot


class Pulse:
    """A private PulseAudio daemon reached only through its own socket."""

    def __init__(self, root):
        self.root = root
        os.makedirs(os.path.join(root, "run"), mode=0o700, exist_ok=True)
        os.makedirs(os.path.join(root, "home", "state"), exist_ok=True)
        socket = os.path.join(root, "run", "native")
        self.address = "unix:" + socket
        script = os.path.join(root, "test.pa")
        with open(script, "w") as f:
            f.write(f"load-module module-native-protocol-unix socket={socket} auth-anonymous=1\n"
                    "load-module module-null-sink sink_name=sink_a sink_properties=device.description=SinkA\n"
                    "load-module module-null-sink sink_name=sink_b sink_properties=device.description=SinkB\n"
                    "load-module module-null-source source_name=mic_a\n"
                    "set-default-sink sink_a\nset-default-source mic_a\n")
        self.env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_RUNTIME_DIR=os.path.join(root, "run"),
                        PULSE_RUNTIME_PATH=os.path.join(root, "run"), PULSE_STATE_PATH=os.path.join(root, "home", "state"),
                        DBUS_SESSION_BUS_ADDRESS="disabled:", PULSE_SERVER=self.address)
        self.log = open(os.path.join(root, "pulseaudio.log"), "w")
        self.proc = subprocess.Popen(["pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
                                      "--log-target=stderr"], env=self.env, stdout=self.log, stderr=self.log)
        started = time.monotonic()
        wait_for(lambda: self.pactl("info") is not None, 10, "pulseaudio answering")
        print(f"figure: pulseaudio ready in {time.monotonic() - started:.2f} s", flush=True)

    def pactl(self, *args):
        out = subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True, timeout=10)
        return out.stdout if out.returncode == 0 else None

    def sink_field(self, name, field):
        text = self.pactl("list", "sinks") or ""
        block = text.split("Name: " + name + "\n", 1)
        if len(block) < 2:
            return None
        m = re.search(r"\n\s*" + field + r": ([^\n]*)", block[1].split("\nSink #", 1)[0])
        return m.group(1) if m else None

    def volume_percent(self, name):
        line = self.sink_field(name, "Volume") or ""
        values = [int(v) for v in re.findall(r"(\d+)%", line)]
        return max(values) if values else None

    def close(self):
        stop(self.proc)
        self.log.close()


def device_row(name):
    return f"[...document.querySelectorAll('[data-testid=audio-device]')].find(r => r.querySelector('.audio-name').textContent === {name!r})"


def meter_level(wd, name):
    return wd.run(f"const r = {device_row(name)}; const m = r && r.querySelector('[role=meter]');"
                  " return m ? Number(m.getAttribute('aria-valuenow')) : -1")


def audio_checks(program, env, records, pulse, work):
    tone = os.path.join(work, "tone.wav")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=60",
                    "-af", "volume=2", "-ac", "2", tone], check=True, timeout=60)
    driver, wd = open_session(program, env)
    player = None
    try:
        js_wait(wd, "document.querySelector('.sidebar') !== null", 30, "the front end rendered")
        click(wd, '[data-route="audio"]')
        js_wait(wd, "document.querySelectorAll('[data-testid=audio-device]').length === 3", 20, "three devices listed")
        outputs = wd.run("return [...document.querySelectorAll('[data-testid=audio-outputs] .audio-name')].map(e => e.textContent)")
        inputs = wd.run("return [...document.querySelectorAll('[data-testid=audio-inputs] .audio-name')].map(e => e.textContent)")
        check(outputs == ["SinkA", "SinkB"], f"the outputs card lists SinkA (default) then SinkB ({outputs})")
        check(len(inputs) == 1, f"the inputs card lists the null source and no monitor ({inputs})")

        player = subprocess.Popen(["paplay", "--device=sink_a", tone], env=pulse.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = time.monotonic()
        wait_for(lambda: meter_level(wd, "SinkA") > 50, 10, "SinkA's meter moving with the tone")
        print(f"figure: SinkA's meter moved {time.monotonic() - started:.2f} s after paplay started", flush=True)
        check(meter_level(wd, "SinkB") <= 5, f"SinkB's meter stays low ({meter_level(wd, 'SinkB')})")

        wd.run(f"""const s = {device_row('SinkB')}.querySelector('input[type=range]');
            s.value = '35'; s.dispatchEvent(new Event('input', {{bubbles: true}})); return 1""")
        wait_for(lambda: pulse.volume_percent("sink_b") == 35, 10, "pactl reads SinkB at 35 %")
        check(pulse.volume_percent("sink_b") == 35, "the slider move reached the sound server")

        module = (pulse.pactl("load-module", "module-null-sink", "sink_name=sink_c",
                              "sink_properties=device.description=SinkC") or "").strip()
        try:
            js_wait(wd, f"!!({device_row('SinkC')})", 20, "SinkC listed without reloading the page")
        except TimeoutError:
            print("page lists", wd.run("return [...document.querySelectorAll('.audio-name')].map(e => e.textContent)"))
            print("sinks", pulse.pactl("list", "short", "sinks"))
            raise
        check(True, "a sink loaded through pactl appears without reloading")
        time.sleep(0.5)
        screenshot(wd, "audio.png")

        wd.run(f"{device_row('SinkA')}.querySelector('button').click(); return 1")
        js_wait(wd, "document.body.textContent.includes('SinkA muted')", 10, "the 'SinkA muted' toast")
        wait_for(lambda: pulse.sink_field("sink_a", "Mute") == "yes", 10, "pactl reads SinkA muted")
        check(pulse.sink_field("sink_a", "Mute") == "yes", "mute reached the sound server")
        js_wait(wd, f"{device_row('SinkA')}.querySelector('button').textContent === 'Unmute'", 10, "the button turns to Unmute")
        time.sleep(0.5)
        check(meter_level(wd, "SinkA") == 0, "the muted SinkA's meter reads 0")

        pulse.pactl("unload-module", module)
        toasts = wait_for(lambda: [t for t in records.all("toast") if t["summary"] == "SinkC disconnected"], 20,
                          "'SinkC disconnected' at the notification server")
        check(bool(toasts), "the notification server got 'SinkC disconnected'")
        js_wait(wd, f"!({device_row('SinkC')})", 10, "SinkC gone from the page")
        click(wd, '[data-route="notify"]')
        js_wait(wd, "[...document.querySelectorAll('[data-testid=notification] .note-title')]"
                    ".some(e => e.textContent === 'SinkC disconnected')", 20, "the Notifications page row")
        check(True, "the Notifications page lists 'SinkC disconnected'")
        wd.call("DELETE", f"/session/{wd.session}")
    finally:
        if player is not None:
            stop(player)
        close_session(driver)


def main(program):
    work = tempfile.mkdtemp(prefix="vantore-audio-e2e-")
    procs = []
    pulse = None
    try:
        env = program_env(work)
        procs.append(start_display(env))
        records, stubs = start_stub_peers(env, work)
        procs.append(stubs)
        pulse = Pulse(os.path.join(work, "pulse"))
        env["PULSE_SERVER"] = pulse.address
        audio_checks(program, env, records, pulse, work)
    finally:
        if pulse is not None:
            pulse.close()
        stop_peers(work, procs)
    return report()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: audio_e2e.py PROGRAM")
    run_in_session_bus(__file__, sys.argv[1])
    sys.exit(main(sys.argv[1]))
