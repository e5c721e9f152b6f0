#!/usr/bin/env python3
""""Quit VANTORE" with the built-in studio engine, in the real program under
Xvfb and a private session bus, with the stand-in tray host: the Studio is
started from the page (stage_start), records (stage_record) and goes live
(stage_go_live) through the relay to an nginx-rtmp platform, then the tray's
Quit hides the window at once, the engine goes "off" (the recording
finished, the stream ended) before the relay stops, the program exits 0,
the recording plays whole and the platform no longer gets the stream.

The program is started by WebKitWebDriver (the page's calls need it); this
script makes itself the subreaper of its descendants and lets the driver go
once the calls are made, so the program becomes its child and its exit code
can be read.

Usage: stage_quit_e2e.py PROGRAM. Re-runs itself inside dbus-run-session.
"""
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from obs_multistream_e2e import start_keyring, start_nginx, stream_codec
from shell_e2e import (check, free_port, close_session, gdbus, log_text, open_session, program_env, report, run_in_session_bus,
                       session_program, start_display, start_stub_peers, stop_peers, viewable_main_windows, wait_for)

PR_SET_CHILD_SUBREAPER = 36
ENGINE_READY_LIMIT = 30  # seconds from stage_start to "ready"
QUIT_LIMIT = 60  # seconds from the click to the exit: the engine may take up to 30 s to go off
LIVE_LIMIT = 60  # seconds from stage_go_live to the platform's destination live
PLATFORM_KEY = "e2e-platform-key-3Fv8"


def call(wd, command, args="{}"):
    """A back-end call from the page: {"ok": reply} or {"err": message, "code": code}."""
    return wd.run_async(f"""const done = arguments[0];
        window.vantore.invoke({command!r}, {args}).then(r => done({{ok: r}}),
                                                         e => done({{err: e.message, code: e.code}}));""")


def tray_quit(service):
    """Clicks the tray menu's "Quit VANTORE"; the moment of the click."""
    layout = gdbus("--dest", service, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout",
                   "0", "5", "@as []").stdout
    labels = re.findall(r"\((\d+), \{[^}]*'label': <'([^']+)'>", layout)
    quit_id = next((i for i, label in labels if label == "Quit VANTORE"), None)
    if quit_id is None:
        raise RuntimeError(f"no Quit VANTORE in the tray menu ({labels})")
    clicked = time.monotonic()
    gdbus("--dest", service, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event", quit_id,
          "clicked", "<0>", "0")
    return clicked


def window_viewable(wid):
    """Whether the window is mapped and viewable; False once it is gone."""
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    return "IsViewable" in info


def wait_exit(pid, timeout):
    """The exit code of a child that ended within `timeout` s, or None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    return None


def recording_checks(path):
    """The recording the quit stopped is a whole file: its duration reads and
    every packet decodes without a complaint."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                           capture_output=True, text=True, timeout=60)
    try:
        duration = float(probe.stdout.strip())
    except ValueError:
        duration = 0.0
    check(probe.returncode == 0 and duration > 0, f"ffprobe reads the recording's duration ({probe.stdout.strip()!r}, "
          f"{probe.stderr.strip()!r})")
    print(f"figure: the recording stopped by the quit lasts {duration:.2f} s", flush=True)
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True, text=True,
                             timeout=120)
    check(decoded.returncode == 0 and decoded.stderr.strip() == "" and decoded.stdout.strip() == "",
          f"the recording decodes without an error ({decoded.stderr.strip()[:300]!r})")


def platform_checks(wd, rtmp_port):
    """One platform (nginx-rtmp) with a stored key; the Studio goes live to it
    through the relay. The play URL of the platform's stream."""
    config = {"enabled": False, "destinations": [{"id": "nginx", "platform": "custom", "name": "nginx",
                                                  "server": f"rtmp://127.0.0.1:{rtmp_port}/live", "enabled": True}]}
    saved = call(wd, "multistream_save", "{config: %s, keys: %s}" % (json.dumps(config),
                                                                     json.dumps({"nginx": PLATFORM_KEY})))
    check("ok" in saved, f"the platform and its key are saved ({saved.get('err')})")
    live = call(wd, "stage_go_live")
    check("ok" in live and live["ok"].get("status", {}).get("streaming") is True,
          f"stage_go_live answers with the Studio streaming ({live.get('err')})")

    def destination_live():
        status = call(wd, "multistream_get").get("ok", {}).get("status", {})
        entry = status.get("destinations", {}).get("nginx", {})
        return status.get("ingest") == "receiving" and entry.get("state") == "live" and status
    status = wait_for(destination_live, LIVE_LIMIT, "the relay receives and the platform's destination is live")
    check(status.get("ingest") == "receiving", f"the relay receives the Studio's stream ({status})")
    url = f"rtmp://127.0.0.1:{rtmp_port}/live/{PLATFORM_KEY}"
    codecs = stream_codec(url)
    check("h264" in codecs and "aac" in codecs, f"the platform gets the Studio's picture and sound ({codecs.strip()})")
    return url


def quit_checks(program, env, records, rtmp_port):
    before = len(records.all("tray"))
    driver_proc, wd = open_session(program, env)
    pid = None
    try:
        wait_for(lambda: wd.run("return document.readyState") == "complete", 30, "page loaded")
        pid = session_program(driver_proc, program)
        service = wait_for(lambda: records.all("tray")[before:], 30, "tray item registered")[0]["service"]
        window = wait_for(lambda: viewable_main_windows(pid), 30, "the main window shown")
        check(len(window) == 1, "the program shows its window")

        state = call(wd, "stage_get").get("ok", {}).get("status", {})
        check(state.get("state") == "off", f"the engine starts off ({state})")
        # A light canvas for a software-rendered display.
        collection = call(wd, "stage_get")["ok"]["collection"]
        collection["video"] = {"width": 640, "height": 360, "fps": 30}
        saved = call(wd, "stage_save", "{collection: %s}" % json.dumps(collection))
        check(saved.get("ok", {}).get("collection", {}).get("video") == collection["video"],
              f"the 640x360 canvas at 30 fps is saved ({saved.get('err')})")
        started = call(wd, "stage_start")
        check("ok" in started, f"stage_start answers with the state at once ({started})")
        ready = wait_for(lambda: (call(wd, "stage_get").get("ok", {}).get("status", {}).get("state")
                                  in ("ready", "error")) and call(wd, "stage_get")["ok"]["status"],
                         ENGINE_READY_LIMIT, "the engine ready")
        check(ready.get("state") == "ready", f"the engine is ready ({ready})")

        # A recording runs when Quit comes: its file must still play afterwards.
        recording = call(wd, "stage_record", "{on: true}")
        check("ok" in recording, f"stage_record answers with the state ({recording.get('err')})")
        record_path = recording.get("ok", {}).get("status", {}).get("record_path", "")
        check(re.fullmatch(r"VANTORE \d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}\.mkv", os.path.basename(record_path))
              is not None, f"the recording is named by the local time ({record_path!r})")
        wait_for(lambda: os.path.exists(record_path) and os.path.getsize(record_path) > 0, 30,
                 "the recording's first data written")
        # So does a stream, through the relay to a platform.
        play_url = platform_checks(wd, rtmp_port)

        # The driver goes; the program, now this script's child, stays.
        os.kill(driver_proc.pid, signal.SIGKILL)
        driver_proc.wait()
        time.sleep(0.5)
        check(os.waitpid(pid, os.WNOHANG) == (0, 0), "the program runs on without the driver")

        clicked = tray_quit(service)
        hidden_at = None
        exit_code = None
        seen_running_hidden = False
        end = clicked + QUIT_LIMIT
        while time.monotonic() < end:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                exit_code = os.waitstatus_to_exitcode(status)
                break
            if hidden_at is None and not window_viewable(window[0]):
                hidden_at = time.monotonic()
                seen_running_hidden = True
            time.sleep(0.02)
        exited_at = time.monotonic()
        pid_done = exit_code is not None
        if pid_done:
            pid = None
        gone_after = (hidden_at if hidden_at is not None else exited_at) - clicked
        print(f"figure: window gone {gone_after * 1000:.0f} ms after the click; program ended "
              f"{(exited_at - clicked) * 1000:.0f} ms after it", flush=True)
        check(gone_after < 2.0, f"the window goes at once ({gone_after:.2f} s)")
        check(exit_code == 0, f"Quit VANTORE exits 0 ({exit_code})")
        check(seen_running_hidden, "the window was gone while the engine and the relay were still stopping")

        log = log_text(env["QUORVANE_VANTORE_DATA"])
        steps = re.findall(r"Quitting: (.*)", log)
        print(f"quit steps logged: {steps}", flush=True)
        engine_step = next((i for i, s in enumerate(steps) if s.startswith("the Studio engine is ")), None)
        relay_step = next((i for i, s in enumerate(steps) if s.startswith("the relay is stopped")), None)
        check(engine_step is not None and relay_step is not None and engine_step < relay_step,
              "the engine is stopped before the relay")
        check(engine_step is not None and steps[engine_step].strip() == "the Studio engine is off",
              "the engine is off when the relay stops")
        recording_checks(record_path)
        # The program's children (the relay's ffmpegs) went with it: the
        # platform has no stream to hand out any more.
        codecs = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "5000000", "-show_entries",
                                 "stream=codec_name", "-of", "compact", play_url], capture_output=True, text=True,
                                timeout=60).stdout
        check(codecs.strip() == "", f"the platform's stream ended with the quit ({codecs.strip()!r})")
    finally:
        close_session(driver_proc)
        if pid is not None:
            try:
                os.kill(pid, signal.SIGKILL)
                wait_exit(pid, 10)
            except ProcessLookupError:
                pass


def main(program):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    work = tempfile.mkdtemp(prefix="vantore-stage-quit-e2e-")
    procs = []
    log = open(os.path.join(work, "peers.log"), "wb")
    try:
        env = program_env(work)
        procs.append(start_keyring(env, log))
        procs.append(start_display(env))
        os.environ["DISPLAY"] = env["DISPLAY"]
        records, stubs = start_stub_peers(env, work)
        procs.append(stubs)
        rtmp_port = free_port()
        procs.append(start_nginx(os.path.join(work, "nginx"), rtmp_port, log))
        quit_checks(program, env, records, rtmp_port)
    finally:
        log.close()
        stop_peers(work, procs)
    return report()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: stage_quit_e2e.py PROGRAM")
    run_in_session_bus(__file__, sys.argv[1])
    sys.exit(main(sys.argv[1]))
