#!/usr/bin/env python3
"""Draws the application icon (icon.ico beside this file): a dark-teal rounded square, a cyan wave
across its lower half and a light "Z" above it, the picture of the window icon at every size the
Windows program needs. Run it again after changing the drawing: python3 make_icon.py"""

import math
import pathlib
import struct
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
TEAL = (0x0B, 0x4A, 0x52)
CYAN = (0x22, 0xD3, 0xEE)
LIGHT = (0xEC, 0xFE, 0xFF)
SAMPLES = 4  # per axis, for smooth edges


def colour_at(u, v):
    """The colour of the point (u, v) on the 16 x 16 drawing grid, or None outside the square."""
    radius = 5.0
    cu = min(max(u, radius), 16 - radius)
    cv = min(max(v, radius), 16 - radius)
    if (u - cu) ** 2 + (v - cv) ** 2 > radius**2:
        return None
    in_bar = 4 <= u <= 12 and (3 <= v <= 5 or 10 <= v <= 12)
    in_stroke = 4 <= v <= 11 and 14.5 - v <= u <= 17.5 - v and 4 <= u <= 12
    if in_bar or in_stroke:
        return LIGHT
    if abs(v - (12 - math.cos(2 * math.pi * (u - 3.5) / 10))) <= 1:
        return CYAN
    return TEAL


def draw(size):
    rows = []
    for y in range(size):
        row = bytearray([0])  # PNG filter: none
        for x in range(size):
            total = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    u = (x + (sx + 0.5) / SAMPLES) * 16 / size
                    v = (y + (sy + 0.5) / SAMPLES) * 16 / size
                    colour = colour_at(u, v)
                    if colour is not None:
                        covered += 1
                        total = [t + c for t, c in zip(total, colour)]
            if covered:
                row += bytes(round(t / covered) for t in total)
            else:
                row += bytes(3)
            row.append(round(255 * covered / SAMPLES**2))
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    images = [draw(size) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        side = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    out += b"".join(images)
    pathlib.Path(__file__).with_name("icon.ico").write_bytes(out)


if __name__ == "__main__":
    main()
