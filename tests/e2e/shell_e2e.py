#!/usr/bin/env python3
"""End-to-end checks of the desktop shell: the real program under Xvfb and a
private session bus, driven through WebKitWebDriver, with stand-in tray host
and notification server (stub_peers.py).

Usage: shell_e2e.py PROGRAM. Re-runs itself inside dbus-run-session. Every
process it starts is stopped by its pid; every wait is bounded.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TITLE = "Quorvane VANTORE"
FAILURES = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        FAILURES.append(what)


def wait_for(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise TimeoutError(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc, timeout=10):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Records:
    def __init__(self, path):
        self.path = path

    def all(self, kind):
        if not os.path.exists(self.path):
            return []
        with open(self.path) as f:
            return [r for r in (json.loads(line) for line in f if line.strip()) if r["kind"] == kind]


def viewable_main_windows():
    """Ids of mapped top-level windows titled like the main window at full size."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    found = []
    for wid in re.findall(r'(0x[0-9a-f]+) "' + TITLE + '"', tree):
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "IsViewable" in info and re.search(r"Width: (\d{3,})", info):
            found.append(wid)
    return found


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=10)


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.read().decode()}") from None

    def start(self, program):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": ["--automation"]}}}}
        self.session = self.call("POST", "/session", caps, timeout=45)["sessionId"]

    def s(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def run_async(self, script):
        return self.s("POST", "/execute/async", {"script": script, "args": []})

    def run(self, script):
        return self.s("POST", "/execute/sync", {"script": script, "args": []})


def invoke(wd, command, args="{}"):
    """Calls a back-end command from the page: {"ok": reply} or {"err": text}."""
    return wd.run_async(f"""const done = arguments[0];
        window.vantore.invoke({command!r}, {args}).then(r => done({{ok: r}}), e => done({{err: String(e)}}));""")


def program_env(work):
    """The program's environment for a test: its folders inside `work`, no
    accessibility bus, compositing off (screenshots then show the newest frame)."""
    env = dict(os.environ)
    home = os.path.join(work, "home")
    run = os.path.join(work, "run")
    os.makedirs(home, exist_ok=True)
    os.makedirs(run, mode=0o700, exist_ok=True)
    env.update({
        "QUORVANE_VANTORE_DATA": os.path.join(work, "data"),
        "QUORVANE_LINK_DIR": os.path.join(work, "link"),
        "HOME": home,
        "XDG_RUNTIME_DIR": run,
        "XDG_DATA_HOME": os.path.join(home, "share"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "NO_AT_BRIDGE": "1",
        "GDK_BACKEND": "x11",
    })
    env.pop("DISPLAY", None)
    return env


def start_display(env):
    """A fresh Xvfb on a display number of its own choosing, set into `env`."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
    os.close(write_fd)
    env["DISPLAY"] = ":" + os.read(read_fd, 16).decode().strip()
    os.close(read_fd)
    return xvfb


def start_stub_peers(env, work):
    """The stand-in tray host and notification server; their calls land in Records."""
    records = Records(os.path.join(work, "peers.jsonl"))
    stubs = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "stub_peers.py"), records.path], env=env)
    wait_for(lambda: records.all("ready"), 20, "stub peers ready")
    return records, stubs


def stop_peers(work, procs):
    """Stops the peers, last started first, and removes the work folder."""
    for proc in reversed(procs):
        if proc is not None:
            stop(proc)
    shutil.rmtree(work, ignore_errors=True)


def report():
    """The exit code of the checks, with a closing line."""
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed", flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


def run_in_session_bus(script, program):
    """Runs the script again inside a private session bus, once."""
    if os.environ.get("VANTORE_E2E_IN_BUS") != "1":
        env = dict(os.environ, VANTORE_E2E_IN_BUS="1")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        os.execvpe("dbus-run-session", ["dbus-run-session", "--", "/usr/bin/python3", os.path.abspath(script),
                                        os.path.abspath(program)], env)


def close_session(driver_proc):
    """Stops the driver and, by pid, whatever is left of the program it started."""
    children = []
    try:
        with open(f"/proc/{driver_proc.pid}/task/{driver_proc.pid}/children") as f:
            children = [int(p) for p in f.read().split()]
    except OSError:
        pass
    stop(driver_proc)
    for pid in children:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def open_session(program, env, attempts=3):
    """Starts WebKitWebDriver and an automation session with the program.
    On a loaded machine a session now and then never starts; a fresh driver
    and program get past it."""
    for attempt in range(1, attempts + 1):
        port = free_port()
        driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 20, "WebKitWebDriver listening")
            wd = WebDriver(port)
            wd.start(program)
            return driver_proc, wd
        except TimeoutError as e:
            close_session(driver_proc)
            if attempt == attempts:
                raise
            print(f"retrying the WebDriver session after: {e!r}", flush=True)


def bridge_checks(program, records, env):
    driver_proc, wd = open_session(program, env)
    try:
        wait_for(lambda: wd.run("return document.readyState") == "complete", 20, "page loaded")
        check(wd.s("GET", "/title") == TITLE, "window shows the embedded page with its title")
        check(wd.s("GET", "/url").startswith("vantore://app/"), "the page comes from the program's own scheme")

        reply = wd.run_async("""const done = arguments[0];
            window.vantore.invoke('snapshot', {}).then(r => done({uptime: typeof r.uptime}), e => done({err: e}));""")
        check(reply == {"uptime": "number"}, f"invoke answers with the dispatcher's JSON ({reply})")

        reply = wd.run_async("""const done = arguments[0];
            window.vantore.invoke('no_such_command', {}).then(r => done({ok: r}), e => done({err: e}));""")
        check(reply == {"err": "Command no_such_command not found"}, f"unknown command gets the shell's text ({reply})")

        reply = wd.run_async("""const done = arguments[0];
            const h = window.webkit.messageHandlers.vantore;
            Promise.allSettled([h.postMessage('not json'), h.postMessage(42), h.postMessage('{"cmd":7}')])
              .then(rs => done(rs.map(r => r.status)));""")
        check(reply == ["rejected"] * 3, f"malformed bridge messages are refused ({reply})")
        reply = wd.run_async("""const done = arguments[0];
            window.vantore.invoke('snapshot', {}).then(() => done('alive'), e => done(String(e)));""")
        check(reply == "alive", "the program answers after malformed messages")

        reply = wd.run_async("""const done = arguments[0];
            const seen = [];
            window.vantore.listen('core', e => { seen.push(e); if (e.kind === 'notification') done({keys: Object.keys(e), data: e.data}); });
            window.vantore.invoke('notifications_test', {}).catch(e => done({err: e}));
            setTimeout(() => done({timeout: seen.map(e => e.kind)}), 10000);""")
        check(reply.get("keys") == ["kind", "data", "ts"], f"a `notification` reaches the page as `core` ({reply})")
        event_keys = list(reply.get("data", {}).keys())
        check(event_keys[:3] == ["title", "toast", "body"],
              f"event data keeps the back end's key order ({event_keys})")
        focused = wd.run("return document.hasFocus()")
        want_toast = bool(reply.get("data", {}).get("toast")) and not focused
        time.sleep(1.0)  # the toast, when there is one, goes out before the event; allow the bus a moment
        toasts = records.all("toast")
        check(len(toasts) == (1 if want_toast else 0),
              f"toast only when wanted and the window lacks focus (focused={focused}, toasts={toasts})")

        reply = wd.run_async("""const done = arguments[0];
            fetch('stage://preview/frame?x=1').then(r => r.arrayBuffer().then(b =>
              done([r.status, b.byteLength])), e => done(String(e)));""")
        # A cross-origin fetch only succeeds when the answer allows any origin.
        check(reply == [204, 0], f"stage answers 204 with an open origin while no image exists ({reply})")

        reply = wd.run_async("""const done = arguments[0];
            fetch('vantore://app/no-such-file.js').then(r => done(r.status), e => done(String(e)));""")
        check(reply == 404, f"an unknown embedded path answers 404 ({reply})")

        reply = wd.run("try { eval('1'); return 'allowed'; } catch (e) { return 'blocked'; }")
        check(reply == "blocked", "the content security policy is in force (no eval)")

        wd.s("POST", "/url", {"url": "data:text/html,<title>elsewhere</title><p>other origin</p>"})
        reply = wd.run_async("""const done = arguments[0];
            window.webkit.messageHandlers.vantore.postMessage(JSON.stringify({cmd: 'snapshot', args: {}}))
              .then(r => done({ok: r}), e => done({err: String(e && e.message || e)}));""")
        check("err" in reply and "can't call VANTORE" in reply["err"], f"a page of another origin is refused ({reply})")

        wd.call("DELETE", f"/session/{wd.session}")
    finally:
        close_session(driver_proc)


def tray_checks(program, records, env, link_dir):
    discovery = os.path.join(link_dir, "vantore.json")
    os.makedirs(link_dir, exist_ok=True)
    with open(discovery, "w") as f:
        f.write("{}")

    before = len(records.all("tray"))
    first = subprocess.Popen([program, "--minimized"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        tray = wait_for(lambda: records.all("tray")[before:], 30, "tray item registered")[0]
        service = tray["service"]
        check(service.startswith("org.kde.StatusNotifierItem-"), f"the tray icon registers as an item ({service})")
        time.sleep(1.0)
        check(viewable_main_windows() == [], "--minimized starts with the tray only")

        props = gdbus("--dest", service, "--object-path", "/StatusNotifierItem", "--method",
                      "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "ItemIsMenu").stdout
        check("false" in props, "the item is not a menu: a left click activates, the menu is for right clicks")

        gdbus("--dest", service, "--object-path", "/StatusNotifierItem", "--method",
              "org.kde.StatusNotifierItem.Activate", "0", "0")
        shown = wait_for(viewable_main_windows, 20, "window shown by Activate")
        check(len(shown) == 1, "a left click (Activate) builds and shows the window")

        second = subprocess.run([program], env=env, capture_output=True, timeout=30)
        check(second.returncode == 0, f"a second start hands over and exits 0 ({second.returncode})")
        check(first.poll() is None and len(viewable_main_windows()) == 1, "the first instance keeps its one window")

        layout = gdbus("--dest", service, "--object-path", "/MenuBar", "--method",
                       "com.canonical.dbusmenu.GetLayout", "0", "5", "@as []").stdout
        labels = re.findall(r"\((\d+), \{[^}]*'label': <'([^']+)'>", layout)
        check([l for _, l in labels] == ["Open VANTORE", "Quit VANTORE"], f"tray menu items ({labels})")
        quit_id = next((i for i, l in labels if l == "Quit VANTORE"), None)
        if quit_id is not None:
            gdbus("--dest", service, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event",
                  quit_id, "clicked", "<0>", "0")
            try:
                code = first.wait(20)
            except subprocess.TimeoutExpired:
                code = None
            check(code == 0, f"Quit VANTORE exits 0 ({code})")
            check(not os.path.exists(discovery), "the link discovery file is removed on the final exit")
    finally:
        stop(first)


def main(program):
    work = tempfile.mkdtemp(prefix="vantore-shell-e2e-")
    procs = []
    try:
        env = program_env(work)
        procs.append(start_display(env))
        os.environ["DISPLAY"] = env["DISPLAY"]
        records, stubs = start_stub_peers(env, work)
        procs.append(stubs)
        bridge_checks(program, records, env)
        tray_checks(program, records, env, env["QUORVANE_LINK_DIR"])
    finally:
        stop_peers(work, procs)
    return report()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: shell_e2e.py PROGRAM")
    run_in_session_bus(__file__, sys.argv[1])
    sys.exit(main(sys.argv[1]))
