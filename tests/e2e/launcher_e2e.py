#!/usr/bin/env python3
"""The Launcher page inside the real program, under Xvfb and a private session
bus, driven through WebKitWebDriver, with real apps: copies of the launcher's
test program, which log their arguments and each SIGTERM they get.

1. "Browse…" opens the desktop's file dialog; Escape leaves the path alone,
   a typed path and Enter fill the path and the name.
2. Arguments typed as --scene "Just Chatting" reach the started app as two
   arguments; its running dot shows within the page's 5 s poll.
3. "Ask it to close" asks first, then the app gets SIGTERM and ends.
4. A launch group's toast lists its steps; a suggestion found through the
   desktop launchers in XDG_DATA_HOME is added; launcher.png.
5. An app started from the page runs on after the program is killed.
6. Apps of runtimes: the OBS suggestion is a Flatpak launcher (a `flatpak`
   stand-in that execs the app with its id recorded) and shows running when
   started from the page; an AppImage stand-in (a runtime that keeps a
   helper and execs the app with APPIMAGE set) started outside the program
   shows running, and "Ask it to close" reaches the app, never its helper;
   launcher-runtimes.png.

Usage: launcher_e2e.py PROGRAM, with VANTORE_ARGV_LOGGER naming the test
program and VANTORE_APPIMAGE_STANDIN the AppImage-shaped runtime. Re-runs
itself inside dbus-run-session.
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from shell_e2e import (check, close_session, invoke, open_session, program_env, report, run_in_session_bus,
                       start_display, start_stub_peers, stop_peers, wait_for)


def js_wait(wd, condition, timeout, what):
    return wait_for(lambda: wd.run(f"return ({condition})"), timeout, what)


def click_button(wd, text, within="document"):
    found = wd.run(f"""const b = [...{within}.querySelectorAll('button')].find(b => b.textContent.trim() === {text!r});
        if (b) b.click(); return !!b""")
    check(found, f"a button reads {text!r}")


def set_input(wd, testid, value):
    wd.run(f"""const e = document.querySelector('[data-testid={testid}]');
        e.value = {json.dumps(value)}; e.dispatchEvent(new Event('input', {{bubbles: true}})); return 1""")


def input_value(wd, testid):
    return wd.run(f"return document.querySelector('[data-testid={testid}]').value")


def toasts(wd):
    return wd.run("return [...document.querySelectorAll('[data-testid=toast] .toast-text')].map(t => t.textContent)")


def card_js(name):
    return f"[...document.querySelectorAll('[data-testid=app-card]')].find(c => c.querySelector('b').textContent === {name!r})"


def read_log(path):
    """pid -> {"args": [...], "terms": n, "ready": bool} from the test program's log."""
    out = {}
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return out
    for line in lines:
        pid, kind, *rest = line.split(" ", 2) + [""]
        entry = out.setdefault(int(pid), {"args": [], "terms": 0, "ready": False})
        if kind == "arg":
            entry["args"].append(bytes.fromhex(rest[0]).decode())
        elif kind == "term":
            entry["terms"] += 1
        elif kind == "ready":
            entry["ready"] = True
    return out


def xdotool(*args, env):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=20)


def file_dialog(env, timeout=30):
    """The window id of the program's open file dialog."""
    def find():
        r = xdotool("search", "--onlyvisible", "--name", "Choose a program", env=env)
        ids = r.stdout.split()
        return ids[0] if ids else None
    return wait_for(find, timeout, "the file dialog on screen")


def answer_dialog(env, keys, text=None):
    """Answers the file dialog with `keys`, after typing `text` into its
    location field. A slow program (a busy machine, a sanitized build) may
    not have the field up yet when the typing starts, so the dialog is
    answered again, the field's text replaced, until it closes."""
    def closed():
        return not xdotool("search", "--onlyvisible", "--name", "Choose a program", env=env).stdout.split()
    for attempt in range(4):
        window = file_dialog(env)
        xdotool("windowfocus", "--sync", window, env=env)
        time.sleep(0.5)
        if text is not None:
            xdotool("key", "--clearmodifiers", "ctrl+l", env=env)
            time.sleep(0.5 * (attempt + 1))
            xdotool("key", "--clearmodifiers", "ctrl+a", env=env)
            xdotool("type", "--delay", "20", text, env=env)
            time.sleep(0.5 * (attempt + 1))
        xdotool("key", keys, env=env)
        try:
            wait_for(closed, 10, "the file dialog closed")
            return
        except TimeoutError:
            if attempt == 3:
                raise
            print(f"note the file dialog is still open after {keys}; answering it again", flush=True)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def screenshot(wd, name, env):
    """Takes the docs' picture when VANTORE_SHOTS names a folder (docs/ for the README)."""
    folder = os.environ.get("VANTORE_SHOTS")
    if not folder:
        return
    time.sleep(0.5)
    path = os.path.join(folder, name)
    try:
        # Taking the picture can be slow on a loaded machine.
        png = base64.b64decode(wd.call("GET", f"/session/{wd.session}/screenshot", timeout=60))
        with open(path, "wb") as f:
            f.write(png)
    except TimeoutError:
        # The web view's own picture sometimes never comes: take the
        # program's window from the X server instead.
        window = xdotool("search", "--onlyvisible", "--name", "VANTORE", env=env).stdout.split()
        check(bool(window), "the program's window for the picture")
        subprocess.run(["import", "-window", window[0], path], env=env, check=True, timeout=60)
    print(f"wrote {path} ({os.path.getsize(path)} bytes)", flush=True)


def write_launcher(folder, app_id, name, program):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"{app_id}.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec={program} %U\n")


def checks(program, env, work, log):
    bins = os.path.join(work, "bin")
    os.makedirs(bins)
    logger = os.environ["VANTORE_ARGV_LOGGER"]
    for name in ("streamtool", "stubborn-chat", "obs", "discord"):
        shutil.copy(logger, os.path.join(bins, name))
    apps_folder = os.path.join(env["XDG_DATA_HOME"], "applications")
    # OBS as Flatpak installs it: `flatpak run … ID`, the app's id recorded in its environment.
    flatpak = os.path.join(bins, "flatpak")
    with open(flatpak, "w") as f:
        f.write("#!/bin/sh\n[ \"$1\" = run ] || exit 2\nshift\n"
                "while [ $# -gt 0 ]; do case \"$1\" in -*) shift;; *) break;; esac; done\n"
                f"export FLATPAK_ID=\"$1\"\nshift\nexec '{os.path.join(bins, 'obs')}' \"$@\"\n")
    os.chmod(flatpak, 0o755)
    write_launcher(apps_folder, "com.obsproject.Studio", "OBS Studio",
                   f"{flatpak} run --branch=stable --arch=x86_64 --command=obs com.obsproject.Studio")
    # An AppImage: the runtime stand-in marked at byte 8, running a copy of the test program.
    image = os.path.join(bins, "Stream-Deck.AppImage")
    shutil.copy(os.environ["VANTORE_APPIMAGE_STANDIN"], image)
    with open(image, "r+b") as f:
        f.seek(8)
        f.write(b"AI\x02")
    shutil.copy(logger, os.path.join(bins, "deck"))
    env["VANTORE_TEST_APPIMAGE_APP"] = os.path.join(bins, "deck")
    write_launcher(apps_folder, "discord", "Discord", os.path.join(bins, "discord"))
    tool = os.path.join(bins, "streamtool")

    driver, wd = open_session(program, env)
    survivor = None
    try:
        started = time.monotonic()
        js_wait(wd, "document.querySelector('.sidebar') !== null", 60, "the front end rendered")
        wd.run("document.querySelector('[data-route=apps]').click(); return 1")
        js_wait(wd, "document.querySelector('[data-testid=found]') !== null", 60, "the suggestions found on this PC")
        print(f"figure: Launcher page with suggestions {time.monotonic() - started:.1f} s after the session started",
              flush=True)
        found = wd.run("return [...document.querySelectorAll('[data-testid=found] button')].map(b => b.textContent)")
        check(found == ["+ OBS Studio", "+ Discord"], f"both desktop launchers are suggested ({found})")

        # 1. The desktop's file dialog.
        click_button(wd, "Add app")
        js_wait(wd, "document.querySelector('[data-testid=app-editor]') !== null", 10, "the app editor")
        click_button(wd, "Browse…")
        answer_dialog(env, "Escape")
        time.sleep(0.5)
        check(input_value(wd, "app-path") == "", "Escape in the dialog leaves the path empty")
        click_button(wd, "Browse…")
        answer_dialog(env, "Return", text=tool)
        js_wait(wd, f"document.querySelector('[data-testid=app-path]').value === {tool!r}", 10, "the chosen path")
        check(input_value(wd, "app-name") == "streamtool", f"the name comes from the file ({input_value(wd, 'app-name')})")
        set_input(wd, "app-name", "Stream Tool")
        set_input(wd, "app-args", '--scene "Just Chatting"')
        click_button(wd, "Save", "document.querySelector('[data-testid=app-editor]')")
        js_wait(wd, "document.querySelector('[data-testid=app-editor]') === null", 10, "the editor closed on save")
        check("Stream Tool saved" in toasts(wd), f"the save toast ({toasts(wd)})")

        # 2. Launch: two arguments, and the running dot within the poll.
        js_wait(wd, f"!!{card_js('Stream Tool')}", 10, "the new app's card")
        wd.run(f"[...{card_js('Stream Tool')}.querySelectorAll('button')].find(b => b.textContent === 'Launch').click(); return 1")
        launched_at = time.monotonic()
        entry = wait_for(lambda: next((e for e in read_log(log).values() if e["ready"]), None), 20, "the app started")
        check(entry["args"] == ["--scene", "Just Chatting"], f"the app got two arguments ({entry['args']})")
        js_wait(wd, f"!!{card_js('Stream Tool')}.querySelector('[data-testid=running-dot]')", 12,
                "the running dot within the 5 s poll")
        print(f"figure: running dot {time.monotonic() - launched_at:.1f} s after Launch", flush=True)

        # A group of the running app and one more; its toast lists the steps.
        saved = invoke(wd, "app_save", json.dumps({"app": {"id": "", "name": "Chat Relay", "path": os.path.join(bins, "stubborn-chat"), "category": "Chat"}}))
        chat_id = saved["ok"]["id"]
        apps = invoke(wd, "apps_list")["ok"]["apps"]
        tool_id = next(a["id"] for a in apps if a["name"] == "Stream Tool")
        invoke(wd, "group_save", json.dumps({"group": {"id": "", "name": "Stream night", "app_ids": [tool_id, chat_id], "delay_ms": 500}}))
        js_wait(wd, "document.querySelectorAll('[data-testid=group-row]').length === 1", 12, "the group on the page")
        click_button(wd, "Launch", "document.querySelector('[data-testid=group-row]')")
        line = "Stream Tool was already running · Started Chat Relay"
        js_wait(wd, f"[...document.querySelectorAll('[data-testid=toast] .toast-text')].some(t => t.textContent === {line!r})",
                15, "the group's toast")

        # 4. A suggestion added.
        click_button(wd, "+ OBS Studio")
        js_wait(wd, "[...document.querySelectorAll('[data-testid=toast] .toast-text')].some(t => t.textContent === 'OBS Studio added')",
                10, "the suggestion's toast")
        js_wait(wd, f"!!{card_js('OBS Studio')}", 12, "the suggestion's card")
        js_wait(wd, f"!!{card_js('Chat Relay')}.querySelector('[data-testid=running-dot]')", 12, "the group's app running")

        # 3. Closing asks first; then SIGTERM, and the app ends.
        tool_pid = next(pid for pid, e in read_log(log).items() if e["args"] == ["--scene", "Just Chatting"])
        wd.run(f"[...{card_js('Stream Tool')}.querySelectorAll('button')].find(b => b.textContent === 'Ask it to close').click(); return 1")
        js_wait(wd, "document.getElementById('confirm-title')?.textContent === 'Close Stream Tool?'", 10, "the confirmation")
        time.sleep(0.5)
        check(read_log(log)[tool_pid]["terms"] == 0, "nothing is sent before the confirmation")
        click_button(wd, "Close app")
        wait_for(lambda: read_log(log)[tool_pid]["terms"] == 1, 10, "SIGTERM reached the app")
        wait_for(lambda: not alive(tool_pid), 10, "the app ended and was reaped")
        js_wait(wd, f"!{card_js('Stream Tool')}.querySelector('[data-testid=running-dot]')", 12, "the running dot gone")
        wd.run("document.querySelectorAll('[data-testid=toast]').forEach(t => t.remove()); return 1")
        screenshot(wd, "launcher.png", env)

        survivor = next(pid for pid, e in read_log(log).items() if e["ready"] and pid != tool_pid)

        # 6. A Flatpak app started here, an AppImage started elsewhere.
        invoke(wd, "app_save", json.dumps({"app": {"id": "", "name": "Stream Deck", "path": image, "category": "Tools"}}))
        js_wait(wd, f"!!{card_js('Stream Deck')}", 12, "the AppImage's card")
        before = set(read_log(log))
        wd.run(f"[...{card_js('OBS Studio')}.querySelectorAll('button')].find(b => b.textContent === 'Launch').click(); return 1")
        js_wait(wd, f"!!{card_js('OBS Studio')}.querySelector('[data-testid=running-dot]')", 12,
                "the Flatpak app running")
        check(not wd.run(f"return !!{card_js('Stream Deck')}.querySelector('[data-testid=running-dot]')"),
              "the AppImage isn't running yet")
        wd.run("document.querySelectorAll('[data-testid=toast]').forEach(t => t.remove()); return 1")
        screenshot(wd, "launcher-runtimes.png", env)
        deck = subprocess.Popen([image], env=env, start_new_session=True, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deck_pid = wait_for(lambda: next((p for p, e in read_log(log).items() if p not in before and p == deck.pid
                                          and e["ready"]), None), 20, "the AppImage's app started")
        js_wait(wd, f"!!{card_js('Stream Deck')}.querySelector('[data-testid=running-dot]')", 12,
                "the AppImage started elsewhere shows running")
        wd.run(f"[...{card_js('Stream Deck')}.querySelectorAll('button')].find(b => b.textContent === 'Ask it to close').click(); return 1")
        js_wait(wd, "document.getElementById('confirm-title')?.textContent === 'Close Stream Deck?'", 10, "the confirmation")
        click_button(wd, "Close app")
        wait_for(lambda: read_log(log)[deck_pid]["terms"] == 1, 10, "SIGTERM reached the AppImage's app")
        deck.wait(timeout=10)
        with open(log) as f:
            check("helper-term" not in f.read(), "the AppImage's mount helper was never signalled")
        wd.call("DELETE", f"/session/{wd.session}")
    finally:
        close_session(driver)
    # 5. The program is gone; the app it started is not.
    time.sleep(1)
    check(survivor is not None and alive(survivor), f"the app started from the page outlives the program ({survivor})")
    if survivor is not None:
        os.kill(survivor, signal.SIGKILL)


def main(program):
    work = tempfile.mkdtemp(prefix="vantore-launcher-e2e-")
    procs = []
    try:
        env = program_env(work)
        log = os.path.join(work, "apps.log")
        env["VANTORE_TEST_LOG"] = log
        procs.append(start_display(env))
        records, stubs = start_stub_peers(env, work)
        procs.append(stubs)
        checks(program, env, work, log)
    finally:
        for pid in read_log(os.path.join(work, "apps.log")):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        stop_peers(work, procs)
    return report()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: launcher_e2e.py PROGRAM")
    run_in_session_bus(__file__, sys.argv[1])
    sys.exit(main(sys.argv[1]))
