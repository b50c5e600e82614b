#!/usr/bin/env python3
"""Drives gorvane as a process and compares its whole output, byte for byte.

Usage: worker_process_test.py <gorvane> <make_sample_pair>
Each case runs the worker with arguments and standard input, and checks the exact stdout lines,
an empty stderr and exit status 0.
"""

import base64
import collections
import fcntl
import json
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import zlib

GORVANE = os.path.abspath(sys.argv[1])
MAKE_SAMPLE_PAIR = os.path.abspath(sys.argv[2])
ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
NIL = "00000000-0000-0000-0000-000000000000"

CAPABILITIES_REQUEST = '{"action":"get_capabilities","protocol_version":3,"request_id":"%s"}' % ID
# The machine's Vulkan device (lavapipe in CI) makes the back end "vulkan"; a developer without
# Vulkan sets ORB_ALLOW_NO_VULKAN=1, as for the GPU unit tests.
GPU_BACKEND = "cpu" if os.environ.get("ORB_ALLOW_NO_VULKAN") else "vulkan"
# The loader finds no driver at all when its driver lists name a file that does not exist.
NO_VULKAN_DRIVER = {"VK_ICD_FILENAMES": "/nonexistent/orbelune_icd.json",
                    "VK_DRIVER_FILES": "/nonexistent/orbelune_icd.json"}


def far_data_limit():
    """A finite data limit far above what any run needs (the sanitizer's allocator runs under it
    too): under a memory limit the worker does not enter the graphics driver, as its failure paths
    are not safe when an allocation fails inside it, and previews take the CPU's path."""
    hard = resource.getrlimit(resource.RLIMIT_DATA)[1]
    soft = 1 << 60 if hard == resource.RLIM_INFINITY else min(hard, 1 << 60)
    resource.setrlimit(resource.RLIMIT_DATA, (soft, hard))


def capabilities_event(backend=GPU_BACKEND):
    return ('{"event":"capabilities","request_id":"%s","payload":{"gpuBackend":"%s",'
            '"rawSupport":true,"outputFormats":["jpg","png","tiff","dng"],"maxOutputWidth":20000}}'
            % (ID, backend))


CAPABILITIES_EVENT = capabilities_event()

failures = []


def program_interpreter(path):
    """The dynamic loader that a 64-bit ELF program names (its PT_INTERP), or None."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2:
            return None
        order = "<" if header[5] == 1 else ">"
        (table,) = struct.unpack_from(order + "Q", header, 32)
        entry_size, entries = struct.unpack_from(order + "HH", header, 54)
        for i in range(entries):
            f.seek(table + i * entry_size)
            kind, _, offset, _, _, size = struct.unpack(order + "IIQQQQ", f.read(40))
            if kind == 3:
                f.seek(offset)
                return f.read(size).rstrip(b"\0").decode()
    return None


# The independent readers that check the worker's files, by program, with their Debian packages,
# and the dynamic loader that starts the worker in one case. One that is missing is an error
# under CI (CI=true), which must run every check; elsewhere its checks are skipped, and the test
# says so and counts as skipped when everything else passed. cjpeg, beside djpeg, writes the
# arithmetic-coded sources of the JPEG frame cases.
READERS = {"vips": "libvips-tools", "pngcheck": "pngcheck", "tiffinfo": "libtiff-tools",
           "djpeg": "libjpeg-turbo-progs", "cjpeg": "libjpeg-turbo-progs",
           "exiftool": "libimage-exiftool-perl"}
MISSING_READERS = [name for name in READERS if shutil.which(name) is None]
LOADER = program_interpreter(GORVANE)
HAVE_LOADER = LOADER is not None and os.access(LOADER, os.X_OK)
SKIP_STATUS = 77
skipped = []
if MISSING_READERS:
    skipped.append("checks by %s: not installed (Debian packages %s)" % (
        ", ".join(MISSING_READERS), ", ".join(READERS[name] for name in MISSING_READERS)))
if not HAVE_LOADER:
    skipped.append("the worker started through its dynamic loader: %s" % (
        "the worker names none" if LOADER is None else LOADER + " is not there"))
skipped = "; ".join(skipped)
if skipped:
    if os.environ.get("CI") == "true":
        print("error: %s; under CI every check runs" % skipped, flush=True)
        sys.exit(1)
    print("SKIP %s" % skipped, flush=True)


def failed(request_id, job_id, code, message):
    job = "null" if job_id is None else '"%s"' % job_id
    escaped = message.replace("\\", "\\\\").replace('"', '\\"')
    return '{"event":"failed","request_id":"%s","job_id":%s,"code":"%s","message":"%s"}' % (
        request_id, job, code, escaped)


def encode(text):
    return base64.b64encode(text.encode()).decode()


def run(args, stdin=b"", cwd=None, env=None, limit=None):
    environment = dict(os.environ, **env) if env else None
    result = subprocess.run([GORVANE] + args, input=stdin, capture_output=True, timeout=60, cwd=cwd,
                            env=environment, preexec_fn=limit)
    return result.returncode, result.stdout, result.stderr


def check(name, args, expected_lines, stdin=b"", cwd=None, mask_pair_ids=False, env=None,
          limit=None):
    status, out, err = run(args, stdin, cwd, env, limit)
    if mask_pair_ids:
        # Pair ids are fresh random v4 ids: check their form, then compare the rest exactly.
        out = re.sub(rb'"pairId":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"',
                     b'"pairId":"*"', out)
    expected = b"".join(line.encode() + b"\n" for line in expected_lines)
    problems = []
    if status != 0:
        problems.append("exit status %d" % status)
    if out != expected:
        problems.append("stdout\n  got:      %r\n  expected: %r" % (out, expected))
    if err:
        problems.append("stderr: %r" % err)
    if problems:
        failures.append("%s: %s" % (name, "; ".join(problems)))


# ---- command-line mode --------------------------------------------------------------------------

check("encoded request among unrelated words",
      ["hello", "--request-base64", encode(CAPABILITIES_REQUEST), "world"], [CAPABILITIES_EVENT])
check("no Vulkan driver: the back end is the CPU",
      ["--request-base64", encode(CAPABILITIES_REQUEST)], [capabilities_event("cpu")],
      env=NO_VULKAN_DRIVER)
check("memory limit: the back end is the CPU the previews render on",
      ["--request-base64", encode(CAPABILITIES_REQUEST)], [capabilities_event("cpu")],
      limit=far_data_limit)
check("first option wins, even when its value is the option itself",
      ["--request-base64", "--request-base64", encode(CAPABILITIES_REQUEST)],
      [failed(NIL, None, "protocol_error", "Invalid encoded request: Invalid symbol 45, offset 0.")])
check("empty value",
      ["--request-base64", ""],
      [failed(NIL, None, "protocol_error",
              "Invalid encoded request: EOF while parsing a value at line 1 column 0")])
unpadded = encode(CAPABILITIES_REQUEST + " ").rstrip("=")
assert len(unpadded) % 4 != 0
check("value without padding",
      ["--request-base64", unpadded],
      [failed(NIL, None, "protocol_error", "Invalid encoded request: Invalid padding")])
check("value with a line break",
      ["--request-base64", encode(CAPABILITIES_REQUEST) + "\n"],
      [failed(NIL, None, "protocol_error",
              "Invalid encoded request: Invalid symbol 10, offset %d." % len(encode(CAPABILITIES_REQUEST)))])
check("encoded text that is not a request",
      ["--request-base64", encode("null")],
      [failed(NIL, None, "protocol_error",
              "Invalid encoded request: invalid type: null, expected internally tagged enum "
              "WorkerRequest at line 1 column 4")])
check("encoded bytes that are not UTF-8 inside a string",
      ["--request-base64", base64.b64encode(b'{"action":"get_capabilities","x":"\xff"}').decode()],
      [failed(NIL, None, "protocol_error",
              "Invalid encoded request: invalid unicode code point at line 1 column 36")])
check("wrong protocol version",
      ["--request-base64", encode(CAPABILITIES_REQUEST.replace('"protocol_version":3', '"protocol_version":2'))],
      [failed(ID, None, "protocol_error", "Worker protocol error: Unsupported worker protocol 2; expected 3")])
check("a request from the command line ignores standard input",
      ["--request-base64", encode(CAPABILITIES_REQUEST)], [CAPABILITIES_EVENT],
      stdin=(CAPABILITIES_REQUEST + "\n").encode())

# ---- standard-input mode -------------------------------------------------------------------------

check("option as the last argument reads standard input",
      ["x", "--request-base64"], [CAPABILITIES_EVENT], stdin=(CAPABILITIES_REQUEST + "\n").encode())
check("option joined with = is not the option",
      ["--request-base64=" + encode("null")], [CAPABILITIES_EVENT],
      stdin=(CAPABILITIES_REQUEST + "\n").encode())
check("empty standard input", [], [])
check("blank lines of every kind are skipped",
      [], [CAPABILITIES_EVENT],
      stdin=b"\n  \n\t\r\n\xc2\xa0\xe3\x80\x80\n\x0b\x0c\n" + CAPABILITIES_REQUEST.encode() + b"\n\n")
check("CRLF line ends and a last line without a line end",
      [], [CAPABILITIES_EVENT, CAPABILITIES_EVENT],
      stdin=(CAPABILITIES_REQUEST + "\r\n" + CAPABILITIES_REQUEST).encode())
check("a no-break space after a request is trailing text, and reading goes on",
      [], [failed(NIL, None, "protocol_error",
                  "Invalid JSON request: trailing characters at line 1 column %d" % (len(CAPABILITIES_REQUEST) + 1)),
           CAPABILITIES_EVENT],
      stdin=(CAPABILITIES_REQUEST + "\u00a0\n" + CAPABILITIES_REQUEST + "\n").encode())
check("white space the JSON reader does not allow",
      [], [failed(NIL, None, "protocol_error", "Invalid JSON request: expected value at line 1 column 1")],
      stdin=b"\x0c" + CAPABILITIES_REQUEST.encode() + b"\n")
check("invalid UTF-8 ends reading",
      [], [CAPABILITIES_EVENT, failed(NIL, None, "io_error", "stream did not contain valid UTF-8")],
      stdin=CAPABILITIES_REQUEST.encode() + b"\n\xff\xfe\n" + CAPABILITIES_REQUEST.encode() + b"\n")
ids = ["00000000-0000-4000-8000-00000000000%d" % i for i in range(1, 4)]
check("three requests answered in order",
      [], [failed(ids[0], None, "protocol_error", "Worker protocol error: Unsupported worker protocol 1; expected 3"),
           CAPABILITIES_EVENT.replace(ID, ids[1]),
           failed(NIL, None, "protocol_error", "Invalid JSON request: missing field `request_id`")],
      stdin=("\n".join([
          '{"action":"get_capabilities","protocol_version":1,"request_id":"%s"}' % ids[0],
          '{"request_id":"%s","protocol_version":3,"action":"get_capabilities"}' % ids[1].upper(),
          '{"action":"inspect_pair","protocol_version":3}',
      ]) + "\n").encode())
check("a request whose message needs escaping",
      [], [failed(NIL, None, "protocol_error",
                  'Invalid JSON request: invalid type: string "a\\"b\\\\c", expected u16')],
      stdin=b'{"action":"get_capabilities","request_id":"%s","protocol_version":"a\\"b\\\\c"}\n' % ID.encode())


# ---- pair inspection on generated files ---------------------------------------------------------

def inspect_request(up, down):
    return ('{"action":"inspect_pair","protocol_version":3,"request_id":"%s","up_path":"%s","down_path":"%s"}'
            % (ID, up, down))


def jpeg_source(path, role):
    return ('{"path":"%s","role":"%s","format":"jpeg","width":512,"height":512,"bitDepth":8,"camera":null,'
            '"rawCapable":false,"iso":null,"baselineExposureEv":null}' % (path, role))


def dng_source(path, role, baseline):
    return ('{"path":"%s","role":"%s","format":"dng","width":512,"height":512,"bitDepth":16,'
            '"camera":"DJI FCA188","rawCapable":true,"iso":100.0,"baselineExposureEv":%s}' % (path, role, baseline))


def inspected(up, down, warnings, dng_eligible=False,
              sphere='{"yawDegrees":0.0,"pitchDegrees":0.6000061,"rollDegrees":-0.30000305}'):
    return ('{"event":"pair_inspected","request_id":"%s","payload":{"pairId":"*","up":%s,"down":%s,'
            '"warnings":[%s],"recommendedWidth":2048,"dngEligible":%s,"suggestedSphere":%s}}'
            % (ID, up, down, ",".join('"%s"' % w for w in warnings), "true" if dng_eligible else "false", sphere))


REVERSED = "The selected filenames appear to be reversed. Use Swap before stitching."
NO_UP = "The UP role was assigned manually because its filename has no _UP marker."
NO_DOWN = "The DOWN role was assigned manually because its filename has no _DOWN marker."
MIXED = ("Mixed JPG/DNG sources can be stitched, but the result is limited by the 8-bit JPG source "
         "and Linear DNG export is disabled.")
SIZES = "The two source dimensions differ; output resolution uses the smaller fisheye."


NOT_RAW = "Could not decode DNG: Unsupported file format or not RAW file"
NOT_RAW_FILES = [("JPEG", "JPEG_UP.DNG"), ("PNG", "PNG_UP.DNG"), ("TIFF", "TIFF_UP.DNG")]


def write_not_raw_files(folder):
    """The NOT_RAW_FILES in folder: a sample JPEG, a 16 x 16 PNG and an 8 x 8 RGB TIFF, each
    renamed as a DNG; make_sample_pair must have run there."""
    shutil.copy(os.path.join(folder, "DJI_0001_UP.JPG"), os.path.join(folder, "JPEG_UP.DNG"))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes([90, 120, 200]) * 16 for _ in range(16))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    entries = [(256, 3, 8), (257, 3, 8), (258, 3, 8), (259, 3, 1), (262, 3, 2), (273, 4, 0),
               (277, 3, 3), (278, 3, 8), (279, 4, 192)]
    strip = 10 + 12 * len(entries) + 4
    tiff = b"II*\0" + struct.pack("<IH", 8, len(entries))
    for tag, kind, value in entries:
        tiff += struct.pack("<HHII", tag, kind, 1, strip if tag == 273 else value)
    tiff += struct.pack("<I", 0) + bytes([128, 64, 32]) * 64
    for name, data in (("PNG_UP.DNG", png), ("TIFF_UP.DNG", tiff)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def stripped_dng(source, destination):
    """A copy of a sample DNG whose raw strip is labelled lossless JPEG and points at the file's
    own header, as in camera DNGs whose raw data was stripped: LibRaw finds no JPEG stream there,
    reports nothing and leaves its raw buffer unset."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    ifd = struct.unpack("<I", data[4:8])[0]
    for k in range(struct.unpack("<H", data[ifd:ifd + 2])[0]):
        at = ifd + 2 + 12 * k
        tag = struct.unpack("<H", data[at:at + 2])[0]
        if tag == 259:
            data[at + 8:at + 10] = struct.pack("<H", 7)
        elif tag == 273:
            data[at + 8:at + 12] = struct.pack("<I", 0)
    with open(destination, "wb") as f:
        f.write(data)


def plain_tiles_dng(source, destination, side=256):
    """A copy of a sample DNG whose raw strip is cut into side x side tiles stored plainly, a valid
    layout this LibRaw reads straight on as if it were one strip: a new IFD0 at the end, holding
    the old one's entries (their values stay where they are) with the strip's tags turned into
    the tiles', then the tiles."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    ifd = struct.unpack("<I", data[4:8])[0]
    entries = {}
    for k in range(struct.unpack("<H", data[ifd:ifd + 2])[0]):
        at = ifd + 2 + 12 * k
        entries[struct.unpack("<H", data[at:at + 2])[0]] = data[at + 2:at + 12]
    width = struct.unpack("<I", entries[256][6:10])[0]
    height = struct.unpack("<I", entries[257][6:10])[0]
    strip = struct.unpack("<I", entries[273][6:10])[0]
    for tag in (273, 278, 279):
        del entries[tag]
    across, down = -(-width // side), -(-height // side)
    count = across * down
    ifd_at = len(data) + len(data) % 2
    lists_at = ifd_at + 2 + 12 * (len(entries) + 4) + 4
    tiles_at = lists_at + 8 * count
    entries[322] = struct.pack("<HII", 4, 1, side)
    entries[323] = struct.pack("<HII", 4, 1, side)
    entries[324] = struct.pack("<HII", 4, count, lists_at)
    entries[325] = struct.pack("<HII", 4, count, lists_at + 4 * count)
    tiles = bytearray()
    for ty in range(down):
        for tx in range(across):
            for y in range(ty * side, ty * side + side):
                row = bytearray(2 * side)
                if y < height:
                    x0, x1 = tx * side, min(width, tx * side + side)
                    row[:2 * (x1 - x0)] = data[strip + 2 * (y * width + x0):strip + 2 * (y * width + x1)]
                tiles += row
    tile_bytes = 2 * side * side
    data += bytes(ifd_at - len(data))
    data += struct.pack("<H", len(entries))
    for tag in sorted(entries):
        data += struct.pack("<H", tag) + entries[tag]
    data += struct.pack("<I", 0)
    data += b"".join(struct.pack("<I", tiles_at + i * tile_bytes) for i in range(count))
    data += struct.pack("<I", tile_bytes) * count
    data += tiles
    data[4:8] = struct.pack("<I", ifd_at)
    with open(destination, "wb") as f:
        f.write(data)


def inspection_cases(folder):
    subprocess.run([MAKE_SAMPLE_PAIR, folder], check=True, capture_output=True)
    shutil.copy(os.path.join(folder, "DJI_0001_UP.JPG"), os.path.join(folder, "left_UPPER.jpg"))
    shutil.copy(os.path.join(folder, "DJI_0001_DOWN.JPG"), os.path.join(folder, "right.jpeg"))
    with open(os.path.join(folder, "DJI_0001_DOWN.JPG"), "rb") as f:
        jpeg = f.read()
    with open(os.path.join(folder, "cut_UP.jpg"), "wb") as f:
        f.write(jpeg[:200])
    open(os.path.join(folder, "empty_UP.jpg"), "wb").close()
    with open(os.path.join(folder, "DJI_0001_UP.DNG"), "rb") as f:
        dng = f.read()
    with open(os.path.join(folder, "broken_UP.dng"), "wb") as f:
        f.write(dng[:300])
    write_not_raw_files(folder)
    stripped_dng(os.path.join(folder, "DJI_0001_UP.DNG"), os.path.join(folder, "stripped_UP.DNG"))

    up_jpg, down_jpg = "DJI_0001_UP.JPG", "DJI_0001_DOWN.JPG"
    up_dng, down_dng = "DJI_0001_UP.DNG", "DJI_0001_DOWN.DNG"
    cases = [
        ("JPEG pair", up_jpg, down_jpg,
         inspected(jpeg_source(up_jpg, "up"), jpeg_source(down_jpg, "down"), [])),
        ("DNG pair", up_dng, down_dng,
         inspected(dng_source(up_dng, "up", "0.5"), dng_source(down_dng, "down", "0.3"), [], dng_eligible=True)),
        ("mixed pair", up_jpg, down_dng,
         inspected(jpeg_source(up_jpg, "up"), dng_source(down_dng, "down", "0.3"), [MIXED])),
        ("swapped names", down_jpg, up_jpg,
         inspected(jpeg_source(down_jpg, "up"), jpeg_source(up_jpg, "down"), [REVERSED])),
        ("unmarked names", "left_UPPER.jpg", "right.jpeg",
         inspected(jpeg_source("left_UPPER.jpg", "up"), jpeg_source("right.jpeg", "down"), [NO_UP, NO_DOWN])),
        ("one file twice", up_jpg, up_jpg,
         inspected(jpeg_source(up_jpg, "up"), jpeg_source(up_jpg, "down"), [REVERSED],
                   sphere='{"yawDegrees":0.0,"pitchDegrees":0.5,"rollDegrees":-0.19999695}')),
        ("unsupported extension wins over a missing DOWN", "pano.gif", "missing.jpg",
         failed(ID, None, "unsupported_format", "Unsupported input format: pano.gif")),
        ("missing file", up_jpg, "missing_DOWN.jpg",
         failed(ID, None, "io_error", "I/O error: No such file or directory (os error 2)")),
        ("empty file", "empty_UP.jpg", down_jpg,
         failed(ID, None, "unsupported_format", "Image error: The image format could not be determined")),
        ("header cut short", "cut_UP.jpg", down_jpg,
         failed(ID, None, "unsupported_format", "Image error: JPEG header ended before the frame size")),
        ("broken DNG", "broken_UP.dng", down_dng,
         failed(ID, None, "dng_decode_failed", "Could not decode DNG: Input/output error")),
        # Only the development finds the pixel data missing; the header reads fine.
        ("DNG whose pixel data is not there", "stripped_UP.DNG", down_dng,
         inspected(dng_source("stripped_UP.DNG", "up", "0.5"), dng_source(down_dng, "down", "0.3"), [],
                   dng_eligible=True)),
    ]
    cases += [("%s named .DNG" % kind, name, down_dng, failed(ID, None, "dng_decode_failed", NOT_RAW))
              for kind, name in NOT_RAW_FILES]
    # A NUL in a path: the probes' own order and words (the JSON text carries it as \u0000).
    nul_failed = '{"event":"failed","request_id":"%s","job_id":null,"code":"%s","message":"%s"}'
    cases += [
        ("NUL in a DNG path", "a\\u0000b_UP.dng", down_jpg,
         nul_failed % (ID, "dng_decode_failed", "Could not decode DNG: DNG path contains a null byte")),
        ("NUL in a JPEG path", "a\\u0000b_UP.jpg", down_jpg,
         nul_failed % (ID, "io_error", "I/O error: file name contained an unexpected NUL byte")),
        ("extension before the NUL", "a\\u0000b_UP.tif", down_jpg,
         nul_failed % (ID, "unsupported_format", "Unsupported input format: a\\u0000b_UP.tif")),
        ("UP before DOWN", "pano.tif", "a\\u0000b.dng",
         failed(ID, None, "unsupported_format", "Unsupported input format: pano.tif")),
    ]
    for name, up, down, line in cases:
        check("inspect: " + name, [], [line], stdin=(inspect_request(up, down) + "\n").encode(),
              cwd=folder, mask_pair_ids=True)
    # The same request through the command line, as the desktop app sends it.
    check("inspect: command-line form", ["--request-base64", encode(inspect_request(up_jpg, down_dng))],
          [cases[2][3]], cwd=folder, mask_pair_ids=True)


with tempfile.TemporaryDirectory() as sample_folder:
    inspection_cases(sample_folder)


# ---- sources that would block -------------------------------------------------------------------

NOT_REGULAR = "I/O error: Not a regular file (a pipe, socket or device cannot be read as an image)"


def blocking_source_cases():
    """A FIFO, a link to one, and a link to the worker's own standard input (which the app keeps
    open and never writes): each is answered at once by one failed event, in both source formats.
    """
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([MAKE_SAMPLE_PAIR, folder], check=True, capture_output=True)
        os.mkfifo(os.path.join(folder, "fifo"))
        for name, target in [("x_UP.jpg", "fifo"), ("y_UP.dng", "fifo"),
                             ("stdin_UP.jpg", "/dev/stdin"), ("stdin_UP.dng", "/dev/stdin")]:
            os.symlink(target, os.path.join(folder, name))
        os.mkfifo(os.path.join(folder, "plain_UP.jpg"))
        for up in ["plain_UP.jpg", "x_UP.jpg", "y_UP.dng", "stdin_UP.jpg", "stdin_UP.dng"]:
            request = inspect_request(up, "DJI_0001_DOWN.JPG")
            # Standard input stays open and silent while the worker runs, as the app keeps it.
            worker = subprocess.Popen([GORVANE, "--request-base64", encode(request)], cwd=folder,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
            try:
                worker.wait(timeout=5)
            except subprocess.TimeoutExpired:
                worker.kill()
                worker.communicate()
                failures.append("blocking source %s: no answer within 5 s" % up)
                continue
            out, err = worker.communicate()
            expected = (failed(ID, None, "io_error", NOT_REGULAR) + "\n").encode()
            if out != expected or err or worker.returncode != 0:
                failures.append("blocking source %s: exit %d, stdout %r, stderr %r"
                                % (up, worker.returncode, out, err))


blocking_source_cases()


# ---- long standard-input lines ------------------------------------------------------------------

def long_line_case():
    """A long line costs time in proportion to its length: the line end is searched once per byte
    read, not again over the whole unfinished line after every read. The lines start with a byte
    that is not UTF-8, so answering them costs next to nothing and the time measured is the
    reading. The check compares the reading of two lengths, 8 times apart, each the lesser CPU
    time of two runs with the start-up of an empty stream taken off: a reader that stays linear
    costs about 8 times more, one that searches again per read about 64 times more. A ratio holds
    on a busy machine and in a build with sanitizers, where a fixed bound does not; the figure
    itself is the bench's (bench/worker_input_bench.py)."""
    expected = (failed(NIL, None, "io_error", "stream did not contain valid UTF-8") + "\n").encode()

    def feed(fd, data):
        with os.fdopen(fd, "wb") as pipe:
            try:
                pipe.write(data)
            except BrokenPipeError:
                pass

    def cpu_of(data):
        best = None
        for _ in range(2):
            # Through a pipe of one page, so every read brings at most 4 KiB: a reader that
            # searched the unfinished line again per read would then pay for it many times over.
            read_end, write_end = os.pipe()
            fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ
            before = os.times()
            worker = subprocess.Popen([GORVANE], stdin=read_end, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
            os.close(read_end)
            feeder = threading.Thread(target=feed, args=(write_end, data))
            feeder.start()
            out, err = worker.communicate(timeout=300)
            feeder.join()
            after = os.times()
            result = subprocess.CompletedProcess(worker.args, worker.returncode, out, err)
            cpu = ((after.children_user - before.children_user)
                   + (after.children_system - before.children_system))
            best = cpu if best is None else min(best, cpu)
        return best, result

    start_up, _ = cpu_of(b"")
    costs = {}
    for megabytes in (8, 64):
        line = b"\xff" + b"a" * (megabytes << 20) + b"\n"
        cpu, result = cpu_of(line + CAPABILITIES_REQUEST.encode() + b"\n")
        if result.stdout != expected or result.returncode != 0:
            failures.append("long line of %d MB: exit %d, stdout %r"
                            % (megabytes, result.returncode, result.stdout[:300]))
        costs[megabytes] = max(cpu - start_up, 0.0)
    # The floor keeps a short reading, lost in the noise of the start-up, from making any ratio.
    if costs[64] > 24 * max(costs[8], 0.05):
        failures.append("long line: %.2f s of CPU to read 64 MB against %.2f s for 8 MB"
                        % (costs[64], costs[8]))


long_line_case()


# ---- closed output --------------------------------------------------------------------------------

def closed_stdout_case():
    """The reader of stdout goes away at once: the worker still answers every request and exits 0."""
    many = (CAPABILITIES_REQUEST + "\n").encode() * 2000
    read_end, write_end = os.pipe()
    os.close(read_end)
    with tempfile.TemporaryFile() as err:
        # Without a driver each probe is quick; 2000 device probes would only test the driver.
        result = subprocess.run([GORVANE], input=many, stdout=write_end, stderr=err, timeout=60,
                                env=dict(os.environ, **NO_VULKAN_DRIVER))
        os.close(write_end)
        err.seek(0)
        err_text = err.read()
    if result.returncode != 0 or err_text:
        failures.append("closed stdout: exit %d, stderr %r" % (result.returncode, err_text))


closed_stdout_case()


def unreadable_stdin_case():
    """Standard input that cannot be read at all is reported with the system's text."""
    folder = os.open("/", os.O_RDONLY)
    try:
        result = subprocess.run([GORVANE], stdin=folder, capture_output=True, timeout=60)
    finally:
        os.close(folder)
    expected = (failed(NIL, None, "io_error", "Is a directory (os error 21)") + "\n").encode()
    if result.returncode != 0 or result.stdout != expected or result.stderr:
        failures.append("unreadable stdin: exit %d, stdout %r, stderr %r"
                        % (result.returncode, result.stdout, result.stderr))


unreadable_stdin_case()


def streaming_case():
    """Each line is answered as soon as it arrives, before standard input ends."""
    worker = subprocess.Popen([GORVANE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        for _ in range(2):
            worker.stdin.write((CAPABILITIES_REQUEST + "\n").encode())
            worker.stdin.flush()
            line = worker.stdout.readline()
            if line != (CAPABILITIES_EVENT + "\n").encode():
                failures.append("streaming: got %r" % line)
                break
        worker.stdin.close()
        rest = worker.stdout.read()
        status = worker.wait(timeout=60)
        if rest or status != 0 or worker.stderr.read():
            failures.append("streaming: trailing output %r or exit %d" % (rest, status))
    finally:
        if worker.poll() is None:
            worker.kill()


streaming_case()


# ---- preview and export flows on generated pairs --------------------------------------------------

JOB = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
NEUTRAL_COLOR = ('{"version":2,"exposureEv":0,"brightness":0,"contrast":0,"highlights":0,"shadows":0,'
                 '"saturation":0,"vibrance":0,"warmth":0,"tint":0,"clarity":0,"sharpening":0,'
                 '"noiseReduction":0}')


def settings_json(width=2048, down_yaw="0", fmt_extra=""):
    lens = '{"centerX":0,"centerY":0,"radiusScale":1,"yawDegrees":%s,"rollDegrees":%s}'
    return ('{"presetId":"dji-avata360","presetVersion":2,"renderProfileId":"dji-avata360-natural-v1",'
            '"outputWidth":%d,"fovDegrees":194,"seamFeatherDegrees":4,"up":%s,"down":%s,'
            '"sphere":{"yawDegrees":0,"pitchDegrees":0,"rollDegrees":0},"color":%s,'
            '"autoAlign":true,"exposureMatch":true,"multibandLevels":4}'
            % (width, lens % ("0", "0"), lens % (down_yaw, "180"), NEUTRAL_COLOR))


def preview_request(up, down, destination, defer=True, settings=None):
    return ('{"action":"render_preview","protocol_version":3,"request_id":"%s","job_id":"%s",'
            '"up_path":"%s","down_path":"%s","destination":"%s","settings":%s,"defer_display_render":%s}'
            % (ID, JOB, up, down, destination, settings or settings_json(), "true" if defer else "false"))


def export_request(up, down, destination, fmt, settings=None):
    return ('{"action":"start_export","protocol_version":3,"request_id":"%s","job_id":"%s",'
            '"up_path":"%s","down_path":"%s","settings":%s,"export":{"destination":"%s","format":"%s",'
            '"jpegQuality":90,"embedMetadata":true,"tiffProfile":"prophoto"}}'
            % (ID, JOB, up, down, settings or settings_json(), destination, fmt))


# A setting no 64-bit float can hold is refused as the line is read, before a source is opened:
# an exponent at the limit of a 64-bit integer like a plainly too large number.
for huge in ("1e400", "222e9223372036854775807", "-222e0000009223372036854775807"):
    huge_request = preview_request("DJI_0001_UP.JPG", "DJI_0001_DOWN.JPG", "preview.jpg",
                                   settings=settings_json().replace('"seamFeatherDegrees":4',
                                                                    '"seamFeatherDegrees":' + huge))
    check("seamFeatherDegrees %s" % huge, [],
          [failed(NIL, None, "protocol_error",
                  "Invalid JSON request: number out of range at line 1 column %d"
                  % (huge_request.index(huge) + len(huge)))],
          stdin=(huge_request + "\n").encode())


def progress(stage, percent, message):
    return ('{"event":"progress","request_id":"%s","payload":{"jobId":"%s","stage":"%s","progress":%d,'
            '"message":"%s"}}' % (ID, JOB, stage, percent, message))


def band_percents(height, rows_per_band, base, scale):
    """Progress after each projection band: base + floor(scale * p / 100) (the preview's /3 is
    written as scale 100/3 with p // 3), p = rows done / height * 100 rounded half away from zero."""
    out = []
    for done in range(rows_per_band, height + rows_per_band, rows_per_band):
        done = min(done, height)
        p = int(done / height * 100 + 0.5)
        out.append(base + (p // 3 if scale is None else (scale * p) // 100))
    return out


def preview_progress(used_gpu):
    lines = [progress("decode", 5, "Developing source images"),
             progress("decode", 35, "Developing DOWN image"),
             progress("align", 45, "Optimizing overlap alignment"),
             progress("project", 58, "Projecting preview")]
    if not used_gpu:
        lines += [progress("project", p, "Projecting preview on CPU") for p in band_percents(512, 32, 58, None)]
    return lines + [progress("encode", 94, "Encoding preview"), progress("complete", 100, "Preview ready")]


def export_progress(fmt, height):
    rows = 32 if fmt == "jpg" else 16
    lines = [progress("decode", 2, "Developing UP source"),
             progress("decode", 18, "Developing DOWN source"),
             progress("align", 35, "Optimizing alignment and exposure")]
    lines += [progress("project", p, "Projecting panorama") for p in band_percents(height, rows, 40, 42)]
    if fmt != "dng":
        lines.append(progress("blend", 83, "Applying clarity and adaptive detail"))
    return lines + [progress("encode", 92, "Writing output file")]


def run_lines(request, cwd, env=None, limit=None):
    status, out, err = run([], (request + "\n").encode(), cwd, env, limit)
    return status, out.decode(errors="replace").splitlines(), err


def image_size(path):
    """Width and height from the file's own header (JPEG SOF, PNG IHDR, TIFF/DNG IFD0)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"\xff\xd8":
        i = 2
        while i + 9 < len(data):
            marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
            if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
                h, w = struct.unpack(">HH", data[i + 5:i + 9])
                return w, h
            i += 2 + length
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return struct.unpack(">II", data[16:24])
    if data[:4] == b"II*\x00":
        ifd = struct.unpack("<I", data[4:8])[0]
        count = struct.unpack("<H", data[ifd:ifd + 2])[0]
        size = {}
        for k in range(count):
            tag, typ, _, value = struct.unpack("<HHII", data[ifd + 2 + 12 * k:ifd + 14 + 12 * k])
            if tag in (256, 257):
                size[tag] = value & 0xFFFF if typ == 3 else value
        return size.get(256), size.get(257)
    return None


def tool_reads(fmt, path):
    """Problems the installed independent readers find in the file, as texts."""
    problems = []
    checks = [(["vips", "avg", path], "vips")]
    if fmt == "png":
        checks.append((["pngcheck", path], "pngcheck"))
    if fmt in ("tiff", "dng"):
        checks.append((["tiffinfo", "-D", path], "tiffinfo"))
    if fmt == "jpg":
        checks.append((["djpeg", "-outfile", os.devnull, path], "djpeg"))
    for args, name in checks:
        if args[0] in MISSING_READERS:
            continue
        result = subprocess.run(args, capture_output=True, timeout=120)
        if result.returncode != 0:
            problems.append("%s: %r" % (name, result.stderr[-300:]))
    if "exiftool" not in MISSING_READERS:
        result = subprocess.run(["exiftool", "-s", "-XMP-GPano:ProjectionType",
                                 "-XMP-GPano:FullPanoWidthPixels", path], capture_output=True, timeout=60)
        text = result.stdout.decode(errors="replace")
        if "equirectangular" not in text or "FullPanoWidthPixels" not in text:
            problems.append("exiftool: no GPano tags in %r" % text)
    return problems


def decoded_rgb(path):
    """The JPEG's 8-bit RGB samples and size, decoded by libjpeg-turbo's djpeg as binary PPM."""
    result = subprocess.run(["djpeg", "-pnm", path], capture_output=True, timeout=60, check=True)
    data = result.stdout
    fields, at = [], 0
    while len(fields) < 4:  # P6, width, height, maximum, each followed by one white-space byte
        end = at
        while data[end:end + 1] not in (b" ", b"\n", b"\t", b"\r"):
            end += 1
        if end > at:
            fields.append(data[at:end])
        at = end + 1
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("unexpected PPM header %r" % fields)
    return int(fields[1]), int(fields[2]), data[at:]


def rmse_percent(path_a, path_b):
    """Root-mean-square difference of two JPEGs of one size, in percent of full scale; None when
    the sizes differ."""
    wa, ha, a = decoded_rgb(path_a)
    wb, hb, b = decoded_rgb(path_b)
    if (wa, ha) != (wb, hb) or len(a) != len(b):
        return None
    total = sum((x - y) * (x - y) for x, y in zip(a, b))
    return 100.0 * (total / len(a)) ** 0.5 / 255.0


def black_dng(source, destination):
    """A copy of a sample DNG whose raw strip (the one strip its IFD0 names) is all zeros."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    ifd = struct.unpack("<I", data[4:8])[0]
    count = struct.unpack("<H", data[ifd:ifd + 2])[0]
    tags = {}
    for k in range(count):
        tag, _, _, value = struct.unpack("<HHII", data[ifd + 2 + 12 * k:ifd + 14 + 12 * k])
        tags[tag] = value
    offset, length = tags[273], tags[279]
    data[offset:offset + length] = bytes(length)
    with open(destination, "wb") as f:
        f.write(data)


def preview_ready_checks(name, line, destination, profile):
    """The ready event's fixed fields compared as text; the optimiser's numbers checked by range."""
    event = json.loads(line)
    payload = event.get("payload", {})
    fixed = {k: payload.get(k) for k in ("path", "width", "height", "renderProfileId")}
    want = {"path": destination, "width": 1024, "height": 512, "renderProfileId": profile}
    problems = []
    if event.get("event") != "preview_ready" or event.get("request_id") != ID or fixed != want:
        problems.append("ready event %r" % line)
    roll, yaw = payload.get("appliedDownRoll"), payload.get("appliedDownYaw")
    if not isinstance(roll, float) or not isinstance(yaw, float) or abs(yaw + roll - 180) > 6:
        problems.append("applied DOWN angles %r %r" % (yaw, roll))
    if not isinstance(payload.get("appliedBaseExposureEv"), float):
        problems.append("base exposure %r" % payload.get("appliedBaseExposureEv"))
    suggestion = payload.get("suggestedColor", "absent")
    if suggestion is not None and (not isinstance(suggestion, dict) or suggestion.get("version") != 2):
        problems.append("suggestion %r" % suggestion)
    if problems:
        failures.append("%s: %s" % (name, "; ".join(problems)))
    return payload


def flow_cases(folder):
    subprocess.run([MAKE_SAMPLE_PAIR, folder], check=True, capture_output=True)
    pairs = {"JPEG": ("DJI_0001_UP.JPG", "DJI_0001_DOWN.JPG", "neutral-v1"),
             "DNG": ("DJI_0001_UP.DNG", "DJI_0001_DOWN.DNG", "dji-avata360-natural-v1")}
    # Each pair once on the machine's GPU (lavapipe in CI) and once with no Vulkan driver, which is
    # the CPU fallback's path. Both with the leak checker of a sanitizer build on: what the driver
    # keeps for itself is named in the worker's own suppressions, anything else left behind fails.
    # Under a memory limit (far_data_limit) the preview takes the CPU's path as well.
    paths = [("GPU", None, None), ("no driver", NO_VULKAN_DRIVER, None),
             ("memory limit", None, far_data_limit)]
    for (kind, (up, down, profile)), (path_name, env, limit) in (
            (p, e) for p in pairs.items() for e in paths):
        name = "preview: %s pair, %s" % (kind, path_name)
        destination = os.path.join(folder, "previews", "%s %s.jpg" % (kind, path_name))
        status, lines, err = run_lines(preview_request(up, down, destination), folder, env, limit)
        if status != 0 or err or not lines:
            failures.append("%s: exit %d, stderr %r, %d lines" % (name, status, err, len(lines)))
            continue
        payload = preview_ready_checks(name, lines[-1], destination, profile)
        if payload.get("usedGpu") is not (path_name == "GPU" and GPU_BACKEND == "vulkan"):
            failures.append("%s: usedGpu %r" % (name, payload.get("usedGpu")))
        expected = preview_progress(payload.get("usedGpu") is True)
        if lines[:-1] != expected:
            failures.append("%s: progress\n  got:      %r\n  expected: %r" % (name, lines[:-1], expected))
        if image_size(destination) != (1024, 512):
            failures.append("%s: preview file size %r" % (name, image_size(destination)))

    # The GPU pass and the CPU fallback render the same preview: within 1 % RMSE of full scale
    # (JPEG coding and the two paths' float rounding account for the rest).
    for kind in pairs:
        gpu, cpu = (os.path.join(folder, "previews", "%s %s.jpg" % (kind, p)) for p in ("GPU", "no driver"))
        if os.path.exists(gpu) and os.path.exists(cpu) and "djpeg" not in MISSING_READERS:
            error = rmse_percent(gpu, cpu)
            if error is None or error >= 1.0:
                failures.append("preview: %s pair, GPU against no driver: RMSE %r %%" % (kind, error))
        limited = os.path.join(folder, "previews", "%s memory limit.jpg" % kind)
        if os.path.exists(cpu) and os.path.exists(limited) and (
                open(cpu, "rb").read() != open(limited, "rb").read()):
            failures.append("preview: %s pair, memory limit against no driver: the files differ" % kind)

    # Exports of the DNG pair to every format, and of the JPEG pair to the 8-bit format.
    exports = [("dng pair", "DNG", "jpg"), ("dng pair", "DNG", "png"), ("dng pair", "DNG", "tiff"),
               ("dng pair", "DNG", "dng"), ("jpeg pair", "JPEG", "jpg")]
    for label, kind, fmt in exports:
        up, down, _ = pairs[kind]
        name = "export: %s to %s" % (label, fmt)
        destination = os.path.join(folder, "pano_%s.%s" % (kind, fmt))
        expected = export_progress(fmt, 1024) + [
            progress("complete", 100, "Export complete"),
            '{"event":"export_complete","request_id":"%s","job_id":"%s","destination":"%s"}'
            % (ID, JOB, destination)]
        check(name, [], expected, stdin=(export_request(up, down, destination, fmt) + "\n").encode(),
              cwd=folder)
        if not os.path.exists(destination):
            continue
        if image_size(destination) != (2048, 1024):
            failures.append("%s: file size %r" % (name, image_size(destination)))
        for problem in tool_reads(fmt, destination):
            failures.append("%s: %s" % (name, problem))

    up_jpg, down_jpg, _ = pairs["JPEG"]
    check("export: DNG output from JPEG sources fails before any progress", [],
          [failed(ID, JOB, "invalid_settings",
                  "Invalid stitch settings: Linear DNG export requires two DNG sources")],
          stdin=(export_request(up_jpg, "DJI_0001_DOWN.DNG", "out.dng", "dng") + "\n").encode(), cwd=folder)
    check("export: DNG output with an unsupported source fails on that path", [],
          [failed(ID, JOB, "unsupported_format", "Unsupported input format: pano.gif")],
          stdin=(export_request("pano.gif", "DJI_0001_DOWN.DNG", "out.dng", "dng") + "\n").encode(),
          cwd=folder)
    check("export: a name longer than the file system takes fails before any progress", [],
          [failed(ID, JOB, "io_error", "I/O error: File name too long (os error 36)")],
          stdin=(export_request(up_jpg, down_jpg, "p" * 252 + ".jpg", "jpg") + "\n").encode(),
          cwd=folder)
    # The writer cannot make the destination's folder (a file stands in its place): the failure
    # comes after the report at 92 and there is none at 100.
    blocked = os.path.join(folder, up_jpg, "pano.jpg")
    check("export: writer failure after 92, never 100", [],
          export_progress("jpg", 1024) + [
              failed(ID, JOB, "io_error", "I/O error: Not a directory (os error 20)")],
          stdin=(export_request(up_jpg, down_jpg, blocked, "jpg") + "\n").encode(), cwd=folder)
    # A black pair: the preview still renders, and there is nothing to suggest a colour from.
    for role in ("UP", "DOWN"):
        black_dng(os.path.join(folder, "DJI_0001_%s.DNG" % role), os.path.join(folder, "BLACK_%s.DNG" % role))
    destination = os.path.join(folder, "black.jpg")
    status, lines, err = run_lines(preview_request("BLACK_UP.DNG", "BLACK_DOWN.DNG", destination), folder,
                                   NO_VULKAN_DRIVER)
    if status != 0 or err or not lines:
        failures.append("preview: black pair: exit %d, stderr %r, %d lines" % (status, err, len(lines)))
    else:
        payload = preview_ready_checks("preview: black pair", lines[-1], destination, "dji-avata360-natural-v1")
        if "suggestedColor" not in payload or payload["suggestedColor"] is not None:
            failures.append("preview: black pair: suggestion %r" % payload.get("suggestedColor", "absent"))

    # A DNG whose pixel data is not there, and files LibRaw does not take under a DNG's name: the
    # development fails in the decoder's words, before anything is rendered or written.
    stripped_dng(os.path.join(folder, "DJI_0001_UP.DNG"), os.path.join(folder, "stripped_UP.DNG"))
    write_not_raw_files(folder)
    missing = "Could not decode DNG: DNG pixel data is missing, truncated or corrupt"
    unreadable = [("DNG whose pixel data is not there", "stripped_UP.DNG", missing)]
    unreadable += [("%s named .DNG" % kind, name, NOT_RAW) for kind, name in NOT_RAW_FILES]
    plain_tiles_dng(os.path.join(folder, "DJI_0001_UP.DNG"), os.path.join(folder, "tiled_UP.DNG"))
    unreadable += [("DNG in plain tiles", "tiled_UP.DNG",
                    "Could not decode DNG: DNG pixel data in this layout cannot be read by this LibRaw")]
    for label, up, message in unreadable:
        destination = os.path.join(folder, "unreadable.jpg")
        check("preview: %s" % label, [],
              [progress("decode", 5, "Developing source images"),
               failed(ID, JOB, "dng_decode_failed", message)],
              stdin=(preview_request(up, "DJI_0001_DOWN.DNG", destination) + "\n").encode(), cwd=folder,
              env=NO_VULKAN_DRIVER)
        check("export: %s" % label, [],
              [progress("decode", 2, "Developing UP source"), failed(ID, JOB, "dng_decode_failed", message)],
              stdin=(export_request(up, "DJI_0001_DOWN.DNG", destination, "jpg") + "\n").encode(),
              cwd=folder)
        if os.path.exists(destination):
            failures.append("%s: an output file was written" % label)

    # Settings the worker refuses: one failed line, before any progress and before any file is read.
    narrow = settings_json(width=1000)
    bright = settings_json().replace('"exposureEv":0', '"exposureEv":3.5')
    refused = [("preview, output width below the minimum",
                preview_request(up_jpg, down_jpg, "refused.jpg", settings=narrow),
                "Output width must be between 2048 and 20000 pixels"),
               ("export, exposure beyond 3 EV",
                export_request("missing_UP.DNG", "missing_DOWN.DNG", "refused.png", "png", bright),
                "Exposure must be a finite value between -3 and +3 EV")]
    for label, request, cause in refused:
        check("settings refused: " + label, [],
              [failed(ID, JOB, "invalid_settings", "Invalid stitch settings: " + cause)],
              stdin=(request + "\n").encode(), cwd=folder)
        if os.path.exists(os.path.join(folder, "refused.jpg")) or os.path.exists(os.path.join(folder, "refused.png")):
            failures.append("settings refused: %s: an output file was written" % label)

    infinite = settings_json(down_yaw="1e39")
    destination = os.path.join(folder, "infinite.jpg")
    status, lines, err = run_lines(export_request(up_jpg, down_jpg, destination, "jpg", infinite), folder)
    if status != 0 or not lines or '"event":"export_complete"' not in lines[-1]:
        failures.append("export: infinite DOWN yaw: exit %d %r %r" % (status, err, lines[-1:]))
    status, lines, err = run_lines(preview_request(up_jpg, down_jpg, os.path.join(folder, "inf.jpg"),
                                                   settings=infinite), folder, NO_VULKAN_DRIVER)
    if status != 0 or not lines or '"event":"preview_ready"' not in lines[-1]:
        failures.append("preview: infinite DOWN yaw: exit %d %r %r" % (status, err, lines[-1:]))


with tempfile.TemporaryDirectory() as flow_folder:
    flow_cases(flow_folder)


def sanitized_worker():
    """Whether this worker carries the address sanitizer, which does not run under an address
    space limit and instead caps single allocations by its own option."""
    listing = subprocess.run(["ldd", GORVANE], capture_output=True).stdout
    return b"libasan" in listing


def out_of_memory_cases(folder):
    """Memory running out is no fault of the source: it is answered as a fault of the worker
    ("worker_crash") naming the step, not as an unreadable file. A large UP DNG beside a small
    DOWN one, so only the UP decode can run out."""
    big, small = os.path.join(folder, "big"), os.path.join(folder, "small")
    subprocess.run([MAKE_SAMPLE_PAIR, big, "2048"], check=True, capture_output=True)
    subprocess.run([MAKE_SAMPLE_PAIR, small], check=True, capture_output=True)
    up = os.path.join(big, "DJI_0001_UP.DNG")
    down = os.path.join(small, "DJI_0001_DOWN.DNG")
    request = export_request(up, down, os.path.join(folder, "pano.jpg"), "jpg")
    env, limit = None, None
    if sanitized_worker():
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")
               + ":allocator_may_return_null=1:max_allocation_size_mb=16"}
    else:
        def limit():
            resource.setrlimit(resource.RLIMIT_DATA, (128 << 20, 128 << 20))
    environment = dict(os.environ, **env) if env else None
    result = subprocess.run([GORVANE], input=(request + "\n").encode(), capture_output=True,
                            timeout=120, env=environment, preexec_fn=limit)
    lines = result.stdout.decode(errors="replace").splitlines()
    expected = failed(ID, JOB, "worker_crash", "Worker protocol error: The gorvane panicked: "
                      "out of memory while decoding the UP source")
    if result.returncode != 0 or not lines or lines[-1] != expected:
        failures.append("out of memory: exit %d, last line %r" % (result.returncode, lines[-1:]))


with tempfile.TemporaryDirectory() as memory_folder:
    out_of_memory_cases(memory_folder)


TERMINAL_EVENTS = ('"event":"failed"', '"event":"preview_ready"', '"event":"export_complete"')
OUT_OF_MEMORY = failed(ID, JOB, "worker_crash", "Worker protocol error: The gorvane panicked: "
                       "out of memory while ")[:-2]


def pressure_problems(result):
    """What is wrong with one run under memory pressure: each run ends with exactly one terminal
    event, as its last line (complete, or worker_crash "out of memory while <step>"), and exit
    status 0, never a signal, and its standard error stays empty: no sanitizer's report, and
    nothing of a DNG develop child that ended ("terminate called ...")."""
    lines = result.stdout.decode(errors="replace").splitlines()
    terminal = [i for i, line in enumerate(lines) if any(e in line for e in TERMINAL_EVENTS)]
    problems = []
    if result.returncode < 0:
        problems.append("signal %s" % signal.Signals(-result.returncode).name)
    elif result.returncode != 0:
        problems.append("exit status %d" % result.returncode)
    if len(terminal) != 1 or terminal[0] != len(lines) - 1:
        problems.append("terminal events at lines %r of %d" % (terminal, len(lines)))
    elif '"event":"failed"' in lines[-1] and not lines[-1].startswith(OUT_OF_MEMORY):
        problems.append("failure %r" % lines[-1])
    if result.stderr:
        problems.append("stderr %r" % result.stderr[-2000:])
    return problems


# Runs of each JPEG preview row, four at a time. Its faults come and go with the timing of the
# threads (the graphics driver used to fault inside vkCreateDevice in 5 % to 97 % of the runs,
# depending on the cap), so one run proves little: 45 runs show a fault of 5 % per run with a
# chance of 90 % (1 - 0.95^45), and one of 20 % almost surely.
JPEG_PRESSURE_RUNS = 45


# Runs of each row whose caps leave the pool too little to start its threads: its threads start
# one from another, so whether a start fails depends on the timing too (2 of 5 runs under 160 MiB
# of address space, every run under 24 MiB of data).
THREAD_START_RUNS = 8


def memory_pressure_cases(folder):
    """A source under memory pressure costs the worker its answer, never its life. For DNG
    sources: LibRaw throws its allocation failure on its own OpenMP threads, where nothing can
    catch it, and libgomp exits when it cannot start its threads; so also when the worker was
    started through its dynamic loader, which then starts the develop children the same way. For
    JPEG pairs: the graphics driver's failure paths are not safe when an allocation fails inside
    it. For either, under the smallest caps, the worker's own thread pool cannot start its
    threads. Whatever the cap, each run passes pressure_problems. The sanitizer's allocator does
    not run under address space or data caps: there its own per-allocation cap stands in
    (LibRaw's demosaicing tiles take 6.5 MiB each, so a 4 MiB cap fails them on the OpenMP
    threads), and a stack size no thread can get makes libgomp fail to start its threads in
    either build. The rows under real caps run in a build without the sanitizer. Core files are
    allowed and the runs share one empty working directory, which stays empty: neither the
    worker nor a develop child that ends leaves a core file there (each would be hundreds of MB,
    and a crash of the program to a crash reporter)."""
    sanitized = sanitized_worker()
    small, large = os.path.join(folder, "small"), os.path.join(folder, "large")
    subprocess.run([MAKE_SAMPLE_PAIR, small], check=True, capture_output=True)
    pairs = {"small": small}
    if not sanitized:
        subprocess.run([MAKE_SAMPLE_PAIR, large, "4000"], check=True, capture_output=True)
        pairs["large"] = large

    def rlimit(kind, mib):
        return lambda: resource.setrlimit(kind, (mib << 20, mib << 20))

    def with_core_files(limit):
        def start_limited():
            hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
            if limit:
                limit()
        return start_limited

    working = os.path.join(folder, "working directory")
    os.mkdir(working)

    asan = os.environ.get("ASAN_OPTIONS", "")
    unreachable_stack = {"OMP_STACKSIZE": "100000G"}
    # Each cap with the requests it runs: (source kind, request kind, runs).
    dng = [("DNG", "preview", 1), ("DNG", "export", 1)]
    dng_and_jpeg = dng + [("JPEG", "preview", JPEG_PRESSURE_RUNS)]
    thread_start = [("DNG", "preview", THREAD_START_RUNS), ("JPEG", "preview", THREAD_START_RUNS)]
    # The worker as started: directly, or through its dynamic loader.
    direct = [GORVANE]
    if sanitized:
        caps = [("OpenMP threads that cannot start", "small", unreachable_stack, None, direct,
                 dng),
                ("allocations capped at 4 MiB", "small",
                 {"ASAN_OPTIONS": asan + ":allocator_may_return_null=1:max_allocation_size_mb=4"},
                 None, direct, dng)]
    else:
        caps = [("OpenMP threads that cannot start", "small", unreachable_stack, None, direct,
                 dng),
                ("data 24 MiB", "small", None, rlimit(resource.RLIMIT_DATA, 24), direct,
                 thread_start),
                ("address space 160 MiB", "small", None, rlimit(resource.RLIMIT_AS, 160), direct,
                 thread_start),
                ("data 256 MiB", "large", None, rlimit(resource.RLIMIT_DATA, 256), direct,
                 dng_and_jpeg),
                ("data 512 MiB", "large", None, rlimit(resource.RLIMIT_DATA, 512), direct,
                 dng_and_jpeg),
                ("address space 1 GiB", "large", None, rlimit(resource.RLIMIT_AS, 1024), direct,
                 dng_and_jpeg),
                ("address space 1.5 GiB", "large", None, rlimit(resource.RLIMIT_AS, 1536), direct,
                 dng_and_jpeg),
                ("address space 2.25 GiB", "large", None, rlimit(resource.RLIMIT_AS, 2304), direct,
                 dng_and_jpeg)]
        if HAVE_LOADER:
            through_loader = [LOADER, GORVANE]
            caps += [("data 256 MiB, through the loader", "large", None,
                      rlimit(resource.RLIMIT_DATA, 256), through_loader, dng),
                     ("data 512 MiB, through the loader", "large", None,
                      rlimit(resource.RLIMIT_DATA, 512), through_loader, dng)]
    rows = [(label, pair, env, limit, command, source, kind, runs)
            for label, pair, env, limit, command, requests in caps
            for source, kind, runs in requests]

    def start(row, n):
        label, pair, env, limit, command, source, kind, _ = rows[row]
        extension = "JPG" if source == "JPEG" else "DNG"
        up, down = (os.path.join(pairs[pair], "DJI_0001_%s.%s" % (r, extension))
                    for r in ("UP", "DOWN"))
        destination = os.path.join(folder, "%s %s %s %d.jpg" % (label, source, kind, n))
        if kind == "preview":
            request = preview_request(up, down, destination)
        else:
            width = 8192 if pair == "large" else 2048
            request = export_request(up, down, destination, "jpg", settings_json(width=width))
        out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        worker = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=out, stderr=err,
                                  cwd=working, env=dict(os.environ, **(env or {})),
                                  preexec_fn=with_core_files(limit))
        worker.stdin.write((request + "\n").encode())
        worker.stdin.close()
        return row, worker, out, err

    def finish(row, worker, out, err):
        worker.wait(timeout=600)
        out.seek(0)
        err.seek(0)
        result = subprocess.CompletedProcess(worker.args, worker.returncode, out.read(), err.read())
        out.close()
        err.close()
        outcomes[row].append(pressure_problems(result))

    # Every run of every row, four at a time. They are started from this thread alone (the cap is
    # set between fork and exec, which is not safe beside other Python threads) and finished in
    # the order they started.
    outcomes = [[] for _ in rows]
    running = []
    for row, n in ((row, n) for row, r in enumerate(rows) for n in range(r[7])):
        if len(running) == 4:
            finish(*running.pop(0))
        running.append(start(row, n))
    for r in running:
        finish(*r)
    for (label, _, _, _, _, source, kind, runs), results in zip(rows, outcomes):
        name = "memory pressure: %s, %s %s" % (label, source, kind)
        bad = [problems for problems in results if problems]
        if runs == 1 and bad:
            failures.append("%s: %s" % (name, "; ".join(bad[0])))
        elif bad:
            seen = collections.Counter("; ".join(problems) for problems in bad)
            failures.append("%s: %d of %d runs: %s" % (name, len(bad), runs, "; ".join(
                "%s (%d)" % (text, count) for text, count in seen.most_common(3))))
    left = os.listdir(working)
    if left:
        failures.append("memory pressure: left in the working directory: %r" % sorted(left)[:5])


with tempfile.TemporaryDirectory() as pressure_folder:
    memory_pressure_cases(pressure_folder)


def peak_memory_of(args, stdin, env):
    """Exit status, standard output and the peak resident size in bytes of one worker run."""
    worker = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env)
    worker.stdin.write(stdin)
    worker.stdin.close()
    out = worker.stdout.read()
    _, status, usage = os.wait4(worker.pid, 0)
    worker.returncode = os.waitstatus_to_exitcode(status)
    return worker.returncode, out, usage.ru_maxrss * 1024


def jpeg_tail_case(folder):
    """A JPEG source is held as far as its image needs, not as far as the file goes: a small
    valid JPEG followed by a 2 GB hole (a sparse file, so it costs no disk) decodes with a peak
    far below the file's size."""
    subprocess.run([MAKE_SAMPLE_PAIR, folder], check=True, capture_output=True)
    up = os.path.join(folder, "DJI_0001_UP.JPG")
    with open(up, "r+b") as f:
        f.truncate(os.path.getsize(up) + (2 << 30))
    destination = os.path.join(folder, "preview.jpg")
    request = preview_request(up, os.path.join(folder, "DJI_0001_DOWN.JPG"), destination)
    status, out, peak = peak_memory_of([GORVANE], (request + "\n").encode(),
                                       dict(os.environ, **NO_VULKAN_DRIVER))
    lines = out.decode(errors="replace").splitlines()
    if status != 0 or not lines or '"event":"preview_ready"' not in lines[-1]:
        failures.append("JPEG with a 2 GB tail: exit %d, last line %r" % (status, lines[-1:]))
    if peak > (768 << 20):
        failures.append("JPEG with a 2 GB tail: peak %d MiB" % (peak >> 20))


with tempfile.TemporaryDirectory() as tail_folder:
    jpeg_tail_case(tail_folder)

def raised_frame(source, destination, side):
    """A copy of a JPEG whose frame header declares side x side pixels: its data ends long
    before that frame does."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    i = 2
    while not (0xC0 <= data[i + 1] <= 0xCF and data[i + 1] not in (0xC4, 0xC8, 0xCC)):
        i += 2 + struct.unpack(">H", data[i + 2:i + 4])[0]
    data[i + 5:i + 9] = struct.pack(">HH", side, side)
    with open(destination, "wb") as f:
        f.write(data)


def jpeg_frame_cases(folder):
    """A JPEG whose data ends long before its declared frame fails with TurboJPEG's text at once,
    without the memory that frame would take: a 28 KB file declaring 16384 x 16384 (768 MiB of
    samples) answers under a cap of 100 MiB, and a 290 KB one declaring 8192 x 8192 (whose data
    could begin such a frame) with a peak far below its 1 GiB of samples and floats."""
    small, large = os.path.join(folder, "small"), os.path.join(folder, "large")
    subprocess.run([MAKE_SAMPLE_PAIR, small], check=True, capture_output=True)
    subprocess.run([MAKE_SAMPLE_PAIR, large, "2048"], check=True, capture_output=True)
    down = os.path.join(small, "DJI_0001_DOWN.JPG")
    expected = [progress("decode", 2, "Developing UP source"),
                failed(ID, JOB, "unsupported_format",
                       "Could not decode JPEG: Corrupt JPEG data: premature end of data segment")]

    up = os.path.join(folder, "HUGE_UP.JPG")
    raised_frame(os.path.join(small, "DJI_0001_UP.JPG"), up, 16384)
    request = export_request(up, down, os.path.join(folder, "huge.jpg"), "jpg")
    env, limit = None, None
    if sanitized_worker():
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")
               + ":allocator_may_return_null=1:max_allocation_size_mb=100"}
    else:
        def limit():
            resource.setrlimit(resource.RLIMIT_DATA, (100 << 20, 100 << 20))
    environment = dict(os.environ, **env) if env else None
    result = subprocess.run([GORVANE], input=(request + "\n").encode(), capture_output=True,
                            timeout=60, env=environment, preexec_fn=limit)
    lines = result.stdout.decode(errors="replace").splitlines()
    if result.returncode != 0 or lines != expected:
        failures.append("JPEG declaring 16384 x 16384 in 28 KB, under 100 MiB: exit %d, lines %r"
                        % (result.returncode, lines))

    up = os.path.join(folder, "LARGE_UP.JPG")
    raised_frame(os.path.join(large, "DJI_0001_UP.JPG"), up, 8192)
    request = export_request(up, down, os.path.join(folder, "large.jpg"), "jpg")
    status, out, peak = peak_memory_of([GORVANE], (request + "\n").encode(), None)
    lines = out.decode(errors="replace").splitlines()
    if status != 0 or lines != expected:
        failures.append("JPEG declaring 8192 x 8192 in 290 KB: exit %d, lines %r" % (status, lines))
    if peak > (384 << 20):
        failures.append("JPEG declaring 8192 x 8192 in 290 KB: peak %d MiB" % (peak >> 20))

    # Arithmetic-coded sources, whose decoder takes zeros for data past a marker without a
    # warning. Where a frame ends in flat rows that is their encoding: a black frame's 211 bytes
    # end in its first rows, and it previews. Data cut short, and a frame declared far larger than
    # its data, fail as data that ends early, the 16384 x 16384 one at once, far below the 4 GiB
    # its samples and floats would take.
    if "djpeg" in MISSING_READERS or "cjpeg" in MISSING_READERS:
        return

    def arithmetic(ppm, destination, *options):
        with open(destination, "wb") as f:
            f.write(subprocess.run(["cjpeg", "-arithmetic", *options], input=ppm, check=True,
                                   capture_output=True).stdout)
    scene = subprocess.run(["djpeg", os.path.join(small, "DJI_0001_UP.JPG")], check=True,
                           capture_output=True).stdout
    arithmetic(scene, os.path.join(folder, "ARITH_UP.JPG"))
    arithmetic(b"P6\n1024 1024\n255\n" + bytes(1024 * 1024 * 3),
               os.path.join(folder, "ARITH_BLACK_UP.JPG"))
    raised_frame(os.path.join(folder, "ARITH_UP.JPG"), os.path.join(folder, "ARITH_HUGE_UP.JPG"),
                 16384)
    with open(os.path.join(folder, "ARITH_UP.JPG"), "rb") as f:
        data = f.read()
    with open(os.path.join(folder, "ARITH_CUT_UP.JPG"), "wb") as f:
        f.write(data[:len(data) // 2] + b"\xff\xd9")
    status, lines, err = run_lines(
        preview_request(os.path.join(folder, "ARITH_BLACK_UP.JPG"), down,
                        os.path.join(folder, "black.jpg")), folder, NO_VULKAN_DRIVER)
    if status != 0 or err or not lines or '"event":"preview_ready"' not in lines[-1]:
        failures.append("arithmetic black frame: exit %d, stderr %r, last line %r"
                        % (status, err, lines[-1:]))
    for name in ("ARITH_HUGE_UP.JPG", "ARITH_CUT_UP.JPG"):
        request = export_request(os.path.join(folder, name), down, os.path.join(folder, "a.jpg"), "jpg")
        status, out, peak = peak_memory_of([GORVANE], (request + "\n").encode(), None)
        lines = out.decode(errors="replace").splitlines()
        if status != 0 or lines != expected:
            failures.append("arithmetic %s: exit %d, lines %r" % (name, status, lines))
        if peak > (384 << 20):
            failures.append("arithmetic %s: peak %d MiB" % (name, peak >> 20))

    # One scan per component (still a sequential frame), whose decoder takes in every scan before
    # the first row, and restart intervals, each interval's data ending on its own: intact, each
    # previews; cut inside the last scan, or with half an interval's data taken out, each fails
    # as data that ends early.
    script = os.path.join(folder, "scans.txt")
    with open(script, "w") as f:
        f.write("0: 0 63 0 0;\n1: 0 63 0 0;\n2: 0 63 0 0;\n")
    arithmetic(scene, os.path.join(folder, "ARITH_SCANS_UP.JPG"), "-scans", script)
    arithmetic(scene, os.path.join(folder, "ARITH_RESTART_UP.JPG"), "-restart", "1")
    with open(os.path.join(folder, "ARITH_SCANS_UP.JPG"), "rb") as f:
        data = f.read()
    # A marker's 0xFF is never data (a data byte 0xFF is followed by a zero), so the last scan's
    # header and the restart markers are found by their two bytes.
    last_scan = data.rfind(b"\xff\xda")
    begin = last_scan + 2 + struct.unpack(">H", data[last_scan + 2:last_scan + 4])[0]
    with open(os.path.join(folder, "ARITH_SCANS_CUT_UP.JPG"), "wb") as f:
        f.write(data[:begin + (len(data) - 2 - begin) // 3] + b"\xff\xd9")
    with open(os.path.join(folder, "ARITH_RESTART_UP.JPG"), "rb") as f:
        data = f.read()
    restarts = [i for i in range(len(data) - 1) if data[i] == 0xFF and 0xD0 <= data[i + 1] <= 0xD7]
    begin, end = restarts[3] + 2, restarts[4]
    with open(os.path.join(folder, "ARITH_RESTART_CUT_UP.JPG"), "wb") as f:
        f.write(data[:begin + (end - begin) // 2] + data[end:])
    for name, intact in (("ARITH_SCANS_UP.JPG", True), ("ARITH_RESTART_UP.JPG", True),
                         ("ARITH_SCANS_CUT_UP.JPG", False), ("ARITH_RESTART_CUT_UP.JPG", False)):
        status, lines, err = run_lines(
            preview_request(os.path.join(folder, name), down, os.path.join(folder, "p.jpg")),
            folder, NO_VULKAN_DRIVER)
        if intact:
            sound = status == 0 and not err and lines and '"event":"preview_ready"' in lines[-1]
        else:
            sound = status == 0 and lines == [
                progress("decode", 5, "Developing source images"),
                failed(ID, JOB, "unsupported_format",
                       "Could not decode JPEG: Corrupt JPEG data: premature end of data segment")]
        if not sound:
            failures.append("arithmetic %s: exit %d, stderr %r, lines %r"
                            % (name, status, err, lines[-2:]))


with tempfile.TemporaryDirectory() as frame_folder:
    jpeg_frame_cases(frame_folder)

def file_size_limit_cases(folder):
    """Under a file-size limit (ulimit -f) a write past it fails instead of ending the worker by
    SIGXFSZ: one failed event, exit status 0, the old destination as it was and no temporary
    file beside it, for an export and for a preview."""
    subprocess.run([MAKE_SAMPLE_PAIR, folder], check=True, capture_output=True)
    up, down = "DJI_0001_UP.JPG", "DJI_0001_DOWN.JPG"
    cases = [("export", os.path.join(folder, "out", "pano.jpg"),
              lambda d: export_request(up, down, d, "jpg")),
             ("preview", os.path.join(folder, "out", "preview.jpg"),
              lambda d: preview_request(up, down, d))]
    expected = failed(ID, JOB, "io_error", "I/O error: File too large (os error 27)")
    for label, destination, request in cases:
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        with open(destination, "w") as f:
            f.write("the old file")

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
        result = subprocess.run([GORVANE], input=(request(destination) + "\n").encode(),
                                capture_output=True, timeout=60, cwd=folder, preexec_fn=limit,
                                env=dict(os.environ, **NO_VULKAN_DRIVER))
        lines = result.stdout.decode(errors="replace").splitlines()
        name = "file-size limit: %s" % label
        if result.returncode != 0 or not lines or lines[-1] != expected:
            failures.append("%s: exit %d, last line %r" % (name, result.returncode, lines[-1:]))
        with open(destination) as f:
            if f.read() != "the old file":
                failures.append("%s: the old destination changed" % name)
        left = sorted(os.listdir(os.path.dirname(destination)))
        if any(n.endswith(".part") for n in left):
            failures.append("%s: left %r" % (name, left))


with tempfile.TemporaryDirectory() as size_folder:
    file_size_limit_cases(size_folder)


def loader_case(folder):
    """Started through its dynamic loader, as loader wrappers, bundlers and memory checkers start
    programs, the worker still renders a DNG pair: /proc/self/exe is then the loader, and the
    worker starts its develop children as it was started, through the loader with its own path
    (the capped rows of memory_pressure_cases hold it to the answers a direct start gives)."""
    subprocess.run([MAKE_SAMPLE_PAIR, folder], check=True, capture_output=True)
    up, down = "DJI_0001_UP.DNG", "DJI_0001_DOWN.DNG"
    request = preview_request(up, down, os.path.join(folder, "preview.jpg"))
    env = dict(NO_VULKAN_DRIVER)
    if sanitized_worker():
        # LeakSanitizer takes the loader's own allocations for leaks when the loader is started
        # as the program.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    result = subprocess.run([LOADER, GORVANE], input=(request + "\n").encode(), capture_output=True,
                            timeout=60, cwd=folder, env=dict(os.environ, **env))
    lines = result.stdout.decode(errors="replace").splitlines()
    if (result.returncode != 0 or not lines or '"event":"preview_ready"' not in lines[-1]
            or result.stderr):
        failures.append("started through the loader %s: exit %d, last line %r, stderr %r" % (
            LOADER, result.returncode, lines[-1:], result.stderr[-2000:]))


if HAVE_LOADER:
    with tempfile.TemporaryDirectory() as loader_folder:
        loader_case(loader_folder)

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
if skipped:
    print("worker process: every case that ran passed; SKIP %s" % skipped)
    sys.exit(SKIP_STATUS)
print("worker process: all cases passed")
