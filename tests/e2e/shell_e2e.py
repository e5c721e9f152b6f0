#!/usr/bin/env python3
"""End-to-end checks of the desktop shell: the real program under Xvfb and a
private session bus, driven through WebKitWebDriver, with stand-in tray host
and notification server (stub_peers.py).

Usage: shell_e2e.py PROGRAM. Re-runs itself inside dbus-run-session. Every
process it starts is stopped by its pid; every wait is bounded.
"""
import ctypes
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


def window_pid(wid):
    out = subprocess.run(["xprop", "-id", wid, "_NET_WM_PID"], capture_output=True, text=True).stdout
    m = re.search(r"= (\d+)", out)
    return int(m.group(1)) if m else None


def viewable_main_windows(pid=None):
    """Ids of mapped top-level windows titled like the main window at full size
    (of the program `pid` only, when given)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    found = []
    for wid in re.findall(r'(0x[0-9a-f]+) "' + TITLE + '"', tree):
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "IsViewable" in info and re.search(r"Width: (\d{3,})", info) and (pid is None or window_pid(wid) == pid):
            found.append(wid)
    return found


def web_processes(pid):
    """WebKit's web processes started by the program `pid`."""
    found = []
    for child in os.listdir("/proc"):
        try:
            with open(f"/proc/{child}/stat") as f:
                stat = f.read()
            parent = int(stat.rsplit(")", 1)[1].split()[1])
            if parent == pid and "WebKitWebProces" in stat:
                found.append(int(child))
        except (OSError, ValueError, IndexError):
            continue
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
    """Calls a back-end command from the page: {"ok": reply} or {"err": the refusal's sentence}."""
    return wd.run_async(f"""const done = arguments[0];
        window.vantore.invoke({command!r}, {args}).then(r => done({{ok: r}}), e => done({{err: e.message}}));""")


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
    """A fresh Xvfb on a display number of its own, set into `env`.

    The number is chosen here, away from the low numbers that other X servers
    on a shared machine take, and the display is used only once its socket
    is there and the server still runs (with -displayfd, Xvfb sometimes took
    display 0 and lost it again, and OBS then aborted without a display)."""
    for n in range(400 + os.getpid() % 200, 1000):
        if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
            continue
        xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                stderr=subprocess.DEVNULL)
        for _ in range(200):
            if xvfb.poll() is not None:
                break
            if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                env["DISPLAY"] = f":{n}"
                return xvfb
            time.sleep(0.05)
        stop(xvfb)
    raise RuntimeError("no free X display")


def start_stub_peers(env, work, peers="watcher,notifications", name="peers"):
    """The stand-in tray host and notification server (or the ones named in
    `peers`); their calls land in Records."""
    records = Records(os.path.join(work, name + ".jsonl"))
    before = len(records.all("ready"))
    stubs = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "stub_peers.py"), records.path, peers], env=env)
    wait_for(lambda: len(records.all("ready")) > before, 20, "stub peers ready")
    return records, stubs


def send_close(window_id):
    """Asks the window to close as a window manager's close button does:
    WM_DELETE_WINDOW through WM_PROTOCOLS."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not dpy:
        raise RuntimeError("no X display")
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window_id, 16)
        event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(dpy, int(window_id, 16), 0, 0, ctypes.byref(event))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def main_windows(pid=None):
    """Ids of the top-level windows titled like the main window at full size,
    mapped or not (GTK's small group-leader window has the same title), of the
    program `pid` only when given."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    found = []
    for wid in re.findall(r'(0x[0-9a-f]+) "' + TITLE + '"', tree):
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if re.search(r"Width: (\d{3,})", info) and (pid is None or window_pid(wid) == pid):
            found.append(wid)
    return found


def session_program(driver_proc, program):
    """The pid of the program the WebDriver session runs."""
    target = os.path.realpath(program)
    with open(f"/proc/{driver_proc.pid}/task/{driver_proc.pid}/children") as f:
        for pid in (int(p) for p in f.read().split()):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == target:
                    return pid
            except OSError:
                continue
    raise RuntimeError("the WebDriver session's program isn't running")


def starts_iconic(window_id):
    hints = subprocess.run(["xprop", "-id", window_id, "WM_HINTS"], capture_output=True, text=True).stdout
    return "Iconic" in hints


def log_text(data_dir):
    logs = os.path.join(data_dir, "logs")
    text = ""
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name), errors="replace") as f:
            text += f.read()
    return text


NO_TRAY_LINE = "this desktop shows no tray icons"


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


def stop_strays(program, display):
    """Stops, by pid, the copies of `program` on our own X display that a
    failed WebDriver attempt left behind (the driver may not have reported
    them as its children yet)."""
    target = os.path.realpath(program)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != target:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            if f"DISPLAY={display}".encode() in environ:
                os.kill(int(pid), signal.SIGKILL)
        except OSError:
            continue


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
            started = time.monotonic()
            wd.start(program)
            print(f"WebDriver session started in {time.monotonic() - started:.1f} s", flush=True)
            return driver_proc, wd
        except TimeoutError as e:
            close_session(driver_proc)
            stop_strays(program, env["DISPLAY"])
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
        check(reply == {"err": {"message": "Command no_such_command not found", "code": "", "field": ""}},
              f"unknown command gets the shell's text ({reply})")

        reply = wd.run_async("""const done = arguments[0];
            window.vantore.invoke('obs_configure', {host: 'h', port: 70000, autoConnect: true})
              .then(r => done({ok: r}), e => done({err: e}));""")
        check(reply.get("err", {}).get("field") == "port" and reply["err"].get("code") == "args.invalid" and
              reply["err"].get("message", "").startswith("invalid args `port` for command `obs_configure`"),
              f"a refusal carries its code and field beside the sentence ({reply})")

        reply = wd.run_async("""const done = arguments[0];
            const post = (body) => fetch('vantore://app/.call', {method: 'POST', body})
              .then(r => r.text().then(t => [r.status, JSON.parse(t).message]));
            Promise.all(['not json', '42', '{"cmd":7}', ''].map(post)).then(done, e => done(String(e)));""")
        check(reply == [[400, "The page sent a call VANTORE can't read."]] * 4,
              f"malformed bridge messages are refused ({reply})")
        reply = wd.run_async("""const done = arguments[0];
            fetch('vantore://app/.call').then(r => done(r.status), e => done(String(e)));""")
        check(reply == 404, f"the bridge's address takes messages only by POST ({reply})")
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

        invoke(wd, "settings_set", "{key: 'close_to_tray', value: true}")
        before = invoke(wd, "settings_get", "{key: 'close_to_tray'}")
        check(before == {"ok": True}, f"close_to_tray is stored ({before})")
        wd.s("POST", "/url", {"url": "data:text/html,<title>elsewhere</title><p>other origin</p>"})
        reply = wd.run_async("""const done = arguments[0];
            window.vantore.invoke('snapshot', {}).then(r => done({ok: typeof r}), e => done({err: e}));""")
        check("err" in reply and "ok" not in reply, f"a page of another origin is refused ({reply})")
        reply = wd.run_async("""const done = arguments[0];
            fetch('vantore://app/.call', {method: 'POST', mode: 'no-cors', body: '{"cmd":"snapshot","args":{}}'})
              .then(r => done({status: r.status, type: r.type}), e => done({err: String(e)}));""")
        check(reply.get("status") != 200, f"a page of another origin gets no reply it can read ({reply})")
        flip = json.dumps({"cmd": "settings_set", "args": {"key": "close_to_tray", "value": not before.get("ok")}})
        wd.run_async(f"""const done = arguments[0];
            fetch('vantore://app/.call', {{method: 'POST', mode: 'no-cors', body: {json.dumps(flip)}}})
              .then(() => done(true), () => done(false));""")
        wd.s("POST", "/url", {"url": "vantore://app/index.html"})
        wait_for(lambda: wd.run("return document.readyState") == "complete", 20, "own page again")
        after = invoke(wd, "settings_get", "{key: 'close_to_tray'}")
        check(after == before, f"a call from a page of another origin changes nothing ({before} -> {after})")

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
        left = viewable_main_windows(first.pid)
        check(left == [], f"--minimized starts with the tray only ({left})")
        check(web_processes(first.pid) == [], "in the tray the program starts no web process")
        maps = open(f"/proc/{first.pid}/maps").read()
        check("swrast_dri" not in maps and "libLLVM" not in maps, "in the tray the program maps no GL driver")
        check("libwebkit2gtk" not in maps and "vantore-web-view" not in maps,
              "in the tray the program maps no web engine")

        props = gdbus("--dest", service, "--object-path", "/StatusNotifierItem", "--method",
                      "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "ItemIsMenu").stdout
        check("false" in props, "the item is not a menu: a left click activates, the menu is for right clicks")

        gdbus("--dest", service, "--object-path", "/StatusNotifierItem", "--method",
              "org.kde.StatusNotifierItem.Activate", "0", "0")
        shown = wait_for(lambda: viewable_main_windows(first.pid), 20, "window shown by Activate")
        check(len(shown) == 1, "a left click (Activate) builds and shows the window")
        check(bool(wait_for(lambda: web_processes(first.pid), 20, "web process of the first window")),
              "the first window brings the web process")
        check("libwebkit2gtk" in open(f"/proc/{first.pid}/maps").read(), "the first window loads the web engine")

        second = subprocess.run([program], env=env, capture_output=True, timeout=30)
        check(second.returncode == 0, f"a second start hands over and exits 0 ({second.returncode})")
        check(first.poll() is None and len(viewable_main_windows(first.pid)) == 1, "the first instance keeps its one window")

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


def no_tray_checks(program, env, work):
    """A desktop with no tray host: the window stays the way back. A host that
    comes later gets the icon; one that goes again brings the window back."""
    data = env["QUORVANE_VANTORE_DATA"]
    told_before = log_text(data).count(NO_TRAY_LINE)
    driver_proc, wd = open_session(program, env)
    watcher = None
    try:
        pid = session_program(driver_proc, program)
        wait_for(lambda: wd.run("return document.readyState") == "complete", 20, "page loaded")
        report = wait_for(lambda: (invoke(wd, "diagnostics").get("ok") or {}).get("tray_icons") is False and
                          invoke(wd, "diagnostics")["ok"], 20, "diagnostics tell of no tray")
        check(report["tray_icons"] is False, "diagnostics say this desktop shows no tray icons")
        wd.run("document.querySelector('[data-route=\"settings\"]').click()")
        line = wait_for(lambda: wd.run("return document.body.innerText.includes("
                                       "'This desktop shows no tray icons: closing the window minimises VANTORE')"),
                        20, "Settings line about the missing tray")
        check(line, "Settings says closing minimises because this desktop shows no tray icons")

        windows = viewable_main_windows(pid)
        check(len(windows) == 1, f"one main window ({windows})")
        for _ in range(2):
            send_close(windows[0])
            time.sleep(1.0)
        check(viewable_main_windows(pid) == windows and wd.run("return 1 + 1") == 2,
              "closing the window without a tray host keeps the window and its page")
        check(log_text(data).count(NO_TRAY_LINE) == told_before + 1, "the log says once why the window stays")

        # A tray host comes: the icon registers and closing goes to the tray again.
        tray_records, watcher = start_stub_peers(env, work, "watcher", "watcher")
        tray = wait_for(lambda: tray_records.all("tray"), 20, "tray item registered with the late watcher")
        check(tray[0]["service"].startswith("org.kde.StatusNotifierItem-"), "a watcher appearing later gets the icon")
        wait_for(lambda: invoke(wd, "diagnostics").get("ok", {}).get("tray_icons") is True, 20, "diagnostics see the tray")
        send_close(windows[0])
        gone = wait_for(lambda: viewable_main_windows(pid) == [] or None, 20, "window hidden to the tray")
        check(gone is True, "with a tray host, closing hides the window to the tray")

        # The host goes away while the program is in the tray, twice: the window comes back minimised each time.
        for round_ in range(2):
            stop(watcher)
            watcher = None
            back = wait_for(lambda: main_windows(pid) or None, 20, "window back when the tray host vanished")
            check(len(back) == 1 and starts_iconic(back[0]),
                  f"round {round_ + 1}: the tray host vanishing brings the window back minimised")
            tray_records, watcher = start_stub_peers(env, work, "watcher", "watcher")
            wait_for(lambda: tray_records.all("tray"), 20, "tray item registered again")
            send_close(back[0])
            wait_for(lambda: viewable_main_windows(pid) == [] or None, 20, "window hidden to the tray again")
        check(log_text(data).count(NO_TRAY_LINE) == told_before + 1,
              "the missing tray is logged once however often it goes")
    finally:
        if watcher is not None:
            stop(watcher)
        close_session(driver_proc)


def drop_focus():
    """Takes the keyboard focus from every window, as clicking another
    application would."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    try:
        x11.XSetInputFocus(dpy, 0, 0, 0)  # None, RevertToNone, CurrentTime
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def slow_toast_checks(program, env, records):
    """A notification server that takes 4 s per toast holds nothing up."""
    driver_proc, wd = open_session(program, env)
    try:
        wait_for(lambda: wd.run("return document.readyState") == "complete", 20, "page loaded")
        drop_focus()
        wait_for(lambda: wd.run("return !document.hasFocus()"), 10, "the window lost the focus")
        before = len(records.all("toast"))
        invoke(wd, "notifications_test")
        invoke(wd, "notifications_test")
        started = time.monotonic()
        reply = invoke(wd, "snapshot")
        took = time.monotonic() - started
        check("ok" in reply and took < 2.0, f"the program answers while the notification server is slow ({took:.2f} s)")
        toasts = wait_for(lambda: records.all("toast")[before:] if len(records.all("toast")) >= before + 2 else None,
                          30, "both toasts shown")
        check(len(toasts) == 2, f"both toasts reach the slow server, one after the other ({len(toasts)})")
    finally:
        close_session(driver_proc)


def minimized_without_tray_checks(program, env):
    """--minimized on a desktop with no tray host starts with a minimised window."""
    first = subprocess.Popen([program, "--minimized"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        windows = wait_for(lambda: main_windows(first.pid) or None, 30, "window of a --minimized start without a tray")
        check(len(windows) == 1 and starts_iconic(windows[0]), "--minimized without a tray host starts minimised")
        second = subprocess.run([program], env=env, capture_output=True, timeout=30)
        check(second.returncode == 0 and first.poll() is None, "a second start still hands over to the first")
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
        # The same desktop without a tray host: only the notification server stays.
        stop(stubs)
        procs.remove(stubs)
        _, stubs = start_stub_peers(env, work, "notifications", "notifications")
        procs.append(stubs)
        minimized_without_tray_checks(program, env)
        no_tray_checks(program, env, work)
        stop(stubs)
        procs.remove(stubs)
        slow_records, stubs = start_stub_peers(env, work, "watcher,slow-notifications", "slow")
        procs.append(stubs)
        slow_toast_checks(program, env, slow_records)
    finally:
        stop_peers(work, procs)
    return report()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: shell_e2e.py PROGRAM")
    run_in_session_bus(__file__, sys.argv[1])
    sys.exit(main(sys.argv[1]))
