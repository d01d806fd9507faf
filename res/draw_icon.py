#!/usr/bin/env python3
"""Draws the updater's icon, res/icon.png: a 64 x 64 RGBA picture of a blue speech bubble
carrying a white arrow pointing down. Standard library only; run it from any directory."""
import math
import os
import struct
import zlib

SIZE = 64
SAMPLES = 4  # per axis, for smooth edges


def inside_bubble(x, y):
    # A rounded rectangle with a tail at its lower left.
    left, top, right, bottom, radius = 4.0, 6.0, 60.0, 46.0, 12.0
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    if (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2:
        return True
    # Tail: a triangle from the bubble's bottom towards the lower left corner.
    ax, ay, bx, by, tx, ty = 14.0, 44.0, 28.0, 44.0, 10.0, 58.0
    d = (by - ty) * (ax - tx) + (tx - bx) * (ay - ty)
    a = ((by - ty) * (x - tx) + (tx - bx) * (y - ty)) / d
    b = ((ty - ay) * (x - tx) + (ax - tx) * (y - ty)) / d
    return a >= 0 and b >= 0 and a + b <= 1


def inside_arrow(x, y):
    # A shaft and a head, pointing down, centred in the bubble.
    if 28.0 <= x <= 36.0 and 12.0 <= y <= 28.0:
        return True
    return y >= 26.0 and y <= 40.0 and abs(x - 32.0) <= (40.0 - y) * 0.9


def pixel(px, py):
    bubble = arrow = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if inside_bubble(x, y):
                bubble += 1
                if inside_arrow(x, y):
                    arrow += 1
    total = SAMPLES * SAMPLES
    if bubble == 0:
        return (0, 0, 0, 0)
    # Blue shading from top to bottom, white where the arrow is.
    shade = py / SIZE
    blue = (int(40 + 30 * (1 - shade)), int(120 + 60 * (1 - shade)), 230)
    mix = arrow / bubble
    colour = tuple(int(c * (1 - mix) + 255 * mix) for c in blue)
    return colour + (int(255 * bubble / total),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8 bits, RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.png")
with open(target, "wb") as out:
    out.write(png(SIZE, SIZE, rows))
