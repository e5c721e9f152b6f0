#!/usr/bin/env python3
"""The built front end inside the real program, under Xvfb and a private
session bus, driven through WebKitWebDriver. Reuses the shell's end-to-end
helpers (driver, stand-in tray host and notification server).

Usage: pages_e2e.py PROGRAM. Re-runs itself inside dbus-run-session.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SHELL_E2E = os.path.normpath(os.path.join(HERE, "../../../src/lib/e2e"))
sys.path.insert(0, SHELL_E2E)

from shell_e2e import FAILURES, Records, WebDriver, check, close_session, free_port, open_session, stop, wait_for  # noqa: E402,F401


def js_wait(wd, condition, timeout, what):
    return wait_for(lambda: wd.run(f"return ({condition})"), timeout, what)


def click(wd, selector):
    wd.run(f"document.querySelector({selector!r}).click(); return true")


def invoke(wd, command, args):
    return wd.run_async(f"""const done = arguments[0];
        window.vantore.invoke({command!r}, {args}).then(r => done({{ok: r}}), e => done({{err: String(e)}}));""")


def page_checks(wd):
    js_wait(wd, "document.querySelector('.sidebar') !== null", 30, "the front end rendered")
    check(wd.run("return document.querySelector('[data-testid=bridge-error]') === null"),
          "the page found the program's bridge")
    paint = wd.run("""const p = performance.getEntriesByType('paint');
        const e = p.find(x => x.name === 'first-contentful-paint') || p.find(x => x.name === 'first-paint');
        return e ? e.startTime : null;""")
    print(f"figure: time to first paint in the program: {paint} ms", flush=True)

    # Close to tray: the switch starts on and stores false when turned off.
    click(wd, '[data-route="settings"]')
    js_wait(wd, "document.querySelector('[aria-label=\"Close to tray\"]') !== null", 20, "settings page shown")
    check(wd.run("return document.querySelector('[aria-label=\"Close to tray\"]').getAttribute('aria-checked')")
          == "true", "close to tray shows on by default")
    click(wd, '[aria-label="Close to tray"]')
    js_wait(wd, "document.querySelector('[aria-label=\"Close to tray\"]').getAttribute('aria-checked') === 'false'",
            10, "switch turned off")
    # The write is not awaited by the page; give it a moment before reading back.
    try:
        wait_for(lambda: invoke(wd, "settings_get", "{key: 'close_to_tray'}") == {"ok": False}, 10, "stored")
    except TimeoutError:
        pass
    stored = invoke(wd, "settings_get", "{key: 'close_to_tray'}")
    check(stored == {"ok": False}, f"settings_get reads close_to_tray false ({stored})")

    # A test notification adds a row and raises the badge through the core event and snapshot.
    click(wd, '[data-route="notify"]')
    js_wait(wd, "[...document.querySelectorAll('button')].some(b => b.textContent === 'Send a test notification')",
            20, "notifications page shown")
    rows_before = wd.run("return document.querySelectorAll('[data-testid=notification]').length")
    badge_before = wd.run("const b = document.querySelector('[data-testid=unread-badge]'); return b ? Number(b.textContent) : 0")
    wd.run("[...document.querySelectorAll('button')].find(b => b.textContent === 'Send a test notification').click(); return 1")
    js_wait(wd, f"document.querySelectorAll('[data-testid=notification]').length === {rows_before + 1}", 15,
            "a new row")
    title = wd.run("return document.querySelector('[data-testid=notification] .note-title').textContent")
    check(title == "Test notification", f"the new row is the test notification ({title})")
    js_wait(wd, f"(document.querySelector('[data-testid=unread-badge]') || {{}}).textContent === '{badge_before + 1}'",
            15, "badge raised")
    print(f"the unread badge went from {badge_before} to {badge_before + 1}", flush=True)


def run_checks(program, env):
    driver, wd = open_session(program, env)
    try:
        page_checks(wd)
        wd.call("DELETE", f"/session/{wd.session}")
    finally:
        close_session(driver)


def main(program):
    work = tempfile.mkdtemp(prefix="vantore-pages-e2e-")
    xvfb = stubs = None
    try:
        env = dict(os.environ)
        home = os.path.join(work, "home")
        env.update({
            "QUORVANE_VANTORE_DATA": os.path.join(work, "data"),
            "QUORVANE_LINK_DIR": os.path.join(work, "link"),
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "share"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
        })
        os.makedirs(home, exist_ok=True)
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
        os.close(write_fd)
        env["DISPLAY"] = ":" + os.read(read_fd, 16).decode().strip()
        os.close(read_fd)
        records = Records(os.path.join(work, "peers.jsonl"))
        stubs = subprocess.Popen(["/usr/bin/python3", os.path.join(SHELL_E2E, "stub_peers.py"), records.path], env=env)
        wait_for(lambda: records.all("ready"), 20, "stub peers ready")
        run_checks(program, env)
    finally:
        for proc in (stubs, xvfb):
            if proc is not None:
                stop(proc)
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed", flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: pages_e2e.py PROGRAM")
    if os.environ.get("VANTORE_E2E_IN_BUS") != "1":
        env = dict(os.environ, VANTORE_E2E_IN_BUS="1")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        os.execvpe("dbus-run-session", ["dbus-run-session", "--", "/usr/bin/python3", os.path.abspath(__file__),
                                        os.path.abspath(sys.argv[1])], env)
    sys.exit(main(sys.argv[1]))
