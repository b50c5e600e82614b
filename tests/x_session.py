#!/usr/bin/env python3
"""Runs a command under a private Xvfb on a display number the server itself finds free.

Run as: x_session.py <WIDTHxHEIGHTxDEPTH> <command> [args...]

xvfb-run picks its number from the lock files in /tmp alone, which a root with its own /tmp does
not share with the X servers beside it (their sockets are shared all the same); the server's
-displayfd answer is free everywhere. Exits with the command's status."""
import os
import subprocess
import sys
import tempfile

screen, command = sys.argv[1], sys.argv[2:]
read_end, write_end = os.pipe()
log = tempfile.TemporaryFile()  # a file, not a pipe: a chatty server must never block on it
server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen,
                           "-nolisten", "tcp"], pass_fds=[write_end],
                          stdout=subprocess.DEVNULL, stderr=log)
os.close(write_end)
with os.fdopen(read_end) as answer:
    number = answer.readline().strip()
if not number.isdigit():
    server.kill()
    server.wait()
    log.seek(0)
    said = log.read().decode(errors="replace")[-2000:]
    sys.stderr.write(f"x_session: Xvfb did not start: {said}\n")
    sys.exit(1)
env = dict(os.environ, DISPLAY=":" + number)
env.pop("WAYLAND_DISPLAY", None)
try:
    status = subprocess.call(command, env=env)
finally:
    server.terminate()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
sys.exit(status if status >= 0 else 128 - status)
