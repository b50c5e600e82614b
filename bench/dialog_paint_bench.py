#!/usr/bin/python3
"""How soon the export's progress dialog is painted while its worker keeps every core busy.

Usage: bench/dialog_paint_bench.py [--build build/release] [--side 3000] [--runs 5]
                                   [--sources dng|jpg] [--cores N]

Starts itself under a private Xvfb and session bus (tests/x_session.py, dbus-run-session), then
drives the real app of the build tree as the product test does: a generated DNG (or JPEG) pair
(side x side) dragged onto the window, its preview, then exports to JPEG typed into the save
dialog. For each export it times, from the moment the save dialog has closed (and from the moment
the worker was started), until the progress dialog's backdrop shows on screen (a pixel of the page's
background, read from the X server, turns dark), then cancels the export and waits for the
machine to calm down. Runs alternate between the worker as the app starts it (nicer than the
app) and the same worker put back at the app's priority at once, so both see the same machine.
Prints each run, the median and the worst of each kind, the cores the worker kept busy meanwhile,
and the load average. --cores N runs the whole session (X server, app, page, worker) on the
last N cores only, so that an export's first steps (the two sources decoded side by side) keep
all of its cores busy, as its later steps do on any machine. Needs /usr/bin/python3 with
PyGObject (GDK), xdotool and xwininfo; the tree's product_driver (build it with the tests on:
ninja product_driver).
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
APP_NAME = "app.orbelune.stitcher"

parser = argparse.ArgumentParser()
parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
parser.add_argument("--side", type=int, default=3000)
parser.add_argument("--runs", type=int, default=5)
parser.add_argument("--sources", choices=["dng", "jpg"], default="dng")
parser.add_argument("--cores", type=int, default=0)
args = parser.parse_args()
build = os.path.abspath(args.build)

if not os.environ.get("ORB_PAINT_BENCH_SESSION"):
    os.environ["ORB_PAINT_BENCH_SESSION"] = "1"
    if args.cores:
        cores = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, cores[-args.cores:])
    os.execv(sys.executable, [sys.executable, os.path.join(ROOT, "tests", "x_session.py"),
                              "1600x1000x24", "dbus-run-session", "--", "/usr/bin/python3",
                              os.path.abspath(__file__), *sys.argv[1:]])

import gi  # noqa: E402  (only inside the session: GDK needs the display)

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

app = os.path.join(build, "app", "shell", "orbelune_stitcher")
driver = os.path.join(build, "tests", "product", "product_driver")
make_pair = os.path.join(build, "stitch-core", "testing", "make_sample_pair")
for program in (app, driver, make_pair):
    if not os.access(program, os.X_OK):
        sys.exit(f"missing {program}: build orbelune_stitcher, gorvane, make_sample_pair and "
                 "product_driver in the tree first")

tmp = tempfile.mkdtemp(prefix="orb_paint_")
env = dict(os.environ, HOME=tmp)
for name, sub in [("XDG_CACHE_HOME", "cache"), ("XDG_DATA_HOME", "data"),
                  ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime")]:
    os.makedirs(os.path.join(tmp, sub), mode=0o700)
    env[name] = os.path.join(tmp, sub)
env.pop("NO_AT_BRIDGE", None)


def run(*command, **kwargs):
    return subprocess.run(list(command), env=env, capture_output=True, text=True, **kwargs)


def xdo(*command):
    run("xdotool", *command)


def tree():
    out = run(driver, "tree", APP_NAME, timeout=60).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def texts(nodes):
    return [s for n in nodes if n["showing"] for s in (n["name"], n["text"]) if s]


def has_text(nodes, wanted):
    return any(wanted.casefold() in s.casefold() for s in texts(nodes))


def find(nodes, role, name):
    return next((n for n in nodes if n["role"] == role and name in n["name"] and n["showing"]),
                None)


def wait_for(check, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        nodes = tree()
        if check(nodes):
            return nodes
        time.sleep(0.3)
    sys.exit(f"gave up waiting for {what}")


def click(node):
    xdo("mousemove", "--sync", str(node["x"] + node["w"] // 2), str(node["y"] + node["h"] // 2))
    xdo("click", "1")


def find_window(title, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = run("xdotool", "search", "--onlyvisible", "--name", f"^{title}$").stdout.split()
        if found:
            return found[0]
        time.sleep(0.05)
    return None


def is_mapped(wid):
    state = run("xwininfo", "-id", wid)
    return state.returncode == 0 and "Map State: IsViewable" in state.stdout


def workers(parent):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as comm:
                name = comm.read().strip()
        except OSError:
            continue
        if name == "gorvane" and int(fields[1]) == parent and fields[0] != "Z":
            found.append(int(entry))
    return found


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class PixelWatch(threading.Thread):
    """Reads one screen pixel from the X server about every millisecond; `changed_at` is the
    monotonic time at which its brightness first fell below `threshold`."""

    def __init__(self, x, y, threshold):
        super().__init__(daemon=True)
        self.x, self.y, self.threshold = x, y, threshold
        self.changed_at = None
        self.stop = False

    def brightness(self):
        pixbuf = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), self.x, self.y, 1, 1)
        r, g, b = pixbuf.get_pixels()[:3]
        return (r + g + b) / 3

    def run(self):
        while not self.stop and self.changed_at is None:
            if self.brightness() < self.threshold:
                self.changed_at = time.monotonic()
            time.sleep(0.001)


class PauseWorker(threading.Thread):
    """Stops the app's export worker as soon as it shows: the dialog's paint on an idle machine,
    for reference."""

    def __init__(self, parent):
        super().__init__(daemon=True)
        self.parent = parent
        self.stop = False

    def run(self):
        while not self.stop:
            for pid in workers(self.parent):
                os.kill(pid, signal.SIGSTOP)
                self.stop = True
            time.sleep(0.001)


class KeepAtAppPriority(threading.Thread):
    """Puts every thread of the app's export worker back at the app's nice value as soon as it
    shows, the way the worker ran before it was started nicer."""

    def __init__(self, parent):
        super().__init__(daemon=True)
        self.parent = parent
        self.nice = os.getpriority(os.PRIO_PROCESS, parent)
        self.stop = False

    def run(self):
        while not self.stop:
            for pid in workers(self.parent):
                tasks = f"/proc/{pid}/task"
                for task in os.listdir(tasks) if os.path.isdir(tasks) else []:
                    try:
                        if os.getpriority(os.PRIO_PROCESS, int(task)) != self.nice:
                            os.setpriority(os.PRIO_PROCESS, int(task), self.nice)
                    except OSError:
                        pass
            time.sleep(0.001)


Gdk.init([])
load_before = os.getloadavg()[0]
photos = os.path.join(tmp, "photos")
made = run(make_pair, photos, str(args.side), check=True)
pair = [p for p in made.stdout.split() if p.endswith("." + args.sources.upper())]
proc = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wid = find_window("Orbelune Stitcher", 60)
if not wid:
    sys.exit("the window did not appear")
nodes = wait_for(lambda n: has_text(n, "Choose or drop a fisheye pair"), 60, "the page")

# The pair, dragged from a drag-source window as the product test does it.
source = subprocess.Popen([driver, "drag-source", *pair], env=env)
find_window("Product drag source", 60)
page = next(n for n in nodes if n["role"] == "document web")
px, py = page["x"] + page["w"] // 2, page["y"] + page["h"] // 2
names = [os.path.basename(p) for p in pair]
pace = 0.25
for attempt in range(8):
    xdo("mousemove", "--sync", "1450", "200")
    time.sleep(pace)
    xdo("mousedown", "1")
    for x, y in [(1445, 202), (1440, 205), (1420, 210), (1300, 260), (px + 100, py),
                 (px + 10, py + 5), (px, py)]:
        xdo("mousemove", "--sync", str(x), str(y))
        time.sleep(pace)
    time.sleep(2 * pace)
    xdo("mouseup", "1")
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and not all(has_text(tree(), n) for n in names):
        time.sleep(0.5)
    if all(has_text(tree(), n) for n in names):
        break
    pace = min(pace * 2, 2)
source.terminate()
source.wait()
nodes = wait_for(lambda n: find(n, "push button", "Export panorama") is not None
                 and find(n, "push button", "Export panorama")["enabled"], 600, "the preview")
# A pixel of the page's own background (the workspace's margin), dark only under a backdrop.
page = next(n for n in nodes if n["role"] == "document web")
corner = (page["x"] + 5, page["y"] + 5)

results = {"nicer worker (as started)": [], "worker at the app's priority": [],
           "worker paused (idle reference)": []}
busy = {key: [] for key in results}
for run_index in range(len(results) * args.runs):
    mode = list(results)[run_index % len(results)]
    while workers(proc.pid):
        time.sleep(0.2)
    time.sleep(2)  # the cancelled worker's cores calm down
    nodes = wait_for(lambda n: find(n, "push button", "Export panorama") is not None
                     and find(n, "push button", "Export panorama")["enabled"], 60, "export enabled")
    click(find(nodes, "push button", "Export panorama"))
    dialog = find_window("Export stitched panorama", 60)
    if not dialog:
        sys.exit("the save dialog did not open")
    destination = os.path.join(tmp, f"pano-{run_index}.jpg")
    xdo("windowfocus", "--sync", dialog)
    xdo("key", "ctrl+a")
    xdo("type", "--delay", "5", destination)
    time.sleep(0.5)
    watch = PixelWatch(*corner, threshold=190)
    if watch.brightness() < 190:
        sys.exit(f"the page's corner {corner} is dark before the export")
    keeper = None
    if mode.startswith("worker at"):
        keeper = KeepAtAppPriority(proc.pid)
    elif mode.startswith("worker paused"):
        keeper = PauseWorker(proc.pid)
    if keeper:
        keeper.start()
    watch.start()
    xdo("key", "Return")
    while is_mapped(dialog):
        time.sleep(0.002)
    closed_at = time.monotonic()
    spawned_at, worker = None, None
    while watch.changed_at is None and time.monotonic() - closed_at < 60:
        if worker is None:
            found = workers(proc.pid)
            if found:
                spawned_at, worker = time.monotonic(), found[0]
                start_cpu = cpu_seconds(worker)
        time.sleep(0.002)
    watch.stop = True
    painted_at = watch.changed_at
    cores = None
    if worker and painted_at and spawned_at:
        used = cpu_seconds(worker)
        if used is not None and start_cpu is not None and painted_at > spawned_at:
            cores = (used - start_cpu) / (time.monotonic() - spawned_at)
    if keeper:
        keeper.stop = True
    if painted_at is None:
        sys.exit("the progress dialog never showed")
    results[mode].append(painted_at - closed_at)
    if cores is not None:
        busy[mode].append(cores)
    since_worker = (f", {1000 * (painted_at - spawned_at):7.0f} ms after the worker started"
                    if spawned_at else "")
    print(f"{mode:30s} run {run_index // len(results) + 1}: painted "
          f"{1000 * (painted_at - closed_at):7.0f} ms after the save dialog closed" + since_worker
          + (f"; worker busy on {cores:.1f} cores" if cores is not None else ""), flush=True)
    # Cancelled while it runs; a quick export may have finished, its result is closed instead.
    nodes = wait_for(lambda n: find(n, "push button", "Cancel export") is not None
                     or find(n, "push button", "Close export result") is not None, 60,
                     "Cancel export or the result")
    button = find(nodes, "push button", "Cancel export") or find(nodes, "push button",
                                                                   "Close export result")
    click(button)

xdo("windowfocus", "--sync", wid)
xdo("key", "ctrl+w")
try:
    proc.wait(timeout=30)
except subprocess.TimeoutExpired:
    proc.kill()
shutil.rmtree(tmp, ignore_errors=True)

print(f"\n{len(os.sched_getaffinity(0))} of {os.cpu_count()} cores; {args.sources.upper()} pair "
      f"{args.side} x {args.side}; load average of the machine {load_before:.1f} before, "
      f"{os.getloadavg()[0]:.1f} after (1 min)")
for mode, times in results.items():
    cores = f", worker on {statistics.median(busy[mode]):.1f} cores" if busy[mode] else ""
    print(f"{mode:30s} median {1000 * statistics.median(times):6.0f} ms, worst "
          f"{1000 * max(times):6.0f} ms over {len(times)} runs{cores}")
