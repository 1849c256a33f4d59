"""Hostile inputs: decompression and work bombs, made here (never kept in the
repository), each run through trellin-cli once under GNU time. Prints, and
writes into the "Hostile inputs" section of bench/RESULTS.md, the outcome, the
peak memory and the time of each. Started by bench/run --hostile.

  python3 bench/hostile.py [--memory-limit=1.5G]
"""
import json
import os
import shlex
import struct
import subprocess
import sys
import tempfile
import zlib

import bench

HERE = bench.HERE
CLI = bench.CLI
MARK = "## Hostile inputs"
WORK = os.path.join(bench.OUT, "hostile")


def arg(name, default=None):
    for a in sys.argv:
        if a.startswith(name + "="):
            return a.split("=", 1)[1]
    return default


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)


def apng(path, canvas, frames, frame_size):
    """An animated PNG: a canvas of canvas x canvas, `frames` frames of
    frame_size x frame_size at its corner (RGBA, all clear)."""
    ihdr = struct.pack(">IIBBBBB", canvas, canvas, 8, 6, 0, 0, 0)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"acTL", struct.pack(">II", frames, 0))
    seq = 0
    # The default image (the first frame) must cover the canvas: it compresses
    # to almost nothing when it is all zeros.
    row = b"\x00" + b"\x00" * (canvas * 4)
    comp = zlib.compressobj(9)
    idat = b"".join(comp.compress(row) for _ in range(canvas)) + comp.flush()
    out += chunk(b"fcTL", struct.pack(">IIIIIHHBB", seq, canvas, canvas, 0, 0, 1, 25, 0, 0))
    seq += 1
    out += chunk(b"IDAT", idat)
    small = zlib.compress((b"\x00" + b"\x00" * (frame_size * 4)) * frame_size, 9)
    for _ in range(frames - 1):
        out += chunk(b"fcTL", struct.pack(">IIIIIHHBB", seq, frame_size, frame_size, 0, 0, 1, 25, 0, 0))
        out += chunk(b"fdAT", struct.pack(">I", seq + 1) + small)
        seq += 2
    out += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(out)


def gif_bomb(path, canvas, frames):
    """A GIF of `frames` frames of 1 x 1 on a canvas x canvas screen."""
    out = b"GIF89a" + struct.pack("<HHBBB", canvas, canvas, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff"
    out += b"!\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for _ in range(frames):
        out += b"!\xf9\x04\x00\x02\x00\x00\x00"  # 20 ms
        out += b"," + struct.pack("<HHHHB", 0, 0, 1, 1, 0)
        out += b"\x02\x02\x44\x01\x00"  # clear, index 0, end (codes of 3 bits)
    with open(path, "wb") as f:
        f.write(out + b";")


def bmp_1bit(path, w, h):
    stride = (w + 31) // 32 * 4
    header = b"BM" + struct.pack("<IHHI", 62 + stride * h, 0, 0, 62)
    header += struct.pack("<IiiHHIIiiII", 40, w, h, 1, 1, 0, stride * h, 0, 0, 2, 0)
    with open(path, "wb") as f:
        f.write(header + b"\x00\x00\x00\x00\xff\xff\xff\x00")
        row = b"\x55" * stride
        for _ in range(h):
            f.write(row)


def make():
    os.makedirs(WORK, exist_ok=True)
    made = {}

    def once(name, fn):
        p = os.path.join(WORK, name)
        if not os.path.exists(p):
            fn(p)
        made[name] = p

    once("canvas16k.png", lambda p: apng(p, 16384, 3, 16))
    once("frames2000.png", lambda p: apng(p, 4096, 2000, 8))
    once("interlaced30k.png", lambda p: bench.sh(
        f"vips black {WORK}/b.v 30000 30000 && vips pngsave {WORK}/b.v {p} --interlace --compression 9 "
        f"&& rm -f {WORK}/b.v"))
    once("plain30k.png", lambda p: bench.sh(
        f"vips black {WORK}/b.v 30000 30000 && vips pngsave {WORK}/b.v {p} --compression 9 && rm -f {WORK}/b.v"))
    once("progressive30k.jpg", lambda p: bench.sh(
        f"vips black {WORK}/b.v 30000 30000 --bands 3 && vips jpegsave {WORK}/b.v {p} --interlace "
        f"&& rm -f {WORK}/b.v"))
    once("onebit16k.bmp", lambda p: bmp_1bit(p, 16384, 16384))
    once("frames5000.gif", lambda p: gif_bomb(p, 600, 5000))
    once("wide30k.png", lambda p: bench.sh(
        f"vips black {WORK}/w.v 30000 200 --bands 3 && vips pngsave {WORK}/w.v {p} && rm -f {WORK}/w.v"))
    once("small.png", lambda p: bench.sh(
        f"vips black {WORK}/s.v 100 80 --bands 3 && vips pngsave {WORK}/s.v {p} && rm -f {WORK}/s.v"))
    once("dot.png", lambda p: bench.sh(
        f"vips black {WORK}/d.v 1 1 --bands 4 && vips pngsave {WORK}/d.v {p} && rm -f {WORK}/d.v"))
    once("lines16000.txt", lambda p: open(p, "w").write("x\n" * 16000))
    once("lines16000.json", lambda p: open(p, "w").write(
        json.dumps({"wm_kind": "text", "wm_text": "\n".join(f"Trellin {i}" for i in range(16000))})))
    once("longest_text.json", lambda p: open(p, "w").write(
        json.dumps({"wm_kind": "text", "wm_size_pct": 60, "resize_enabled": False,
                    "wm_text": "\n".join("写真" * 10 for _ in range(100))})))
    once("pages2000.tif", lambda p: bench.sh(
        f"vips black {WORK}/px.v 1 1 --bands 3 && "
        f"vips arrayjoin \"$(for i in $(seq 2000); do printf '{WORK}/px.v '; done)\" {WORK}/tall.v --across 1 && "
        f"vips copy {WORK}/tall.v '{p}[page-height=1]' && rm -f {WORK}/px.v {WORK}/tall.v"))
    return made


def run(title, args, env_extra):
    out = os.path.join(WORK, "out")
    bench.sh(f"rm -rf {out} && mkdir -p {out}")
    env = dict(os.environ, **env_extra)
    cmd = f"/usr/bin/time -f '%e %M' {CLI} -q --conflict overwrite -o {out} {args}"
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True, env=env, timeout=600)
    lines = [l for l in r.stderr.strip().splitlines() if l.strip()]
    secs, rss = lines[-1].split()
    detail = [l for l in (r.stdout + "\n" + r.stderr).splitlines() if ":" in l and "件" not in l
              and not l.startswith("trellin-cli: the preset has no")]
    outcome = "done" if r.returncode == 0 else f"exit {r.returncode}"
    said = ("needs about", "too large", "too long", "too many", "cannot", "invalid gap", "not enough memory")
    message = next((l.strip() for l in detail if any(s in l for s in said)), "")
    return {"title": title, "outcome": outcome, "message": message[:140], "secs": float(secs),
            "rss_mb": int(rss) / 1024}


def main():
    made = make()
    appdata = tempfile.mkdtemp()
    os.environ["APPDATA"] = appdata
    limit = arg("--memory-limit")
    env = {"TRELLIN_MEMORY_LIMIT": limit} if limit else {}
    p = made
    cases = [
        ("APNG, 16384 x 16384 canvas, 3 tiny frames, to gif", f"{p['canvas16k.png']} --no-watermark --set out_format=gif"),
        ("APNG, 2000 frames on a 4096 x 4096 canvas, to gif", f"{p['frames2000.png']} --no-watermark --set out_format=gif"),
        ("interlaced PNG 30000 x 30000, to jpg", f"{p['interlaced30k.png']} --no-watermark --set out_format=jpg"),
        ("progressive JPEG 30000 x 30000, to jpg", f"{p['progressive30k.jpg']} --no-watermark --set out_format=jpg"),
        ("1-bit BMP 16384 x 16384, to png", f"{p['onebit16k.bmp']} --no-watermark --set out_format=png"),
        ("PNG 30000 x 30000 as the watermark", f"{p['onebit16k.bmp']} -w {p['plain30k.png']} --set out_format=png"),
        ("PNG 30000 x 30000 to png, resize off", f"{p['plain30k.png']} --no-watermark --set out_format=png "
                                                  "--set resize_enabled=false"),
        ("TIFF of 2000 pages of 1 x 1, to gif", f"{p['pages2000.tif']} --no-watermark --set out_format=gif"),
        ("GIF of 5000 frames of 1 x 1 on a 600 x 600 screen, to gif",
         f"{p['frames5000.gif']} --no-watermark --set out_format=gif"),
        # The two animations again past the animation limit: only what changes
        # from frame to frame is processed.
        ("the same GIF with --animation-limit 100G, to gif",
         f"{p['frames5000.gif']} --no-watermark --set out_format=gif --animation-limit 100G"),
        ("the same APNG with --animation-limit 100G, to gif",
         f"{p['frames2000.png']} --no-watermark --set out_format=gif --animation-limit 100G"),
        ("the same APNG with --animation-limit 100G, to webp",
         f"{p['frames2000.png']} --no-watermark --set out_format=webp --animation-limit 100G"),
        # Watermarks, enlarging and the command line's options.
        ("PNG 30000 x 200, a text watermark at 60 %, resize off",
         f"{p['wide30k.png']} --text 'Trellin © 2026' --set wm_size_pct=60 --set resize_enabled=false"),
        ("PNG 30000 x 200, a text watermark at 100 %, resize off",
         f"{p['wide30k.png']} --text 'Trellin © 2026' --set wm_size_pct=100 --set resize_enabled=false"),
        ("PNG 30000 x 200, an image watermark at 100 % turned 45°, resize off",
         f"{p['wide30k.png']} -w {p['small.png']} --set wm_size_pct=100 --set wm_angle=45 "
         "--set resize_enabled=false"),
        ("the same with --memory-limit 200M",
         f"{p['wide30k.png']} -w {p['small.png']} --set wm_size_pct=100 --set wm_angle=45 "
         "--set resize_enabled=false --memory-limit 200M"),
        ("PNG 100 x 80 enlarged to 20000, to jpg",
         f"{p['small.png']} --no-watermark --set resize_px=20000 --set shrink_only=false --set out_format=jpg"),
        ("a text of 16,000 lines (--text)", f"{p['small.png']} --text \"$(cat {p['lines16000.txt']})\""),
        ("a text of 16,000 lines (a stored preset's, through --preset-file)",
         f"{p['small.png']} --preset-file {p['lines16000.json']}"),
        ("the longest text allowed (100 lines of 20 characters) at 60 % on 30000 x 200",
         f"{p['wide30k.png']} --preset-file {p['longest_text.json']}"),
        ("400 M tiles: a 1 x 1 watermark, gap 0, over 20000 x 20000, to jpg",
         f"{p['plain30k.png']} -w {p['dot.png']} --set resize_px=20000 --set wm_size_pct=0.005 --tile=0 "
         "--set out_format=jpg"),
        ("--tile=1e9", f"{p['small.png']} -w {p['dot.png']} --tile=1e9"),
        ("--tile -5", f"{p['small.png']} -w {p['dot.png']} --tile -5"),
        ("--tile= (no gap)", f"{p['small.png']} -w {p['dot.png']} --tile="),
    ]
    results = []
    for title, args in cases:
        r = run(title, args, env)
        results.append(r)
        print(f"{title}: {r['outcome']} {r['message']!r} {r['secs']:.1f} s {r['rss_mb']:.0f} MB", flush=True)
    lines = [MARK, "",
             "Bombs made by bench/hostile.py (never kept in the repository), each run once through trellin-cli under "
             "GNU time" + (f", with TRELLIN_MEMORY_LIMIT={limit}" if limit else ", with the default limits") + ".", "",
             "| input | outcome | message | time | peak RSS |", "|---|---|---|---|---|"]
    for r in results:
        lines.append(f"| {r['title']} | {r['outcome']} | {r['message']} | {r['secs']:.1f} s | {r['rss_mb']:.0f} MB |")
    bench.write_section(MARK, lines)
    subprocess.run(["rm", "-rf", appdata])


if __name__ == "__main__":
    main()
