#!/usr/bin/env python3
"""Stands in for gorvane in the window test: answers one --request-base64 request with scripted
events, so the page can check the app's commands end to end without decoding real photos.

Paths steer it: an UP path containing "FAIL" fails the inspection; an export destination
containing "slow" takes about ten seconds, so it still runs when the page cancels it. The preview
copies $ORB_FAKE_PREVIEW_SOURCE."""
import base64
import json
import os
import shutil
import sys
import time

PAIR_ID = "0b8f6d2e-4c1a-4e8b-9a3d-5f7e1c2b4a60"


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def source(path, role):
    return {"path": path, "role": role, "format": "jpeg", "width": 4000, "height": 3000,
            "bitDepth": 8, "camera": None, "rawCapable": False, "iso": None,
            "baselineExposureEv": None}


def progress(request, job_id, stage, percent):
    emit({"event": "progress", "request_id": request["request_id"],
          "payload": {"jobId": job_id, "stage": stage, "progress": percent,
                      "message": f"{stage} {percent}"}})


request = json.loads(base64.b64decode(sys.argv[2]))
action = request["action"]
rid = request["request_id"]
if action == "get_capabilities":
    emit({"event": "capabilities", "request_id": rid,
          "payload": {"gpuBackend": "fake", "rawSupport": True,
                      "outputFormats": ["jpg", "png", "tiff", "dng"], "maxOutputWidth": 16384}})
elif action == "inspect_pair":
    if "FAIL" in request["up_path"]:
        emit({"event": "failed", "request_id": rid, "job_id": None, "code": "unsupported_format",
              "message": "fake: the UP file is not a photo"})
    else:
        emit({"event": "pair_inspected", "request_id": rid,
              "payload": {"pairId": PAIR_ID, "up": source(request["up_path"], "up"),
                          "down": source(request["down_path"], "down"), "warnings": [],
                          "recommendedWidth": 8000, "dngEligible": False,
                          "suggestedSphere": None}})
elif action == "render_preview":
    for stage, percent in [("decode", 10), ("project", 50), ("encode", 90)]:
        progress(request, request["job_id"], stage, percent)
    destination = request["destination"]
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    shutil.copy(os.environ["ORB_FAKE_PREVIEW_SOURCE"], destination)
    emit({"event": "preview_ready", "request_id": rid,
          "payload": {"path": destination, "width": 16, "height": 16, "usedGpu": False,
                      "appliedDownYaw": 0, "appliedDownRoll": 0, "appliedBaseExposureEv": 0,
                      "renderProfileId": "natural", "suggestedColor": None}})
elif action == "start_export":
    destination = request["export"]["destination"]
    pause = 2.0 if "slow" in destination else 0.03
    for percent in range(0, 101, 20):
        time.sleep(pause)
        progress(request, request["job_id"], "blend", percent)
    with open(destination, "wb") as out:
        out.write(b"panorama")
    emit({"event": "export_complete", "request_id": rid, "job_id": request["job_id"],
          "destination": destination})
