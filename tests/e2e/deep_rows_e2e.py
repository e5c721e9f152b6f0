#!/usr/bin/env python3
"""The real program started on a database holding rows nested far past the
JSON depth limit (written while it was stopped): settings `dashboard` and
`ui`, a profile, an automation and an app. The program starts, shows the
Dashboard with its default layout, lists the readable rows on their pages,
logs the unreadable settings once and stays up.

Usage: deep_rows_e2e.py PROGRAM. Re-runs itself inside dbus-run-session.
"""
import json
import os
import sqlite3
import sys
import tempfile

from shell_e2e import (check, close_session, invoke, log_text, open_session, program_env, report, run_in_session_bus,
                       start_display, start_stub_peers, stop_peers, wait_for)

LEVELS = 100_000


def nested(levels, objects):
    return ('{"a":' * levels + "1" + "}" * levels) if objects else ("[" * levels + "1" + "]" * levels)


def row(fields, **extra):
    return json.dumps(dict(fields, **extra), separators=(",", ":"))


def seed(data_dir):
    """The tables as the program makes them, with a readable and a deep row in each."""
    os.makedirs(data_dir, exist_ok=True)
    db = sqlite3.connect(os.path.join(data_dir, "vantore.db"))
    db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
    for table in ("apps", "launch_groups", "profiles", "automations"):
        db.execute(f"CREATE TABLE {table} (id TEXT PRIMARY KEY, sort INTEGER NOT NULL DEFAULT 0, data TEXT NOT NULL)")
    db.executemany("INSERT INTO settings(key, value) VALUES (?, ?)",
                   [("dashboard", nested(LEVELS, True)), ("ui", nested(LEVELS, False)),
                    ("notify_prefs", nested(LEVELS, True))])
    profile = {"name": "Readable profile"}
    automation = {"name": "Readable automation", "enabled": False,
                  "trigger": {"kind": "obs.connected", "params": {}},
                  "actions": [{"kind": "obs.mute_input", "params": {"input": "Mic"}, "delay_ms": 0}]}
    app = {"name": "Readable app", "path": "/usr/bin/true"}
    rows = []
    for table, fields in (("profiles", profile), ("automations", automation), ("apps", app)):
        ok_id, deep_id = f"{table}_ok", f"{table}_deep"
        rows.append((table, ok_id, row(fields, id=ok_id)))
        # The deep row's text is spliced: json.dumps itself can't nest this far.
        deep = row(dict(fields, name="Deep"), id=deep_id)[:-1] + ',"extra":' + nested(LEVELS, table != "apps") + "}"
        rows.append((table, deep_id, deep))
    for table, rid, data in rows:
        db.execute(f"INSERT INTO {table}(id, sort, data) VALUES (?, 0, ?)", (rid, data))
    db.commit()
    db.close()


def program_pid(driver_proc, program):
    """The program the driver started, by its executable."""
    try:
        with open(f"/proc/{driver_proc.pid}/task/{driver_proc.pid}/children") as f:
            children = [int(p) for p in f.read().split()]
    except OSError:
        return None
    for pid in children:
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(program):
                return pid
        except OSError:
            continue
    return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def js_wait(wd, condition, timeout, what):
    return wait_for(lambda: wd.run(f"return ({condition})"), timeout, what)


def page_text_wait(wd, route, text, what):
    wd.run(f"document.querySelector('[data-route=\"{route}\"]').click(); return true")
    js_wait(wd, f"document.body.innerText.includes({text!r})", 20, what)


def checks(program, env):
    driver, wd = open_session(program, env)
    try:
        pid = program_pid(driver, program)
        check(pid is not None, "the program runs")
        js_wait(wd, "document.querySelector('.page.dashboard [data-testid=widget-grid]') !== null", 40,
                "the Dashboard shown")
        widgets = wd.run("return [...document.querySelectorAll('[data-widget]')].map(w => w.dataset.widget)")
        check(len(widgets) > 0, f"the Dashboard shows its default widgets ({widgets})")

        for key in ("dashboard", "ui"):
            got = invoke(wd, "settings_get", f"{{key: {key!r}}}")
            check(got == {"ok": None}, f"settings_get {key} answers null, the page's default ({got})")

        profiles = invoke(wd, "profiles_list")
        ids = [p.get("id") for p in profiles.get("ok", {}).get("profiles", [])]
        check(ids == ["profiles_ok"], f"profiles_list lists the readable profile only ({profiles.get('err', ids)})")
        automations = invoke(wd, "automations_list")
        ids = [a.get("id") for a in automations.get("ok", {}).get("automations", [])]
        check(ids == ["automations_ok"], f"automations_list lists the readable automation only ({ids})")
        apps = invoke(wd, "apps_list")
        ids = [a.get("id") for a in apps.get("ok", {}).get("apps", [])]
        check(ids == ["apps_ok"], f"apps_list lists the readable app only ({ids})")
        plan = invoke(wd, "profile_plan", "{id: 'profiles_deep'}")
        check(plan == {"err": "That profile doesn't exist."}, f"the deep profile reads as missing ({plan})")

        page_text_wait(wd, "profiles", "Readable profile", "the Profiles page lists the readable profile")
        page_text_wait(wd, "auto", "Readable automation", "the Automations page lists the readable automation")
        page_text_wait(wd, "apps", "Readable app", "the Launcher page lists the readable app")
        page_text_wait(wd, "notify", "Send a test notification", "the Notifications page shown")
        wd.run("document.querySelector('[data-route=\"dash\"]').click(); return true")
        js_wait(wd, "document.querySelector('.page.dashboard [data-testid=widget-grid]') !== null", 20,
                "the Dashboard shown again")
        snapshot = invoke(wd, "snapshot")
        check("ok" in snapshot, "the program still answers")
        check(pid is not None and alive(pid), "the program is still running")

        log = log_text(env["QUORVANE_VANTORE_DATA"])
        for key in ("dashboard", "ui"):
            line = f"The stored setting `{key}` can't be read (it nests deeper than 256 levels)"
            check(log.count(line) == 1, f"the unreadable `{key}` is logged once ({log.count(line)} times)")
        wd.call("DELETE", f"/session/{wd.session}")
    finally:
        close_session(driver)


def main(program):
    work = tempfile.mkdtemp(prefix="vantore-deep-rows-e2e-")
    procs = []
    try:
        env = program_env(work)
        seed(env["QUORVANE_VANTORE_DATA"])
        procs.append(start_display(env))
        _records, stubs = start_stub_peers(env, work)
        procs.append(stubs)
        checks(program, env)
    finally:
        stop_peers(work, procs)
    return report()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: deep_rows_e2e.py PROGRAM")
    run_in_session_bus(__file__, sys.argv[1])
    sys.exit(main(sys.argv[1]))
