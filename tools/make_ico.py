#!/usr/bin/env python3
"""Turns the emblem PNG into a Windows icon with the sizes Explorer and the taskbar ask for.

Standard library only: the PNG is decoded, box-filtered down to each size and stored as an
RGBA PNG inside the icon, as Windows Vista and later read them. Made from the RGBA desktop
icon, its surround is transparent; an RGB source gives opaque images.
    python3 tools/make_ico.py packaging/linux/grimtally-autosync.png build/.../emblem.ico
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128)


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("not a PNG: " + path)
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                sys.exit("only 8-bit RGB or RGBA PNGs without interlacing are read")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, cur = line[0], bytearray(line[1:])
        for i in range(stride):
            a = cur[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                cur[i] = (cur[i] + a) & 255
            elif kind == 2:
                cur[i] = (cur[i] + b) & 255
            elif kind == 3:
                cur[i] = (cur[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                cur[i] = (cur[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(cur)
        prev = cur
    opaque = (255,) if channels == 3 else ()
    pixels = [[tuple(r[x * channels:(x + 1) * channels]) + opaque for x in range(width)]
              for r in rows]
    return width, height, pixels


def scaled(pixels, width, height, size):
    """Each target pixel is the mean of the source pixels it covers, its colour weighted by
    their alpha, so the transparent surround does not darken the edge."""
    out = []
    for ty in range(size):
        y0, y1 = ty * height // size, max(ty * height // size + 1, (ty + 1) * height // size)
        row = []
        for tx in range(size):
            x0, x1 = tx * width // size, max(tx * width // size + 1, (tx + 1) * width // size)
            acc, alpha, n = [0, 0, 0], 0, 0
            for y in range(y0, y1):
                for x in range(x0, x1):
                    r, g, b, a = pixels[y][x]
                    acc[0], acc[1], acc[2] = acc[0] + r * a, acc[1] + g * a, acc[2] + b * a
                    alpha += a
                    n += 1
            colour = tuple(v // alpha for v in acc) if alpha else (0, 0, 0)
            row.append(colour + (alpha // n,))
        out.append(row)
    return out


def png_bytes(pixels, size):
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in pixels)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    src, dst = sys.argv[1], sys.argv[2]
    width, height, pixels = read_png(src)
    images = [png_bytes(pixels if s == width else scaled(pixels, width, height, s), s) for s in SIZES]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, img in zip(SIZES, images):
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(dst, "wb") as f:
        f.write(header + entries + b"".join(images))


if __name__ == "__main__":
    main()
