#!/usr/bin/env python3
"""Figures for the worker's request input: CPU time of long standard-input lines and peak memory
of requests made of many small values, next to the request's size.

Usage: worker_input_bench.py <gorvane> (a Release build: build/release/gorvane/gorvane)
"""

import os
import resource
import subprocess
import sys
import tempfile

GORVANE = os.path.abspath(sys.argv[1])
ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
# Answered without files or GPU: the old protocol version is refused after the whole line is read.
HEAD = '{"action":"get_capabilities","protocol_version":2,"request_id":"%s"' % ID


def run(data, memory_limit=None):
    """CPU seconds, peak resident MiB, exit status and the output lines of one worker run.
    GNU time starts the worker, so the peak is the worker's own and not this script's (a child's
    peak counts the memory of the process it was forked from)."""
    with tempfile.TemporaryFile() as stdin, tempfile.NamedTemporaryFile("r") as figures:
        stdin.write(data)
        stdin.seek(0)
        limit = None
        if memory_limit:
            limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))
        command = ["/usr/bin/time", "-o", figures.name, "-f", "%U %S %M %x", GORVANE]
        result = subprocess.run(command, stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, preexec_fn=limit)
        user, system, peak_kib, status = figures.read().split()[-4:]
    return float(user) + float(system), int(peak_kib) / 1024.0, int(status), result.stdout.split(b"\n")


def event_code(line):
    start = line.find(b'"code":"')
    return line[start + 8:line.find(b'"', start + 8)].decode() if start >= 0 else line[:80].decode()


print("Long lines (one request padded with spaces):")
for mib in (16, 64, 256):
    line = b" " * (mib << 20) + (HEAD + "}").encode() + b"\n"
    cpu, rss, _, out = run(line)
    out = out[0]
    print("  %4d MiB line: %6.2f s CPU, peak %7.1f MiB, answer %s" % (mib, cpu, rss, event_code(out)))

print("Requests of many small values (\"pad\":[1,1,...]):")
_, base_rss, _, _ = run((HEAD + "}\n").encode())
for millions in (1, 3, 10):
    count = millions * 1000000
    line = (HEAD + ',"pad":[' + ",".join(["1"] * count) + "]}\n").encode()
    cpu, rss, _, out = run(line)
    out = out[0]
    size = len(line) / 1048576.0
    print("  %2d M values, request %6.1f MiB: peak %7.1f MiB (%.1fx the request; %.1fx above an "
          "idle worker's %.1f MiB), %.2f s CPU, answer %s"
          % (millions, size, rss, rss / size, (rss - base_rss) / size, base_rss, cpu, event_code(out)))

print("Under a 300 MB address-space limit (the answer, then whether the next line was answered):")
for millions in (3, 20):
    count = millions * 1000000
    line = (HEAD + ',"pad":[' + ",".join(["1"] * count) + "]}\n").encode()
    _, rss, status, out = run(line + (HEAD + "}\n").encode(), memory_limit=300 * 1000 * 1000)
    answers = [event_code(o) for o in out if o]
    print("  %2d M values (%5.1f MiB): answers %s, exit status %d"
          % (millions, len(line) / 1048576.0, answers, status))
