"""Benchmarks of the real program on a private desktop (printed figures, no pass or fail):
start-up to the main window mapped and to the page's first paint, the memory of the program and
its web processes, the round trip of 1,000 get_recording_status requests from the page, and the
delivery of the recorder's progress events at 60 frames a second to both windows.

    dbus-run-session -- python3 bench/app_bench.py        (after a build)
"""

import datetime
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from harness import Desktop, Driven, Program, RECORD_EVENTS, wait_for  # noqa: E402


def log_time(line):
    stamp = line.split(" ", 1)[0].rstrip("Z")
    return datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp()


def startup(desktop, runs=6):
    mapped, painted = [], []
    for i in range(runs):
        t0 = time.time()
        app = Program(desktop, f"start{i}")
        wait_for(lambda: desktop.windows_named("影雀 Vidlark"), timeout=30, step=0.005,
                 what="main mapped")
        t_mapped = time.time()
        line = wait_for(lambda: next((l for l in app.log().splitlines()
                                      if "first paint: main" in l), None), timeout=30,
                        step=0.005, what="first paint")
        if i > 0:  # the first start warms the caches
            mapped.append(t_mapped - t0)
            painted.append(log_time(line) - t0)
        app.stop()
        wait_for(lambda: not desktop.windows_named("影雀 Vidlark"), what="main gone")
    print(f"start-up to main mapped:  median {statistics.median(mapped)*1000:.0f} ms, "
          f"max {max(mapped)*1000:.0f} ms ({len(mapped)} warm starts)")
    print(f"start-up to first paint:  median {statistics.median(painted)*1000:.0f} ms, "
          f"max {max(painted)*1000:.0f} ms")


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory(desktop):
    app = Program(desktop, "memory")
    # The hidden overlay paints nothing; give its page time to load after the main one.
    wait_for(lambda: "first paint: main" in app.log(), timeout=30, what="the main page")
    time.sleep(3.0)
    pids = descendants(app.proc.pid)
    parts = []
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                parts.append((f.read().strip(), pss_kib(p)))
        except OSError:
            pass
    total = sum(k for _, k in parts)
    detail = ", ".join(f"{name} {k/1024:.0f}" for name, k in parts)
    print(f"memory, idle with both windows: {total/1024:.0f} MiB PSS ({detail})")
    app.stop()


ROUND_TRIPS = """
const n = arguments[0], done = arguments[arguments.length - 1];
const times = [];
let id = 900000;
const one = () => new Promise((resolve) => {
  const my = ++id;
  const onReply = (e) => {
    if (JSON.parse(e.detail).id !== my) return;
    window.removeEventListener('vidlark:ipc-reply', onReply);
    resolve();
  };
  window.addEventListener('vidlark:ipc-reply', onReply);
  window.dispatchEvent(new CustomEvent('vidlark:ipc-request',
    {detail: JSON.stringify({id: my, cmd: 'get_recording_status', args: {}})}));
});
// The page's clock is coarse (about 1 ms), so time blocks of ten calls and report per call.
(async () => {
  const t0 = performance.now();
  for (let i = 0; i < n / 10; i++) {
    const t = performance.now();
    for (let j = 0; j < 10; j++) await one();
    times.push((performance.now() - t) / 10);
  }
  done({times, total: performance.now() - t0});
})();
"""


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def ipc_and_events(desktop):
    app = Driven(desktop, "bench-driven")
    try:
        r = app.call("POST", app.s("/execute/async"),
                     {"script": ROUND_TRIPS, "args": [1000]})["value"]
        times = r["times"]
        print(f"IPC round trip, 1000 get_recording_status: mean {r['total'] / 1000:.3f} ms, "
              f"p50 {percentile(times, 50):.3f} ms, p99 {percentile(times, 99):.3f} ms "
              f"(per call, in blocks of ten)")

        config = app.invoke("get_config")["value"]
        config.update(fps=60, output_dir=desktop.output_dir, capture_mode="fullscreen",
                      record_system_audio=False, record_microphone=False)
        app.invoke("save_config", {"config": config})
        for label in ("annotation", "main"):
            app.switch_to_label(label)
            app.execute(RECORD_EVENTS)
            app.execute("window.__arrival = []; window.addEventListener('vidlark:event', (e) => {"
                        " if (JSON.parse(e.detail).event === 'recording-progress')"
                        " window.__arrival.push(performance.now()); }); return 0")
        started = app.invoke("start_recording")
        seconds = 5
        time.sleep(seconds)
        status = app.invoke("get_recording_status")["value"]
        app.invoke("stop_recording")
        frames = status["frameCount"]
        for label in ("main", "annotation"):
            app.switch_to_label(label)
            seen = app.execute("return window.__seen.filter(e => e.event === 'recording-progress')"
                               ".length")
            gaps = app.execute("const a = window.__arrival; const g = [];"
                               "for (let i = 1; i < a.length; i++) g.push(a[i] - a[i-1]);"
                               "return g")
            late = sum(1 for g in gaps if g > 2 * 1000 / 60)
            print(f"events at 60 fps, window {label}: {seen} progress events for at least "
                  f"{frames} frames captured in {seconds} s ({started['ok'] and 'recording'}); "
                  f"gaps over 33 ms: {late}, largest gap {max(gaps or [0]):.1f} ms")
    finally:
        app.close()


def main():
    desktop = Desktop()
    try:
        startup(desktop)
        memory(desktop)
        ipc_and_events(desktop)
    finally:
        desktop.close()


if __name__ == "__main__":
    main()
