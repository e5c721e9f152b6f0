#!/usr/bin/env python3
"""Broken stored rows in the real program: before it starts, its database gets
one readable and one broken row in every collection a page lists (profiles,
automations, launcher apps and launch groups, multistream destinations, the
notification log). Each page shows the readable row as usual and the broken
one as a card of its own with the reader's sentence and only a Delete button;
Delete on the card removes the row from the database. Under Xvfb on a private
session bus with an unlocked gnome-keyring, driven through WebKitWebDriver.
The picture docs/profiles-unreadable.png only when VANTORE_SHOTS names a folder.

Usage: unreadable_rows_e2e.py PROGRAM. Re-runs itself inside dbus-run-session.
"""
import json
import os
import sqlite3
import sys
import tempfile
import traceback

from shell_e2e import (invoke, check, close_session, open_session, program_env, report, run_in_session_bus,
                       start_display, start_stub_peers, stop_peers, wait_for)
from obs_multistream_e2e import go, js, js_wait, start_keyring
from profiles_e2e import shot

# The list tables as the program creates them; it adds what is missing at start.
SCHEMA = """
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE apps (id TEXT PRIMARY KEY, sort INTEGER NOT NULL DEFAULT 0, data TEXT NOT NULL);
CREATE TABLE launch_groups (id TEXT PRIMARY KEY, sort INTEGER NOT NULL DEFAULT 0, data TEXT NOT NULL);
CREATE TABLE profiles (id TEXT PRIMARY KEY, sort INTEGER NOT NULL DEFAULT 0, data TEXT NOT NULL);
CREATE TABLE automations (id TEXT PRIMARY KEY, sort INTEGER NOT NULL DEFAULT 0, data TEXT NOT NULL);
CREATE TABLE notifications (id INTEGER PRIMARY KEY AUTOINCREMENT, at REAL NOT NULL, category TEXT NOT NULL,
    priority TEXT NOT NULL, title TEXT NOT NULL, body TEXT NOT NULL, read INTEGER NOT NULL DEFAULT 0);
"""

GOOD_DEST = {"id": "dst_good", "platform": "custom", "name": "Own server", "server": "rtmp://127.0.0.1:1/app",
             "enabled": True, "vertical": False, "crop": "center", "bitrate": 4500}

# One page's broken row: where it is stored, how the page shows it and what
# the reader says.
PAGES = [
    {"route": "profiles", "kind": "profile", "readable": "[data-testid=profile-card]", "good": "Studio",
     "problem": "invalid type: null, expected a Profile", "list": ("profiles_list", "profiles", "unreadable"),
     "table": "profiles", "key": "prof_null"},
    {"route": "auto", "kind": "automation", "readable": "[data-testid=automation-card]", "good": "Say hello",
     "problem": "invalid type: integer `5`, expected an Automation",
     "list": ("automations_list", "automations", "unreadable"), "table": "automations", "key": "auto_five"},
    {"route": "apps", "kind": "app", "readable": "[data-testid=app-card]", "good": "True tool",
     "problem": "Its stored data isn't JSON.", "list": ("apps_list", "apps", "unreadable_apps"),
     "table": "apps", "key": "app_text"},
    {"route": "apps", "kind": "launch group", "readable": "[data-testid=group-row]", "good": "Night",
     "problem": "invalid type: string \"x\", expected a list of strings for `app_ids` in a LaunchGroup",
     "list": ("apps_list", "groups", "unreadable_groups"), "table": "launch_groups", "key": "grp_bad"},
    # A destination's name is in a text field: its row is found by its id.
    {"route": "multi", "kind": "destination", "readable": "[data-dest=dst_good]", "good": "", "name": "Own server",
     "problem": "invalid type: string \"yes\", expected a boolean", "list": ("multistream_get", None, "unreadable"),
     "table": None, "key": "dst_bad"},
    {"route": "notify", "kind": "notification", "readable": "[data-testid=notification]", "good": "Stored fine",
     "problem": "invalid type: blob, expected UTF-8 text for `title`",
     "list": ("notifications_list", "items", "unreadable"), "table": "notifications", "key": 7},
]


def write_rows(data_dir):
    os.makedirs(data_dir, exist_ok=True)
    db = sqlite3.connect(os.path.join(data_dir, "vantore.db"))
    db.executescript(SCHEMA)
    put = lambda table, key, text: db.execute(f"INSERT INTO {table}(id, sort, data) VALUES (?, 0, ?)",
                                              (key, text))
    put("profiles", "prof_good", json.dumps({"id": "prof_good", "name": "Studio", "icon": "🎙️"}))
    put("profiles", "prof_null", "null")
    put("automations", "auto_good", json.dumps({
        "id": "auto_good", "name": "Say hello", "enabled": False,
        "trigger": {"kind": "obs.stream.started", "params": None},
        "actions": [{"kind": "notify", "params": {"title": "Hello"}, "delay_ms": 0}]}))
    put("automations", "auto_five", "5")
    put("apps", "app_good", json.dumps({"id": "app_good", "name": "True tool", "path": "/usr/bin/true"}))
    put("apps", "app_text", '{"id": "app_text", "name": ')
    put("launch_groups", "grp_good", json.dumps({"id": "grp_good", "name": "Night", "app_ids": ["app_good"]}))
    put("launch_groups", "grp_bad", json.dumps({"id": "grp_bad", "name": "Broken", "app_ids": "x"}))
    bad_dest = dict(GOOD_DEST, id="dst_bad", name="Broken", enabled="yes")
    db.execute("INSERT INTO settings(key, value) VALUES ('multistream', ?)",
               (json.dumps({"enabled": False, "destinations": [GOOD_DEST, bad_dest]}),))
    db.execute("INSERT INTO notifications(id, at, category, priority, title, body) "
               "VALUES (6, 1000, 'system', 'normal', 'Stored fine', ''), (7, 1001, 'system', 'normal', X'00', '')")
    db.commit()
    db.close()


def cards(kind):
    return f"$$('[data-testid=unreadable-card]').filter(c => c.dataset.kind === {kind!r})"


def page_checks(wd, p):
    go(wd, p["route"], f"$$({p['readable']!r}).some(r => r.textContent.includes({p['good']!r}))")
    js_wait(wd, f"{cards(p['kind'])}.length === 1", 10, f"the broken {p['kind']} has a card")
    card = f"{cards(p['kind'])}[0]"
    title = js(wd, f"return $('b', {card}).textContent")
    check(title == f"Can't read this {p['kind']}", f"the card says what it is ({title})")
    problem = js(wd, f"return $('[data-testid=unreadable-problem]', {card}).textContent.trim()")
    check(problem == p["problem"], f"the card gives the reader's sentence ({problem})")
    controls = js(wd, f"return $$('button, input, select, [role=switch]', {card}).map(b => b.textContent)")
    check(controls == ["Delete"], f"the {p['kind']}'s card offers Delete only ({controls})")
    readable = js(wd, f"return $$({p['readable']!r}).filter(r => r.textContent.includes({p['good']!r})).length")
    check(readable == 1, f"the readable {p['kind']} still shows ({readable})")
    if p["kind"] == "profile":
        shot(wd, "profiles-unreadable.png")

    js(wd, f"button({card}, 'Delete').click(); return 1")
    js_wait(wd, "$('[role=dialog]') !== null", 10, "Delete asks first")
    js(wd, "button($('[role=dialog]'), 'Delete').click(); return 1")
    js_wait(wd, f"{cards(p['kind'])}.length === 0", 10, f"the broken {p['kind']}'s card goes")
    command, records, unreadable = p["list"]
    listed = invoke(wd, command)["ok"]
    check(listed[unreadable] == [], f"the program lists no broken {p['kind']} ({listed[unreadable]})")
    kept = listed["config"]["destinations"] if records is None else listed[records]
    name = p.get("name", p["good"])
    check(any(r.get("name", r.get("title")) == name for r in kept), f"the readable {p['kind']} stays")


def stored_keys(data_dir):
    db = sqlite3.connect(os.path.join(data_dir, "vantore.db"))
    try:
        keys = {t: [r[0] for r in db.execute(f"SELECT id FROM {t} ORDER BY id")]
                for t in ("profiles", "automations", "apps", "launch_groups", "notifications")}
        keys["destinations"] = [d.get("id") for d in json.loads(
            db.execute("SELECT value FROM settings WHERE key='multistream'").fetchone()[0])["destinations"]]
        return keys
    finally:
        db.close()


def run_checks(program, env):
    data_dir = env["QUORVANE_VANTORE_DATA"]
    driver, wd = open_session(program, env)
    try:
        try:
            js_wait(wd, "document.querySelector('.sidebar') !== null", 30, "the front end rendered")
            for p in PAGES:
                page_checks(wd, p)
        except (TimeoutError, AssertionError, RuntimeError, KeyError) as e:
            traceback.print_exc()
            check(False, f"stopped early: {e}")
        wd.call("DELETE", f"/session/{wd.session}")
    finally:
        close_session(driver)
    # Read from the database itself: only the broken rows are gone.
    keys = stored_keys(data_dir)
    check(keys["profiles"] == ["prof_good"], f"profiles stored ({keys['profiles']})")
    check(keys["automations"] == ["auto_good"], f"automations stored ({keys['automations']})")
    check(keys["apps"] == ["app_good"], f"apps stored ({keys['apps']})")
    check(keys["launch_groups"] == ["grp_good"], f"launch groups stored ({keys['launch_groups']})")
    check(keys["destinations"] == ["dst_good"], f"destinations stored ({keys['destinations']})")
    check(7 not in keys["notifications"] and 6 in keys["notifications"],
          f"notifications stored ({keys['notifications']})")


def main(program):
    work = tempfile.mkdtemp(prefix="vantore-unreadable-e2e-")
    procs = []
    log = open(os.path.join(work, "peers.log"), "wb")
    try:
        env = program_env(work)
        write_rows(env["QUORVANE_VANTORE_DATA"])
        procs.append(start_keyring(env, log))
        procs.append(start_display(env))
        _records, stubs = start_stub_peers(env, work)
        procs.append(stubs)
        run_checks(program, env)
    finally:
        log.close()
        stop_peers(work, procs)
    return report()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: unreadable_rows_e2e.py PROGRAM")
    run_in_session_bus(__file__, sys.argv[1])
    sys.exit(main(sys.argv[1]))
