"""Fixtures for the end-to-end tests of the real program: a private X server with a window
manager and a compositor, a private PulseAudio daemon, private home folders, the program started
directly or through WebKitWebDriver, and the page's request wire driven from WebDriver.

Every server is started on a private socket and stopped by its PID. The tests run inside
dbus-run-session, so the session bus is private too.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAM = os.environ.get("VIDLARK_BIN", os.path.join(ROOT, "build", "vidlark"))
TRAY_HOST = os.environ.get("VIDLARK_TRAY_HOST",
                           os.path.join(ROOT, "build", "tests", "vidlark_tray_host"))
PA_SCRIPT = os.path.join(ROOT, "tests", "support", "pulseaudio-test.pa.in")


def wait_for(predicate, timeout=20.0, step=0.05, what="condition"):
    """Polls until predicate() is truthy and returns its value; raises after `timeout` seconds.
    Only a guard against hanging: no test passes or fails on how fast something happens."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def stop_pid(proc, sig=signal.SIGTERM, timeout=10):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Desktop:
    """Xvfb + openbox + xcompmgr + PulseAudio, and the environment the program runs in."""

    def __init__(self, sound=True, window_manager=True):
        self.dir = tempfile.mkdtemp(prefix="vidlark-e2e.")
        self.procs = []
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(self.dir, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "home", ".config"),
            "XDG_DATA_HOME": os.path.join(self.dir, "home", ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "home", ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "run"),
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "1",
            "NO_COLOR": "1",
            "LANG": "C.UTF-8",
            "VIDLARK_LOG": "vidlark=info,shell=debug",
        }
        for key in ("DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                self.env[key] = os.environ[key]
        for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            os.makedirs(self.env[key], exist_ok=True)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.output_dir = os.path.join(self.dir, "videos")
        os.makedirs(self.output_dir)
        try:
            self._start_x()
            if window_manager:
                self._spawn(["openbox", "--sm-disable"], "openbox.log")
                self._spawn(["xcompmgr", "-n"], "xcompmgr.log")
                wait_for(self._wm_running, what="openbox")
            if sound:
                self._start_pulse()
        except BaseException:
            self.close()
            raise

    def _spawn(self, argv, log, env=None):
        with open(os.path.join(self.dir, log), "wb") as out:
            p = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def _start_x(self):
        r, w = os.pipe()
        xlog = open(os.path.join(self.dir, "xvfb.log"), "wb")
        p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0",
                              "1920x1080x24", "+extension", "RANDR", "-nolisten", "tcp"],
                             pass_fds=(w,), stdout=subprocess.DEVNULL,
                             stderr=xlog)
        xlog.close()
        os.close(w)
        self.procs.append(p)
        number = b""
        with os.fdopen(r, "rb") as f:
            while not number.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    raise AssertionError("Xvfb ended before reporting its display")
                number += c
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def _wm_running(self):
        out = self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])
        return "window id" in out

    def _start_pulse(self):
        run = tempfile.mkdtemp(prefix="pa.", dir="/tmp")
        self.pulse_dir = run
        with open(PA_SCRIPT) as f:
            script = f.read().replace("@DIR@", run)
        with open(os.path.join(run, "start.pa"), "w") as f:
            f.write(script)
        env = {"PATH": self.env["PATH"], "HOME": run, "PULSE_RUNTIME_PATH": run}
        self._spawn(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                     "--high-priority=no", "--realtime=no", f"--log-target=file:{run}/pa.log",
                     "-F", f"{run}/start.pa"], "pulse.log", env=env)
        self.env["PULSE_SERVER"] = f"unix:{run}/native"
        wait_for(lambda: subprocess.run(["pactl", "info"], env=self.env, capture_output=True)
                 .returncode == 0, what="PulseAudio")

    def x(self, argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True).stdout

    def windows_named(self, name):
        out = self.x(["xdotool", "search", "--onlyvisible", "--name", name])
        return [w for w in out.split() if w]

    def geometry(self, window):
        """(x, y, width, height) of a window's client area as the X server reports it."""
        out = self.x(["xwininfo", "-id", window])
        fields = {}
        for line in out.splitlines():
            if ":" in line:
                k, v = line.split(":", 1)
                fields[k.strip()] = v.strip()
        return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
                int(fields["Width"]), int(fields["Height"]), fields.get("Map State"))

    def key(self, combo):
        subprocess.run(["xdotool", "key", "--clearmodifiers", combo], env=self.env, check=True)

    def screenshot(self, path, window=None):
        """PNG of the whole screen, or of one window's own content, as the X server holds it
        (ffmpeg's X11 grabber, so no image tool beyond what the recorder needs)."""
        argv = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab"]
        if window is not None:
            argv += ["-window_id", str(int(window, 0))]
        argv += ["-i", self.env["DISPLAY"], "-frames:v", "1", path]
        subprocess.run(argv, env=self.env, check=True, stdout=subprocess.DEVNULL)

    def write_config(self, **changes):
        """Writes config.json with the defaults the program writes itself, changed as given."""
        path = os.path.join(self.env["XDG_CONFIG_HOME"], "vidlark", "config.json")
        with open(path) as f:
            config = json.load(f)
        config.update(changes)
        with open(path, "w") as f:
            json.dump(config, f, ensure_ascii=False, indent=2)

    def close(self):
        for p in reversed(self.procs):
            stop_pid(p)
        self.procs = []
        if getattr(self, "pulse_dir", None):
            shutil.rmtree(self.pulse_dir, ignore_errors=True)
        if os.environ.get("VIDLARK_KEEP_E2E"):
            print("kept", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


class Program:
    """The program started directly, with its log in a file."""

    def __init__(self, desktop, name="app", args=(), program=None):
        self.desktop = desktop
        self.log_path = os.path.join(desktop.dir, name + ".log")
        with open(self.log_path, "wb") as out:
            self.proc = subprocess.Popen([program or PROGRAM, *args], env=desktop.env,
                                         stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, text, timeout=30):
        return wait_for(lambda: text in self.log() or self.proc.poll() is not None, timeout,
                        what=repr(text)) and text in self.log()

    def wait_exit(self, timeout=60):
        return self.proc.wait(timeout)

    def stop(self):
        stop_pid(self.proc)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Drives the request wire exactly as the page's own module does: a DOM event carrying the
# request as JSON text, answered by a DOM event carrying the reply. Every page we embed has it,
# since the native side injects the relay.
INVOKE = """
const done = arguments[arguments.length - 1];
const id = 1000000 + Math.floor(Math.random() * 1000000);
const onReply = (e) => {
  const m = JSON.parse(e.detail);
  if (m.id !== id) return;
  window.removeEventListener('vidlark:ipc-reply', onReply);
  done(m);
};
window.addEventListener('vidlark:ipc-reply', onReply);
window.dispatchEvent(new CustomEvent('vidlark:ipc-request',
  {detail: JSON.stringify({id, cmd: arguments[0], args: arguments[1]})}));
"""

# Posts one request text as it stands ("__ID__" replaced by a fresh id, "__DEEP__" by arrays nested
# arguments[1] deep) and gathers every reply to that id that arrives within a second.
INVOKE_TEXT = """
const done = arguments[arguments.length - 1];
const id = 1000000 + Math.floor(Math.random() * 1000000);
const n = arguments[1];
const text = arguments[0].replace('__ID__', String(id))
  .replace('__DEEP__', '['.repeat(n) + ']'.repeat(n));
const replies = [];
const onReply = (e) => {
  const m = JSON.parse(e.detail);
  if (m.id === id) replies.push(m);
};
window.addEventListener('vidlark:ipc-reply', onReply);
window.dispatchEvent(new CustomEvent('vidlark:ipc-request', {detail: text}));
setTimeout(() => {
  window.removeEventListener('vidlark:ipc-reply', onReply);
  done(replies);
}, 1000);
"""

# Remembers every event the native side delivers to this page.
RECORD_EVENTS = """
window.__seen = window.__seen || [];
if (!window.__recording) {
  window.__recording = true;
  window.addEventListener('vidlark:event', (e) => window.__seen.push(JSON.parse(e.detail)));
}
return true;
"""


class Driven:
    """The program started by WebKitWebDriver (which passes --automation), with one session."""

    def __init__(self, desktop, name="driven", program=None):
        self.desktop = desktop
        self.port = free_port()
        self.log_path = os.path.join(desktop.dir, name + ".log")
        with open(self.log_path, "wb") as out:
            self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                           env=desktop.env, stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=subprocess.STDOUT)
        wait_for(self._listening, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": program or PROGRAM, "args": ["--automation"]}}}}
        r = self.call("POST", "/session", caps)
        if "sessionId" not in r.get("value", {}):
            raise AssertionError(f"no WebDriver session: {r}")
        self.session = r["value"]["sessionId"]
        wait_for(lambda: self.call("GET", self.s("/url")).get("value", "").startswith(
            "vidlark://app/"), what="the page")

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def s(self, path):
        return f"/session/{self.session}{path}"

    def call(self, method, path, body=None, timeout=120):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method,
                                     data=data, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.load(r)
        except urllib.error.HTTPError as e:
            return json.load(e)

    def execute(self, script, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})[
            "value"]

    def invoke(self, command, args=None):
        """The reply {"id", "ok", "value"} of one request from the current window's page."""
        r = self.call("POST", self.s("/execute/async"),
                      {"script": INVOKE, "args": [command, args or {}]})
        return r["value"]

    def invoke_text(self, text, deep=0):
        """Every reply to one request text posted as it stands (see INVOKE_TEXT)."""
        r = self.call("POST", self.s("/execute/async"), {"script": INVOKE_TEXT,
                                                          "args": [text, deep]})
        return r["value"]

    def handles(self):
        return self.call("GET", self.s("/window/handles"))["value"]

    def switch_to(self, handle):
        self.call("POST", self.s("/window"), {"handle": handle})

    def switch_to_label(self, label):
        """Switches to the window whose page plays the given role (the route's hash)."""
        for h in self.handles():
            self.switch_to(h)
            role = self.execute("return location.hash === '#annotation' ? 'annotation' : 'main'")
            if role == label:
                return h
        raise AssertionError(f"no window {label}")

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        try:
            self.call("DELETE", self.s(""), timeout=20)
        except Exception:
            pass
        stop_pid(self.driver)


class TrayHost:
    """A panel's tray on the private session bus (tray_host_tool), driven line by line."""

    def __init__(self, desktop):
        self.proc = subprocess.Popen([TRAY_HOST], env=desktop.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     bufsize=1)
        first = self.proc.stdout.readline().strip()
        if first != "ready":
            raise AssertionError(f"tray host did not start: {first}")

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
        stop_pid(self.proc)
        self.proc.stdout.close()
