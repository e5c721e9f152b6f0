#!/usr/bin/env python3
"""The Profiles page inside the real program against a real headless OBS
Studio (the shared test profile: "Scene A" holds "Red" and "Blue", "Scene B"
holds "Blue", the input "Tone"), under Xvfb on a private session bus with an
unlocked gnome-keyring for the OBS password, driven through WebKitWebDriver.

OBS's current set-up is captured into a profile and saved from the editor;
OBS is then changed, and switching from the page shows the changes, puts OBS
back (read back from OBS itself) and marks the profile active on its card and
on the Dashboard. While OBS records, the switch asks "Switch while live".
In a 1024×700 window the editor's source line stays inside the editor.
Pictures (docs/profiles*.png) only when VANTORE_SHOTS names a folder.

Usage: profiles_e2e.py PROGRAM. Re-runs itself inside dbus-run-session.
"""
import base64
import hashlib
import json
import os
import sys
import tempfile
import time
import traceback

import websocket

from shell_e2e import (invoke, check, close_session, free_port, open_session, program_env, report,
                       run_in_session_bus, start_display, start_stub_peers, stop_peers, wait_for)
from obs_multistream_e2e import OBS_PASSWORD, go, js, js_wait, start_keyring, start_obs

CARD = "$$('[data-testid=profile-card]').find(c => c.textContent.includes('Evening'))"
DIALOG = "$('[data-testid=switch-dialog]')"
EDITOR = "$('[data-testid=profile-editor]')"


class Obs:
    """The test's own obs-websocket client: OBS is set up and read back on a
    connection of its own, beside the program's."""

    def __init__(self, port):
        self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}", timeout=20,
                                              subprotocols=["obswebsocket.json"])
        hello = json.loads(self.ws.recv())["d"]
        identify = {"rpcVersion": 1, "eventSubscriptions": 0}
        auth = hello.get("authentication")
        if auth:
            secret = base64.b64encode(hashlib.sha256((OBS_PASSWORD + auth["salt"]).encode()).digest())
            identify["authentication"] = base64.b64encode(
                hashlib.sha256(secret + auth["challenge"].encode()).digest()).decode()
        self.ws.send(json.dumps({"op": 1, "d": identify}))
        if json.loads(self.ws.recv())["op"] != 2:
            raise AssertionError("OBS didn't accept the test's client")
        self.n = 0

    def __call__(self, request, data=None):
        self.n += 1
        rid = f"t{self.n}"
        self.ws.send(json.dumps({"op": 6, "d": {"requestType": request, "requestId": rid, "requestData": data or {}}}))
        while True:
            m = json.loads(self.ws.recv())
            if m["op"] == 7 and m["d"]["requestId"] == rid:
                break
        if not m["d"]["requestStatus"]["result"]:
            raise AssertionError(f"OBS refused {request}: {m['d']['requestStatus']}")
        return m["d"].get("responseData", {})

    def close(self):
        self.ws.close()


OBS = [None]


def obs(wd, request, data=None):
    return OBS[0](request, data)


def red_shown(wd):
    item = obs(wd, "GetSceneItemId", {"sceneName": "Scene A", "sourceName": "Red"})["sceneItemId"]
    return obs(wd, "GetSceneItemEnabled", {"sceneName": "Scene A", "sceneItemId": item})["sceneItemEnabled"]


def set_obs(wd, scene, transition, muted, volume_db, red):
    obs(wd, "SetCurrentSceneTransition", {"transitionName": transition})
    obs(wd, "SetCurrentProgramScene", {"sceneName": scene})
    obs(wd, "SetInputMute", {"inputName": "Tone", "inputMuted": muted})
    obs(wd, "SetInputVolume", {"inputName": "Tone", "inputVolumeDb": volume_db})
    item = obs(wd, "GetSceneItemId", {"sceneName": "Scene A", "sourceName": "Red"})["sceneItemId"]
    obs(wd, "SetSceneItemEnabled", {"sceneName": "Scene A", "sceneItemId": item, "sceneItemEnabled": red})


def mirror(wd):
    """What the program's OBS mirror shows (the plan and capture work from it)."""
    r = invoke(wd, "profile_capture", "{name: 'probe'}")["ok"]
    tone = next((i for i in r["inputs"] if i["name"] == "Tone"), {})
    return r["scene"], r["transition"], tone.get("muted"), tone.get("volume_db")


def wait_mirror(wd, scene, transition, muted, volume_db, what):
    def seen():
        s, t, m, v = mirror(wd)
        return s == scene and t == transition and m == muted and v is not None and abs(v - volume_db) < 0.01
    try:
        wait_for(seen, 15, what)
    except TimeoutError:
        told = (obs(wd, "GetCurrentProgramScene")["currentProgramSceneName"],
                obs(wd, "GetCurrentSceneTransition")["transitionName"])
        check(False, f"{what} (the mirror shows {mirror(wd)}, OBS says {told})")
        raise


def shot(wd, name):
    folder = os.environ.get("VANTORE_SHOTS")
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    time.sleep(0.7)  # let the last render paint
    # WebKit takes the picture at its next rendering update, which a page
    # that nothing changes on may not have for half a minute: a pixel in the
    # corner changes its shade (by 1 %) until the picture is taken.
    wd.run("""const d = document.createElement('div'); d.id = '__repaint';
        d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';
        document.body.appendChild(d); let n = 0;
        window.__repaint = setInterval(() => {
          d.style.background = n++ % 2 ? 'rgba(128,128,128,0.02)' : 'rgba(128,128,128,0.03)'; }, 50);
        return 1""")
    try:
        png = base64.b64decode(wd.s("GET", "/screenshot"))
    finally:
        wd.run("clearInterval(window.__repaint); document.getElementById('__repaint').remove(); return 1")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(png)
    print(f"wrote {os.path.join(folder, name)} ({len(png)} bytes)", flush=True)


def set_select(label_js, value):
    return (f"const s = {label_js}; s.value = {value!r}; s.dispatchEvent(new Event('change', {{bubbles: true}}));"
            " return s.value")


def connect(wd, obs_port):
    js_wait(wd, "document.querySelector('.sidebar') !== null", 30, "the front end rendered")
    r = invoke(wd, "obs_configure", json.dumps({"host": "127.0.0.1", "port": obs_port, "autoConnect": True,
                                               "password": OBS_PASSWORD}))
    check("ok" in r, f"OBS's address and password are stored ({r})")
    go(wd, "obs", "card('obs-connection') !== null")
    js_wait(wd, "$('[data-testid=obs-status]')?.textContent === 'Connected'", 30, "the program connects to OBS")


def small_window_checks(wd):
    """In a 1024×700 window the editor fits and its source line's Add stays inside it."""
    before = wd.s("GET", "/window/rect")
    wd.s("POST", "/window/rect", {"width": 1024, "height": 700})
    try:
        js_wait(wd, "window.innerWidth <= 1024 && window.innerHeight <= 700", 10, "the window is 1024×700")
        boxes = js(wd, f"""const add = button($('[data-testid=source-add]', {EDITOR}), 'Add');
            add.scrollIntoView({{block: 'nearest'}});
            const box = r => [r.left, r.top, r.right, r.bottom];
            return [box(add.getBoundingClientRect()), box({EDITOR}.getBoundingClientRect()),
                    [0, 0, window.innerWidth, window.innerHeight]]""")
        add, dialog, view = boxes
        inside = lambda a, b: a[0] >= b[0] and a[1] >= b[1] and a[2] <= b[2] and a[3] <= b[3]
        check(inside(add, dialog), f"the source line's Add stays inside the editor at 1024×700 ({boxes})")
        check(inside(dialog, view), f"the editor fits the 1024×700 window ({boxes})")
        shot(wd, "profiles-editor-1024.png")
    finally:
        wd.s("POST", "/window/rect", {"width": before["width"], "height": before["height"]})


def capture_and_save(wd):
    # The set-up the profile keeps: Scene A on a cut, the tone muted at -12 dB.
    set_obs(wd, "Scene A", "Cut", True, -12.0, True)
    wait_mirror(wd, "Scene A", "Cut", True, -12.0, "the mirror follows OBS to the set-up to capture")

    go(wd, "profiles", "$('.page.profiles') !== null")
    js_wait(wd, "button($('.page.profiles'), 'Capture current setup') !== undefined", 10, "the capture button")
    js(wd, "button($('.page.profiles'), 'Capture current setup').click(); return 1")
    js_wait(wd, f"{EDITOR} !== null", 10, "the editor opens with the captured set-up")
    check(js(wd, f"return $('select', $$('label', {EDITOR}).find(l => l.textContent.startsWith('Scene'))).value")
          == "Scene A", "the editor holds OBS's current scene")
    check(js(wd, f"return $('select', $$('label', {EDITOR}).find(l => l.textContent.startsWith('Transition'))).value")
          == "Cut", "the editor holds OBS's current transition")
    check(js(wd, f"return $('select[aria-label=\"Tone mute\"]', {EDITOR}).value") == "muted",
          "the tone is captured muted")
    tone_level = js(wd, f"return $$('[data-testid=input-row]', {EDITOR}).find(r => r.textContent.includes('Tone'))"
                        ".querySelector('label').textContent")
    check("-12.0 dB" in tone_level, f"the tone's level is captured ({tone_level})")
    # Captured, not stored: nothing is saved before "Save profile".
    check(invoke(wd, "profiles_list")["ok"]["profiles"] == [], "a capture stores nothing by itself")

    js(wd, f"const i = $('input[placeholder=\"Just Chatting\"]', {EDITOR}); type(i, 'Evening'); return 1")
    # Red hidden in Scene A, added on the editor's source line.
    row = f"$$('.list-row', {EDITOR}).find(r => $('input[placeholder=\"Source name\"]', r))"
    js(wd, set_select(f"$$('select', {row})[0]", "Scene A"))
    js(wd, f"type($('input[placeholder=\"Source name\"]', {row}), 'Red'); return 1")
    js(wd, set_select(f"$$('select', {row})[1]", "hide"))
    js(wd, f"button({row}, 'Add').click(); return 1")
    js_wait(wd, f"$$('[data-testid=source-row]', {EDITOR}).some(r => r.textContent.includes('Red') && "
                f"r.textContent.includes('hide'))", 5, "the source line is added")
    shot(wd, "profiles-editor.png")
    small_window_checks(wd)
    js(wd, f"button({EDITOR}, 'Save profile').click(); return 1")
    js_wait(wd, "toasts().includes('Profile saved')", 10, "the profile is saved")
    js_wait(wd, f"{CARD} !== undefined", 10, "the saved profile's card shows")
    stored = invoke(wd, "profiles_list")["ok"]["profiles"]
    check(len(stored) == 1 and stored[0]["name"] == "Evening" and stored[0]["scene"] == "Scene A"
          and stored[0]["transition"] == "Cut"
          and stored[0]["sources"] == [{"scene": "Scene A", "source": "Red", "visible": False}]
          and any(i["name"] == "Tone" and i["muted"] is True and abs(i["volume_db"] + 12.0) < 0.01
                  for i in stored[0]["inputs"]),
          f"the stored profile holds the captured set-up and the source line ({stored})")
    return stored[0]["id"]


def plan_rows(wd):
    return js(wd, f"return $$('[data-testid=plan-row]', {DIALOG}).map(r => [...r.children].map(c => c.textContent))")


def switch_checks(wd):
    # OBS moves away from the profile.
    set_obs(wd, "Scene B", "Fade", False, 0.0, True)
    wait_mirror(wd, "Scene B", "Fade", False, 0.0, "the mirror follows OBS away from the profile")

    js(wd, f"button({CARD}, 'Switch to this').click(); return 1")
    js_wait(wd, f"{DIALOG} !== null", 10, "the switch dialog opens")
    rows = plan_rows(wd)
    check(rows[:1] == [["OBS", "Scene", "Scene B", "→", "Scene A", "on air"]],
          f"the first change is the scene, on air ({rows})")
    whats = [r[1] for r in rows]
    check(whats == ["Scene", "Transition", "Red in Scene A", "Tone (OBS)", "Tone volume (OBS)"],
          f"every change is listed in order ({rows})")
    check(js(wd, f"return {DIALOG}.querySelector('[data-testid=live-warning]') === null"),
          "no live warning while OBS is neither streaming nor recording")
    check(js(wd, f"return button({DIALOG}, 'Switch') !== undefined && button({DIALOG}, 'Switch while live') === undefined"),
          "the button says Switch")
    shot(wd, "profiles-switch.png")
    js(wd, f"button({DIALOG}, 'Switch').click(); return 1")
    js_wait(wd, "toasts().some(t => t.startsWith('Evening: '))", 20, "the switch reports what it did")
    log = js(wd, "return toasts().find(t => t.startsWith('Evening: '))")
    check("Scene → Scene A" in log and "Red hidden" in log and "Tone muted" in log, f"the switch's lines ({log})")

    # Read back from OBS itself.
    check(obs(wd, "GetCurrentProgramScene")["currentProgramSceneName"] == "Scene A", "OBS is on Scene A")
    check(obs(wd, "GetCurrentSceneTransition")["transitionName"] == "Cut", "OBS's transition is Cut")
    check(obs(wd, "GetInputMute", {"inputName": "Tone"})["inputMuted"] is True, "the tone is muted in OBS")
    volume = obs(wd, "GetInputVolume", {"inputName": "Tone"})["inputVolumeDb"]
    check(abs(volume + 12.0) < 0.01, f"the tone is at -12 dB in OBS ({volume})")
    check(red_shown(wd) is False, "Red is hidden in OBS")

    js_wait(wd, f"$$('.chip', {CARD}).some(c => c.textContent === 'Active')", 10, "the card is marked active")
    go(wd, "dash", "document.querySelector('[data-testid=widget-grid]') !== null")
    widget = ("$$('.card').find(c => $('.card-head h2', c)?.textContent === 'Profiles')")
    js_wait(wd, f"$$('.list-row', {widget}).some(r => r.textContent.includes('Evening') && "
                f"$('.chip', r)?.textContent === 'active')", 10, "the Dashboard's Profiles widget marks it active")


def live_checks(wd, rec_dir):
    set_obs(wd, "Scene B", "Cut", True, -12.0, False)
    wait_mirror(wd, "Scene B", "Cut", True, -12.0, "the mirror follows OBS to Scene B")
    obs(wd, "StartRecord")
    try:
        wait_for(lambda: invoke(wd, "profile_plan", json.dumps({"id": ID[0]}))["ok"]["live"], 20,
                 "the program sees OBS recording")
        go(wd, "profiles", f"{CARD} !== undefined")
        js(wd, f"button({CARD}, 'Switch to this').click(); return 1")
        js_wait(wd, f"{DIALOG} !== null", 10, "the switch dialog opens while OBS records")
        warning = js(wd, f"return {DIALOG}.querySelector('[data-testid=live-warning]')?.textContent ?? ''")
        check(warning.startswith("You're live."), f"the dialog says you're live ({warning})")
        check(plan_rows(wd) == [["OBS", "Scene", "Scene B", "→", "Scene A", "on air"],
                                ["OBS", "Red in Scene A", "-", "→", "hidden", "on air"]],
              f"only the scene and the source change, both on air ({plan_rows(wd)})")
        check(js(wd, f"return button({DIALOG}, 'Switch') === undefined"), "no plain Switch while live")
        js(wd, f"button({DIALOG}, 'Switch while live').click(); return 1")
        on_a = lambda: obs(wd, "GetCurrentProgramScene")["currentProgramSceneName"] == "Scene A"
        try:
            wait_for(on_a, 20, "OBS is back on Scene A while recording")
        except TimeoutError:
            pass
        check(on_a(), "OBS is back on Scene A while recording")
        check(red_shown(wd) is False, "Red is hidden again")
        check(obs(wd, "GetRecordStatus")["outputActive"] is True, "the recording goes on")
    finally:
        obs(wd, "StopRecord")
    wait_for(lambda: not obs(wd, "GetRecordStatus")["outputActive"], 30, "OBS stops recording")


ID = [None]


def run_checks(program, env, obs_port, rec_dir):
    driver, wd = open_session(program, env)
    try:
        try:
            OBS[0] = Obs(obs_port)
            connect(wd, obs_port)
            ID[0] = capture_and_save(wd)
            switch_checks(wd)
            # The page with the active profile, for the picture.
            go(wd, "profiles", f"{CARD} !== undefined && $$('.chip', {CARD}).some(c => c.textContent === 'Active')")
            shot(wd, "profiles.png")
            live_checks(wd, rec_dir)
        except (TimeoutError, AssertionError, RuntimeError) as e:
            traceback.print_exc()
            check(False, f"stopped early: {e}")
        wd.call("DELETE", f"/session/{wd.session}")
    finally:
        close_session(driver)
        if OBS[0] is not None:
            OBS[0].close()


def main(program):
    work = tempfile.mkdtemp(prefix="vantore-profiles-e2e-")
    procs = []
    log = open(os.path.join(work, "peers.log"), "wb")
    try:
        env = program_env(work)
        procs.append(start_keyring(env, log))
        procs.append(start_display(env))
        _records, stubs = start_stub_peers(env, work)
        procs.append(stubs)
        obs_root = os.path.join(work, "obs")
        obs_port = free_port()
        procs.append(start_obs(obs_root, env, obs_port, log))
        run_checks(program, env, obs_port, os.path.join(obs_root, "rec"))
    finally:
        log.close()
        stop_peers(work, procs)
    return report()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: profiles_e2e.py PROGRAM")
    run_in_session_bus(__file__, sys.argv[1])
    sys.exit(main(sys.argv[1]))
