#!/usr/bin/env python3
"""The Automations page inside the real program, against a real headless OBS
Studio, driven through WebKitWebDriver under Xvfb on a private session bus
with an unlocked gnome-keyring (for the OBS password). An automation built in
the editor runs when OBS switches scenes, the History shows the run without a
reload, and Test runs it on demand. With VANTORE_SHOTS naming a folder it
saves automations.png, automations-editor.png and automations-examples.png
there.

Usage: automations_e2e.py PROGRAM. Re-runs itself inside dbus-run-session.
"""
import base64
import os
import sys
import tempfile
import time

from shell_e2e import (invoke, check, close_session, free_port, open_session, program_env, report,  # noqa: F401
                       run_in_session_bus, start_display, start_stub_peers, stop_peers, wait_for)
from obs_multistream_e2e import OBS_PASSWORD, PRELUDE, go, js, js_wait, start_keyring, start_obs

EDITOR = "$('[data-testid=automation-editor]')"
# Fields of the editor by their accessible names.
HELPERS = r"""
const named = (root, name) => $$('[aria-label]', root).find(e => e.getAttribute('aria-label') === name);
const choose = (el, value) => {
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('change', {bubbles: true}));
};
const optionValue = (el, label) => [...el.options].find(o => o.textContent === label)?.value;
"""


def page(wd, body):
    return js(wd, HELPERS + body)


def page_wait(wd, expr, timeout, what):
    return js_wait(wd, f"(() => {{ {HELPERS} return {expr}; }})()", timeout, what)


def obs(wd, request, data="{}"):
    reply = invoke(wd, "obs_request", f"{{request: {request!r}, data: {data}}}")
    check("ok" in reply, f"OBS answers {request} ({reply.get('err')})")
    return reply.get("ok") or {}


def tone_muted(wd):
    """Whether OBS reported the tone muted, as the program mirrors it."""
    inputs = invoke(wd, "snapshot").get("ok", {}).get("obs", {}).get("inputs", [])
    return any(i.get("name") == "Tone" and i.get("muted") is True for i in inputs)


def shot(wd, folder, name):
    os.makedirs(folder, exist_ok=True)
    time.sleep(0.5)
    begun = time.monotonic()
    # WebKit's screenshots take tens of seconds on a busy machine.
    png = base64.b64decode(wd.call("GET", f"/session/{wd.session}/screenshot", timeout=240))
    with open(os.path.join(folder, name + ".png"), "wb") as f:
        f.write(png)
    print(f"saved {name}.png ({time.monotonic() - begun:.1f} s)", flush=True)


def automation_checks(wd, obs_port, shots):
    js_wait(wd, "document.querySelector('.sidebar') !== null", 30, "the front end rendered")
    reply = invoke(wd, "obs_configure", f"{{host: '127.0.0.1', port: {obs_port}, autoConnect: true, password: {OBS_PASSWORD!r}}}")
    check("ok" in reply, f"OBS settings saved ({reply.get('err')})")
    wait_for(lambda: invoke(wd, "snapshot").get("ok", {}).get("obs", {}).get("status") == "connected", 60, "connected to OBS")
    obs(wd, "SetCurrentProgramScene", "{sceneName: 'Scene A'}")
    obs(wd, "SetInputMute", "{inputName: 'Tone', inputMuted: false}")

    go(wd, "auto", "$('h1')?.textContent === 'Automations'")
    js_wait(wd, "document.body.textContent.includes('Automate the boring parts')", 15, "the examples while the list is empty")
    if shots:
        shot(wd, shots, "automations-examples")

    # Build the automation in the editor: Scene changes to Scene B → mute Tone.
    js(wd, "button(document, 'New automation').click(); return 1")
    js_wait(wd, f"{EDITOR} !== null", 10, "the editor opens")
    page(wd, f"""const e = {EDITOR};
        type($('input[placeholder="Open VESK when I go live"]', e), 'Mute the tone on B');
        const t = named(e, 'Trigger'); choose(t, optionValue(t, 'Scene changes')); return 1""")
    page_wait(wd, f"named({EDITOR}, 'scene') !== undefined", 5, "the trigger's scene field")
    page(wd, f"type(named({EDITOR}, 'scene'), 'Scene B'); button({EDITOR}, 'Action').click(); return 1")
    page_wait(wd, f"named({EDITOR}, 'Action 1') !== undefined", 5, "an action row")
    page(wd, f"const a = named({EDITOR}, 'Action 1'); choose(a, optionValue(a, 'Mute / unmute an OBS input')); return 1")
    page_wait(wd, f"[...(named({EDITOR}, 'input')?.options ?? [])].some(o => o.value === 'Tone')", 15,
            "OBS's inputs are offered")
    page(wd, f"choose(named({EDITOR}, 'input'), 'Tone'); return 1")
    if shots:
        shot(wd, shots, "automations-editor")
    js(wd, f"button({EDITOR}, 'Save').click(); return 1")
    js_wait(wd, "toasts().includes('Automation saved')", 10, "the automation is saved")
    js_wait(wd, "$$('[data-testid=automation-card]').length === 1", 10, "the automation is listed")
    summary = js(wd, "return $('[data-testid=automation-summary]').textContent")
    check(summary == " When scene changes → mute / unmute an obs input", f"its summary ({summary!r})")

    # OBS switches to Scene B: the automation mutes the tone, and the History
    # shows the run without a reload.
    obs(wd, "SetCurrentProgramScene", "{sceneName: 'Scene B'}")
    js_wait(wd, "$$('[data-testid=run-row]').some(r => r.textContent.includes('Tone muted'))", 20,
            "the History shows the run without a reload")
    try:
        wait_for(lambda: tone_muted(wd), 10, "OBS reports the tone muted")
    except TimeoutError:
        pass
    check(tone_muted(wd), "OBS muted the tone")
    check(js(wd, "return $('[data-testid=last-run]')?.textContent.startsWith('ran ')"), "the card shows its last run")

    # Test runs it on demand after asking.
    obs(wd, "SetInputMute", "{inputName: 'Tone', inputMuted: false}")
    wait_for(lambda: not tone_muted(wd), 10, "OBS reports the tone on again")
    js(wd, "button($('[data-testid=automation-card]'), 'Test').click(); return 1")
    js_wait(wd, "button($('[role=dialog]'), 'Run now') !== undefined", 5, "Test asks first")
    js(wd, "button($('[role=dialog]'), 'Run now').click(); return 1")
    js_wait(wd, "toasts().includes('Ran: Tone muted')", 15, "Test shows what it did")
    try:
        wait_for(lambda: tone_muted(wd), 10, "OBS reports the tone muted again")
    except TimeoutError:
        pass
    check(tone_muted(wd), "the test run muted the tone")
    js_wait(wd, "$$('[data-testid=run-row]').length === 2", 10, "both runs are in the History")
    if shots:
        time.sleep(1.0)
        shot(wd, shots, "automations")


def main(program):
    work = tempfile.mkdtemp(prefix="vantore-automations-e2e-")
    procs = []
    log = open(os.path.join(work, "peers.log"), "wb")
    shots = os.environ.get("VANTORE_SHOTS")
    try:
        env = program_env(work)
        procs.append(start_keyring(env, log))
        procs.append(start_display(env))
        _records, stubs = start_stub_peers(env, work)
        procs.append(stubs)
        obs_port = free_port()
        procs.append(start_obs(os.path.join(work, "obs"), env, obs_port, log))
        driver, wd = open_session(program, env)
        try:
            try:
                automation_checks(wd, obs_port, shots)
            except TimeoutError as e:
                check(False, f"stopped early: {e}")
            wd.call("DELETE", f"/session/{wd.session}")
        finally:
            close_session(driver)
    finally:
        log.close()
        stop_peers(work, procs)
    return report()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: automations_e2e.py PROGRAM")
    run_in_session_bus(__file__, sys.argv[1])
    sys.exit(main(sys.argv[1]))
