#!/usr/bin/env python3
"""The whole product as a user drives it, under a private X server and session bus.

Run as: x_session.py 1600x1000x24 dbus-run-session -- product_test.py <build dir>
        <make_sample_pair> <product_driver> <artifacts>

The real desktop app with its embedded page, started from where the README says
(<build dir>/app/shell/orbelune_stitcher), starts the real worker from its own folder. A
generated JPEG pair is dragged onto the window from a drag-source window; the page is read
through the accessibility tree (as a screen reader sees it) and worked with the pointer and the
keyboard. Checked: both sources inspected and shown, a preview on screen (WebGL canvas or plain
image, the rest of the page consistent with it), an export to JPEG with its panorama XMP, a
second export, whose dialog keeps the keyboard from the page behind it, cancelled with its worker
gone; by keyboard alone, the pair removed, a second pair chosen through the drop target and the
open dialog, and swapped, the keyboard's place kept each time; the sliders named by their words
alone after their values changed; and a preview whose worker is killed. Every text checked is
read from the tree, as a screen reader gets it. A screenshot of the window is kept in
<artifacts>.

When the worker answers that previews are not available in its build, the preview and export
steps are skipped and the reason is printed.
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

build, make_pair, driver, artifacts = sys.argv[1:5]
app = os.path.join(build, "app", "shell", "orbelune_stitcher")
APP_NAME = "app.orbelune.stitcher"
failures = []


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


if not expect(os.access(os.path.join(os.path.dirname(app), "gorvane"), os.X_OK),
              f"the worker is beside {app}"):
    sys.exit(1)

tmp = tempfile.mkdtemp(prefix="orb_product_")
env = dict(os.environ)
for name, sub in [("XDG_CACHE_HOME", "cache"), ("XDG_DATA_HOME", "data"),
                  ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime")]:
    path = os.path.join(tmp, sub)
    os.makedirs(path, mode=0o700)
    env[name] = path
env["HOME"] = tmp
# The app checks no leaks (GTK and WebKit keep caches for the life of the process); the real
# worker it starts checks its own, as everywhere.
env.pop("NO_AT_BRIDGE", None)

photos = os.path.join(tmp, "photos")
exports = os.path.join(tmp, "exports")
os.makedirs(exports)
made = subprocess.run([make_pair, photos, "512"], capture_output=True, text=True, check=True)
pair = [p for p in made.stdout.split() if p.endswith(".JPG")]
expect(len(pair) == 2, f"sample JPEG pair {pair}")


def run(*args, **kwargs):
    return subprocess.run(list(args), env=env, capture_output=True, text=True, **kwargs)


def xdo(*args):
    run("xdotool", *args)


def tree():
    """The app's accessibility tree as a list of nodes, in document order."""
    out = run(driver, "tree", APP_NAME, timeout=60)
    return [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]


def strings(nodes):
    return [s for n in nodes if n["showing"] for s in (n["name"], n["text"]) if s]


def has_text(nodes, wanted):
    """Case is ignored: the page draws some labels in capitals, and the tree reports them so."""
    wanted = wanted.casefold()
    return any(wanted in s.casefold() for s in strings(nodes))


def readout(nodes):
    return any(s.startswith("Yaw ") and "° · Pitch " in s for s in strings(nodes))


def find(nodes, role, name_part):
    for n in nodes:
        if n["role"] == role and name_part in n["name"] and n["showing"]:
            return n
    return None


def wait_for(check, seconds, what):
    """Polls the tree until check(nodes) holds; returns the last tree."""
    deadline = time.time() + seconds
    nodes = []
    while time.time() < deadline:
        nodes = tree()
        if check(nodes):
            return nodes
        time.sleep(0.5)
    expect(False, f"{what} (waited {seconds} s)")
    print("\n".join(strings(nodes))[-3000:])
    return nodes


def focused_control(nodes):
    """The (role, name) of the node that has the keyboard: the deepest focused one, as the nodes
    that hold it count as focused too."""
    focused = [n for n in nodes if n["focused"]]
    return (focused[-1]["role"], focused[-1]["name"]) if focused else None


def focused_node():
    """The node that has the keyboard, read with the window in front: a quicker look than the
    whole tree. The nodes that hold it count as focused too, so it is the last one."""
    if wid:
        focus(wid)
    out = run(driver, "focused", APP_NAME, timeout=60)
    nodes = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    return nodes[-1] if nodes else {"role": "", "name": "", "value": None, "expanded": False}


def focused_now():
    """The (role, name) of the control that has the keyboard; None when nothing has it."""
    node = focused_node()
    return (node["role"], node["name"]) if node["role"] else None


def press_for(key, node):
    """Sends the key to the window and waits for its effect on `node`, which has the keyboard:
    the keyboard moved on, or the node's value or expanded state changed. The node that has the
    keyboard then; the same one when a busy toolkit dropped the key, to be sent again."""
    def seen(n):
        return n["role"], n["name"], n["value"], n["expanded"]
    if focus(wid):
        xdo("key", key)
    now = node
    for _ in range(20):
        time.sleep(0.1)
        now = focused_node()
        if seen(now) != seen(node):
            break
    return now


def tab_to(wanted, key="Tab", presses=60):
    """Presses the key until the control `wanted` (role, name) has the keyboard; the control that
    has it then, whether or not it is the one wanted."""
    node = focused_node()
    for _ in range(presses):
        if (node["role"], node["name"]) == wanted:
            break
        node = press_for(key, node)
    return (node["role"], node["name"]) if node["role"] else None


def loaded(nodes, wanted):
    """The page shows every text of `wanted` and is done loading: the status line reads ready,
    whether or not a preview came."""
    return all(has_text(nodes, w) for w in wanted) and has_text(nodes, "Ready to export")


def click(node):
    x = node["x"] + node["w"] // 2
    y = node["y"] + node["h"] // 2
    xdo("mousemove", "--sync", str(x), str(y))
    xdo("click", "1")


def find_window(title, seconds):
    for _ in range(int(seconds * 10)):
        found = run("xdotool", "search", "--onlyvisible", "--name", f"^{title}$").stdout.split()
        if found:
            return found[0]
        time.sleep(0.1)
    return None


def shown_texts(nodes, wanted):
    return [n["text"] for n in nodes if n["showing"] and n["text"] == wanted]


# The export progress dialog's titles, each with the stage line shown beside its percentage (the
# page draws it in capitals, and the tree reports it so): the dialog's own before any progress,
# then the worker's messages.
EXPORT_STAGE_OF_TITLE = {
    "Preparing panorama…": "STARTING",
    "Developing UP source": "DECODE",
    "Developing DOWN source": "DECODE",
    "Optimizing alignment and exposure": "ALIGN",
    "Projecting panorama": "PROJECT",
    "Applying clarity and adaptive detail": "BLEND",
    "Writing output file": "ENCODE",
}


def workers(parent):
    """Worker processes started by the app, by pid (zombies left out)."""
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


def action_of(pid):
    """The action of a worker's request, read from its command line; None once it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            args = cmdline.read().split(b"\0")
        request = args[args.index(b"--request-base64") + 1]
        return json.loads(base64.b64decode(request)).get("action")
    except (OSError, ValueError, IndexError):
        return None


def is_mapped(wid):
    state = run("xwininfo", "-id", wid)
    return state.returncode == 0 and "Map State: IsViewable" in state.stdout


def focus(wid):
    """Gives the window the keyboard; False once it is gone, so no key reaches another window."""
    if not is_mapped(wid):
        return False
    xdo("windowfocus", "--sync", wid)
    return run("xdotool", "getwindowfocus", "-f").stdout.strip() == wid and is_mapped(wid)


def until_gone(wid, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline and is_mapped(wid):
        time.sleep(0.1)
    return not is_mapped(wid)


def press_until_gone(wid, key, seconds=90):
    """Sends the key until the window closes: a busy toolkit drops keys."""
    deadline = time.time() + seconds
    wait = 2
    while time.time() < deadline and is_mapped(wid):
        if focus(wid):
            xdo("key", "--clearmodifiers", key)
        until_gone(wid, wait)
        wait = min(wait * 2, 20)
    return not is_mapped(wid)


def save_as(path):
    """Answers the native save dialog with a typed path, as a user would. A busy toolkit drops
    keys, so the path is typed again until the dialog's name field shows it, and Return is sent
    again until the dialog closes."""
    wid = find_window("Export stitched panorama", 120)
    if not expect(wid is not None, "save dialog opens"):
        return

    def name_field_holds_path():
        return any(n["role"] == "text" and n["text"] == path and n["showing"] for n in tree())

    deadline = time.time() + 240
    wait = 2
    while time.time() < deadline and is_mapped(wid):
        if focus(wid) and not name_field_holds_path():
            xdo("key", "ctrl+a")
            xdo("type", "--delay", "5", path)
        if name_field_holds_path() and focus(wid):
            xdo("key", "Return")
        until_gone(wid, wait)
        wait = min(wait * 2, 20)
    expect(not is_mapped(wid), "save dialog closes on the typed path")


def choose_all(names):
    """Answers the native open dialog by keyboard, as a user would: every file of the folder it
    opens in selected with Ctrl+A, then Return. A busy toolkit drops keys, so each key is sent
    again until the tree shows its effect: the files selected, then the dialog gone."""
    dialog = find_window("Choose UP and DOWN fisheye images", 120)
    if not expect(dialog is not None, "open dialog opens"):
        return
    deadline = time.time() + 240
    while time.time() < deadline and is_mapped(dialog):
        files = [n for n in tree() if n["role"] == "table cell" and n["name"] in names
                 and n["showing"]]
        if len(files) == len(names) and all(n["selected"] for n in files):
            if focus(dialog):
                xdo("key", "Return")
            until_gone(dialog, 2)
        elif files and focus(dialog):
            xdo("key", "ctrl+a")
            time.sleep(0.3)
        else:
            time.sleep(0.3)
    expect(not is_mapped(dialog), f"open dialog closes with {names} chosen")


def screenshot(wid, name):
    os.makedirs(artifacts, exist_ok=True)
    shot = os.path.join(artifacts, name)
    run("import", "-window", wid, shot)
    expect(os.path.exists(shot) and os.path.getsize(shot) > 1000, f"screenshot {shot}")


# A second pair, under names of its own, to be chosen through the open dialog. The dialog opens in
# the folder the app was started from (with recent files off), where it is all there is.
chosen = os.path.join(tmp, "chosen")
os.makedirs(chosen)
chosen_names = [os.path.basename(p).replace("DJI_0001", "DJI_0002") for p in pair]
for path, name in zip(pair, chosen_names):
    shutil.copy(path, os.path.join(chosen, name))
os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0"))
with open(os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0", "settings.ini"), "w") as settings:
    settings.write("[Settings]\ngtk-recent-files-enabled=false\n")

proc = subprocess.Popen([app], env=env, cwd=chosen, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        text=True)
err_lines = []
threading.Thread(target=lambda: err_lines.extend(proc.stderr), daemon=True).start()
wid = find_window("Orbelune Stitcher", 30)
expect(wid is not None, "window appears")

nodes = wait_for(lambda n: has_text(n, "Choose or drop a fisheye pair"), 60, "page shows the drop target")
expect(has_text(nodes, "Waiting for a fisheye pair"), "status: waiting for a pair")

# 1. Drag the pair from the drag-source window onto the page. An X drag can lose its data when
# the pointer outruns the toolkit's handshake; the user would simply drag again, and so does this.
names = [os.path.basename(p) for p in pair]
source = subprocess.Popen([driver, "drag-source", *pair], env=env)
src = find_window("Product drag source", 60)
page = next((n for n in nodes if n["role"] == "document web"), None)
if expect(src is not None and page is not None, "drag source and page are there"):
    px, py = page["x"] + page["w"] // 2, page["y"] + page["h"] // 2
    # The pointer's pace is what the handshake needs; each new try goes slower, for as long as a
    # loaded machine needs.
    pace = 0.25
    attempt = 0
    drag_deadline = time.time() + 240
    while time.time() < drag_deadline:
        attempt += 1
        xdo("mousemove", "--sync", "1450", "200")
        time.sleep(pace)
        xdo("mousedown", "1")
        for x, y in [(1445, 202), (1440, 205), (1420, 210), (1300, 260), (px + 100, py),
                     (px + 10, py + 5), (px, py)]:
            xdo("mousemove", "--sync", str(x), str(y))
            time.sleep(pace)
        time.sleep(2 * pace)
        xdo("mouseup", "1")
        deadline = time.time() + 15
        while time.time() < deadline and not all(has_text(tree(), n) for n in names):
            time.sleep(0.5)
        if all(has_text(tree(), n) for n in names):
            break
        print(f"drag {attempt} did not load the pair; dragging again", flush=True)
        pace = min(pace * 2, 2)
source.terminate()
source.wait()

nodes = wait_for(lambda n: all(has_text(n, name) for name in names)
                 and not has_text(n, "Inspecting source files…")
                 and not has_text(n, "Rendering preview…"), 240, "pair inspected")
expect(has_text(nodes, "Dropped files were assigned to UP and DOWN from their filenames."),
       "roles assigned from the dropped names")
expect([n["text"] for n in nodes if n["showing"] and n["text"] in ("UP", "DOWN")] == ["UP", "DOWN"],
       "role badges UP and DOWN")
cards = [s for s in strings(nodes) if s in names]
expect(cards[:2] == ["DJI_0001_UP.JPG", "DJI_0001_DOWN.JPG"], f"UP card first, DOWN second {cards}")
# Lines beside a name, each a span laid out as a block, whose text WebKitGTK can leave out of
# the tree: each card's detail line and format chip, and the footer's size line.
details = [n["text"] for n in nodes if n["showing"] and n["text"].startswith("512 × 512 · ")]
expect(len(details) == 2 and all("8-bit JPEG" in d for d in details),
       f"both cards' detail lines {details}")
expect(len(shown_texts(nodes, "JPEG")) == 2, "both cards' format chips")
recommended = next((s.split(": ")[1].split(" px")[0] for s in strings(nodes)
                    if s.startswith("Recommended for this pair: ")), None)
expect(any(s.startswith(f"JPEG · {recommended} × ") for s in strings(nodes)),
       f"footer's size line for {recommended} px")

# 2. The preview. Whether this worker renders previews at all is asked of the worker itself,
# with the request the app would send.
def worker_renders_previews():
    settings = {
        "presetId": "dji-avata360", "presetVersion": 2, "renderProfileId": "dji-avata360-natural-v1",
        "outputWidth": 2048, "fovDegrees": 194, "seamFeatherDegrees": 4,
        "up": {"centerX": 0, "centerY": 0, "radiusScale": 1, "yawDegrees": 0, "rollDegrees": 0},
        "down": {"centerX": 0, "centerY": 0, "radiusScale": 1, "yawDegrees": 0, "rollDegrees": 180},
        "sphere": {"yawDegrees": 0, "pitchDegrees": 0, "rollDegrees": 0},
        "autoAlign": True, "exposureMatch": True, "multibandLevels": 4}
    request = {"action": "render_preview", "protocol_version": 3,
               "request_id": "0b8f6d2e-4c1a-4e8b-9a3d-5f7e1c2b4a61",
               "job_id": "0b8f6d2e-4c1a-4e8b-9a3d-5f7e1c2b4a62", "up_path": pair[0],
               "down_path": pair[1], "destination": os.path.join(tmp, "probe-preview.jpg"),
               "settings": settings, "defer_display_render": True}
    encoded = base64.b64encode(json.dumps(request).encode()).decode()
    worker = os.path.join(os.path.dirname(app), "gorvane")
    answer = run(worker, "--request-base64", encoded, timeout=300)
    for line in answer.stdout.splitlines():
        event = json.loads(line)
        if event.get("event") == "failed" and "not available" in event.get("message", ""):
            return False, event["message"]
    return True, ""


preview_available, reason = worker_renders_previews()
if not preview_available:
    print(f"SKIP preview and export: the worker answers render_preview with {reason!r}", flush=True)
    nodes = wait_for(lambda n: has_text(n, "Couldn’t continue"), 60, "the page shows the failure")
    expect(not readout(nodes), "no orientation read-out without a preview")
    button = find(nodes, "push button", "Export panorama")
    expect(button is not None and not button["enabled"], "export stays disabled")
    expect(has_text(nodes, "Ready to export"), "status: the pair is loaded")
else:
    nodes = wait_for(lambda n: (readout(n) and not has_text(n, "Rendering preview…"))
                     or has_text(n, "Couldn’t continue"), 240, "preview answered")
    expect(not has_text(nodes, "Couldn’t continue"), "no error shown")
    # Whichever way it is drawn, exactly the preview's element shows and the page agrees.
    shown = [n for n in nodes if n["name"] == "Stitched equirectangular preview" and n["showing"]]
    expect(len(shown) == 1, f"one preview element shows ({[n['role'] for n in shown]})")
    if shown:
        print(f"preview drawn as {shown[0]['role']!r}", flush=True)
        expect(shown[0]["w"] > 300 and shown[0]["h"] > 150, "preview fills the stage")
    expect(readout(nodes), "orientation read-out")
    expect(find(nodes, "slider", "Yaw") is not None, "orientation sliders")
    expect(has_text(nodes, "Ready to export"), "status: ready to export")
    expect(any(shown_texts(nodes, chip) for chip in ("GPU", "CPU")), "preview's GPU or CPU chip")
    previews = os.path.join(env["XDG_CACHE_HOME"], APP_NAME, "previews")
    files = os.listdir(previews) if os.path.isdir(previews) else []
    expect(len(files) == 1 and files[0].endswith(".jpg"), f"one preview file in the cache {files}")
    export_button = find(nodes, "push button", "Export panorama")
    expect(export_button is not None and export_button["enabled"], "export enabled")

if wid:
    time.sleep(1)
    screenshot(wid, "product-window.png")

# 3. Export to JPEG.
if preview_available:
    first = os.path.join(exports, "pano-1.jpg")
    click(find(nodes, "push button", "Export panorama"))
    save_as(first)
    nodes = wait_for(lambda n: has_text(n, "Your panorama is ready") or has_text(n, "could not be exported"),
                     600, "export finished")
    expect(has_text(nodes, "Your panorama is ready"), "export succeeded")
    expect(has_text(nodes, "pano-1.jpg was exported successfully."), "result message")
    expect(has_text(nodes, first), "result shows the path")
    data = open(first, "rb").read() if os.path.exists(first) else b""
    expect(data[:2] == b"\xff\xd8", "export is a JPEG")
    expect(b"GPano:ProjectionType" in data and b"equirectangular" in data, "export carries GPano XMP")
    close = find(nodes, "push button", "Close export result")
    if close:
        click(close)

    # 4. A second export, cancelled while its worker runs. The worker is paused as soon as it
    # appears, so the cancel cannot lose a race against a fast export; a kill ends it all the same.
    nodes = wait_for(lambda n: not has_text(n, "Your panorama is ready"), 20, "result closed")
    second = os.path.join(exports, "pano-2.jpg")
    click(find(nodes, "push button", "Export panorama"))
    save_as(second)
    running = []
    for _ in range(1000):
        running = workers(proc.pid)
        if running:
            break
        time.sleep(0.01)
    expect(len(running) == 1, f"export worker running {running}")
    for pid in running:
        os.kill(pid, signal.SIGSTOP)
    nodes = wait_for(lambda n: find(n, "push button", "Cancel export") is not None, 30,
                     "progress dialog with Cancel export")
    expect(has_text(nodes, "Export in progress") and has_text(nodes, "pano-2.jpg"),
           "progress dialog names the file")
    # The stage line beside the percentage goes with the title: "starting" under "Preparing
    # panorama…" until the worker's first progress, then the stage of the progress whose message
    # the title shows (a fast worker gets one out before it is paused).
    titles = [title for title in EXPORT_STAGE_OF_TITLE if has_text(nodes, title)]
    expect(len(titles) == 1, f"progress dialog's title {titles}")
    for title in titles:
        stage = EXPORT_STAGE_OF_TITLE[title]
        expect(len(shown_texts(nodes, stage)) == 1, f"progress dialog's stage line {stage}")
    # The page behind the dialog is out of the keyboard's reach: Tab lands on the dialog's one
    # button (or on the page as a whole), never on a control of the source panel.
    reached = set()
    for _ in range(10):
        if focus(wid):
            xdo("key", "Tab")
        time.sleep(0.3)
        reached.add(focused_control(tree()))
    expect(("push button", "Cancel export") in reached, f"Tab reaches Cancel export {reached}")
    behind = {r for r in reached if r not in (None, ("push button", "Cancel export"))
              and r[0] not in ("document web", "scroll pane")}
    expect(not behind, f"no Tab lands behind the progress dialog {sorted(behind)}")
    cancel = find(nodes, "push button", "Cancel export")
    if cancel:
        click(cancel)
    nodes = wait_for(lambda n: has_text(n, "Done") and not has_text(n, "Export in progress"), 30,
                     "cancel notice")
    expect(has_text(nodes, "Export cancelled"), "the notice's message")
    gone = False
    for _ in range(100):
        if not any(pid in workers(proc.pid) for pid in running):
            gone = True
            break
        time.sleep(0.1)
    expect(gone, "cancelled export's worker is gone")
    expect(not has_text(nodes, "Export in progress"), "progress dialog closed")
    expect(not os.path.exists(second), "no file at the cancelled destination")

# 5. By keyboard alone, the keyboard's place is kept when the page disables or replaces the
# control that has it: Remove hands it to the drop target that replaces the cards; the drop
# target, once the pair chosen through it replaces it, to "Choose another pair"; Swap, disabled
# while the swapped pair is inspected, gets it back. Each control is reached by keys from
# wherever the keyboard is, so each check stands on its own.
SWAP = ("push button", "Swap UP and DOWN sources")
REMOVE = ("push button", "Remove source files")
CHOOSE_ANOTHER = ("push button", "Choose another pair")
DROP_TARGET = ("push button", "Choose or drop a fisheye pair Drop one _UP and one _DOWN JPG or "
               "DNG anywhere in the app")

reached = tab_to(REMOVE)
if expect(reached == REMOVE, f"Tab reaches Remove source files ({reached})"):
    xdo("key", "space")
    wait_for(lambda n: has_text(n, "Choose or drop a fisheye pair"), 30, "the pair is removed")
    reached = focused_now()
    expect(reached == DROP_TARGET, f"after Remove the drop target has the keyboard ({reached})")
reached = tab_to(DROP_TARGET)
if expect(reached == DROP_TARGET, f"Tab reaches the drop target ({reached})"):
    xdo("key", "space")
    choose_all(chosen_names)
    nodes = wait_for(lambda n: loaded(n, chosen_names), 240, "the chosen pair is loaded")
    expect(has_text(nodes, "UP and DOWN roles were assigned from the filenames."),
           "roles assigned from the chosen names")
    reached = focused_now()
    expect(reached == CHOOSE_ANOTHER,
           f"after a load through the drop target Choose another pair has the keyboard ({reached})")
# Swap lies two controls before "Choose another pair"; from anywhere else Tab goes round to it.
reached = tab_to(SWAP, key="shift+Tab", presses=2)
if reached != SWAP:
    reached = tab_to(SWAP)
if expect(reached == SWAP, f"the keys reach Swap ({reached})"):
    xdo("key", "space")
    nodes = wait_for(lambda n: loaded(n, ["UP and DOWN assignments were swapped manually."]),
                     240, "the swapped pair is loaded")
    cards = [s for s in strings(nodes) if s in chosen_names]
    expect(cards[:2] == chosen_names[::-1], f"the cards swapped {cards}")
    reached = focused_now()
    expect(reached == SWAP, f"after Swap and the new inspection Swap has the keyboard ({reached})")

if preview_available:
    # 6. Each slider of the orientation and the adjustments is named by its word alone, also after
    # its value changed: a screen reader keeps the first name it hears, so a name that held the
    # value would go stale. The sliders are reached and changed by keyboard, the two sections
    # opened on the way.
    words = ["Exposure", "Brightness", "Contrast", "Highlights", "Shadows", "Saturation",
             "Vibrance", "Warmth", "Tint", "Clarity", "Sharpening", "Noise reduction", "Yaw",
             "Pitch"]
    toggles = ("Adjustments", "Advanced detail")
    before = {}
    node = focused_node()
    for _ in range(120):
        if node["name"].startswith("Export panorama"):
            break
        word = next((w for w in words if node["name"].startswith(w)), None)
        if node["role"] == "push button" and node["name"].startswith(toggles):
            key = "Tab" if node["expanded"] else "space"
        elif node["role"] == "slider" and word:
            key = "Right" if before.setdefault(word, node["value"]) == node["value"] else "Tab"
        else:
            key = "Tab"
        node = press_for(key, node)
    expect(sorted(before) == sorted(words), f"Tab reaches every slider {sorted(before)}")
    time.sleep(1)
    nodes = tree()
    # Sliders the panel has scrolled out of sight count too: a screen reader names them all.
    sliders = [n for n in nodes if n["role"] == "slider"]
    changed = [w for w in words for n in sliders
               if n["name"].startswith(w) and n["value"] != before.get(w)]
    expect(changed == words, f"each slider's value changed {changed}")
    names = [n["name"] for n in sliders if n["name"].startswith(tuple(words))]
    expect(sorted(names) == sorted(words), f"each slider is named by its word alone {names}")

    # 7. A preview that fails: the pair is swapped (by keyboard, Tab going round from the export
    # button: the source panel has scrolled), and the worker of its new preview is killed as soon
    # as it appears (a preview takes far longer than the look-up).
    reached = tab_to(SWAP, presses=10)
    if expect(reached == SWAP, f"Tab reaches Swap again ({reached})"):
        xdo("key", "space")
    killed = False
    deadline = time.time() + 120
    while not killed and time.time() < deadline:
        for pid in workers(proc.pid):
            if action_of(pid) == "render_preview":
                os.kill(pid, signal.SIGKILL)
                killed = True
        time.sleep(0.01)
    expect(killed, "the preview worker is killed")
    nodes = wait_for(lambda n: has_text(n, "Couldn’t continue"), 60, "the page shows the failure")
    expect(has_text(nodes, "The preview worker was stopped by signal 9 (Killed) without reporting "
                           "a result"), "the alert's message")

# 8. Quit through the File menu's key binding.
if wid:
    press_until_gone(wid, "ctrl+w")
try:
    proc.wait(timeout=30)
except subprocess.TimeoutExpired:
    proc.kill()
    proc.wait()
if not expect(proc.returncode == 0, f"exit 0 after closing the window (got {proc.returncode})"):
    print("".join(err_lines)[-2000:])

shutil.rmtree(tmp, ignore_errors=True)
if failures:
    print(f"{len(failures)} product checks failed")
    sys.exit(1)
print("product checks passed")
