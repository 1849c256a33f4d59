#!/usr/bin/env python3
"""Compares our BC7 and BC6H decoding with two other readers on random blocks
(every mode, every partition by chance). Not part of the tests; needs Debian's
python3-pil and openimageio-tools, and a built trellin-cli.

    bench/bptc_check.py [BLOCKS] [SEED]

Each format becomes a DDS file 4 pixels wide, one block under the other. The
file goes through trellin-cli to PNG (no watermark, no resizing) and is read
back; the references are Pillow (BC7, BC6H unsigned) and oiiotool (all three;
its BC6H values are clamped to 0..1 and scaled as ours are; of pixels not
opaque, only alpha is compared with it, as it may divide colour by alpha).
Pillow's BC6H
signed decoding is not used: it does not keep the sign of negative values."""
import io
import os
import random
import struct
import subprocess
import sys
import tempfile

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
CLI = os.path.join(os.path.dirname(HERE), "build", "src", "trellin-cli")
BC6_CODES = [0x00, 0x01, 0x02, 0x06, 0x0A, 0x0E, 0x12, 0x16, 0x1A, 0x1E, 0x03, 0x07, 0x0B, 0x0F, 0x13]


def dds(dxgi, blocks):
    data = b"".join(blocks)
    head = b"DDS " + struct.pack("<7I", 124, 0x1007, 4 * len(blocks), 4, len(data), 0, 1) + b"\0" * 44
    head += struct.pack("<2I", 32, 4) + b"DX10" + b"\0" * 20 + struct.pack("<4I", 0x1000, 0, 0, 0) + b"\0" * 4
    return head + struct.pack("<5I", dxgi, 3, 0, 1, 0) + data


def random_blocks(kind, n, rnd):
    blocks = []
    for i in range(n):
        b = bytearray(rnd.getrandbits(8) for _ in range(16))
        if kind == "bc7":
            mode = i % 9  # 8: the reserved mode
            b[0] = ((b[0] & ~((1 << (mode + 1)) - 1) & 0xFF) | (1 << mode)) if mode < 8 else 0
        else:
            code = BC6_CODES[i % len(BC6_CODES)]  # 0x13: reserved
            b[0] = (b[0] & ~3) | code if code <= 1 else (b[0] & ~31) | code
        blocks.append(bytes(b))
    return blocks


def ours(work, name):
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ, APPDATA=work, HOME=work, XDG_CONFIG_HOME=work)
    subprocess.run([CLI, "-q", "--conflict", "overwrite", "--no-watermark", "-o", out, "--set", "out_format=png",
                    "--set", "resize_enabled=false", "--set", "suffix=", os.path.join(work, name + ".dds")],
                   check=True, env=env, capture_output=True)
    return Image.open(os.path.join(out, name + ".png")).convert("RGBA").tobytes()


def oiio(work, name):
    src = os.path.join(work, name + ".dds")
    if name == "bc7":
        png = os.path.join(work, name + "_oiio.png")
        subprocess.run(["oiiotool", src, "-d", "uint8", "-o", png], check=True)
        return Image.open(png).convert("RGBA").tobytes()
    tif = os.path.join(work, name + ".tif")
    subprocess.run(["oiiotool", src, "-d", "float", "-o", tif], check=True)
    raw = os.path.join(work, name + ".raw")
    subprocess.run(["vips", "rawsave", tif, raw], check=True)
    data = open(raw, "rb").read()
    values = struct.unpack(f"<{len(data) // 4}f", data)
    out = bytearray()
    for i in range(0, len(values), 3):
        out += bytes([0 if v <= 0 else 255 if v >= 1 else round(v * 255) for v in values[i:i + 3]] + [255])
    return bytes(out)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 4500
    rnd = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
    work = tempfile.mkdtemp()
    failed = False
    for kind, dxgi in (("bc7", 98), ("bc6u", 95), ("bc6s", 96)):
        blocks = random_blocks(kind, n, rnd)
        blob = dds(dxgi, blocks)
        open(os.path.join(work, kind + ".dds"), "wb").write(blob)
        got = ours(work, kind)
        refs = {"oiiotool": oiio(work, kind)}
        if kind != "bc6s":
            refs["Pillow"] = Image.open(io.BytesIO(blob)).convert("RGBA").tobytes()
        for ref_name, ref in refs.items():
            bad = 0
            for p in range(len(got) // 4):
                a, r = got[p * 4:p * 4 + 4], ref[p * 4:p * 4 + 4]
                block = p // 16
                if kind == "bc7" and block % 9 == 8 and ref_name == "Pillow":
                    continue  # reserved mode: Pillow gives opaque black, the format transparent black
                if kind == "bc7" and ref_name == "oiiotool" and a[3] != 255:
                    a, r = a[3:], r[3:]  # oiiotool may divide colour by alpha
                tolerance = 1 if (kind != "bc7" and ref_name == "Pillow") else 0  # Pillow truncates
                if max(abs(x - y) for x, y in zip(a, r)) > tolerance:
                    bad += 1
            print(f"{kind}: {n} blocks against {ref_name}: {bad} of {len(got) // 4} pixels differ")
            failed |= bad > 0
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
