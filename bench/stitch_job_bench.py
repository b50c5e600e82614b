#!/usr/bin/env python3
"""Whole-job benchmark: one pair of fisheye JPEGs to an equirectangular JPEG, ours against peers.

Usage: stitch_job_bench.py [--build build/release] [--work DIR] [--jobs 4000:8192,8000:16000]
                           [--runs N] [--keep]

For each job "side:width" it writes the synthetic scene pair as two side x side JPEG files, then
runs, on the same files in the same run:
  - gorvane start_export (JPEG, quality 90) as a process, flat and with the sphere turned as
    users turn it (the sample pair's suggested tilt, and a turn of all three angles; at 16000
    wide the latter only), interleaved run by run so a busy machine weighs on all alike,
  - the same export's encode stage alone (timed between the worker's "encode" progress event
    and the next one) beside libjpeg-turbo's cjpeg encoding the same panorama,
  - gorvane render_preview (1024 x 512) and the decode of the two sources alone,
  - Hugin's nona + enblend (when both are installed): the same lenses, width x width/2 JPEG,
  - ffmpeg's v360 filter on the two fisheyes side by side (when installed): no alignment, no
    exposure matching, no blending; below 16000 wide also with the same turn added to its own
    yaw, pitch and roll (its angles follow its own conventions: the cost is what is compared).
It prints the wall time, the peak resident set (the largest of a tool chain's steps) and the
CPU time (user and system) of each, the ratios peer / ours and turned / flat, the targets, and
the load average before and after each job. Every figure is the best of N runs (default 1).
Build the release tree first: cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release.
"""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

FOV_DEGREES = 194.0  # the page's default lens field of view

# Sphere turns (yaw, pitch, roll in degrees) users export with: the sample pair's suggested tilt
# and a turn of all three angles.
TURNS = (("turned (0, 0.6, -0.3)", (0.0, 0.6, -0.3)), ("turned (35, 12, -8)", (35.0, 12.0, -8.0)))


def default_settings(width, sphere=(0.0, 0.0, 0.0)):
    zero_color = {k: 0.0 for k in ("exposureEv", "brightness", "contrast", "highlights", "shadows",
                                   "saturation", "vibrance", "warmth", "tint", "clarity",
                                   "sharpening", "noiseReduction")}
    lens = {"centerX": 0.0, "centerY": 0.0, "radiusScale": 1.0, "yawDegrees": 0.0,
            "rollDegrees": 0.0}
    return {
        "presetId": "dji-avata360", "presetVersion": 2,
        "renderProfileId": "dji-avata360-natural-v1", "outputWidth": width,
        "fovDegrees": FOV_DEGREES, "seamFeatherDegrees": 4.0,
        "up": lens, "down": dict(lens, rollDegrees=180.0),
        "sphere": {"yawDegrees": sphere[0], "pitchDegrees": sphere[1], "rollDegrees": sphere[2]},
        "color": dict(zero_color, version=2),
        "autoAlign": True, "exposureMatch": True, "multibandLevels": 4,
    }


class Run:
    def __init__(self, seconds, peak_bytes, ok=True, note="", cpu_seconds=0.0):
        self.seconds, self.peak_bytes, self.ok, self.note = seconds, peak_bytes, ok, note
        self.cpu_seconds = cpu_seconds


def run_measured(args, usage_out=None):
    """Runs one process; returns (seconds, peak RSS bytes, exit status, stdout, stderr). The
    process's user and system CPU seconds are appended to `usage_out` when given."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        pid = os.posix_spawnp(args[0], args, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                            (os.POSIX_SPAWN_DUP2, err.fileno(), 2)])
        _, status, usage = os.wait4(pid, 0)
        seconds = time.monotonic() - start
        if usage_out is not None:
            usage_out.append(usage.ru_utime + usage.ru_stime)
        out.seek(0)
        err.seek(0)
        return seconds, usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status), out.read(), err.read()


def measure(commands, runs, check=None):
    """Best of `runs` for a chain of commands run one after another: total wall time and the
    largest peak RSS of any step. `check(stdout of the last step)` returns an error text or None."""
    best = None
    for _ in range(runs):
        total, peak, cpu = 0.0, 0, []
        for args in commands:
            seconds, rss, status, out, err = run_measured(args, cpu)
            total += seconds
            peak = max(peak, rss)
            if status != 0:
                return Run(total, peak, False, "%s exited %d: %s" % (
                    os.path.basename(args[0]), status, err.decode(errors="replace").strip()[-300:]))
        if check is not None:
            problem = check(out)
            if problem:
                return Run(total, peak, False, problem)
        if best is None or total < best.seconds:
            best = Run(total, peak, cpu_seconds=sum(cpu))
    return best


def measure_interleaved(contestants, runs):
    """Best of `runs` for each of `contestants` (name -> (commands, check)), one run of each in
    turn per round, so load that comes and goes weighs on all of them alike."""
    best = {}
    for _ in range(runs):
        for name, (commands, check) in contestants.items():
            if name in best and not best[name].ok:
                continue
            r = measure(commands, 1, check)
            if name not in best or not r.ok or r.seconds < best[name].seconds:
                best[name] = r
    return best


def load_average():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def v360_command(up, down, width, height, out, turn=(0.0, 0.0, 0.0)):
    return ["ffmpeg", "-y", "-loglevel", "error", "-i", up, "-i", down, "-filter_complex",
            "[0:v][1:v]hstack,v360=input=dfisheye:output=equirect:ih_fov=%g:iv_fov=%g:"
            "yaw=%g:pitch=%g:roll=%g:w=%d:h=%d" % (FOV_DEGREES, FOV_DEGREES, turn[0],
                                                   90.0 + turn[1], turn[2], width, height),
            "-frames:v", "1", "-q:v", "2", out]


def export_encode_stage(args):
    """Runs one export and times its encode stage from the worker's own events: from the progress
    report "encode" (92) to the next event, which follows the writer's return. Returns seconds or
    None when the export did not report both."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    started = None
    seconds = None
    for line in proc.stdout:
        now = time.monotonic()
        try:
            event = json.loads(line)
        except ValueError:
            continue
        payload = event.get("payload") or {}
        if started is not None and seconds is None:
            seconds = now - started
        if event.get("event") == "progress" and payload.get("stage") == "encode":
            started = now
    proc.wait()
    return seconds if proc.returncode == 0 else None


def best_of(runs, step):
    """Best (smallest) result of `runs` calls of step(); None if any call fails."""
    best = None
    for _ in range(runs):
        r = step()
        if r is None:
            return None
        best = r if best is None else min(best, r)
    return best


def worker_check(terminal):
    def check(out):
        lines = [l for l in out.decode(errors="replace").splitlines() if l.strip()]
        if not lines:
            return "gorvane wrote no events"
        last = json.loads(lines[-1])
        if last.get("event") != terminal:
            return "gorvane answered %s" % lines[-1][:300]
        return None
    return check


def worker_request(gorvane, request):
    text = json.dumps(request, separators=(",", ":"))
    return [gorvane, "--request-base64", base64.b64encode(text.encode()).decode()]


def hugin_project(path, up, down, side, width):
    # Circular (equidistant) fisheyes: UP looks at the zenith, DOWN at the nadir.
    with open(path, "w") as f:
        f.write("p f2 w%d h%d v360 n\"TIFF_m\"\n" % (width, width // 2))
        f.write("m i0\n")
        f.write("i w%d h%d f2 v%g r0 p90 y0 n\"%s\"\n" % (side, side, FOV_DEGREES, up))
        f.write("i w%d h%d f2 v%g r180 p-90 y0 n\"%s\"\n" % (side, side, FOV_DEGREES, down))


def mib(n):
    return n / 1048576.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--work", default=None)
    ap.add_argument("--jobs", default="4000:8192,8000:16000")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    gorvane = os.path.abspath(os.path.join(args.build, "gorvane", "gorvane"))
    pair_tool = os.path.abspath(os.path.join(args.build, "bench", "stitch_job_pair"))
    for tool in (gorvane, pair_tool):
        if not os.access(tool, os.X_OK):
            sys.exit("missing %s: build the release tree first" % tool)
    work = args.work or tempfile.mkdtemp(prefix="orb_job_bench_")
    os.makedirs(work, exist_ok=True)
    have_hugin = shutil.which("nona") and shutil.which("enblend")
    have_ffmpeg = shutil.which("ffmpeg")
    print("machine: %d cores; peers: hugin %s, ffmpeg %s" % (
        os.cpu_count(), "yes" if have_hugin else "not installed",
        "yes" if have_ffmpeg else "not installed"))

    for job in args.jobs.split(","):
        side, width = (int(v) for v in job.split(":"))
        height = width // 2
        folder = os.path.join(work, "%d_%d" % (side, width))
        os.makedirs(folder, exist_ok=True)
        up = os.path.join(folder, "SCENE_UP.jpg")
        down = os.path.join(folder, "SCENE_DOWN.jpg")
        subprocess.run([pair_tool, "make", up, down, str(side)], check=True)
        print("\n== %dx%d JPEG fisheyes -> %dx%d JPEG (%s)" % (side, side, width, height,
                                                               load_average()))

        results = {}

        def export_request(fmt, extension, sphere=(0.0, 0.0, 0.0), name="ours"):
            return {
                "action": "start_export", "protocol_version": 3,
                "request_id": str(uuid.uuid4()), "job_id": str(uuid.uuid4()),
                "up_path": up, "down_path": down, "settings": default_settings(width, sphere),
                "export": {"destination": os.path.join(folder, name + "." + extension),
                           "format": fmt, "jpegQuality": 90, "embedMetadata": True,
                           "tiffProfile": "prophoto"},
            }
        jpeg_request = export_request("jpg", "jpg")
        turns = TURNS if width < 16000 else TURNS[1:]
        exports = {"ours": ([worker_request(gorvane, jpeg_request)],
                            worker_check("export_complete"))}
        for i, (label, sphere) in enumerate(turns):
            exports[label] = ([worker_request(gorvane, export_request(
                "jpg", "jpg", sphere, "turned%d" % i))], worker_check("export_complete"))
        if have_ffmpeg and width < 16000:
            # The flat peer in the same rounds, so each turned ratio has its flat one beside it.
            exports["ffmpeg"] = ([v360_command(up, down, width, height,
                                               os.path.join(folder, "ffmpeg.jpg"))], None)
            for i, (label, sphere) in enumerate(turns):
                exports["ffmpeg " + label] = ([v360_command(
                    up, down, width, height, os.path.join(folder, "ffmpeg_turned%d.jpg" % i),
                    sphere)], None)
        results.update(measure_interleaved(exports, args.runs))
        encode = best_of(args.runs,
                         lambda: export_encode_stage(worker_request(gorvane, jpeg_request)))
        # The peer encodes the same panorama with the same settings (quality 90, 4:4:4, fast
        # integer DCT); its input is our output decoded once, outside the timing.
        cjpeg = None
        if encode is not None and shutil.which("djpeg") and shutil.which("cjpeg"):
            ppm = os.path.join(folder, "ours.ppm")
            subprocess.run(["djpeg", "-ppm", "-outfile", ppm, jpeg_request["export"]["destination"]],
                           check=True)
            cjpeg_run = measure([["cjpeg", "-quality", "90", "-sample", "1x1", "-dct", "fast",
                                  "-outfile", os.path.join(folder, "cjpeg.jpg"), ppm]], args.runs)
            cjpeg = cjpeg_run.seconds if cjpeg_run.ok else None
        # The 16-bit path (projection to 16 bits, TIFF writer) has its own target at 16000 wide.
        tiff = None
        if width >= 16000:
            tiff = measure([worker_request(gorvane, export_request("tiff", "tif"))], args.runs,
                           worker_check("export_complete"))
        preview_request = {
            "action": "render_preview", "protocol_version": 3, "request_id": str(uuid.uuid4()),
            "job_id": str(uuid.uuid4()), "up_path": up, "down_path": down,
            "destination": os.path.join(folder, "preview.jpg"),
            "settings": default_settings(width), "defer_display_render": False,
        }
        preview = measure([worker_request(gorvane, preview_request)], args.runs,
                          worker_check("preview_ready"))
        decode = measure([[pair_tool, "decode", up, down]], args.runs)

        if have_hugin:
            pto = os.path.join(folder, "hugin.pto")
            hugin_project(pto, up, down, side, width)
            prefix = os.path.join(folder, "nona")
            results["hugin"] = measure(
                [["nona", "-o", prefix, "-m", "TIFF_m", pto],
                 ["enblend", "--compression=90", "-o", os.path.join(folder, "hugin.jpg"),
                  prefix + "0000.tif", prefix + "0001.tif"]], args.runs)
        if have_ffmpeg and "ffmpeg" not in results:
            results["ffmpeg"] = measure(
                [v360_command(up, down, width, height, os.path.join(folder, "ffmpeg.jpg"))],
                args.runs)

        print("%-34s %9s %11s %9s" % ("", "wall s", "peak MiB", "CPU s"))
        rows = [("ours", "gorvane start_export")]
        rows += [(label, "gorvane export " + label) for label, _ in turns]
        rows += [("hugin", "nona + enblend"), ("ffmpeg", "ffmpeg v360 (hard seam)")]
        rows += [("ffmpeg " + label, "ffmpeg v360 " + label) for label, _ in turns]
        for name, label in rows:
            r = results.get(name)
            if r is None:
                continue
            if not r.ok:
                print("%-26s failed: %s" % (label, r.note))
                continue
            print("%-34s %9.2f %11.0f %9.2f" % (label, r.seconds, mib(r.peak_bytes),
                                                r.cpu_seconds))
        if tiff is not None:
            print("%-34s %9.2f %11.0f%s" % ("gorvane export 16-bit TIFF", tiff.seconds,
                                            mib(tiff.peak_bytes),
                                            "" if tiff.ok else "  failed: " + tiff.note))
        for r, label in ((preview, "gorvane render_preview"), (decode, "decode of both sources")):
            print("%-34s %9.2f %11.0f%s" % (label, r.seconds, mib(r.peak_bytes),
                                            "" if r.ok else "  failed: " + r.note))

        if encode is not None:
            print("%-34s %9.2f%s" % ("gorvane encode stage", encode,
                                     "   cjpeg %.2f s, ours / cjpeg %.2f" % (cjpeg, encode / cjpeg)
                                     if cjpeg else ""))

        ours = results["ours"]
        if ours.ok:
            for name, speed_target in (("hugin", 15.0), ("ffmpeg", 4.5)):
                r = results.get(name)
                if r is None or not r.ok:
                    continue
                print("ratio %-7s time %5.2fx faster (target %.1fx)   peak RSS %5.2fx of ours" % (
                    name, r.seconds / ours.seconds, speed_target, r.peak_bytes / max(1, ours.peak_bytes)))
            for label, _ in turns:
                turned = results.get(label)
                if turned is None or not turned.ok:
                    continue
                print("%s: %.2fx the flat export (target at most 1.25x), CPU time %.2fx" % (
                    label, turned.seconds / ours.seconds,
                    turned.cpu_seconds / max(ours.cpu_seconds, 1e-9)))
                peer = results.get("ffmpeg " + label)
                if peer is not None and peer.ok:
                    print("%s: ffmpeg v360 with the same turn %.2fx slower (target 4.5x)" % (
                        label, peer.seconds / turned.seconds))
            if width >= 16000:
                for r, label in ((ours, "JPEG"), (tiff, "TIFF")):
                    if r is not None and r.ok:
                        print("target 16000-wide %s: at most 2.5 s and 2 GB -> %.2f s, %.2f GB" % (
                            label, r.seconds, r.peak_bytes / 1e9))
            else:
                print("target %d-wide JPEG: at most 0.8 s and 600 MiB -> %.2f s, %.0f MiB" % (
                    width, ours.seconds, mib(ours.peak_bytes)))
        if preview.ok and decode.ok:
            print("preview / decode of both sources: %.2fx (target at most 1.2x)" % (
                preview.seconds / decode.seconds))
        print("(job done, %s)" % load_average())
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
    if not args.keep and not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
