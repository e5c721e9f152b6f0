#!/usr/bin/env python3
"""Draws the application icons (a white "V" on a violet rounded square) without any artwork source."""
import math
import struct
import sys
import zlib
from pathlib import Path


def pixel(x, y, size):
    s = size
    r = s * 0.2
    # Rounded square mask.
    cx = min(max(x, r), s - r)
    cy = min(max(y, r), s - r)
    if math.hypot(x - cx, y - cy) > r:
        return (0, 0, 0, 0)
    t = y / s
    base = (int(108 + 40 * t), int(60 + 10 * t), int(220 - 40 * t), 255)
    # The "V": two strokes meeting at the bottom centre.
    u, v = x / s, y / s
    if 0.22 <= v <= 0.78:
        k = (v - 0.22) / 0.56
        left = 0.22 + k * 0.28
        right = 0.78 - k * 0.28
        w = 0.09
        if abs(u - left) < w / 2 or abs(u - right) < w / 2:
            return (255, 255, 255, 255)
    return base


def png(size):
    rows = bytearray()
    for y in range(size):
        rows.append(0)
        for x in range(size):
            rows.extend(pixel(x + 0.5, y + 0.5, size))

    def chunk(tag, data):
        c = tag + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")


out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent
(out / "128x128.png").write_bytes(png(128))
(out / "128x128@2x.png").write_bytes(png(256))
(out / "32x32.png").write_bytes(png(32))
