#!/usr/bin/env python3
"""The built front end inside the real program, under Xvfb and a private
session bus, driven through WebKitWebDriver. Reuses the shell's end-to-end
helpers (driver, stand-in tray host and notification server).

Usage: pages_e2e.py PROGRAM. Re-runs itself inside dbus-run-session.
"""
import sys
import tempfile

from shell_e2e import (invoke, check, open_session, close_session, program_env, report,
                       run_in_session_bus, start_display, start_stub_peers, stop_peers, wait_for)


def js_wait(wd, condition, timeout, what):
    return wait_for(lambda: wd.run(f"return ({condition})"), timeout, what)


def click(wd, selector):
    wd.run(f"document.querySelector({selector!r}).click(); return true")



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
    procs = []
    try:
        env = program_env(work)
        procs.append(start_display(env))
        _records, stubs = start_stub_peers(env, work)
        procs.append(stubs)
        run_checks(program, env)
    finally:
        stop_peers(work, procs)
    return report()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: pages_e2e.py PROGRAM")
    run_in_session_bus(__file__, sys.argv[1])
    sys.exit(main(sys.argv[1]))
