#!/usr/bin/env python3
"""Draws Trellin's icon: assets/icon.ico (PNG entries, 16 to 256 px) and the
desktop icons data/trellin-SIZE.png at the same sizes, for the hicolor theme.

The mark: a rounded square in deep teal with a white lattice of two diagonal
strokes each way, and a warm stamp dot in the lower right corner, where the
program puts a watermark by default. Only the standard library is used.
"""
import math
import os
import struct
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]
SS = 4  # supersampling per axis


def coverage(size, x, y):
    """RGBA of one pixel, from SS x SS samples of the vector shapes."""
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SS):
        for sx in range(SS):
            u = (x + (sx + 0.5) / SS) / size
            v = (y + (sy + 0.5) / SS) / size
            r, g, b, a = sample(u, v, size)
            acc[0] += r * a
            acc[1] += g * a
            acc[2] += b * a
            acc[3] += a
    n = SS * SS
    a = acc[3] / n
    if a <= 0:
        return (0, 0, 0, 0)
    return tuple(int(round(c / acc[3])) for c in acc[:3]) + (int(round(a * 255)),)


def rounded_square(u, v, inset, radius):
    dx = max(abs(u - 0.5) - (0.5 - inset - radius), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - inset - radius), 0.0)
    return math.hypot(dx, dy) <= radius


def sample(u, v, size):
    if not rounded_square(u, v, 0.04, 0.18):
        return (0, 0, 0, 0.0)
    # Background: teal, a little lighter towards the top.
    t = v
    base = (int(22 + 20 * (1 - t)), int(110 + 30 * (1 - t)), int(120 + 25 * (1 - t)))
    # Stamp dot in the lower right.
    if math.hypot(u - 0.72, v - 0.72) <= 0.13:
        return (245, 166, 35, 1.0)
    # Lattice: diagonal strokes, thicker at small sizes so they stay visible.
    w = 0.045 if size >= 48 else 0.07
    for c in (0.62, 1.0, 1.38):
        if abs((u + v) - c) / math.sqrt(2) <= w / 2 and 0.16 < u < 0.84 and 0.16 < v < 0.84:
            return (255, 255, 255, 1.0)
    for c in (-0.38, 0.0, 0.38):
        if abs((u - v) - c) / math.sqrt(2) <= w / 2 and 0.16 < u < 0.84 and 0.16 < v < 0.84:
            return (255, 255, 255, 1.0)
    return base + (1.0,)


def png(size):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            row.extend(coverage(size, x, y))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    images = [png(s) for s in SIZES]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in zip(SIZES, images):
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    with open(os.path.join(root, "assets", "icon.ico"), "wb") as f:
        f.write(header + entries + b"".join(images))
    # The desktop's icon theme takes PNG files.
    for size, data in zip(SIZES, images):
        with open(os.path.join(root, "data", f"trellin-{size}.png"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
