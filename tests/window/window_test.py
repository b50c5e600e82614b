#!/usr/bin/env python3
"""The desktop window under a private X server and session bus.

Run as: x_session.py 1600x1000x24 dbus-run-session --config-file=<bus config> -- window_test.py
        <window_probe> <orbelune_stitcher> <artifacts> <bus services>
where the bus config is the standard session bus that also starts the services found in the
folder <bus services>; the test writes its file manager's service there.

1. The probe (the real shell and back end, with fake_worker.py as the worker) loads a page that
   checks the bridge, the nine commands, the access table, the asset scheme and the security
   policy from inside, and reports.
2. The real program, with DejaVu for its only fonts: window title, size, minimum size and icon
   read from outside, a screenshot kept under <artifacts> whose empty drop zone shows its plus,
   exit status 0 after the window is closed.
3. Without a display the program ends with status 101 and says why.
"""
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

probe, app, artifacts, bus_services = sys.argv[1:5]
failures = []


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


tmp = tempfile.mkdtemp(prefix="orb_window_")
env = dict(os.environ)
for name, sub in [("XDG_CACHE_HOME", "cache"), ("XDG_DATA_HOME", "data"),
                  ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime")]:
    path = os.path.join(tmp, sub)
    os.makedirs(path, mode=0o700)
    env[name] = path
env["HOME"] = tmp
# The app and the probe check no leaks (GTK and WebKit keep caches for the life of the process);
# the worker the app starts checks its own, as everywhere.
# The dialogs' fields are read through the accessibility bus.
env.pop("NO_AT_BRIDGE", None)

cache = os.path.join(env["XDG_CACHE_HOME"], "app.orbelune.stitcher")
os.makedirs(cache)
red = os.path.join(tmp, "red.jpg")
subprocess.run(["convert", "-size", "16x16", "xc:#ff2010", red], check=True)
shutil.copy(red, os.path.join(cache, "stray.jpg"))
shutil.copy(red, os.path.join(cache, "taken.jpg"))
env["ORB_FAKE_PREVIEW_SOURCE"] = red
here = os.path.dirname(os.path.abspath(__file__))
fake_worker = os.path.join(here, "fake_worker.py")

# A default handler for web and mail links that only writes down what it was given.
open_log = os.path.join(tmp, "opened.log")
env["ORB_FAKE_OPEN_LOG"] = open_log
opener = os.path.join(tmp, "fake_open.sh")
with open(opener, "w") as script:
    script.write('#!/bin/sh\necho "$1" >> "$ORB_FAKE_OPEN_LOG"\n')
os.chmod(opener, 0o755)
apps = os.path.join(env["XDG_DATA_HOME"], "applications")
os.makedirs(apps)
with open(os.path.join(apps, "orb-fake-browser.desktop"), "w") as entry:
    entry.write("[Desktop Entry]\nType=Application\nName=Fake browser\n"
                f"Exec={opener} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n")
# Folders open with a handler that the session bus is to start and cannot (it has no service), in
# place of any the machine has.
with open(os.path.join(apps, "app.orbelune.BrokenFolderOpener.desktop"), "w") as entry:
    entry.write("[Desktop Entry]\nType=Application\nName=Broken folder opener\n"
                "Exec=/bin/true %u\nDBusActivatable=true\nMimeType=inode/directory;\n")
with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as mime:
    mime.write("[Default Applications]\nx-scheme-handler/https=orb-fake-browser.desktop\n"
               "x-scheme-handler/mailto=orb-fake-browser.desktop\n"
               "inode/directory=app.orbelune.BrokenFolderOpener.desktop\n")

# A file manager the session bus starts on demand, which only writes down what it was asked to
# show. Until the page's export exists its program ends at once: the bus cannot start it for the
# page's first reveal, which comes before the export.
shown_log = os.path.join(tmp, "shown.log")
exported = os.path.join(env["XDG_CACHE_HOME"], "export-pano.jpg")
file_manager = os.path.join(bus_services, "org.freedesktop.FileManager1.service")
with open(file_manager, "w") as service:
    service.write("[D-BUS Service]\nName=org.freedesktop.FileManager1\n"
                  f"Exec=/bin/sh -c 'test -e \"{exported}\" && exec /usr/bin/python3 "
                  f"\"{os.path.join(here, 'fake_file_manager.py')}\" \"{shown_log}\"'\n")

# A loopback server the page must never reach.
requests = []


class Recorder(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        requests.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.server_address[1]

# 1. The probe page.
photos = os.path.join(tmp, "photos")
os.makedirs(photos)
shutil.copy(red, os.path.join(photos, "DJI_0001_UP.JPG"))


def xdo(*args):
    subprocess.run(["xdotool", *args], env=env, capture_output=True)


def find_window(title, seconds, still_waiting=lambda: True):
    """The id of a mapped window with this exact title, once there is one."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and still_waiting():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               env=env, capture_output=True, text=True).stdout.split()
        if found:
            return found[0]
        time.sleep(0.1)
    return None


def is_mapped(wid):
    state = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True)
    return state.returncode == 0 and "Map State: IsViewable" in state.stdout


def focus(wid):
    """Gives the window the keyboard; False once it is gone."""
    if not is_mapped(wid):
        return False
    xdo("windowfocus", "--sync", wid)
    focused = subprocess.run(["xdotool", "getwindowfocus", "-f"], env=env, capture_output=True,
                             text=True).stdout.strip()
    return focused == wid and is_mapped(wid)


def until_gone(wid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not is_mapped(wid):
            return True
        time.sleep(0.1)
    return not is_mapped(wid)


def answer(wid, send, seconds=120):
    """Sends the keys until the window closes. A toolkit that is still drawing (a loaded machine)
    drops keys; the keys only go while this window has the focus, so none reach the next one."""
    deadline = time.monotonic() + seconds
    wait = 2
    while time.monotonic() < deadline:
        if not is_mapped(wid):
            return True
        if focus(wid):
            send()
        if until_gone(wid, wait):
            return True
        wait = min(wait * 2, 20)
    return False


def dialog_fields(title):
    """The showing text fields of the dialog, read through the accessibility bus."""
    try:
        read = subprocess.run(["/usr/bin/python3", os.path.join(here, "dialog_fields.py"), title],
                              env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return []  # asked again on the next try
    return [json.loads(line) for line in read.stdout.splitlines() if line.startswith("{")]


def type_location(title, path):
    """Types the path into the open dialog's location field once the field is there and has the
    keys: Ctrl+L shows it, but hides it again when it already has the focus."""
    fields = dialog_fields(title)
    if any(f["focused"] and f["text"] == path for f in fields):
        xdo("key", "Return")
        return
    if not any(f["focused"] for f in fields):
        xdo("key", "ctrl+l")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not any(f["focused"] for f in fields):
            time.sleep(0.2)
            fields = dialog_fields(title)
    xdo("key", "ctrl+a")
    xdo("type", "--delay", "5", path)
    if any(f["focused"] and f["text"] == path for f in dialog_fields(title)):
        xdo("key", "Return")


def find_question(title, dialog, seconds=120):
    """The question that follows the save dialog `dialog` under the same title."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               env=env, capture_output=True, text=True).stdout.split()
        question = next((w for w in found if w != dialog), None)
        if question:
            return question
        time.sleep(0.1)
    return None


def answer_dialogs():
    """Works the page's file dialogs as a user would: a path typed into the location field."""
    picked = os.path.join(photos, "DJI_0001_UP.JPG")
    for title, send in [("Probe open", lambda: type_location("Probe open", picked)),
                        ("Probe save", lambda: xdo("key", "Return")),
                        ("Probe save format", lambda: xdo("key", "Return")),
                        ("Probe save taken", lambda: xdo("key", "Return")),
                        ("Probe cancel", lambda: xdo("key", "Escape"))]:
        # The page gets to the dialogs after all its other checks, however long they take.
        wid = find_window(title, 600, lambda: probe_proc.poll() is None)
        if not wid:
            return
        if not answer(wid, send):
            print(f"dialogs: {title} never closed", flush=True)
            return
        if title == "Probe save taken":  # taken.jpg exists: the app asks before replacing it
            question = find_question(title, wid)
            if not question or not answer(question, lambda: xdo("key", "Return")):
                print(f"dialogs: the question after {title} never closed", flush=True)
                return


drag_seen = []  # drag events the page reports, each kind once per run of them
drag_changed = threading.Condition()


def seen(kind, count):
    with drag_changed:
        return drag_seen.count(kind) >= count


def move_until(points, kind, count, seconds=60):
    """Moves the pointer along `points`, then nudges it there until the page has seen `count`
    events of `kind`. A loaded machine may lag far behind the pointer, and GTK sends only the
    latest position while it waits for the last one's answer, so each step waits for the page."""
    for x, y in points:
        xdo("mousemove", "--sync", str(x), str(y))
        time.sleep(0.05)
    x, y = points[-1]
    deadline = time.monotonic() + seconds
    nudge = 1
    while not seen(kind, count):
        if time.monotonic() > deadline:
            print(f"drag: the page never saw {kind} #{count} (saw {drag_seen})", flush=True)
            return False
        xdo("mousemove", "--sync", str(x + nudge), str(y))
        nudge = -nudge
        with drag_changed:
            drag_changed.wait(0.2)
    return True


def drag_file():
    """Drags the file from the probe's source window into the page, out again, back, and drops."""
    source = find_window("Probe drag source", 60)
    if not source:
        return
    xdo("mousemove", "--sync", "1450", "200")
    xdo("mousedown", "1")
    # Each step starts away from where the last ended: xdotool's --sync waits long for a move
    # that goes nowhere.
    (move_until([(1440, 200), (1420, 210), (1300, 300), (900, 400), (700, 420)], "enter", 1)
     and move_until([(690, 425)], "over", 1)
     and move_until([(1000, 420), (1380, 300), (1400, 300)], "leave", 1)  # out of the web view
     and move_until([(900, 400), (650, 450)], "enter", 2)
     and move_until([(640, 455)], "over", 2))
    xdo("mouseup", "1")


dragged = photos + "/DJI_0001_DOWN.DNG"
shutil.copy(red, dragged)
probe_proc = subprocess.Popen([probe, "--worker", fake_worker, "--http-port", str(port),
                               "--drag-file", dragged], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
probe_lines = []


def read_probe():
    for line in probe_proc.stdout:
        probe_lines.append(line)
        if line.startswith("DRAG READY"):
            threading.Thread(target=drag_file, daemon=True).start()
        elif line.startswith("DRAG SEEN "):
            with drag_changed:
                drag_seen.append(json.loads(line[len("DRAG SEEN "):])["type"])
                drag_changed.notify_all()


reader = threading.Thread(target=read_probe, daemon=True)
reader.start()
dialogs = threading.Thread(target=answer_dialogs, daemon=True)
dialogs.start()
try:
    probe_proc.wait(timeout=280)
except subprocess.TimeoutExpired:
    probe_proc.kill()
    probe_proc.wait()
reader.join(timeout=5)
run = subprocess.CompletedProcess(probe_proc.args, probe_proc.returncode, "".join(probe_lines),
                                  probe_proc.stderr.read())
report = None
assets = []
for line in run.stdout.splitlines():
    if line.startswith("RESULT "):
        report = json.loads(line[len("RESULT "):])
    elif line.startswith("ASSET "):
        status, uri = line[len("ASSET "):].split(" ", 1)
        assets.append((int(status), uri))
expect(run.returncode == 0, f"probe exits 0 (got {run.returncode})")
expect(report is not None, "probe page reported")
if report is None:
    print(run.stdout[-4000:], run.stderr[-4000:])
else:
    for result in report["results"]:
        expect(result["ok"], f"page: {result['name']} {result['detail']}".rstrip())
    expect(len(report["results"]) > 30, "page ran every check")
by_name = {}
for status, uri in assets:
    name = re.sub(r"\?.*$", "", uri).rsplit("%2F", 1)[-1]
    by_name[name] = status
expect(by_name.get("0b8f6d2e-4c1a-4e8b-9a3d-5f7e1c2b4a60.jpg") == 200,
       f"asset preview 200 ({by_name})")
expect(by_name.get("stray.jpg") == 403, "asset outside the scope 403")
expect(by_name.get("missing.jpg") == 404, "asset missing 404")
expect(requests == [], f"loopback server never reached ({requests})")


def read_lines(path, count):
    """The log's lines once it holds `count` of them (the handlers run on their own)."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as log:
                lines = log.read().splitlines()
            if len(lines) >= count:
                return lines
        time.sleep(0.1)
    return open(path).read().splitlines() if os.path.exists(path) else []


opened = read_lines(open_log, 5)
expect(sorted(opened) == ["https://orbelune.com/", "https://orbelune.com/",
                          "https://orbelune.com/design?ref=stitcher-app",
                          "https://orbelune.com/tools/stitcher", "mailto:support@orbelune.com"],
       f"links reach the default handler ({opened})")
shown = read_lines(shown_log, 1)
expect(len(shown) == 1 and shown[0].startswith("ShowItems file://")
       and shown[0].endswith("/export-pano.jpg"), f"reveal reaches FileManager1 ({shown})")
os.remove(file_manager)  # the started one ends with the bus

# 2. The real program, seen from outside, with DejaVu for its only fonts (all that a bare Debian
# has), which have no fullwidth forms.
def xtool(*args):
    return subprocess.run(list(args), capture_output=True, text=True, env=env).stdout


def drop_icon_glyph(shot):
    """What the empty drop zone's icon shows in the screenshot: "plus", "box" (a missing glyph)
    or "nothing", by the shape of the light pixels on its dark disc (#202a24, 36 px)."""
    ppm = subprocess.run(["convert", shot, "-depth", "8", "ppm:-"], capture_output=True).stdout
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", ppm)
    if not header:
        return "nothing"
    width, pixels = int(header[1]), ppm[header.end():]
    # The disc: runs of its fill longer than any stroke of text.
    runs = [m.span() for m in re.finditer(rb"(?:\x20\x2a\x24){12,}", pixels)
            if m.start() % 3 == 0]
    if not runs:
        return "nothing"
    xs = [(i // 3) % width for start, end in runs for i in (start, end - 3)]
    ys = [start // 3 // width for start, _ in runs]
    # The square inside the disc holds the glyph and none of the page around it.
    left, right, top, bottom = min(xs) + 6, max(xs) - 6, min(ys) + 6, max(ys) - 6
    light = {(x, y) for y in range(top, bottom + 1) for x in range(left, right + 1)
             if min(pixels[3 * (y * width + x):3 * (y * width + x) + 3]) > 160}
    if not light:
        return "nothing"
    gl, gr = min(x for x, _ in light), max(x for x, _ in light)
    gt, gb = min(y for _, y in light), max(y for _, y in light)
    centre = ((gl + gr) // 2, (gt + gb) // 2) in light
    corners = [(x, y) in light for x in (gl, gr) for y in (gt, gb)]
    if centre and not any(corners):
        return "plus"
    if not centre and all(corners):
        return "box"
    return f"a glyph of another shape at ({gl},{gt})-({gr},{gb})"


# Debian's own matching rules (DejaVu Sans for sans-serif, its hinting) over DejaVu's folder alone.
dejavu_only = os.path.join(tmp, "dejavu-fonts.conf")
with open(dejavu_only, "w") as conf:
    conf.write("<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir>"
               '<include ignore_missing="yes">/etc/fonts/conf.d</include>'
               f"<cachedir>{tmp}/fontconfig</cachedir></fontconfig>\n")
proc = subprocess.Popen([app], env=dict(env, FONTCONFIG_FILE=dejavu_only),
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
wid = find_window("Orbelune Stitcher", 90) or ""
expect(wid != "", "window appears")
if wid:
    info = xtool("xwininfo", "-id", wid)
    expect("Width: 1280" in info and "Height: 820" in info, "inner size 1280 x 820")
    props = xtool("xprop", "-id", wid, "WM_NAME", "_NET_WM_NAME", "WM_NORMAL_HINTS", "WM_CLASS",
                  "_NET_WM_ICON")
    expect('_NET_WM_NAME(UTF8_STRING) = "Orbelune Stitcher"' in props, "title")
    expect("minimum size: 940 by 680" in props, "minimum size 940 x 680")
    expect("maximum size" not in props, "no maximum size")
    expect("Icon (32 x 32)" in props, "32 x 32 icon")
    expect('"app.orbelune.stitcher"' in props, "window class")
    os.makedirs(artifacts, exist_ok=True)
    shot = os.path.join(artifacts, "window.png")
    # The page paints, and loads its fonts, a moment after the window shows.
    glyph, deadline = "nothing", time.monotonic() + 30
    while glyph != "plus" and time.monotonic() < deadline:
        time.sleep(1)
        subprocess.run(["import", "-window", wid, shot], env=env, check=False)
        glyph = drop_icon_glyph(shot) if os.path.exists(shot) else "nothing"
    expect(os.path.getsize(shot) > 1000 if os.path.exists(shot) else False, f"screenshot {shot}")
    expect(glyph == "plus", f"the empty drop zone's icon is a plus with DejaVu alone ({glyph})")
    # Close through the File menu's key binding, as a user would.
    answer(wid, lambda: xdo("key", "--clearmodifiers", "ctrl+w"), 90)
try:
    out, err = proc.communicate(timeout=90)
except subprocess.TimeoutExpired:
    proc.kill()
    out, err = proc.communicate()
expect(proc.returncode == 0, f"exit 0 after closing the window (got {proc.returncode}) {err[-500:]}")

# 3. No display.
bare = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
nodisp = subprocess.run([app], env=bare, capture_output=True, text=True, timeout=90)
expect(nodisp.returncode == 101, f"no display: status 101 (got {nodisp.returncode})")
expect(nodisp.stderr.startswith("error while running Orbelune Stitcher"),
       f"no display: message ({nodisp.stderr.strip()})")

server.shutdown()
shutil.rmtree(tmp, ignore_errors=True)
if failures:
    print(f"{len(failures)} window checks failed")
    sys.exit(1)
print("window checks passed")
