#!/usr/bin/env python3
"""Draws the application icons (a blue rounded square with a white printer glyph) and writes
icons/32x32.png, 128x128.png, 128x128@2x.png and icon.ico. Standard library only."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "icons")


def pixel(x, y, n):
    u, v = (x + 0.5) / n, (y + 0.5) / n
    r = 0.18
    dx = max(r - u, 0, u - (1 - r))
    dy = max(r - v, 0, v - (1 - r))
    if dx * dx + dy * dy > r * r:
        return (0, 0, 0, 0)
    white = (255, 255, 255, 255)
    if 0.22 <= u <= 0.78 and 0.40 <= v <= 0.66:  # printer body
        return white
    if 0.32 <= u <= 0.68 and 0.20 <= v <= 0.38:  # paper in
        return white
    if 0.32 <= u <= 0.68 and 0.68 <= v <= 0.82:  # paper out
        return white
    return (37, 99, 235, 255)


def png(n):
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y, n)) for x in range(n)) for y in range(n))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for n, data in images:
        entries += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return header + entries + blobs


def main():
    os.makedirs(OUT, exist_ok=True)
    sizes = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256}
    for name, n in sizes.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(png(n))
    with open(os.path.join(OUT, "icon.ico"), "wb") as f:
        f.write(ico([(n, png(n)) for n in (16, 24, 32, 48, 64, 256)]))


if __name__ == "__main__":
    main()
