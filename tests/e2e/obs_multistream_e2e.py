#!/usr/bin/env python3
"""The OBS and Multistream pages inside the real program, against a real
headless OBS Studio with its WebSocket server and the relay pushing to a
local nginx-rtmp server, driven through WebKitWebDriver under Xvfb on a
private session bus with an unlocked gnome-keyring (for the OBS password and
the stream key). Reuses the shell's end-to-end helpers.

Usage: obs_multistream_e2e.py PROGRAM. Re-runs itself inside dbus-run-session.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

from shell_e2e import (invoke, WebDriver, check, close_session, free_port, open_session, program_env,  # noqa: F401
                       report, run_in_session_bus, start_display, start_stub_peers, stop, stop_peers, wait_for)

OBS_PASSWORD = "e2e-Pa55word"
# OBS's keyframe interval for the run: VANTORE_OBS_KEYINT seconds (default 2,
# the profile's), or "auto": OBS leaves it to x264, whose own interval is 250
# frames (8.3 s at 30 fps).
_KEYINT = os.environ.get("VANTORE_OBS_KEYINT", "2")
X264_SETTINGS = "keyint=250" if _KEYINT == "auto" else f"keyint={int(_KEYINT) * 30}"
KEYFRAME_INTERVAL_S = 9 if _KEYINT == "auto" else int(_KEYINT)
# The longest OBS may take to open its WebSocket port: the longest of 26 starts
# in this test was 34.7 s (median 5.2 s), on a machine loaded far past its
# cores (stress-ng on 4 cores beside other end-to-end runs).
OBS_START_LIMIT_S = 90
STREAM_KEY = "e2e-key-7Qx9"
SECOND_KEY = "e2e-key-second-4Wd2"

# The test profile of the OBS peer, shared with the C++ tests: two scenes, two
# colour sources and a looping tone that gives audio meters without an audio
# server.
OBS_PROFILE = os.path.normpath(os.path.join(HERE, "../../src/testing/peers/obs_profile"))


# Helpers the checks call inside the page: fields are found by their visible
# labels and buttons by their text, the way a user finds them.
PRELUDE = r"""
const $ = (s, root = document) => root.querySelector(s);
const $$ = (s, root = document) => [...root.querySelectorAll(s)];
const card = (id) => $(`[data-testid="${id}"]`);
const button = (root, text) => $$('button', root).find(b => b.textContent.trim() === text);
const field = (root, label) => {
  const l = $$('label.form-field', root).find(x => $('.field-label', x)?.textContent === label);
  return l && $('input, select', l);
};
const type = (el, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', {bubbles: true}));
};
const toasts = () => $$('[data-testid=toast] .toast-text').map(t => t.textContent);
"""


def js(wd, body):
    return wd.run(PRELUDE + body)


def js_wait(wd, condition, timeout, what):
    try:
        return wait_for(lambda: js(wd, f"return ({condition})"), timeout, what)
    except TimeoutError:
        check(False, what)
        raise



def go(wd, route, ready):
    js(wd, f"$('[data-route={route}]').click(); return 1")
    js_wait(wd, ready, 20, f"the {route} page shows")


def core_events(wd, kind):
    return wd.run(f"return (window.__seen || []).filter(k => k === {kind!r}).length")


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


# Peers.

def start_keyring(env, log):
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                               env={k: v for k, v in env.items() if k != "DISPLAY"}, stdin=subprocess.PIPE,
                               stdout=log, stderr=log)
    keyring.stdin.write(b"keyring-e2e-password")
    keyring.stdin.close()

    def on_bus():
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                              "org.freedesktop.secrets"], env=env, capture_output=True, text=True, timeout=10).stdout
        return "true" in out
    wait_for(on_bus, 20, "gnome-keyring on the bus")
    return keyring


def start_obs(root, env, port, log):
    home = os.path.join(root, "home")
    config = os.path.join(home, ".config", "obs-studio")
    os.makedirs(os.path.join(config, "basic", "profiles", "Test"), exist_ok=True)
    os.makedirs(os.path.join(config, "basic", "scenes"), exist_ok=True)
    os.makedirs(os.path.join(root, "rec"), exist_ok=True)
    os.makedirs(os.path.join(root, "run"), mode=0o700, exist_ok=True)
    for name, target in (("global.ini", "global.ini"), ("basic.ini", os.path.join("basic", "profiles", "Test", "basic.ini")),
                         ("scenes.json", os.path.join("basic", "scenes", "Test.json"))):
        with open(os.path.join(OBS_PROFILE, name)) as f:
            text = f.read().replace("$ROOT", root).replace("x264Settings=keyint=60", f"x264Settings={X264_SETTINGS}")
        with open(os.path.join(config, target), "w") as f:
            f.write(text)
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=10:sample_rate=48000", "-ac", "2", os.path.join(root, "tone.wav")],
                   check=True, timeout=60)
    obs_env = dict(env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_RUNTIME_DIR=os.path.join(root, "run"), DBUS_SESSION_BUS_ADDRESS="disabled:", NO_AT_BRIDGE="1")
    obs = subprocess.Popen(["obs", "--multi", "--disable-missing-files-check", "--websocket_port", str(port),
                            "--websocket_password", OBS_PASSWORD], env=obs_env, cwd=root, stdout=log, stderr=log)
    begun = time.monotonic()
    try:
        wait_for(lambda: port_open(port), OBS_START_LIMIT_S, "OBS's WebSocket server listening")
    except TimeoutError:
        # What OBS wrote about its start, for the failure's reader.
        logs = os.path.join(config, "logs")
        for name in sorted(os.listdir(logs))[-1:] if os.path.isdir(logs) else []:
            with open(os.path.join(logs, name), errors="replace") as f:
                print("".join(f.readlines()[-40:]), flush=True)
        log.flush()
        with open(log.name, errors="replace") as f:
            print("".join(f.readlines()[-20:]), flush=True)
        display = env.get("DISPLAY", "")
        print(f"OBS exit status: {obs.poll()}; display {display}, its socket "
              f"{'is there' if os.path.exists('/tmp/.X11-unix/X' + display.lstrip(':')) else 'is gone'}", flush=True)
        raise
    # Logged for every run, so that the limit follows measured start-up times.
    print(f"OBS opened its WebSocket port after {time.monotonic() - begun:.1f} s", flush=True)
    return obs


def start_nginx(root, port, log):
    os.makedirs(os.path.join(root, "logs"), exist_ok=True)
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off; master_process off; worker_processes 1;
error_log {root}/logs/error.log warn; pid {root}/logs/nginx.pid;
events {{ worker_connections 256; }}
rtmp {{ server {{ listen 127.0.0.1:{port}; chunk_size 4096;
    application live {{ live on; record off; }} }} }}
""")
    nginx = subprocess.Popen(["nginx", "-p", root, "-c", conf, "-e", f"{root}/logs/error.log"], stdout=log, stderr=log)
    wait_for(lambda: port_open(port), 20, "nginx-rtmp listening")
    return nginx


def stream_codec(url):
    # nginx-rtmp hands a new reader the picture only from the next keyframe
    # on: the reader must look longer than OBS's keyframe interval, or a
    # stream that carries both looks like sound only.
    out = subprocess.run(["ffprobe", "-v", "error", "-analyzeduration", str(KEYFRAME_INTERVAL_S * 2_000_000 + 1_000_000),
                          "-probesize", "50000000", "-show_entries", "stream=codec_name", "-of", "compact", url],
                         capture_output=True, text=True, timeout=60).stdout
    return out


# Checks.

def obs_checks(wd, obs_port, rec_dir):
    js_wait(wd, "document.querySelector('.sidebar') !== null", 30, "the front end rendered")
    wd.run("window.__seen = []; window.vantore.listen('core', e => window.__seen.push(e.kind)); return 1")
    go(wd, "obs", "card('obs-connection') !== null")

    # A refused port is shown beside the field and nothing changes.
    js(wd, "type(field(card('obs-connection'), 'Port'), '70000'); button(card('obs-connection'), 'Save and connect').click(); return 1")
    js_wait(wd, "card('obs-connection').querySelector('[data-testid=error-port]') !== null", 10, "a bad port is refused beside the field")
    text = js(wd, "return card('obs-connection').querySelector('[data-testid=error-port]').textContent")
    check(text.startswith("invalid args `port` for command `obs_configure`"), f"the port refusal is the program's sentence ({text})")

    # Connect with the password.
    js(wd, f"""const c = card('obs-connection');
        type(field(c, 'Address'), '127.0.0.1'); type(field(c, 'Port'), '{obs_port}'); type(field(c, 'Password'), {OBS_PASSWORD!r});
        button(c, 'Save and connect').click(); return 1""")
    js_wait(wd, "toasts().includes('Saved. Connecting to OBS…')", 10, "the save toast")
    js_wait(wd, "$('[data-testid=obs-status]')?.textContent === 'Connected'", 30, "the page connects to OBS with the password")
    check(js(wd, "return field(card('obs-connection'), 'Password').value") == "", "the password field is emptied")
    check(js(wd, "return field(card('obs-connection'), 'Password').placeholder") == "••••••••",
          "the page says a password is stored without showing it")

    # Scenes and a switch that OBS reports back.
    js_wait(wd, "card('obs-scenes') && $$('.scene', card('obs-scenes')).length === 2", 15, "two scenes listed")
    scenes = js(wd, "return $$('.scene', card('obs-scenes')).map(b => b.textContent)")
    check(sorted(scenes) == ["Scene A", "Scene B"], f"the scenes are OBS's ({scenes})")
    js(wd, "button(card('obs-scenes'), 'Scene B').click(); return 1")
    js_wait(wd, "$('.scene[aria-pressed=true]', card('obs-scenes'))?.textContent === 'Scene B'", 15,
            "Scene B is marked live after the switch")
    check(core_events(wd, "obs.scene.changed") >= 1, "OBS reported the scene switch (obs.scene.changed)")
    js_wait(wd, "card('obs-preview')?.querySelector('img')?.src.startsWith('data:image/')", 15, "OBS's screenshot shows")
    js_wait(wd, "$$('[data-source]', card('obs-sources')).map(e => e.dataset.source).join() === 'Blue'", 15,
            "the sources of Scene B are listed")

    # The tone plays only while its scene is on air.
    js(wd, "button(card('obs-scenes'), 'Scene A').click(); return 1")
    js_wait(wd, "$('.scene[aria-pressed=true]', card('obs-scenes'))?.textContent === 'Scene A'", 15, "back on Scene A")

    # Meters while the page shows; none once it is left.
    js_wait(wd, "Number(card('obs-mixer')?.querySelector('[data-input=Tone] [role=meter]')?.getAttribute('aria-valuenow')) > 0",
            20, f"the tone's meter moves ({core_events(wd, 'obs.meters')} meter events so far)")
    go(wd, "dash", "document.querySelector('[data-testid=widget-grid]') !== null")
    time.sleep(1.0)
    before = core_events(wd, "obs.meters")
    time.sleep(2.0)
    after = core_events(wd, "obs.meters")
    check(before > 0 and after == before, f"meters stop once the page is left ({before} then {after})")
    go(wd, "obs", "card('obs-mixer') !== null")

    # Mute an input and see OBS confirm it.
    js(wd, "button($('[data-input=Tone]', card('obs-mixer')), 'Mute').click(); return 1")
    js_wait(wd, "button($('[data-input=Tone]', card('obs-mixer')), 'Unmute') !== undefined", 15, "the tone is muted")
    check(core_events(wd, "obs.input.mute") >= 1, "OBS reported the mute (obs.input.mute)")
    js(wd, "button($('[data-input=Tone]', card('obs-mixer')), 'Unmute').click(); return 1")

    # Record, then stop with the confirmation.
    js(wd, "button(card('obs-output'), 'Record').click(); return 1")
    js_wait(wd, "$$('.output-state', card('obs-output')).some(e => e.textContent === 'Recording')", 20, "recording started")
    time.sleep(2)
    js(wd, "const c = card('obs-output'); button($('.output-line.record', c), 'Stop').click(); return 1")
    js_wait(wd, "button($('[role=dialog]'), 'Stop recording') !== undefined", 5, "the stop-recording question")
    js(wd, "button($('[role=dialog]'), 'Stop recording').click(); return 1")
    js_wait(wd, "toasts().includes('Recording saved')", 30, "recording saved")
    js_wait(wd, "$$('.output-state', card('obs-output')).some(e => e.textContent === 'Not recording')", 30, "recording stopped")
    # OBS reports the recording stopped before a busy disk shows its file.
    recordings = lambda: [f for f in os.listdir(rec_dir) if f.endswith(".mkv")]
    try:
        wait_for(lambda: recordings(), 15, "the recording's file")
    except TimeoutError:
        pass
    files = recordings()
    check(len(files) == 1, f"OBS wrote one recording ({files}, folder: {os.listdir(rec_dir)})")


def multistream_checks(wd, rtmp_port):
    go(wd, "multi", "card('platforms') !== null")
    js(wd, "button(card('add-buttons'), 'Other (RTMP)').click(); return 1")
    row = "$$('[data-dest]').at(-1)"
    # A bad server is refused beside its field and nothing is stored.
    js(wd, f"const r = {row}; type(field(r, 'Server URL'), 'ftp://127.0.0.1/live'); type(field(r, 'Stream key'), {STREAM_KEY!r}); return 1")
    js(wd, "button(card('platforms'), 'Save').click(); return 1")
    js_wait(wd, f"{row}.querySelector('[data-testid=error-server]') !== null", 10, "a bad server is refused beside its field")
    stored = invoke(wd, "multistream_get")
    check(stored.get("ok", {}).get("config", {}).get("destinations") == [], "the refused list was not stored")

    js(wd, f"type(field({row}, 'Server URL'), 'rtmp://127.0.0.1:{rtmp_port}/live'); return 1")
    # A second platform, so that one stream from OBS must reach both.
    js(wd, "button(card('add-buttons'), 'Other (RTMP)').click(); return 1")
    js(wd, f"const r = {row}; type(field(r, 'Server URL'), 'rtmp://127.0.0.1:{rtmp_port}/live'); "
           f"type(field(r, 'Stream key'), {SECOND_KEY!r}); return 1")
    js(wd, "button(card('platforms'), 'Save').click(); return 1")
    js_wait(wd, "toasts().includes('Multistreaming is off')", 10, "the destinations are saved")
    rows = "$$('[data-dest]')"
    check(js(wd, f"return {rows}.map(r => field(r, 'Stream key').value).join('')") == "", "the key fields are empty after saving")
    check(js(wd, f"return {rows}.every(r => field(r, 'Stream key').placeholder === 'Saved securely · type to replace')"),
          "the keys show only as saved")
    page = wd.run("return document.documentElement.outerHTML")
    check(STREAM_KEY not in page and SECOND_KEY not in page, "the keys' values are nowhere on the page")
    state = invoke(wd, "multistream_get").get("ok", {})
    check(list(state.get("keys_saved", {}).values()) == [True, True]
          and STREAM_KEY not in json.dumps(state) and SECOND_KEY not in json.dumps(state),
          "the back end says both keys are saved and never sends them")

    js(wd, "card('relay-card').querySelector('[role=switch]').click(); return 1")
    js_wait(wd, "toasts().includes('Saved. Go live in OBS and VANTORE sends it everywhere.')", 10, "multistreaming on")
    js(wd, "button(card('relay-card'), 'Set up OBS for me').click(); return 1")
    js_wait(wd, "toasts().includes('OBS now streams to VANTORE. Press Start Streaming in OBS to go live everywhere.')", 15,
            "OBS is pointed at the relay")

    # Go live from the OBS page and watch both destinations go live.
    go(wd, "obs", "card('obs-output') !== null")
    js(wd, "button(card('obs-output'), 'Start').click(); return 1")
    js_wait(wd, "button($('[role=dialog]'), 'Start streaming') !== undefined", 5, "the go-live question")
    js(wd, "button($('[role=dialog]'), 'Start streaming').click(); return 1")
    go(wd, "multi", "card('platforms') !== null")
    try:
        js_wait(wd, f"{rows}.length === 2 && {rows}.every(r => r.querySelector('[data-testid=dest-state]')?.textContent === 'Live')",
                60, "both destinations go live")
    except TimeoutError:
        # Where the relay and OBS's stream stand, for the failure's reader.
        print(json.dumps(invoke(wd, "multistream_get").get("ok", {}).get("status")), flush=True)
        print("OBS's stream:", json.dumps(invoke(wd, "obs_request", "{request: 'GetStreamStatus', data: {}}")), flush=True)
        raise
    check(js(wd, "return $('[data-testid=multi-chip]').textContent") == "Live on 2 platforms", "the header says live on 2")
    check(js(wd, "return $('[data-testid=live-banner]') !== null"), "editing is locked while live")
    for key in (STREAM_KEY, SECOND_KEY):
        codec = stream_codec(f"rtmp://127.0.0.1:{rtmp_port}/live/{key}")
        check("h264" in codec and "aac" in codec, f"nginx-rtmp receives OBS's stream on each key ({codec.strip()})")

    bitrate_checks(wd)
    if os.environ.get("VANTORE_SHOTS"):
        screenshots(wd, os.environ["VANTORE_SHOTS"])

    go(wd, "obs", "card('obs-output') !== null")
    js(wd, "button(card('obs-output'), 'Stop').click(); return 1")
    js_wait(wd, "button($('[role=dialog]'), 'Stop stream') !== undefined", 5, "the stop question")
    js(wd, "button($('[role=dialog]'), 'Stop stream').click(); return 1")
    go(wd, "multi", "card('platforms') !== null")
    js_wait(wd, "$('[data-testid=live-banner]') === null", 30, "the relay is no longer live after OBS stops")


def shown_mbps(wd, root):
    """The "Bitrate" figure inside `root` in Mb/s, or None while it shows "–"."""
    text = js(wd, f"""const f = $$('.figure', {root}).find(x => $('.figure-label', x)?.textContent === 'Bitrate');
        return f ? $('.figure-value', f).textContent : null""")
    return float(text.split()[0]) if text and text.endswith("Mb/s") else None


def obs_stream_status(wd):
    return invoke(wd, "obs_request", "{request: 'GetStreamStatus', data: {}}")["ok"]


def bitrate_checks(wd):
    """While OBS streams, the measured bit rate on the OBS page and the
    Dashboard follows OBS's own byte count."""
    for route, ready, root in (("obs", "card('obs-output') !== null", "card('obs-output')"),
                               ("dash", "document.querySelector('[data-testid=widget-grid]') !== null", "document")):
        go(wd, route, ready)
        js_wait(wd, f"(() => {{ const f = $$('.figure', {root}).find(x => $('.figure-label', x)?.textContent === 'Bitrate');"
                    f" return f && $('.figure-value', f).textContent.endsWith('Mb/s'); }})()", 20,
                f"the {route} page shows a bit rate while OBS streams")
        first = obs_stream_status(wd)
        shown = []
        for _ in range(8):
            time.sleep(1.0)
            value = shown_mbps(wd, root)
            if value is not None:
                shown.append(value)
        last = obs_stream_status(wd)
        seconds = (last["outputDuration"] - first["outputDuration"]) / 1000
        obs_mbps = (last["outputBytes"] - first["outputBytes"]) * 8 / 1e6 / seconds if seconds > 0 else 0
        mean = sum(shown) / len(shown) if shown else 0
        # The figure has one decimal: half a step of rounding on top of the 20 %.
        check(obs_mbps > 0 and abs(mean - obs_mbps) <= 0.2 * obs_mbps + 0.05,
              f"the {route} page's bit rate {mean:.2f} Mb/s is within 20 % of OBS's {obs_mbps:.2f} Mb/s ({shown})")


def screenshots(wd, folder):
    """The Dashboard, OBS and Multistream pages while OBS streams through the relay."""
    import base64
    os.makedirs(folder, exist_ok=True)
    for route, ready, name in (("dash", "document.querySelector('[data-testid=widget-grid]') !== null", "dashboard"),
                               ("obs", "card('obs-mixer') !== null && card('obs-preview')?.querySelector('img')", "obs"),
                               ("multi", "card('platforms') !== null", "multistream")):
        go(wd, route, ready)
        time.sleep(3.0)  # a few snapshots and meter events, so that every figure is filled in
        png = base64.b64decode(wd.s("GET", "/screenshot"))
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(png)
        print(f"saved {name}.png", flush=True)


def run_checks(program, env, obs_port, rtmp_port, rec_dir):
    driver, wd = open_session(program, env)
    try:
        try:
            obs_checks(wd, obs_port, rec_dir)
            multistream_checks(wd, rtmp_port)
        except TimeoutError as e:
            check(False, f"stopped early: {e}")
        wd.call("DELETE", f"/session/{wd.session}")
    finally:
        close_session(driver)


def main(program):
    work = tempfile.mkdtemp(prefix="vantore-obs-multi-e2e-")
    procs = []
    log = open(os.path.join(work, "peers.log"), "wb")
    try:
        env = program_env(work)
        procs.append(start_keyring(env, log))
        procs.append(start_display(env))
        _records, stubs = start_stub_peers(env, work)
        procs.append(stubs)
        obs_root = os.path.join(work, "obs")
        obs_port, rtmp_port = free_port(), free_port()
        procs.append(start_obs(obs_root, env, obs_port, log))
        procs.append(start_nginx(os.path.join(work, "nginx"), rtmp_port, log))
        run_checks(program, env, obs_port, rtmp_port, os.path.join(obs_root, "rec"))
    finally:
        log.close()
        stop_peers(work, procs)
    return report()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: obs_multistream_e2e.py PROGRAM")
    run_in_session_bus(__file__, sys.argv[1])
    sys.exit(main(sys.argv[1]))
