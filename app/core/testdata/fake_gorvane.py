#!/usr/bin/env python3
# A stand-in for the worker in the app core's tests. It records its argv and the decoded request
# in $FAKE_GORVANE_LOG/<request_id>.json, then plays the scenario the request names: the file
# name of `down_path` for inspect_pair, of `up_path` for previews and exports (so a pair can be
# inspected normally and then preview or export by its scenario), $FAKE_GORVANE_SCENARIO for
# get_capabilities.
import base64, json, os, signal, sys, time, uuid

out = sys.stdout.buffer
err = sys.stderr.buffer
request = json.loads(base64.b64decode(sys.argv[2], validate=True))
log_dir = os.environ.get("FAKE_GORVANE_LOG")
if log_dir:
    with open(os.path.join(log_dir, request["request_id"] + ".json"), "w") as f:
        json.dump({"argv": sys.argv, "request": request, "niceness": os.nice(0)}, f)

action = request["action"]
rid = request["request_id"]
job = request.get("job_id")
if action == "get_capabilities":
    scenario = os.environ.get("FAKE_GORVANE_SCENARIO", "ok")
elif action == "inspect_pair":
    scenario = os.path.basename(request["down_path"])
else:
    scenario = os.path.basename(request["up_path"])


SCENARIOS = {"crlf", "garbage-after", "exit1-stderr", "exit1-silent", "valid-then-exit2", "signal",
             "stderr-exit0", "progress-failed", "progress-only", "failed-first", "big-line",
             "nothing", "slow", "stderr-flood", "ignore-term", "die-silently", "killed-silently",
             "slow-ok", "writing", "writing-then-killed", "exit1-blank-stderr"}


def text(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def write(data, flush=True):
    out.write(data)
    if flush:
        out.flush()


def progress(stage, pct, message):
    return text({"event": "progress", "request_id": rid,
                 "payload": {"jobId": job, "stage": stage, "progress": pct, "message": message}})


def failed(code, message):
    return text({"event": "failed", "request_id": rid, "job_id": job, "code": code, "message": message})


def source(path, role):
    return {"path": path, "role": role, "format": "jpeg", "width": 64, "height": 64, "bitDepth": 8,
            "camera": None, "rawCapable": False, "iso": None, "baselineExposureEv": None}


def answer(warning=""):
    if action == "get_capabilities":
        return text({"event": "capabilities", "request_id": rid,
                     "payload": {"gpuBackend": "fake", "rawSupport": True,
                                 "outputFormats": ["jpg", "png"], "maxOutputWidth": 20000}})
    if action == "inspect_pair":
        return text({"event": "pair_inspected", "request_id": rid, "payload": {
            "pairId": str(uuid.uuid4()), "up": source(request["up_path"], "up"),
            "down": source(request["down_path"], "down"), "warnings": [warning] if warning else [],
            "recommendedWidth": 128, "dngEligible": False, "suggestedSphere": None}})
    if action == "render_preview":
        return text({"event": "preview_ready", "request_id": rid, "payload": {
            "path": request["destination"], "width": 1024, "height": 512, "usedGpu": False,
            "appliedDownYaw": 0.5, "appliedDownRoll": 0, "appliedBaseExposureEv": 0,
            "renderProfileId": request["settings"]["renderProfileId"], "suggestedColor": None}})
    return text({"event": "export_complete", "request_id": rid, "job_id": job,
                 "destination": request["export"]["destination"]})


if scenario not in SCENARIOS:  # any other name, "ok" included: a normal answer
    if action in ("render_preview", "start_export"):
        write(progress("decode", 10, "Decoding") + b"\n")
        write(progress("encode", 90, "Encoding") + b"\n")
    write(answer() + b"\n")
elif scenario == "crlf":
    write(b"\r\n  \r\n" + answer() + b"\r\n\t\r\n")
elif scenario == "garbage-after":
    write(answer() + b"\nnot json\n")
elif scenario == "exit1-stderr":
    err.write(b"boom\n")
    sys.exit(1)
elif scenario == "exit1-silent":
    sys.exit(1)
elif scenario == "exit1-blank-stderr":
    err.write(b"\n  \n")
    sys.exit(1)
elif scenario == "valid-then-exit2":
    write(answer() + b"\n")
    err.write(b"late fault")
    sys.exit(2)
elif scenario == "signal":
    write(answer() + b"\n")
    os.kill(os.getpid(), signal.SIGKILL)
elif scenario == "stderr-exit0":
    err.write(b"a warning nobody reads\n")
    write(answer() + b"\n")
elif scenario == "progress-failed":
    write(progress("decode", 10, "Decoding") + b"\n")
    write(failed("dng_decode_failed", "DNG decode failed: bad file") + b"\n")
    write(progress("align", 20, "never sent") + b"\n")
elif scenario == "progress-only":
    write(progress("decode", 10, "Decoding") + b"\n" + progress("align", 30, "Aligning") + b"\n")
elif scenario == "failed-first":
    write(failed("unsupported_format", "Unsupported source format: x.bmp") + b"\n" + answer() + b"\n")
elif scenario == "big-line":
    write(answer("w" * (200 * 1024)) + b"\n")
elif scenario == "nothing":
    pass
elif scenario == "slow":
    # Live relay: the first lines arrive while the worker still runs; the last has no LF.
    write(progress("decode", 10, "Decoding") + b"\n")
    time.sleep(0.4)
    line = progress("project", 50, "Projecting") + b"\r\n"
    write(line[:20])
    time.sleep(0.2)
    write(line[20:])
    time.sleep(0.2)
    write(answer())
elif scenario == "stderr-flood":
    for _ in range(1024):
        err.write(b"e" * 1023 + b"\n")
    err.flush()
    write(progress("encode", 99, "Encoding") + b"\n" + answer() + b"\n")
elif scenario == "ignore-term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    write(progress("decode", 5, "Decoding") + b"\n")
    time.sleep(60)
elif scenario == "die-silently":
    write(progress("decode", 5, "Decoding") + b"\n")
    sys.exit(3)
elif scenario == "killed-silently":
    write(progress("decode", 5, "Decoding") + b"\n")
    os.kill(os.getpid(), signal.SIGKILL)
elif scenario in ("writing", "writing-then-killed"):
    # Mid-write, as the real writer is: its temporary file beside the destination, created
    # exclusively and locked, part of the panorama in it; then a long encode, or a kill from
    # outside (the system's memory guard, say) that leaves the file behind.
    import fcntl
    destination = request["export"]["destination"]
    temporary = os.path.join(os.path.dirname(destination), "." + os.path.basename(destination) + ".part")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.write(fd, b"\xff\xd8" + b"\0" * (1 << 20))
    write(progress("encode", 92, "Writing output file") + b"\n")
    if scenario == "writing-then-killed":
        os.kill(os.getpid(), signal.SIGKILL)
    time.sleep(60)
elif scenario == "slow-ok":
    time.sleep(0.3)
    if action in ("render_preview", "start_export"):
        write(progress("decode", 10, "Decoding") + b"\n")
    time.sleep(0.3)
    write(answer() + b"\n")
