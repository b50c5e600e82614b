#!/usr/bin/env python3
"""The app starts the worker from its own folder, so building the app must leave the current
worker beside it, also when only the app's target is built (as scripts/run.sh does).

Usage: worker_beside_app_test.py <ninja> <build dir> <orbelune_stitcher> <gorvane>
1. The commands that build the app's target alone, from nothing, include copying the worker into
   the app's folder (read from the build graph, so nothing is rebuilt here).
2. After the build, the worker beside the app has the same bytes as the worker just linked.
"""
import os
import subprocess
import sys

ninja, build, app, worker = sys.argv[1:5]
failures = []


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


beside = os.path.join(os.path.dirname(app), "gorvane")
target = os.path.relpath(app, build)
commands = subprocess.run([ninja, "-C", build, "-t", "commands", target], capture_output=True,
                          text=True, check=True).stdout.splitlines()
copies = [c for c in commands if "copy_if_different" in c and worker in c and beside in c]
expect(len(copies) == 1, f"building {target} alone copies the worker to {beside}")

same = (os.path.exists(beside)
        and open(beside, "rb").read() == open(worker, "rb").read())
expect(same, "the worker beside the app is the one just built")

if failures:
    sys.exit(1)
print("worker beside the app checks passed")
