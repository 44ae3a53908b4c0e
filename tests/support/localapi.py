"""Calls of the program's local API and of the stand-in service on 127.0.0.1, and the alpha
plane of the program's PNG icons, for the Python checks and the benchmarks.

A script finds it by its own path, so it works wherever the script is started from:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
"""
import json
import os
import socket
import struct
import time
import urllib.error
import urllib.request
import zlib


def free_port():
    """A loopback port nobody listens on at the moment of asking."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def token_of(data_dir, missing=None):
    """The access token the service keeps in `data_dir`; `missing`, when given, while the
    service has written none yet (else the error of the missing file)."""
    try:
        with open(os.path.join(data_dir, "api_token"), encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        if missing is None:
            raise
        return missing


def _request(port, path, body, token):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path),
                                 data=None if body is None else json.dumps(body).encode(),
                                 method="GET" if body is None else "POST")
    if body is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    return req


def call(port, path, body=None, token="", timeout=5):
    """The JSON answer of a GET of `path`, or with `body` a POST of it as JSON, sending the
    access token when one is given. A refusal raises urllib's HTTPError."""
    with urllib.request.urlopen(_request(port, path, body, token), timeout=timeout) as r:
        return json.load(r)


def answer(port, path, body=None, token="", timeout=5):
    """(status, JSON answer) of the same call, a refusal included."""
    try:
        with urllib.request.urlopen(_request(port, path, body, token), timeout=timeout) as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)


def pinged(port, timeout=2):
    """Whether this program answers /api/ping on `port`."""
    try:
        return call(port, "/api/ping", timeout=timeout).get("service") == "grimtally-autosync"
    except OSError:
        return False


def wait_for_ping(port, proc=None, seconds=60):
    """Waits until the program answers /api/ping; False once `proc` has ended or the time is up."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if proc is not None and proc.poll() is not None:
            return False
        if pinged(port):
            return True
        time.sleep(0.05)
    return False


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def png_alpha(data):
    """The alpha plane of an 8-bit RGBA PNG's bytes, row by row; None for a PNG without alpha."""
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, _, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if colour != 6 or depth != 8 or interlace:
                return None
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for start in range(0, len(raw), stride + 1):
        kind, cur = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a, b, c = (cur[i - 4] if i >= 4 else 0), prev[i], (prev[i - 4] if i >= 4 else 0)
            cur[i] = (cur[i] + (0, a, b, (a + b) // 2, _paeth(a, b, c))[kind]) & 255
        rows.append(cur[3::4])
        prev = cur
    return rows
