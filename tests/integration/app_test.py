"""End-to-end tests of the real program on a private desktop (Xvfb, openbox, xcompmgr, PulseAudio,
a private session bus): start-up, windows, the page's requests and events, close-to-hide, the
hotkeys with a real recording, a second instance, and orderly exit."""

import glob
import json
import os
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, Driven, Program, RECORD_EVENTS, TrayHost, wait_for  # noqa: E402


def videos(desktop):
    return sorted(glob.glob(os.path.join(desktop.output_dir, "*.mp4")))


def duration_of(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "default=nw=1:nk=1", path], capture_output=True, text=True).stdout
    return float(out.strip() or 0)


def assert_orderly_exit(test, app):
    """The end that 退出 gives: code 0, the exit line, then the hotkeys released."""
    test.assertEqual(app.wait_exit(), 0, app.log())
    log = app.log()
    test.assertIn("影雀退出", log)
    test.assertIn("全局快捷键已注销", log)
    test.assertLess(log.index("影雀退出"), log.index("全局快捷键已注销"))


class DrivenApp(unittest.TestCase):
    """One program per test class, driven through WebDriver."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        # The desktop's URL handler (xdg-open) hands web addresses to $BROWSER: a script that
        # writes down the arguments it was given.
        cls.opened = os.path.join(cls.desktop.dir, "opened.txt")
        browser = os.path.join(cls.desktop.dir, "browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done >> "OUT"\n'
                    .replace("OUT", cls.opened))
        os.chmod(browser, 0o755)
        cls.desktop.env["BROWSER"] = browser
        # The page's console lines are shown when the filter names their target.
        cls.desktop.env["VIDLARK_LOG"] += ",page::console=debug"
        try:
            # A panel's tray, as on a desktop that has one: closing main hides it.
            cls.tray = TrayHost(cls.desktop)
            cls.app = Driven(cls.desktop)
            # The host answers the icon's registration while it waits for it.
            if not cls.tray.ask("wait").startswith("item "):
                raise AssertionError("the tray icon did not register with the host")
        except BaseException:
            if getattr(cls, "tray", None):
                cls.tray.close()
            cls.desktop.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.tray.close()
        cls.desktop.close()

    def setUp(self):
        self.app.switch_to_label("main")

    def test_starts_with_main_shown_at_its_size_and_annotation_hidden(self):
        wait_for(lambda: "影雀 Vidlark 启动" in self.app.log(), what="start line")
        log = self.app.log()
        self.assertIn("全局快捷键已注册: start=Ctrl+Shift+R, pause=Ctrl+Shift+P", log)
        mains = wait_for(lambda: self.desktop.windows_named("影雀 Vidlark"), what="main window")
        self.assertEqual(len(mains), 1)
        x, y, width, height, state = self.desktop.geometry(mains[0])
        self.assertEqual((width, height, state), (480, 720, "IsViewable"))
        # Centred on the 1920 x 1080 screen (the frame's title bar pushes it down a little).
        self.assertLessEqual(abs(x + width // 2 - 960), 2)
        self.assertLessEqual(abs(y + height // 2 - 540), 40)
        self.assertFalse(self.app.invoke("plugin:window|is_visible",
                                         {"label": "annotation"})["value"])
        self.assertEqual(self.app.invoke("plugin:window|inner_size")["value"],
                         {"width": 480, "height": 720})
        self.assertEqual(self.app.invoke("plugin:window|title")["value"], "影雀 Vidlark")

    def test_window_getters_and_a_focus_request_for_a_hidden_window(self):
        # The page maps pointer positions to screen pixels through the client area's corner,
        # which lies below the window manager's title bar, not at the frame's corner.
        mains = wait_for(lambda: self.desktop.windows_named("影雀 Vidlark"), what="main window")
        x, y = self.desktop.geometry(mains[0])[:2]
        self.assertEqual(self.app.invoke("plugin:window|inner_position")["value"],
                         {"x": x, "y": y})
        outer = self.app.invoke("plugin:window|outer_position")["value"]
        self.assertLess(outer["y"], y)
        # Focusing the hidden overlay must not map it: it would sit invisibly over the screen
        # and catch the clicks meant for what lies below.
        self.assertTrue(self.app.invoke("plugin:window|set_focus", {"label": "annotation"})["ok"])
        time.sleep(0.3)
        self.assertFalse(self.app.invoke("plugin:window|is_visible",
                                         {"label": "annotation"})["value"])
        self.assertEqual(len(self.desktop.windows_named(".")), 1)

    def test_requests_are_answered_by_commands_gate_and_scopes(self):
        data = os.path.join(self.desktop.env["XDG_DATA_HOME"], "com.qorvath.vidlark")
        os.makedirs(os.path.join(data, "webview"), exist_ok=True)
        with open(os.path.join(data, "note.txt"), "w") as f:
            f.write("hello")
        with open(os.path.join(data, "webview", "secret.txt"), "w") as f:
            f.write("cookies")
        cases = [
            # command, arguments, resolved?, expected value (None: not checked)
            ("get_recording_status", {}, True,
             {"elapsedSecs": 0, "frameCount": 0, "isPaused": False, "isRecording": False}),
            ("plugin:app|version", {}, True, "1.0.4"),
            ("plugin:app|name", {}, True, "影雀 Vidlark"),
            ("plugin:app|identifier", {}, True, "com.qorvath.vidlark"),
            ("plugin:window|close", {}, False, 'plugin:window|close not allowed on window "main"'),
            ("plugin:window|set_size", {}, False, None),
            ("plugin:webview|create_webview_window", {"options": {"label": "annotation"}}, False,
             None),
            ("plugin:global-shortcut|register", {"shortcut": "Ctrl+A"}, False, None),
            ("no_such_command", {}, False, "command no_such_command not found"),
            ("get_monitor_info", {}, False, "command get_monitor_info missing required key id"),
            ("plugin:fs|read_text_file", {"path": os.path.join(data, "note.txt")}, True, "hello"),
            ("plugin:fs|read_text_file", {"path": "$APPDATA/note.txt"}, True, "hello"),
            ("plugin:fs|read_text_file", {"path": os.path.join(data, "webview", "secret.txt")},
             False, None),
            ("plugin:fs|read_text_file",
             {"path": os.path.join(data, "logs", "..", "webview", "secret.txt")}, False, None),
            ("plugin:fs|exists", {"path": "/etc/passwd"}, False, None),
            ("plugin:fs|exists", {"path": os.path.join(data, "..", "..", "..", ".bashrc")}, False,
             None),
            ("plugin:opener|open_url", {"url": "ftp://example.com/x"}, False, None),
            ("plugin:opener|open_url", {"url": "file:///etc/passwd"}, False, None),
            ("plugin:dialog|message", {}, False, None),
        ]
        for command, args, resolved, value in cases:
            with self.subTest(command=command, args=args):
                reply = self.app.invoke(command, args)
                self.assertEqual(reply["ok"], resolved, reply)
                if value is not None:
                    self.assertEqual(reply["value"], value)
        config = self.app.invoke("get_config")
        self.assertTrue(config["ok"])
        self.assertEqual(len(config["value"]), 25)

    def test_malformed_requests_get_one_refusal_and_the_program_runs_on(self):
        cases = [
            # request text, nesting depth of __DEEP__, replies expected
            ('{"id":__ID__,"cmd":"plugin:event|emit","args":{"event":"e","payload":__DEEP__}}',
             80000, 1),
            ('{"id":__ID__,"cmd":"plugin:event|emit_to","args":{"target":"annotation",'
             '"event":"e","payload":__DEEP__}}', 80000, 1),
            ('{"id":__ID__,"cmd":"submit_annotation","args":{"frameData":"\\ud800"}}', 0, 1),
            ('{"id":__ID__}', 0, 1),
            ('{"id":__ID__,"cmd":7}', 0, 1),
            ('{"id":"__ID__","cmd":"get_config"}', 0, 0),
            ('{"id":__ID__,"cmd":"plugin:process|exit","args":[1]}', 0, 1),
            ('{"id":__ID__,"cmd":"plugin:process|exit","args":{"code":"0"}}', 0, 1),
        ]
        for text, deep, expected in cases:
            with self.subTest(text=text[:60]):
                replies = self.app.invoke_text(text, deep)
                self.assertEqual(len(replies), expected, replies)
                for r in replies:
                    self.assertFalse(r["ok"], r)
                self.assertTrue(self.app.invoke("get_recording_status")["ok"])

    def test_console_messages_reach_the_log_under_their_own_target(self):
        self.app.execute("console.log('marker-1', {a: 1}); console.error('marker-2'); return 0")
        wait_for(lambda: "marker-2" in self.app.log(), what="the console lines")
        log = self.app.log()
        self.assertRegex(log, r"DEBUG page::console: log marker-1 \{\"a\":1\}")
        self.assertRegex(log, r"DEBUG page::console: error marker-2")
        self.assertNotIn("CONSOLE", log)

    def test_requests_in_a_burst_are_each_answered_once_in_order(self):
        replies = self.app.execute("""
          const n = 200, got = [];
          return new Promise((resolve) => {
            const onReply = (e) => {
              const m = JSON.parse(e.detail);
              if (m.id < 5000 || m.id >= 5000 + n) return;
              got.push(m.id);
              if (got.length === n) setTimeout(() => resolve(got), 300);
            };
            window.addEventListener('vidlark:ipc-reply', onReply);
            for (let i = 0; i < n; i++)
              window.dispatchEvent(new CustomEvent('vidlark:ipc-request', {detail:
                JSON.stringify({id: 5000 + i, cmd: i % 2 ? 'get_recording_status' : 'nope'})}));
          });""")
        self.assertEqual(replies, list(range(5000, 5200)))

    def test_an_event_from_a_page_reaches_both_windows(self):
        for label in ("main", "annotation"):
            self.app.switch_to_label(label)
            self.assertTrue(self.app.execute(RECORD_EVENTS))
        self.app.switch_to_label("annotation")
        self.assertTrue(self.app.invoke("plugin:event|emit",
                                        {"event": "ping", "payload": {"n": 1}})["ok"])
        self.app.switch_to_label("main")
        self.assertTrue(self.app.invoke("plugin:event|emit_to",
                                        {"target": "annotation", "event": "only-annotation",
                                         "payload": 2})["ok"])
        for label, expected in (("main", [{"event": "ping", "payload": {"n": 1}}]),
                                ("annotation", [{"event": "ping", "payload": {"n": 1}},
                                                {"event": "only-annotation", "payload": 2}])):
            self.app.switch_to_label(label)
            seen = wait_for(lambda: (lambda s: s if len(s) >= len(expected) else None)(
                self.app.execute("return window.__seen")), what=f"events in {label}")
            time.sleep(0.3)
            self.assertEqual(self.app.execute("return window.__seen"), expected)

    def test_zy_recorder_events_from_its_threads_reach_both_windows_in_order(self):
        config = self.app.invoke("get_config")["value"]
        config.update(output_dir=self.desktop.output_dir, fps=10, capture_mode="fullscreen")
        self.assertTrue(self.app.invoke("save_config", {"config": config})["ok"])
        for label in ("main", "annotation"):
            self.app.switch_to_label(label)
            self.app.execute("window.__seen = []; " + RECORD_EVENTS)
        self.app.switch_to_label("main")
        self.assertTrue(self.app.invoke("start_recording")["ok"])
        time.sleep(1.5)
        stopped = self.app.invoke("stop_recording")
        self.assertTrue(stopped["ok"], stopped)
        path = stopped["value"]
        self.assertTrue(os.path.exists(path))
        for label in ("main", "annotation"):
            self.app.switch_to_label(label)
            seen = wait_for(lambda: (lambda s: s if s and s[-1]["event"] == "recording-complete"
                                     else None)(self.app.execute("return window.__seen")),
                            what=f"the end of the recording in {label}")
            names = [e["event"] for e in seen]
            self.assertEqual(names[0], "recording-started", label)
            self.assertEqual(names[-2:], ["recording-stopped", "recording-complete"], label)
            progress = [e for e in seen if e["event"] == "recording-progress"]
            self.assertGreaterEqual(len(progress), 5, label)
            self.assertEqual(set(names[1:-2]), {"recording-progress"}, label)
            self.assertEqual(seen[-1]["payload"], path)

    def test_annotation_window_is_a_see_through_overlay_above_the_rest(self):
        # Where the overlay draws nothing, the desktop behind it must show through unchanged.
        def pixel():
            return subprocess.run(
                ["ffmpeg", "-v", "error", "-f", "x11grab", "-video_size", "1x1", "-i",
                 self.desktop.env["DISPLAY"] + "+1900,1060", "-frames:v", "1", "-f", "rawvideo",
                 "-pix_fmt", "rgb24", "-"], env=self.desktop.env, capture_output=True).stdout

        def restore():
            self.app.switch_to_label("annotation")
            self.app.invoke("plugin:window|set_fullscreen", {"value": False})
            self.app.invoke("plugin:window|hide")
            self.app.switch_to_label("main")

        desktop = pixel()
        self.assertEqual(len(desktop), 3)
        self.addCleanup(restore)
        self.assertTrue(self.app.invoke("plugin:window|show", {"label": "annotation"})["ok"])
        self.assertTrue(self.app.invoke("plugin:window|is_visible",
                                        {"label": "annotation"})["value"])
        self.app.switch_to_label("annotation")
        self.assertFalse(self.app.invoke("plugin:window|is_decorated")["value"])
        self.assertFalse(self.app.invoke("plugin:window|is_resizable")["value"])
        self.assertTrue(self.app.invoke("plugin:window|set_fullscreen", {"value": True})["ok"])
        self.assertTrue(self.app.invoke("plugin:window|set_focus")["ok"])
        wait_for(lambda: self.app.invoke("plugin:window|is_fullscreen")["value"],
                 what="full screen")
        mains = self.desktop.windows_named("影雀 Vidlark")
        overlay = [w for w in self.desktop.windows_named(".") if w not in mains]
        self.assertEqual(len(overlay), 1)
        state = self.desktop.x(["xprop", "-id", overlay[0], "_NET_WM_STATE"])
        for flag in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                     "_NET_WM_STATE_FULLSCREEN"):
            self.assertIn(flag, state)
        time.sleep(0.5)
        self.assertEqual(self.desktop.geometry(overlay[0])[:4], (0, 0, 1920, 1080))
        self.assertEqual(pixel(), desktop)
        self.assertTrue(self.app.invoke("plugin:window|set_fullscreen", {"value": False})["ok"])
        self.app.switch_to_label("main")
        self.assertTrue(self.app.invoke("plugin:window|hide", {"label": "annotation"})["ok"])
        self.assertFalse(self.app.invoke("plugin:window|is_visible",
                                         {"label": "annotation"})["value"])

    def test_opener_hands_the_address_to_the_desktop_unchanged(self):
        urls = ["https://example.com/a?b=1&c=$(id)`id`;x|y", "mailto:someone@example.com"]
        for url in urls:
            with self.subTest(url=url):
                reply = self.app.invoke("plugin:opener|open_url", {"url": url})
                self.assertEqual((reply["ok"], reply["value"]), (True, None))
        wait_for(lambda: os.path.exists(self.opened) and
                 len(open(self.opened).read().splitlines()) >= 1, what="the browser")
        with open(self.opened) as f:
            self.assertEqual(f.read().splitlines()[0], urls[0])

    def test_only_the_top_frame_of_our_page_can_send_requests(self):
        # A frame of our own page inside it: it has no relay. Its request, sent first, must not
        # be answered before the top frame's, sent after it (requests are answered in order).
        result = self.app.call("POST", self.app.s("/execute/async"), {"script": """
          const done = arguments[arguments.length - 1];
          const frame = document.createElement('iframe');
          frame.src = '/index.html';
          frame.onload = () => {
            const answered = [];
            window.addEventListener('vidlark:ipc-reply', (e) => {
              const id = JSON.parse(e.detail).id;
              answered.push(id);
              if (id === 7002) done(answered);
            });
            frame.contentWindow.dispatchEvent(new frame.contentWindow.CustomEvent(
              'vidlark:ipc-request',
              {detail: JSON.stringify({id: 7001, cmd: 'get_recording_status'})}));
            window.dispatchEvent(new CustomEvent('vidlark:ipc-request',
              {detail: JSON.stringify({id: 7002, cmd: 'get_recording_status'})}));
          };
          document.body.appendChild(frame);""", "args": []})["value"]
        self.assertEqual(result, [7002])
        self.app.execute("document.querySelectorAll('iframe').forEach((f) => f.remove())")

    def test_the_page_server_answers_from_the_table_with_its_policy(self):
        fetch = """
          const done = arguments[arguments.length - 1];
          Promise.all(arguments[0].map((p) => fetch(p).then(async (r) => ({
            path: p, status: r.status, type: r.headers.get('content-type'),
            nosniff: r.headers.get('x-content-type-options'),
            csp: r.headers.get('content-security-policy'), body: await r.text()}))))
            .then(done, (e) => done(String(e)));"""
        # Paths that name no file, however they are escaped, get the document: decoded once,
        # "%252e" is no dot.
        paths = ["/index.html", "/", "/assets/never-built-abc123.js", "/some/route",
                 "/icon%252esvg", "/index.html%00.js", "/assets/%00", "/%ff%fe"]
        results = self.app.call("POST", self.app.s("/execute/async"),
                                {"script": fetch, "args": [paths]})["value"]
        self.assertIsInstance(results, list, results)
        for r in results:
            with self.subTest(path=r["path"]):
                self.assertEqual((r["status"], r["type"], r["nosniff"]),
                                 (200, "text/html", "nosniff"))
                self.assertRegex(r["csp"], r"^default-src 'self'; style-src 'self' 'unsafe-inline' "
                                 r"'nonce-[A-Za-z0-9+/=]{24}'; img-src 'self' asset: "
                                 r"https://asset.localhost data: blob:; connect-src 'self' ipc: "
                                 r"http://ipc.localhost; script-src 'self'( 'sha256-[A-Za-z0-9+/]"
                                 r"{43}=')+$")
                self.assertNotIn("__VIDLARK_STYLE_NONCE__", r["body"])
                self.assertIn("<title>影雀 Vidlark</title>", r["body"])
        # Every request gets a nonce of its own.
        self.assertEqual(len({r["csp"] for r in results}), len(results))
        log = self.app.log()
        self.assertIn("asset `/assets/never-built-abc123.js` not found; fallback to "
                      "/assets/never-built-abc123.js.html", log)
        self.assertIn("fallback to /assets/never-built-abc123.js/index.html", log)
        self.assertIn("asset `/assets/never-built-abc123.js/index.html` not found; fallback to "
                      "/index.html", log)

    def test_navigation_away_from_our_scheme_is_refused(self):
        for target in ("https://example.com/", "file:///etc/passwd", "about:blank",
                       "data:text/html,<p>x</p>"):
            with self.subTest(target=target):
                self.app.execute("location.href = arguments[0]; return 0", target)
                time.sleep(0.5)
                url = self.app.call("GET", self.app.s("/url"))["value"]
                self.assertTrue(url.startswith("vidlark://app/"), url)
                self.assertTrue(self.app.invoke("get_recording_status")["ok"])
        self.assertIn("navigation to https://example.com/ refused", self.app.log())

    def test_folder_chooser_answers_the_path_or_null(self):
        folder = os.path.join(self.desktop.dir, "chosen")
        os.makedirs(folder, exist_ok=True)
        for accept in (False, True):
            with self.subTest(accept=accept):
                box = {}
                options = {"directory": True, "defaultPath": folder}
                t = threading.Thread(target=lambda: box.update(reply=self.app.invoke(
                    "plugin:dialog|open", {"options": options})))
                t.start()
                chooser = wait_for(lambda: [w for w in self.desktop.windows_named(".")
                                            if w not in self.desktop.windows_named("影雀 Vidlark")],
                                   what="the chooser")[0]
                subprocess.run(["xdotool", "windowactivate", "--sync", chooser],
                               env=self.desktop.env)
                time.sleep(0.5)
                # The chooser opens in the folder: its open button chooses it.
                self.desktop.key("alt+o" if accept else "Escape")
                t.join(30)
                self.assertFalse(t.is_alive())
                reply = box["reply"]
                self.assertEqual((reply["ok"], reply["value"]), (True, folder if accept else None))

    def test_zz_closing_main_hides_it_and_the_program_runs_on(self):
        main = wait_for(lambda: self.desktop.windows_named("影雀 Vidlark"), what="main")[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", main], env=self.desktop.env)
        self.desktop.key("alt+F4")
        wait_for(lambda: not self.desktop.windows_named("影雀 Vidlark"), what="main hidden")
        # Still answering: the process and its pages live on.
        self.assertFalse(self.app.invoke("plugin:window|is_visible")["value"])
        self.assertTrue(self.app.invoke("get_recording_status")["ok"])
        self.assertTrue(self.app.invoke("plugin:window|show")["ok"])
        wait_for(lambda: self.desktop.windows_named("影雀 Vidlark"), what="main shown again")


class HotkeysAndExit(unittest.TestCase):
    """The program started directly, as a user starts it."""

    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def start(self, name="app"):
        p = Program(self.desktop, name)
        self.addCleanup(p.stop)
        self.assertTrue(p.wait_log("全局快捷键已注册"), p.log())
        return p

    def configure(self, app):
        # The first start wrote the defaults; record the whole screen at a low rate into our
        # folder, and start anew so the change applies.
        app.stop()
        self.desktop.write_config(output_dir=self.desktop.output_dir, fps=10,
                                  capture_mode="fullscreen")
        return self.start()

    def test_start_hotkey_starts_and_stops_a_recording(self):
        app = self.configure(self.start())
        self.desktop.key("ctrl+shift+r")
        self.assertTrue(app.wait_log("开始录制: "), app.log())
        time.sleep(2.5)
        self.desktop.key("ctrl+shift+r")
        made = wait_for(lambda: videos(self.desktop), timeout=60, what="a video")
        self.assertEqual(len(made), 1)
        self.assertGreater(duration_of(made[0]), 1.0)
        # Still running after the recording.
        self.assertIsNone(app.proc.poll())
        # The page logged the progress it was sent, but the default filter leaves those out.
        self.assertNotIn("CONSOLE", app.log())
        self.assertNotIn("page::console", app.log())

    def test_signals_end_the_program_as_its_quit_item_does(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                app = self.start(sig.name)
                app.proc.send_signal(sig)
                assert_orderly_exit(self, app)
                self.assertIn(f"{sig.name} received: exiting", app.log())

    def test_sigterm_while_recording_finishes_the_recording(self):
        app = self.configure(self.start())
        self.desktop.key("ctrl+shift+r")
        self.assertTrue(app.wait_log("开始录制: "), app.log())
        time.sleep(3.0)
        app.proc.send_signal(signal.SIGTERM)
        assert_orderly_exit(self, app)
        made = videos(self.desktop)
        self.assertEqual(len(made), 1, app.log())
        self.assertGreater(duration_of(made[0]), 2.0)

    def test_a_second_signal_during_the_exit_ends_the_program_at_once(self):
        # The stop is over in a moment; an encoder that takes seconds to end holds the exit open
        # for the second signal.
        slow = os.path.join(self.desktop.dir, "slow-ffmpeg")
        os.makedirs(slow)
        real = subprocess.run(["sh", "-c", "command -v ffmpeg"], capture_output=True, text=True,
                              env=self.desktop.env).stdout.strip()
        with open(os.path.join(slow, "ffmpeg"), "w") as f:
            f.write(f"""#!/bin/sh
case " $* " in
  *" pipe:0 "*) '{real}' "$@"; code=$?; sleep 5; exit $code;;
esac
exec '{real}' "$@"
""")
        os.chmod(os.path.join(slow, "ffmpeg"), 0o755)
        self.desktop.env["PATH"] = slow + os.pathsep + self.desktop.env["PATH"]
        app = self.configure(self.start())
        self.desktop.key("ctrl+shift+r")
        self.assertTrue(app.wait_log("开始录制: "), app.log())
        time.sleep(3.0)
        app.proc.send_signal(signal.SIGTERM)
        # The exit is under way once the recording is being stopped.
        self.assertTrue(app.wait_log("停止录制"), app.log())
        time.sleep(0.5)
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), -signal.SIGTERM, app.log())
        self.assertNotIn("影雀退出", app.log())

    def window_state(self, window):
        return self.desktop.x(["xprop", "-id", window, "WM_STATE"])

    def test_a_closed_log_reader_does_not_end_the_program(self):
        p = subprocess.Popen([os.environ.get("VIDLARK_BIN", "build/vidlark")], env=self.desktop.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        p.stdout.close()  # before the program writes its first line
        wait_for(lambda: self.desktop.windows_named("影雀 Vidlark"), what="main window")
        self.desktop.key("ctrl+shift+p")  # more log output would follow a pause
        time.sleep(1.0)
        self.assertIsNone(p.poll())
        p.terminate()
        p.wait(10)

    def test_both_windows_share_one_web_process(self):
        app = self.start()
        self.assertTrue(app.wait_log("first paint: main"), app.log())
        time.sleep(1.0)

        def children(pid):
            out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(pid)],
                                 capture_output=True, text=True).stdout.split("\n")
            return [line.split(None, 1) for line in out if line.strip()]

        kinds = [name for _, name in children(app.proc.pid)]
        self.assertEqual(kinds.count("WebKitWebProces"), 1, kinds)

    def test_without_a_display_start_up_fails_with_code_101(self):
        env = dict(self.desktop.env)
        del env["DISPLAY"]
        r = subprocess.run([os.environ.get("VIDLARK_BIN", "build/vidlark")], env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 101, r.stderr)
        self.assertIn("error while building Vidlark: ", r.stderr)

    def test_without_a_tray_host_closing_main_minimises_it_and_a_second_start_brings_it_back(self):
        first = self.start("first")
        main = wait_for(lambda: self.desktop.windows_named("影雀 Vidlark"), what="main")[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", main], env=self.desktop.env)
        self.desktop.key("alt+F4")
        # Minimised, not hidden: the taskbar still offers it.
        wait_for(lambda: "Iconic" in self.window_state(main), what="main minimised")
        second = Program(self.desktop, "second")
        self.addCleanup(second.stop)
        self.assertEqual(second.wait_exit(), 0, second.log())
        self.assertNotIn("全局快捷键已注册", second.log())
        wait_for(lambda: "Normal" in self.window_state(main), what="main shown again")
        wait_for(lambda: self.desktop.x(["xdotool", "getactivewindow"]).strip() == main,
                 what="main focused")
        self.assertIsNone(first.proc.poll())
        # The second start was seen off before it opened a window.
        self.assertEqual(len(self.desktop.windows_named("影雀 Vidlark")), 1)

    def test_without_a_session_bus_a_lock_keeps_a_second_copy_out(self):
        self.desktop.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(
            self.desktop.dir, "no-bus")
        first = self.start("first")
        second = Program(self.desktop, "second")
        self.addCleanup(second.stop)
        self.assertEqual(second.wait_exit(), 0, second.log())
        self.assertNotIn("全局快捷键已注册", second.log())
        self.assertIsNone(first.proc.poll())
        # The lock goes with the program: the next start runs.
        first.stop()
        self.start("third")

    def test_a_missing_runtime_folder_is_replaced_by_a_private_one(self):
        missing = os.path.join(self.desktop.dir, "no-such-run")
        self.desktop.env["XDG_RUNTIME_DIR"] = missing
        for bus in (True, False):
            with self.subTest(bus=bus):
                if not bus:
                    self.desktop.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + missing
                app = self.start("bus" if bus else "nobus")
                self.assertNotIn("cannot create the tray icon folder", app.log())
                folder = os.path.join(self.desktop.env["XDG_CACHE_HOME"], "vidlark-runtime")
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
                self.assertIsNone(app.proc.poll())
                self.assertFalse(os.path.exists(missing))
                app.proc.send_signal(signal.SIGTERM)
                assert_orderly_exit(self, app)


class TrayAndExit(unittest.TestCase):
    """The program with a tray host on the session bus, as a desktop panel shows it."""

    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def start(self, configure=False):
        if configure:
            # The first start writes the defaults; record the whole screen at a low rate into
            # our folder from the next one on.
            first = Program(self.desktop, "first")
            self.addCleanup(first.stop)
            self.assertTrue(first.wait_log("全局快捷键已注册"), first.log())
            first.stop()
            self.desktop.write_config(output_dir=self.desktop.output_dir, fps=10,
                                      capture_mode="fullscreen")
        self.tray = TrayHost(self.desktop)
        self.addCleanup(self.tray.close)
        app = Program(self.desktop)
        self.addCleanup(app.stop)
        self.assertTrue(app.wait_log("全局快捷键已注册"), app.log())
        self.assertTrue(self.tray.ask("wait").startswith("item "))
        return app

    def test_menu_entries_in_order(self):
        self.start()
        self.assertEqual(self.tray.ask("menu"), "menu 显示主窗口|开始录制|-|退出")

    def test_quit_ends_with_code_zero_and_releases_the_hotkeys(self):
        app = self.start()
        self.assertEqual(self.tray.ask("click 退出"), "ok")
        assert_orderly_exit(self, app)
        self.assertEqual(videos(self.desktop), [])

    def test_quit_while_recording_finishes_the_recording(self):
        app = self.start(configure=True)
        self.assertEqual(self.tray.ask("click 开始录制"), "ok")
        self.assertTrue(app.wait_log("开始录制: "), app.log())
        time.sleep(3.0)
        self.assertEqual(self.tray.ask("click 退出"), "ok")
        assert_orderly_exit(self, app)
        made = videos(self.desktop)
        self.assertEqual(len(made), 1, app.log())
        self.assertGreater(duration_of(made[0]), 1.5)

    def test_record_item_starts_and_stops(self):
        app = self.start(configure=True)
        self.assertEqual(self.tray.ask("click 开始录制"), "ok")
        time.sleep(2.0)
        self.assertEqual(self.tray.ask("click 开始录制"), "ok")
        made = wait_for(lambda: videos(self.desktop), timeout=60, what="a video")
        self.assertEqual(len(made), 1)
        self.assertIsNone(app.proc.poll())

    def test_show_item_brings_back_the_closed_main_window(self):
        self.start()
        main = wait_for(lambda: self.desktop.windows_named("影雀 Vidlark"), what="main")[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", main], env=self.desktop.env)
        self.desktop.key("alt+F4")
        wait_for(lambda: not self.desktop.windows_named("影雀 Vidlark"), what="main hidden")
        self.assertEqual(self.tray.ask("click 显示主窗口"), "ok")
        wait_for(lambda: self.desktop.windows_named("影雀 Vidlark"), what="main shown")
        wait_for(lambda: self.desktop.x(["xdotool", "getactivewindow"]).strip() == main,
                 what="main focused")
        # The host's activation of the icon stands for a left click: it shows main as well.
        self.desktop.key("alt+F4")
        wait_for(lambda: not self.desktop.windows_named("影雀 Vidlark"), what="main hidden")
        self.assertEqual(self.tray.ask("activate"), "ok")
        wait_for(lambda: self.desktop.windows_named("影雀 Vidlark"), what="main shown")


if __name__ == "__main__":
    unittest.main(verbosity=2)
