"""End-to-end tests of the page in the real program, driven the way a user drives it: clicks
through WebKitWebDriver, mouse drags and hotkeys through xdotool, on a private desktop (Xvfb,
openbox, xcompmgr, PulseAudio, a private session bus), with the real ffmpeg and curl.

Set VIDLARK_E2E_SHOTS to a folder to keep the screenshots of the main window's views and of the
annotation overlay with a stroke."""

import glob
import http.server
import json
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, Driven, wait_for  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def default_config(**changes):
    config = {
        "fps": 15, "bitrate_kbps": 4000, "codec": "h264", "capture_mode": "region",
        "capture_region": None, "monitor_id": None, "resolution": "1080p",
        "record_system_audio": False, "record_microphone": False, "record_webcam": False,
        "webcam_pip": False, "pip_position": "bottom-right", "pip_size": 0.2,
        "enable_annotation": False, "enable_watermark": False, "watermark_text": "影雀",
        "output_dir": "", "output_format": "mp4", "max_duration_min": 10,
        "segment_interval_min": 5, "scheduled_start": None, "scheduled_end": None,
        "hotkey_start": "Ctrl+Shift+R", "hotkey_stop": "Ctrl+Shift+S",
        "hotkey_pause": "Ctrl+Shift+P",
    }
    config.update(changes)
    return config


def probe(path):
    """(codec, width, height) of the first video stream of a file."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height", "-of", "json", path],
                         capture_output=True, text=True).stdout
    stream = json.loads(out or "{}").get("streams", [{}])[0]
    return stream.get("codec_name"), stream.get("width"), stream.get("height")


def rgb_of(path, args=()):
    """Pixels of an image or of one video frame as rgb24 bytes, decoded by ffmpeg."""
    return subprocess.run(["ffmpeg", "-v", "error", *args, "-i", path, "-frames:v", "1", "-f",
                           "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True).stdout


def mean_difference(frame, width, height, screen, screen_width, left, top):
    """Mean absolute difference per channel between a frame and the screen's rectangle."""
    total = 0
    for y in range(height):
        row = frame[y * width * 3:(y + 1) * width * 3]
        start = ((top + y) * screen_width + left) * 3
        total += sum(abs(p - q) for p, q in zip(row, screen[start:start + width * 3]))
    return total / (width * height * 3)


def crop(image, image_width, left, top, width, height):
    """The rgb24 bytes of a rectangle of an image, row after row."""
    return b"".join(image[((top + y) * image_width + left) * 3:
                          ((top + y) * image_width + left + width) * 3] for y in range(height))


def reddish(image, image_width, x, y, radius=4):
    """Whether a pixel near (x, y) has the pen's default red (#ef4444) after encoding."""
    for dy in range(-radius, radius + 1):
        for dx in range(-radius, radius + 1):
            i = ((y + dy) * image_width + x + dx) * 3
            r, g, b = image[i:i + 3]
            if r > 150 and r - g > 70 and r - b > 70:
                return True
    return False


def along(points, step=20):
    """Points every `step` pixels along a polyline, ends included."""
    out = []
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        n = max(1, int(max(abs(x1 - x0), abs(y1 - y0)) / step))
        out += [(x0 + (x1 - x0) * i // n, y0 + (y1 - y0) * i // n) for i in range(n)]
    return out + [points[-1]]


class UploadServer:
    """An HTTP server on 127.0.0.1 that stores every POST body and answers with a small JSON."""

    def __init__(self):
        self.bodies = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802
                length = int(self.headers.get("Content-Length", "0"))
                outer.bodies.append((self.path, self.headers.get("Content-Type", ""),
                                     self.rfile.read(length)))
                reply = b'{"stored":true}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/api/upload"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Page:
    """What a user sees and does on the main window's page, through WebDriver."""

    def __init__(self, app):
        self.app = app

    def find_all(self, xpath):
        r = self.app.call("POST", self.app.s("/elements"), {"using": "xpath", "value": xpath})
        return [e[ELEMENT] for e in r.get("value", [])]

    def button(self, text, timeout=20):
        xpath = f"//button[normalize-space(.)='{text}']"
        return wait_for(lambda: (self.find_all(xpath) or [None])[0], timeout=timeout,
                        what=f"button {text}")

    def has_button(self, text):
        return bool(self.find_all(f"//button[normalize-space(.)='{text}']"))

    def click(self, text):
        r = self.app.call("POST", self.app.s(f"/element/{self.button(text)}/click"), {})
        assert r.get("value") is None, r

    def text_of(self, css):
        return self.app.execute(
            "const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null",
            css)

    def status(self):
        return self.app.execute("""
          const dot = document.querySelector('.status-dot');
          return {text: document.querySelector('.status-text').textContent.trim(),
                  colour: getComputedStyle(dot).backgroundColor,
                  classes: [...dot.classList].sort()};""")

    def wait_status(self, text, timeout=30):
        return wait_for(lambda: (lambda s: s if s["text"] == text else None)(self.status()),
                        timeout=timeout, what=f"status {text}")

    def alert(self, timeout=120):
        """Waits for an alert, accepts it and returns its text."""
        def text():
            r = self.app.call("GET", self.app.s("/alert/text"))
            return r["value"] if isinstance(r.get("value"), str) else None
        shown = wait_for(text, timeout=timeout, step=0.2, what="an alert")
        self.app.call("POST", self.app.s("/alert/accept"), {})
        return shown

    def set_field(self, label, value):
        """Types into the input of the field whose label reads `label`, as a user would."""
        xpath = (f"//*[contains(@class,'form-item')][.//*[contains(@class,'form-label') and "
                 f"normalize-space(.)='{label}']]//input")
        element = wait_for(lambda: (self.find_all(xpath) or [None])[0], what=f"field {label}")
        self.app.call("POST", self.app.s(f"/element/{element}/clear"), {})
        self.app.call("POST", self.app.s(f"/element/{element}/value"), {"text": value})

    def choose(self, label, option):
        """Picks an entry of the choice under the field whose label reads `label`, by a click on
        the entry as a user does, and returns the choice's element."""
        field = (f"//label[contains(@class,'form-item')][span[normalize-space(.)='{label}']]"
                 "//select")
        xpath = f"{field}/option[normalize-space(.)='{option}']"
        entry = wait_for(lambda: (self.find_all(xpath) or [None])[0], what=f"{label}: {option}")
        r = self.app.call("POST", self.app.s(f"/element/{entry}/click"), {})
        assert r.get("value") is None, r
        return self.find_all(field)[0]

    def chosen(self, label):
        """The text of the entry a choice shows."""
        return self.app.execute("""
          for (const l of document.querySelectorAll('label.form-item')) {
            const s = l.querySelector(':scope > span');
            if (s && s.textContent.trim() === arguments[0]) {
              const c = l.querySelector('select');
              return c.options[c.selectedIndex].textContent.trim();
            }
          }
          return null;""", label)

    def click_element(self, xpath):
        element = wait_for(lambda: (self.find_all(xpath) or [None])[0], what=xpath)
        r = self.app.call("POST", self.app.s(f"/element/{element}/click"), {})
        assert r.get("value") is None, r

    def screenshot(self, desktop, name):
        """PNG of the main window's page as the X server shows it (kept when asked)."""
        main = wait_for(lambda: desktop.windows_named("影雀 Vidlark"), what="main")[0]
        path = os.path.join(os.environ.get("VIDLARK_E2E_SHOTS") or desktop.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        desktop.screenshot(path, window=main)
        with open(path, "rb") as f:
            return f.read()


class PageInTheRealProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        try:
            path = os.path.join(cls.desktop.env["XDG_CONFIG_HOME"], "vidlark", "config.json")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                json.dump(default_config(output_dir=cls.desktop.output_dir), f,
                          ensure_ascii=False, indent=2)
            cls.app = Driven(cls.desktop)
        except BaseException:
            cls.desktop.close()
            raise
        cls.page = Page(cls.app)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.desktop.close()

    def setUp(self):
        self.app.switch_to_label("main")
        # Every test starts from a freshly loaded page, as after a start of the program.
        self.app.call("POST", self.app.s("/refresh"), {})
        # A view that has finished mounting shows the monitor list.
        wait_for(lambda: self.app.execute(
            "return document.querySelectorAll('.recorder-view select option').length > 0"),
            what="the recorder view")
        self.assertEqual(self.page.status()["text"], "就绪")

    def videos(self):
        return sorted(glob.glob(os.path.join(self.desktop.output_dir, "*.mp4")))

    def test_recording_from_the_page_pause_stop_gif_and_upload(self):
        before = set(self.videos())
        self.page.click("开始录制")
        status = self.page.wait_status("录制中")
        self.assertIn("recording", status["classes"])
        self.assertEqual(status["colour"], "rgb(239, 68, 68)")

        self.page.click("暂停")
        status = self.page.wait_status("已暂停")
        self.assertEqual(status["colour"], "rgb(245, 185, 68)")
        self.page.button("恢复")
        self.assertFalse(self.page.has_button("暂停"))
        self.page.click("恢复")
        self.page.wait_status("录制中")
        self.page.button("暂停")
        wait_for(lambda: self.page.text_of(".elapsed") not in (None, "00:00"), what="progress")
        time.sleep(1.0)

        self.page.click("停止")
        wait_for(lambda: self.page.text_of(".gif-dialog .dialog-title") == "导出 GIF",
                 timeout=120, what="the GIF dialog")
        self.page.wait_status("就绪")
        made = sorted(set(self.videos()) - before)
        self.assertEqual(len(made), 1)

        self.page.click("导出 GIF")
        shown = self.page.alert()
        self.assertTrue(shown.startswith("GIF 导出完成: " + self.desktop.output_dir + "/录屏_gif_"),
                        shown)
        gif = shown[len("GIF 导出完成: "):]
        self.assertTrue(gif.endswith(".gif"))
        codec, width, _ = probe(gif)
        self.assertEqual((codec, width), ("gif", 480))
        wait_for(lambda: self.page.text_of(".gif-dialog") is None, what="the dialog closed")

        upload = UploadServer()
        self.addCleanup(upload.close)
        self.page.click("直传")
        self.page.set_field("归档服务器地址", upload.url)
        self.page.click("开始直传")
        shown = self.page.alert()
        self.assertEqual(shown, '上传成功: {"stored":true}')
        self.assertEqual(len(upload.bodies), 1)
        path, content_type, body = upload.bodies[0]
        self.assertEqual(path, "/api/upload")
        self.assertTrue(content_type.startswith("multipart/form-data"), content_type)
        with open(made[0], "rb") as f:
            self.assertIn(f.read(), body)

    def test_start_hotkey_turns_the_status_to_recording(self):
        self.desktop.key("ctrl+shift+r")
        status = self.page.wait_status("录制中")
        self.assertIn("recording", status["classes"])
        self.desktop.key("ctrl+shift+p")
        self.page.wait_status("已暂停")
        self.page.button("恢复")
        self.desktop.key("ctrl+shift+p")
        self.page.wait_status("录制中")
        self.desktop.key("ctrl+shift+r")
        self.page.wait_status("就绪", timeout=120)
        # A stop made elsewhere opens no dialog on the page.
        self.assertIsNone(self.page.text_of(".gif-dialog"))

    def test_a_region_dragged_on_the_screen_is_the_region_recorded(self):
        # A known picture on the desktop, away from our window: a plain white window.
        white = subprocess.Popen(["xev", "-geometry", "200x150+1500+700", "-name", "white-probe",
                                  "-event", "button"], env=self.desktop.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(white.wait)
        self.addCleanup(white.terminate)
        probe_window = wait_for(lambda: self.desktop.windows_named("white-probe"),
                                what="the white window")[0]
        wx, wy, _, _, _ = self.desktop.geometry(probe_window)
        main = self.desktop.windows_named("影雀 Vidlark")[0]

        def choose():
            self.page.click("框选区域")
            wait_for(lambda: self.overlay_window() and not self.desktop.windows_named(
                "影雀 Vidlark"), what="the overlay up and our window aside")
            time.sleep(0.5)

        def back():
            wait_for(lambda: self.overlay_window() is None and self.desktop.windows_named(
                "影雀 Vidlark"), what="the overlay gone and our window back")

        with self.subTest("Esc and a right click cancel"):
            for cancel in (["key", "Escape"], ["click", 3]):
                choose()
                self.xdotool(["mousemove", "--sync", 300, 300], cancel)
                back()
                self.assertEqual(self.page.text_of(".region-text"), "未选择区域")

        # Across the white window's corner, outside our own; an odd size on purpose.
        start, end = (wx - 80, wy - 60), (wx - 80 + 301, wy - 60 + 181)
        choose()
        self.xdotool(["mousemove", "--sync", *start], ["mousedown", 1],
                     ["mousemove", "--sync", start[0] + 40, start[1] + 30],
                     ["mousemove", "--sync", *end], pace=0.05)
        time.sleep(0.5)
        self.app.switch_to_label("annotation")
        shown = self.page.text_of(".region-size")
        self.app.switch_to_label("main")
        self.xdotool(["mouseup", 1])
        self.assertEqual(shown, "300 × 180")
        back()
        self.assertEqual(self.page.text_of(".region-text"), f"X:{start[0]} Y:{start[1]} 300x180")
        self.assertEqual(self.desktop.windows_named("影雀 Vidlark"), [main])

        before = set(self.videos())
        self.page.click("开始录制")
        self.page.wait_status("录制中")
        stored = self.app.invoke("get_config")["value"]
        self.assertEqual(stored["capture_region"], [start[0], start[1], 300, 180])
        self.assertEqual(stored["max_duration_min"], 0)
        time.sleep(1.5)
        self.page.click("停止")
        wait_for(lambda: self.page.text_of(".gif-dialog"), timeout=120, what="the GIF dialog")
        self.page.click("取消")
        made = sorted(set(self.videos()) - before)
        self.assertEqual(len(made), 1)
        self.assertEqual(probe(made[0])[1:], (300, 180))
        frame = rgb_of(made[0], ["-ss", "1.0"])
        self.assertEqual(len(frame), 300 * 180 * 3)

        def pixel(x, y):
            i = (y * 300 + x) * 3
            return tuple(frame[i:i + 3])
        # The white window's corner is where it lies in the rectangle; the desktop around it.
        for x, y, white_there in ((85, 65, True), (270, 170, True), (75, 55, False),
                                  (10, 10, False), (290, 10, False), (10, 170, False)):
            with self.subTest(pixel=(x, y)):
                self.assertEqual(min(pixel(x, y)) > 220, white_there, pixel(x, y))

    def test_a_region_on_a_second_monitor_is_relative_to_it(self):
        d = self.desktop
        d.x(["xrandr", "--setmonitor", "left", "960/254x1080/286+0+0", "screen"])
        d.x(["xrandr", "--setmonitor", "right", "960/254x1080/286+960+0", "none"])

        main = d.windows_named("影雀 Vidlark")[0]
        placed = d.x(["xdotool", "getwindowgeometry", "--shell", main])
        at = dict(line.split("=") for line in placed.split())

        def one_monitor():
            d.x(["xrandr", "--delmonitor", "right"])
            d.x(["xrandr", "--delmonitor", "left"])
            # The window manager moves windows as the monitors change: the other tests expect
            # our window where it starts.
            d.x(["xdotool", "windowmove", "--sync", main, at["X"], at["Y"]])
        self.addCleanup(one_monitor)
        white = subprocess.Popen(["xev", "-geometry", "200x150+1500+700", "-name", "white-probe",
                                  "-event", "button"], env=d.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(white.wait)
        self.addCleanup(white.terminate)
        wx, wy, _, _, _ = d.geometry(wait_for(lambda: d.windows_named("white-probe"),
                                              what="the white window")[0])
        self.app.call("POST", self.app.s("/refresh"), {})
        wait_for(lambda: self.app.execute(
            "return document.querySelectorAll('.recorder-view select option').length > 1"),
            what="two monitors listed")
        right = self.page.choose("显示器", "right (960x1080)")
        self.assertEqual(self.page.chosen("显示器"), "right (960x1080)")
        self.assertIsNotNone(right)
        self.page.click("框选区域")
        overlay = wait_for(lambda: self.overlay_window() and not d.windows_named("影雀 Vidlark")
                           and self.overlay_window(), what="the overlay up")
        wait_for(lambda: d.geometry(overlay)[:4] == (960, 0, 960, 1080),
                 what=f"the overlay over the right monitor ({d.geometry(overlay)})")
        time.sleep(0.5)
        start, end = (wx - 80, wy - 60), (wx - 80 + 240, wy - 60 + 160)
        self.xdotool(["mousemove", "--sync", *start], ["mousedown", 1],
                     ["mousemove", "--sync", start[0] + 30, start[1] + 30],
                     ["mousemove", "--sync", *end], ["mouseup", 1], pace=0.05)
        wait_for(lambda: self.overlay_window() is None and d.windows_named("影雀 Vidlark"),
                 what="our window back")
        self.assertEqual(self.page.text_of(".region-text"),
                         f"X:{start[0] - 960} Y:{start[1]} 240x160")
        before = set(self.videos())
        self.page.click("开始录制")
        self.page.wait_status("录制中")
        stored = self.app.invoke("get_config")["value"]
        self.assertEqual(stored["capture_region"], [start[0] - 960, start[1], 240, 160])
        self.assertEqual(stored["monitor_id"], 1)
        time.sleep(1.5)
        self.page.click("停止")
        wait_for(lambda: self.page.text_of(".gif-dialog"), timeout=120, what="the GIF dialog")
        self.page.click("取消")
        made = sorted(set(self.videos()) - before)
        self.assertEqual(len(made), 1)
        self.assertEqual(probe(made[0])[1:], (240, 160))
        frame = rgb_of(made[0], ["-ss", "1.0"])
        # Inside the white window, clear of the small square that xev draws at its corner.
        for x, y, white_there in ((180, 80, True), (230, 150, True), (70, 50, False),
                                  (10, 10, False), (230, 10, False)):
            with self.subTest(pixel=(x, y)):
                i = (y * 240 + x) * 3
                self.assertEqual(min(frame[i:i + 3]) > 220, white_there, tuple(frame[i:i + 3]))

    def test_the_annotation_window_stays_hidden_once_its_page_has_loaded(self):
        self.app.switch_to_label("annotation")
        wait_for(lambda: self.app.execute("return !!document.querySelector('#app > *')"),
                 what="the overlay's view")
        self.app.switch_to_label("main")
        time.sleep(0.5)
        self.assertFalse(self.app.invoke("plugin:window|is_visible", {"label": "annotation"})["value"])
        # Nothing but the main window may take the pointer's presses.
        viewable = [w for w in self.desktop.x(["xdotool", "search", "--onlyvisible", "--class",
                                                "vidlark"]).split()]
        main = self.desktop.windows_named("影雀 Vidlark")
        self.assertEqual(viewable, main)

    def config_file(self):
        path = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "vidlark", "config.json")
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def restore_config(self, **fields):
        """Puts fields of the stored configuration back after a test that changed them, with no
        recording left running and the overlay hidden."""
        self.app.switch_to_label("main")
        self.app.invoke("stop_recording")
        self.app.invoke("plugin:window|hide", {"label": "annotation"})
        config = self.app.invoke("get_config")["value"]
        config.update(fields)
        self.assertTrue(self.app.invoke("save_config", {"config": config})["ok"])

    def restart(self):
        """Ends the program through its WebDriver session and starts it again."""
        cls = type(self)
        main = self.desktop.windows_named("影雀 Vidlark")[0]
        pid = int(self.desktop.x(["xdotool", "getwindowpid", main]))

        def ended():
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
            # An ended child of the driver waits for it to reap it.
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"

        cls.app.close()
        wait_for(ended, what="the program ended")
        cls.app = Driven(self.desktop, name="driven-restarted")
        cls.page = Page(cls.app)
        self.app.switch_to_label("main")
        wait_for(lambda: self.app.execute(
            "return document.querySelectorAll('.recorder-view select option').length > 0"),
            what="the recorder view")

    def test_settings_saved_in_the_view_are_stored_and_shown_after_a_restart(self):
        self.addCleanup(self.restore_config, fps=15)
        self.assertEqual(self.config_file()["fps"], 15)
        self.assertEqual(self.page.chosen("帧率"), "15 FPS")
        self.page.click("设置")
        wait_for(lambda: self.page.text_of(".settings-view .tabs"), what="the settings view")
        field = self.page.choose("默认帧率", "60 FPS")
        self.assertEqual(self.page.chosen("默认帧率"), "60 FPS")
        self.assertEqual(self.app.execute("return arguments[0].value", {ELEMENT: field}), "60")
        # Nothing leaves the view before the save.
        time.sleep(0.5)
        self.assertEqual(self.config_file()["fps"], 15)
        for tab, name in (("常规", "general"), ("音频", "audio"), ("快捷键", "hotkeys"),
                          ("关于", "about")):
            self.page.click(tab)
            wait_for(lambda: self.page.text_of(".tabs .active") == tab, what=f"tab {tab}")
            time.sleep(0.3)
            self.page.screenshot(self.desktop, f"settings-{name}.png")
        self.page.click("常规")
        # Switching tabs keeps the edit.
        self.assertEqual(self.page.chosen("默认帧率"), "60 FPS")
        self.page.click("保存设置")
        stored = wait_for(lambda: (lambda c: c if c["fps"] == 60 else None)(self.config_file()),
                          what="fps 60 in config.json")
        # The number, not its text, and the fields no control shows pass through unchanged.
        self.assertIs(type(stored["fps"]), int)
        self.assertEqual(stored["hotkey_start"], "Ctrl+Shift+R")
        self.assertEqual(stored["output_dir"], self.desktop.output_dir)

        self.restart()
        self.assertEqual(self.page.status()["text"], "就绪")
        self.assertEqual(self.page.chosen("帧率"), "60 FPS")
        self.assertEqual(self.app.invoke("get_config")["value"]["fps"], 60)

    def overlay_window(self):
        main = set(self.desktop.windows_named("影雀 Vidlark"))
        shown = [w for w in self.desktop.x(["xdotool", "search", "--onlyvisible", "--class",
                                             "vidlark"]).split() if w not in main]
        return shown[0] if len(shown) == 1 else None

    def test_annotation_overlay_stroke_is_recorded_and_the_screen_shows_through(self):
        self.addCleanup(self.restore_config, enable_annotation=False, capture_mode="region")
        main = wait_for(lambda: self.desktop.windows_named("影雀 Vidlark"), what="main")[0]
        left, top, width, height, _ = self.desktop.geometry(main)
        self.page.choose("采集模式", "全屏录制")
        switch = "//label[contains(@class,'switch')][contains(normalize-space(.),'启用录制标注')]"
        box = {ELEMENT: self.page.find_all(switch + "/input")[0]}
        self.assertFalse(self.app.execute("return arguments[0].checked", box))
        self.page.click_element(switch + "/input")
        self.assertTrue(self.app.execute("return arguments[0].checked", box))
        wait_for(lambda: self.config_file()["enable_annotation"] is True,
                 what="the annotation switch stored")
        self.assertIsNone(self.overlay_window())
        # The sidebar keeps still through the start; the page's other parts scroll and change.
        sidebar = (left, top, 180, 160)
        without = os.path.join(self.desktop.dir, "without-overlay.png")
        self.desktop.screenshot(without)
        before = set(self.videos())

        self.page.click("开始录制")
        self.page.wait_status("录制中")
        overlay = wait_for(self.overlay_window, what="the overlay window")
        wait_for(lambda: self.desktop.geometry(overlay)[:4] == (0, 0, 1920, 1080),
                 what=f"a full-screen overlay ({self.desktop.geometry(overlay)})")
        time.sleep(1.0)
        with_overlay = os.path.join(self.desktop.dir, "with-overlay.png")
        self.desktop.screenshot(with_overlay)

        # A stroke away from the sidebar and from the toolbar at the bottom.
        path = [(1300, 200), (1450, 260), (1600, 230), (1750, 380)]
        moves = [["mousemove", "--sync", *path[0]], ["mousedown", 1]]
        for x, y in along(path, 15)[1:]:
            moves.append(["mousemove", "--sync", x, y])
        moves.append(["mouseup", 1])
        for step in moves:
            subprocess.run(["xdotool", *map(str, step)], env=self.desktop.env, check=True)
            # At a hand's pace: the web view merges moves that come faster than it paints.
            time.sleep(0.02)
        subprocess.run(["xdotool", "mousemove", "--sync", "900", "700"], env=self.desktop.env,
                       check=True)
        time.sleep(1.5)
        stroke_shot = os.path.join(os.environ.get("VIDLARK_E2E_SHOTS") or self.desktop.dir,
                                   "overlay-with-stroke.png")
        self.desktop.screenshot(stroke_shot)
        time.sleep(0.5)
        self.page.click("停止")
        wait_for(lambda: self.page.text_of(".gif-dialog"), timeout=120, what="the GIF dialog")
        self.page.click("取消")
        wait_for(lambda: self.overlay_window() is None, what="the overlay hidden")
        made = sorted(set(self.videos()) - before)
        self.assertEqual(len(made), 1)
        self.assertEqual(probe(made[0])[1:], (1920, 1080))

        screen_without, screen_with = rgb_of(without), rgb_of(with_overlay)
        screen_stroke = rgb_of(stroke_shot)
        first, last = rgb_of(made[0]), rgb_of(made[0], ["-sseof", "-0.5"])
        for image in (screen_without, screen_with, screen_stroke, first, last):
            self.assertEqual(len(image), 1920 * 1080 * 3)
        # Merged moves may still cut a corner a little; the straight parts must all be there.
        points = [p for p in along(path, 20)
                  if all(max(abs(p[0] - x), abs(p[1] - y)) > 20 for x, y in path[1:-1])]
        self.assertGreater(len(points), 12)
        with self.subTest("the stroke on the screen and in the video"):
            for name, image, expected in (("screen before", screen_with, False),
                                          ("first frame", first, False),
                                          ("screen after", screen_stroke, True),
                                          ("last frame", last, True)):
                found = [p for p in points if reddish(image, 1920, *p)]
                self.assertEqual(len(found), len(points) if expected else 0, (name, found))
        with self.subTest("the screen below shows through"):
            piece = crop(screen_without, 1920, *sidebar)
            # Something to see through to: the sidebar's logo, texts and lines.
            self.assertGreater(len(set(piece[i:i + 3] for i in range(0, len(piece), 3))), 20)
            for name, image in (("screen", screen_with), ("screen with stroke", screen_stroke),
                                ("last frame", last)):
                other = crop(image, 1920, *sidebar)
                difference = sum(abs(p - q) for p, q in zip(piece, other)) / len(piece)
                self.assertLess(difference, 1.0 if name != "last frame" else 12, name)
            # The desktop around the stroke, away from it and from the toolbar.
            spots = [(x, y, 60, 60) for x, y in ((1000, 80), (1840, 700), (60, 950), (60, 60))
                     if x + 60 < left or x > left + width or y + 60 < top or y > top + height]
            self.assertGreaterEqual(len(spots), 2)
            for spot in spots:
                a = crop(screen_without, 1920, *spot)
                b = crop(screen_stroke, 1920, *spot)
                self.assertEqual(a, b, spot)

    def xdotool(self, *steps, pace=0.0):
        for step in steps:
            subprocess.run(["xdotool", *map(str, step)], env=self.desktop.env, check=True)
            if pace:
                time.sleep(pace)

    def drag(self, path, pace=0.02):
        """A press, moves along `path` at a hand's pace and a release, with the real pointer."""
        moves = [["mousemove", "--sync", *path[0]], ["mousedown", 1]]
        moves += [["mousemove", "--sync", x, y] for x, y in along(path, 15)[1:]]
        self.xdotool(*moves, ["mouseup", 1], pace=pace)

    def on_screen(self, css, window=None):
        """The centre of an element of the current page in screen pixels, its window's client
        corner at `window` (the overlay fills the screen from 0, 0)."""
        rect = self.app.execute(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [r.left + r.width / 2, r.top + r.height / 2]", css)
        left, top = (0, 0) if window is None else self.desktop.geometry(window)[:2]
        return int(left + rect[0]), int(top + rect[1])

    def start_with_overlay(self):
        """Full-screen recording with annotation on, started by a click on the page; returns the
        overlay's window once it is shown full screen."""
        self.addCleanup(self.restore_config, enable_annotation=False, capture_mode="region")
        self.page.choose("采集模式", "全屏录制")
        switch = "//label[contains(@class,'switch')][contains(normalize-space(.),'启用录制标注')]"
        if not self.app.execute("return arguments[0].checked",
                                {ELEMENT: self.page.find_all(switch + "/input")[0]}):
            self.page.click_element(switch + "/input")
        wait_for(lambda: self.config_file()["enable_annotation"] is True,
                 what="the annotation switch stored")
        self.page.click("开始录制")
        self.page.wait_status("录制中")
        overlay = wait_for(self.overlay_window, what="the overlay window")
        wait_for(lambda: self.desktop.geometry(overlay)[:4] == (0, 0, 1920, 1080),
                 what="a full-screen overlay")
        time.sleep(1.0)
        return overlay

    def shot(self, name):
        path = os.path.join(os.environ.get("VIDLARK_E2E_SHOTS") or self.desktop.dir, name)
        self.desktop.screenshot(path)
        return rgb_of(path)

    def test_undo_eraser_and_clear_take_strokes_off_the_screen_and_the_video(self):
        self.desktop.screenshot(os.path.join(self.desktop.dir, "bare.png"))
        bare = rgb_of(os.path.join(self.desktop.dir, "bare.png"))
        before = set(self.videos())
        self.start_with_overlay()
        self.app.switch_to_label("annotation")
        tools = {name: self.on_screen(f".annotation-toolbar [title='{name}']")
                 for name in ("画笔", "橡皮擦", "撤销", "清除")}
        self.app.switch_to_label("main")
        # Three strokes apart from each other, the main window and the toolbar.
        erased = [(1350, 150), (1500, 200), (1650, 160)]
        undone = [(1350, 400), (1500, 450), (1650, 410)]
        cleared = [(1350, 650), (1500, 700), (1650, 660)]
        points = {name: [p for p in along(path, 20)
                         if all(max(abs(p[0] - x), abs(p[1] - y)) > 20 for x, y in path[1:-1])]
                  for name, path in (("erased", erased), ("undone", undone),
                                     ("cleared", cleared))}
        def drawn(image, name):
            return [p for p in points[name] if reddish(image, 1920, *p)]

        def gone(image, name, tolerance):
            """How far the stroke's box differs from the bare desktop, when no red is left."""
            if drawn(image, name):
                return 255
            path = dict(erased=erased, undone=undone, cleared=cleared)[name]
            xs, ys = [x for x, _ in path], [y for _, y in path]
            box = (min(xs) - 10, min(ys) - 10, max(xs) - min(xs) + 20, max(ys) - min(ys) + 20)
            worst = max(abs(p - q) for p, q in zip(crop(bare, 1920, *box), crop(image, 1920, *box)))
            return 0 if worst <= tolerance else worst

        self.drag(erased)
        self.drag(undone)
        time.sleep(1.0)
        both = self.shot("overlay-two-strokes.png")
        self.assertEqual((len(drawn(both, "erased")), len(drawn(both, "undone"))),
                         (len(points["erased"]), len(points["undone"])))
        self.xdotool(["mousemove", "--sync", *tools["撤销"]], ["click", 1])
        self.xdotool(["mousemove", "--sync", *tools["橡皮擦"]], ["click", 1])
        self.drag(erased)
        self.xdotool(["mousemove", "--sync", *tools["画笔"]], ["click", 1])
        self.drag(cleared)
        self.xdotool(["mousemove", "--sync", 900, 900])
        time.sleep(1.0)
        before_clear = self.shot("overlay-undone-and-erased.png")
        self.assertEqual(len(drawn(before_clear, "cleared")), len(points["cleared"]))
        self.xdotool(["mousemove", "--sync", *tools["清除"]], ["click", 1],
                     ["mousemove", "--sync", 900, 900])
        time.sleep(1.5)
        after = self.shot("overlay-cleared.png")
        time.sleep(0.5)
        self.page.click("停止")
        wait_for(lambda: self.page.text_of(".gif-dialog"), timeout=120, what="the GIF dialog")
        self.page.click("取消")
        made = sorted(set(self.videos()) - before)
        self.assertEqual(len(made), 1)
        last = rgb_of(made[0], ["-sseof", "-0.5"])
        # The eraser is as wide as the pen: a faint trace of the pen's smoothed edge may stay.
        for image_name, image, tolerance in (
                ("screen after undo and eraser", before_clear, 0),
                ("screen after clear", after, 0), ("last frame", last, 12)):
            names = ("undone", "erased") if image is before_clear else (
                "undone", "erased", "cleared")
            for name in names:
                with self.subTest(image=image_name, stroke=name):
                    self.assertEqual(gone(image, name, max(tolerance, 60 if name == "erased"
                                                           else 0)), 0)

    def test_the_overlay_lets_the_pointer_reach_the_main_window_and_goes_at_any_stop(self):
        probe_window = subprocess.Popen(
            ["xev", "-geometry", "200x150+1500+820", "-name", "click-probe", "-event", "button"],
            env=self.desktop.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(probe_window.wait)
        self.addCleanup(probe_window.terminate)
        presses = []
        threading.Thread(target=lambda: [presses.append(line) for line in probe_window.stdout
                                         if line.startswith("ButtonPress")],
                         daemon=True).start()
        wait_for(lambda: self.desktop.windows_named("click-probe"), what="the probe window")
        main = self.desktop.windows_named("影雀 Vidlark")[0]
        self.desktop.x(["xdotool", "windowactivate", "--sync", main])

        # A press on 停止 with the pointer, the overlay shown over the whole screen.
        self.start_with_overlay()
        self.xdotool(["mousemove", "--sync", *self.on_screen(".btn-stop", main)], ["click", 1])
        self.page.wait_status("就绪", timeout=120)
        wait_for(lambda: self.page.text_of(".gif-dialog"), timeout=120, what="the GIF dialog")
        self.page.click("取消")
        wait_for(lambda: self.overlay_window() is None, what="the overlay hidden")

        # Stopped by the hotkey, the overlay goes too, and the desktop takes the pointer again.
        self.page.click("开始录制")
        self.page.wait_status("录制中")
        wait_for(self.overlay_window, what="the overlay shown again")
        time.sleep(1.0)
        self.desktop.key("ctrl+shift+r")
        self.page.wait_status("就绪", timeout=120)
        wait_for(lambda: self.overlay_window() is None, what="the overlay hidden after the hotkey")
        self.xdotool(["mousemove", "--sync", 1600, 900], ["click", 1])
        wait_for(lambda: presses, timeout=10, what="the click on the window below")

    def test_failed_upload_and_gif_export_show_their_cause(self):
        before = set(self.videos())
        self.page.click("开始录制")
        self.page.wait_status("录制中")
        time.sleep(1.5)
        self.page.click("停止")
        wait_for(lambda: self.page.text_of(".gif-dialog"), timeout=120, what="the GIF dialog")
        made = sorted(set(self.videos()) - before)[0]
        aside = made + ".aside"
        os.rename(made, aside)
        self.page.click("导出 GIF")
        shown = self.page.alert()
        self.assertTrue(shown.startswith("GIF 导出失败: GIF 转换失败: "), shown)
        self.assertIn("No such file or directory", shown)
        self.assertNotIn("ffmpeg version", shown)
        self.assertLessEqual(shown.count("\n"), 2, shown)
        os.rename(aside, made)
        self.page.click("取消")

        class Failing(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                reply = b'{"error":"disk full"}'
                self.send_response(500)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Failing)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        closed = http.server.HTTPServer(("127.0.0.1", 0), Failing)
        closed_port = closed.server_address[1]
        closed.server_close()
        for url, expected in ((f"http://127.0.0.1:{server.server_address[1]}/api/upload",
                               '直传失败: 上传失败: HTTP 500: {"error":"disk full"}'),
                              (f"http://127.0.0.1:{closed_port}/api/upload",
                               "直传失败: 上传失败: curl: (7) ")):
            with self.subTest(url=url):
                self.page.click("直传")
                self.page.set_field("归档服务器地址", url)
                self.page.click("开始直传")
                shown = self.page.alert()
                self.assertTrue(shown.startswith(expected), shown)
                self.page.click("取消")

    def top_windows(self):
        """The windows shown at the top of the screen's tree: frames, menus, dialogs."""
        return set(self.desktop.x(["xdotool", "search", "--onlyvisible", "--maxdepth", "1",
                                   ""]).split())

    def field_centre(self, label, main):
        return self.on_screen_xpath(
            f"//*[contains(@class,'form-item')][.//*[contains(@class,'form-label') and "
            f"normalize-space(.)='{label}']]//input", main)

    def on_screen_xpath(self, xpath, main):
        rect = self.app.execute("""
          const e = document.evaluate(arguments[0], document, null,
                                      XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
          e.scrollIntoView({block: 'center'});
          const r = e.getBoundingClientRect();
          return [r.left + r.width / 2, r.top + r.height / 2];""", xpath)
        left, top = self.desktop.geometry(main)[:2]
        return int(left + rect[0]), int(top + rect[1])

    def type_into(self, label, main, text, end="Return"):
        """Clicks a field with the pointer, selects what it holds and types, as a hand does."""
        self.xdotool(["mousemove", "--sync", *self.field_centre(label, main)], ["click", 1],
                     ["key", "--clearmodifiers", "ctrl+a"], ["type", "--delay", "40", "--", text])
        time.sleep(0.3)
        if end:
            self.xdotool(["key", end])
        time.sleep(0.5)

    def test_controls_under_real_hands(self):
        self.addCleanup(self.restore_config, bitrate_kbps=4000, scheduled_start=None)
        main = self.desktop.windows_named("影雀 Vidlark")[0]
        self.desktop.x(["xdotool", "windowactivate", "--sync", main])
        time.sleep(0.5)
        shown = self.top_windows()
        popups = lambda: self.top_windows() - shown  # noqa: E731

        with self.subTest("numbers are stored when committed, and only whole ones in range"):
            self.assertEqual(self.config_file()["bitrate_kbps"], 4000)
            self.type_into("码率 (kbps)", main, "12", end=None)
            self.assertEqual(self.config_file()["bitrate_kbps"], 4000)
            self.xdotool(["key", "Return"])
            wait_for(lambda: self.text_near("码率 (kbps)"), what="a note beside the field")
            self.assertEqual(self.config_file()["bitrate_kbps"], 4000)
            for typed in ("1.5", "99999999999", "-3"):
                self.type_into("码率 (kbps)", main, typed)
                self.assertEqual(self.config_file()["bitrate_kbps"], 4000, typed)
                self.assertIn("4000", self.text_near("码率 (kbps)"), typed)
                self.assertEqual(self.field_value("码率 (kbps)"), "4000", typed)
            self.type_into("码率 (kbps)", main, "8000", end="Tab")
            wait_for(lambda: self.config_file()["bitrate_kbps"] == 8000, what="8000 stored")
            self.assertEqual(self.text_near("码率 (kbps)"), "")

        with self.subTest("an empty time looks empty; typed digits give the time shown"):
            self.assertEqual(self.field_value("定时开始 (HH:MM)"), "")
            self.assertEqual(self.app.execute(
                "const e = [...document.querySelectorAll('.form-item')].find((i) => "
                "i.textContent.includes('定时开始')).querySelector('input');"
                "return e.placeholder + '|' + e.type"), "|text")
            self.type_into("定时开始 (HH:MM)", main, "2330", end="Tab")
            wait_for(lambda: self.config_file()["scheduled_start"] == "23:30",
                     what=f"23:30 stored ({self.config_file()['scheduled_start']})")
            self.assertEqual(self.field_value("定时开始 (HH:MM)"), "23:30")

        with self.subTest("the engine's menu is gone; text fields keep copy and paste"):
            self.xdotool(["mousemove", "--sync", *self.on_screen_xpath(
                "//h3[normalize-space(.)='输出设置']", main)], ["click", 3])
            time.sleep(1.0)
            self.assertEqual(popups(), set())
            self.xdotool(["mousemove", "--sync", *self.field_centre("定时开始 (HH:MM)", main)],
                         ["click", 3])
            wait_for(popups, what="the text field's menu")
            self.xdotool(["key", "Escape"])
            wait_for(lambda: not popups(), what="the menu closed")

        with self.subTest("a double click on 开始录制 starts and does not pause"):
            self.xdotool(["mousemove", "--sync", *self.on_screen_xpath(
                "//button[contains(@class,'btn-record')]", main)],
                         ["click", "--repeat", "2", "--delay", "120", 1])
            self.page.wait_status("录制中")
            time.sleep(1.5)
            self.assertEqual(self.page.status()["text"], "录制中")
            self.assertFalse(self.app.invoke("get_recording_status")["value"]["isPaused"])

        with self.subTest("a reload during the recording shows it"):
            self.app.call("POST", self.app.s("/refresh"), {})
            wait_for(lambda: self.app.execute(
                "return document.querySelectorAll('.recorder-view select option').length > 0"),
                what="the recorder view")
            self.page.wait_status("录制中", timeout=10)
            self.page.button("停止")
            self.assertFalse(self.page.has_button("开始录制"))
            self.page.click("停止")
            self.page.wait_status("就绪", timeout=120)
            wait_for(lambda: self.page.text_of(".gif-dialog"), timeout=120, what="the GIF dialog")
            self.page.click("取消")

    def field_value(self, label):
        return self.app.execute(
            "const i = [...document.querySelectorAll('.form-item')].find((e) => "
            "e.querySelector('.form-label')?.textContent.trim() === arguments[0]);"
            "return i.querySelector('input').value", label)

    def text_near(self, label):
        """What is said beside a field, under its input."""
        return self.app.execute(
            "const i = [...document.querySelectorAll('.form-item')].find((e) => "
            "e.querySelector('.form-label')?.textContent.trim() === arguments[0]);"
            "const n = i.querySelector('.field-note'); return n ? n.textContent.trim() : ''",
            label)

    def test_the_folder_chosen_with_browse_receives_the_videos(self):
        # Beside the folder in use, where the chooser opens.
        chosen = os.path.join(self.desktop.output_dir, "chosen")
        os.makedirs(chosen)
        self.addCleanup(self.restore_config, output_dir=self.desktop.output_dir)
        shown = self.top_windows()
        popups = lambda: self.top_windows() - shown  # noqa: E731
        self.page.click("浏览")
        wait_for(popups, what="the folder dialog")
        dialog = wait_for(lambda: self.desktop.x(["xdotool", "getactivewindow"]).strip(),
                          what="the dialog active")
        self.desktop.x(["xdotool", "windowactivate", "--sync", dialog])
        time.sleep(0.5)
        self.xdotool(["key", "--clearmodifiers", "ctrl+l"], ["type", "--delay", "20", "chosen"])
        time.sleep(0.5)
        self.xdotool(["key", "Return"])
        wait_for(lambda: self.app.execute(
            "return document.querySelector('.folder-input').value") == chosen,
            timeout=10, what="the folder shown")
        self.assertEqual(self.config_file()["output_dir"], chosen)
        self.page.click("开始录制")
        self.page.wait_status("录制中")
        time.sleep(1.5)
        self.page.click("停止")
        wait_for(lambda: self.page.text_of(".gif-dialog"), timeout=120, what="the GIF dialog")
        self.page.click("取消")
        self.assertEqual(len(glob.glob(os.path.join(chosen, "*.mp4"))), 1)

    def test_layout_at_the_default_size_and_larger(self):
        main = self.desktop.windows_named("影雀 Vidlark")[0]
        self.assertEqual(self.desktop.geometry(main)[2:4], (480, 720))
        layout = """
          const box = (css) => { const e = document.querySelector(css);
                                 if (!e) return null;
                                 const r = e.getBoundingClientRect();
                                 return [r.left, r.top, r.width, r.height]; };
          const monitor = [...document.querySelectorAll('label.form-item')].find(
              (l) => l.querySelector(':scope > span').textContent.trim() === '显示器')
              .querySelector('select');
          const text = monitor.options[monitor.selectedIndex].textContent.trim();
          const probe = document.createElement('span');
          probe.style.cssText = getComputedStyle(monitor).font ? '' : '';
          probe.style.font = getComputedStyle(monitor).font;
          probe.textContent = text;
          document.body.appendChild(probe);
          const needed = probe.getBoundingClientRect().width;
          probe.remove();
          const cs = getComputedStyle(monitor);
          const room = monitor.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
          return {bar: box('.control-bar'), elapsed: box('.elapsed'), frames: box('.frames'),
                  stop: box('.btn-stop'), text, title: monitor.title, fits: needed <= room,
                  overflow: document.querySelector('.main-content').scrollWidth >
                            document.querySelector('.main-content').clientWidth};"""
        idle = self.app.execute(layout)
        self.assertEqual(idle["text"], "screen (1920x1080)")
        self.assertTrue(idle["fits"] or idle["title"] == idle["text"], idle)
        self.assertFalse(idle["overflow"])
        self.page.screenshot(self.desktop, "layout-480x720-idle.png")
        self.page.click("开始录制")
        self.page.wait_status("录制中")
        wait_for(lambda: self.page.text_of(".elapsed") not in (None, "00:00"), what="progress")
        recording = self.app.execute(layout)
        self.page.screenshot(self.desktop, "layout-480x720-recording.png")
        time.sleep(0.6)
        self.page.click("停止")
        wait_for(lambda: self.page.text_of(".gif-dialog"), timeout=120, what="the GIF dialog")
        self.page.click("取消")
        # Time and frame counter on the buttons' row; the page below does not move.
        self.assertEqual(recording["bar"], idle["bar"])
        self.assertEqual(recording["elapsed"][1], recording["frames"][1])
        self.assertLess(abs((recording["elapsed"][1] + recording["elapsed"][3] / 2) -
                            (recording["stop"][1] + recording["stop"][3] / 2)), 4, recording)
        self.assertFalse(recording["overflow"])

        # The window keeps its least size, and a larger one shows the same page.
        self.desktop.x(["xdotool", "windowsize", "--sync", main, "300", "300"])
        time.sleep(0.5)
        width, height = self.desktop.geometry(main)[2:4]
        self.assertGreaterEqual((width, height), (480, 520))
        self.desktop.x(["xdotool", "windowsize", "--sync", main, "900", "800"])
        time.sleep(1.0)
        self.assertFalse(self.app.execute(layout)["overflow"])
        self.page.screenshot(self.desktop, "layout-900x800.png")
        self.desktop.x(["xdotool", "windowsize", "--sync", main, "480", "720"])
        wait_for(lambda: self.desktop.geometry(main)[2:4] == (480, 720), what="480x720 again")

    def test_zz_screenshots_of_the_two_views(self):
        shot = self.page.screenshot(self.desktop, "recorder-view.png")
        self.assertTrue(shot.startswith(b"\x89PNG"))
        self.page.click("设置")
        wait_for(lambda: self.app.execute(
            "return !document.querySelector('.recorder-view') && "
            "!!document.querySelector('.main-content > *')"), what="the settings view")
        time.sleep(0.5)
        self.assertTrue(self.page.screenshot(self.desktop, "settings-view.png").startswith(b"\x89PNG"))
        self.page.click("录制")


if __name__ == "__main__":
    unittest.main(verbosity=2)
