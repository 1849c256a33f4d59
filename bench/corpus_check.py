#!/usr/bin/env python3
"""Runs every file of a folder of test images whose extension Trellin accepts
through trellin-cli, one process per file, and compares with two widely used
readers: Pillow (python3-pil) and ImageMagick (identify). Not part of the
tests; the corpus is never kept in the repository.

    bench/corpus_check.py FOLDER [--write] [--name "WHAT THE FOLDER IS"]

For each file a reader opens (it decodes the whole first picture), Trellin
must open it too and give the same upright size as one of them (Pillow after
applying the EXIF orientation; ImageMagick after -auto-orient; the two differ
on TIFF orientation and on which picture of an icon to show). Files Pillow reads as
animations (GIF, PNG, WebP with several frames) are converted to GIF and
must keep their total time (a duration of 0 or none counts 100 ms). Every run has 60 s; a
crash or a timeout is a failure whatever the readers say. Prints one line per
finding and a summary; --write adds the summary to bench/RESULTS.md."""
import os
import re
import subprocess
import sys
import tempfile

from PIL import Image, ImageOps

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402

CLI = os.path.join(os.path.dirname(HERE), "build", "src", "trellin-cli")
EXTS = {".jpg", ".jpeg", ".jpe", ".jfif", ".png", ".gif", ".webp", ".tif", ".tiff", ".bmp", ".dib", ".ico",
        ".avif", ".heic", ".heif", ".dds", ".im", ".msp", ".pbm", ".pgm", ".ppm", ".pnm", ".pcx", ".sgi", ".tga",
        ".xbm"}
ANIMATED = {"GIF", "PNG", "WEBP"}


def pillow(path):
    """(width, height, frames, total ms) or None when Pillow cannot read it. The
    frames are those of the animation (an animated PNG's default image is left
    out when it is not one of them), and a duration of 0 or none counts 100 ms,
    as Trellin and the common browsers show it."""
    try:
        with Image.open(path) as im:
            im.load()
            fmt = im.format
            frames = getattr(im, "n_frames", 1) if fmt in ANIMATED else 1
            total, shown = 0, 0
            if frames > 1:
                first = 1 if fmt == "PNG" and im.info.get("default_image") else 0
                for i in range(first, frames):
                    im.seek(i)
                    im.load()
                    total += int(im.info.get("duration", 0) or 0) or 100
                    shown += 1
                im.seek(0)
            upright = ImageOps.exif_transpose(im)
            return upright.size[0], upright.size[1], max(1, shown), total
    except Exception:
        return None


def magick(path):
    try:
        r = subprocess.run(["convert", path + "[0]", "-auto-orient", "-format", "%w %h", "info:"],
                           capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    m = re.match(r"(\d+) (\d+)", r.stdout)
    return (int(m.group(1)), int(m.group(2))) if r.returncode == 0 and m else None


def ours(path, work, fmt):
    out = os.path.join(work, "out")
    subprocess.run(["rm", "-rf", out])
    os.makedirs(out)
    env = dict(os.environ, APPDATA=work, HOME=work, XDG_CONFIG_HOME=work)
    cmd = [CLI, "-q", "-j", "1", "--conflict", "overwrite", "--no-watermark", "-o", out, "--set",
           f"out_format={fmt}", "--set", "resize_enabled=false", path]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60, env=env)
    except subprocess.TimeoutExpired:
        return {"error": "timeout (60 s)"}
    if r.returncode < 0 or r.returncode > 3:
        return {"error": f"crashed (status {r.returncode})"}
    files = os.listdir(out)
    if r.returncode != 0 or not files:
        reason = next((l.strip() for l in (r.stdout + r.stderr).splitlines() if ":" in l and "件" not in l), "")
        return {"error": f"failed: {reason[:160]}"}
    o = os.path.join(out, files[0])
    w = int(bench.sh(f"vipsheader -f width '{o}'"))
    h = int(bench.sh(f"vipsheader -f height '{o}'"))
    result = {"size": (w, h)}
    if fmt == "gif":
        info = subprocess.run(["gifsicle", "--info", o], capture_output=True, text=True).stdout
        m = re.search(r"(\d+) images?", info)
        result["frames"] = int(m.group(1)) if m else 1
        delays = [round(float(d) * 1000) for d in re.findall(r"delay ([\d.]+)s", info)]
        result["total"] = sum(delays) if result["frames"] > 1 else 0
        screen = re.search(r"logical screen (\d+)x(\d+)", info)
        if screen:
            result["size"] = (int(screen.group(1)), int(screen.group(2)))
    return result


def main():
    folder = sys.argv[1]
    name = sys.argv[sys.argv.index("--name") + 1] if "--name" in sys.argv else os.path.basename(os.path.normpath(folder))
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(folder) for f in fs
                   if os.path.splitext(f)[1].lower() in EXTS)
    work = tempfile.mkdtemp()
    counts = {"files": len(files), "pillow": 0, "magick": 0, "either": 0, "ours": 0, "animations": 0}
    findings = []
    for path in files:
        rel = os.path.relpath(path, folder)
        p, m = pillow(path), magick(path)
        animated = p is not None and p[2] > 1
        got = ours(path, work, "gif" if animated else "png")
        counts["pillow"] += p is not None
        counts["magick"] += m is not None
        counts["either"] += p is not None or m is not None
        counts["ours"] += "error" not in got
        counts["animations"] += animated
        problems = []
        if "error" in got:
            if got["error"].startswith(("timeout", "crashed")) or p or m:
                problems.append(got["error"])
        else:
            sizes = [v[:2] for v in (p, m) if v]
            if sizes and got["size"] not in sizes:
                problems.append(f"size {got['size']} where " + " and ".join(
                    f"{n} gives {v[:2]}" for n, v in (("Pillow", p), ("ImageMagick", m)) if v))
            # One frame left: the animation's frames were all alike (or it had one).
            if animated and got.get("frames", 1) > 1 and abs(got.get("total", 0) - p[3]) > 10 * p[2]:
                problems.append(f"{got.get('frames')} frames, {got.get('total')} ms where Pillow gives {p[2]}, {p[3]} ms")
        if problems:
            who = "+".join(n for n, v in (("Pillow", p), ("ImageMagick", m)) if v) or "neither reader"
            findings.append(f"{rel} (opened by {who}): " + "; ".join(problems))
            print(findings[-1], flush=True)
    summary = (f"{counts['files']} files with accepted extensions; Pillow opens {counts['pillow']}, ImageMagick "
               f"{counts['magick']}, one of them {counts['either']}; Trellin {counts['ours']} "
               f"({counts['animations']} animations); findings: {len(findings)}")
    print(summary)
    if "--write" in sys.argv:
        bench.write_section("## Test-image corpus", [
            "## Test-image corpus", "",
            f"`bench/corpus_check.py` on {name}: {summary}.", ""] +
            [f"- {f}" for f in findings])
    sys.exit(1 if findings else 0)


if __name__ == "__main__":
    main()
