"""Runs the benchmark cases and writes bench/RESULTS.md. Started by bench/run."""
import glob
import json
import os
import platform
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CLI = os.path.join(ROOT, "build", "src", "trellin-cli")
WORK = os.path.join(HERE, "corpus")
OUT = os.path.join(HERE, "out")
QUICK = "--quick" in sys.argv
RUNS = 2 if QUICK else 3


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True, **kw).stdout


def write_section(mark, lines):
    """Replaces the section that starts with the heading `mark` in RESULTS.md
    (or adds it at the end); the other sections stay."""
    path = os.path.join(HERE, "RESULTS.md")
    text = open(path).read() if os.path.exists(path) else ""
    if mark in text:
        start = text.index(mark)
        nxt = text.find("\n## ", start + 1)
        text = text[:start] + (text[nxt + 1:] if nxt >= 0 else "")
    with open(path, "w") as f:
        f.write(text.rstrip("\n") + "\n\n" + "\n".join(lines) + "\n")


def round_even(v):
    return int(round(v))  # Python rounds halves to even, as the program does


def dims(path):
    w, h = sh(f"vipsheader -f width {shlex.quote(path)}; vipsheader -f height {shlex.quote(path)}").split()
    return int(w), int(h)


# ---------------------------------------------------------------------------
# Corpus

def prepare(basics_only=False):
    """The corpus: photos and the watermark, then (unless basics_only) the animations and the big picture."""
    os.makedirs(WORK, exist_ok=True)
    os.makedirs(OUT, exist_ok=True)
    photos = os.path.join(WORK, "photos")
    if not os.path.isdir(photos):
        os.makedirs(photos)
        # The largest JPEG of each picture: the wallpaper packages ship every
        # picture at several resolutions (and some in a dark variant).
        best = {}
        for base in ("/usr/share/wallpapers", "/usr/share/backgrounds"):
            for path in glob.glob(base + "/**/*", recursive=True):
                if not path.lower().endswith((".jpg", ".jpeg")) or not os.path.isfile(path):
                    continue
                try:
                    w, h = dims(path)
                except subprocess.CalledProcessError:
                    continue
                if max(w, h) < 2000:
                    continue
                rel = os.path.relpath(path, base)
                key = (base, rel.split(os.sep)[0] if "contents" in rel else rel)
                if key not in best or w * h > best[key][0]:
                    best[key] = (w * h, path)
        found = [p for _, p in best.values()]
        for i, path in enumerate(sorted(found)):
            shutil.copy(path, os.path.join(photos, f"photo{i:03d}.jpg"))
    wm = os.path.join(WORK, "wm.png")
    if not os.path.exists(wm):
        # 500 x 200, soft alpha: a white plate fading out downwards, with a dark ring.
        sh(f"convert -size 500x200 gradient:'rgba(255,255,255,0.9)-rgba(255,255,255,0.15)' "
           f"-fill none -stroke 'rgba(20,20,20,0.75)' -strokewidth 14 -draw 'circle 100,100 100,40' "
           f"-depth 8 -define png:color-type=6 {wm}")
    anim = os.path.join(WORK, "anim.gif")
    if basics_only:
        return photos, wm
    if not os.path.exists(anim):
        # About 60 frames of 640 x 360 with transparency: a moving disc on a clear canvas.
        frames = []
        for i in range(60):
            f = f"{WORK}/frame{i:02d}.png"
            sh(f"convert -size 640x360 xc:none -fill 'rgb({4*i},{120+2*i},200)' "
               f"-draw 'circle {40+9*i},{180+60*((i%10)-5)//5} {40+9*i},{120+60*((i%10)-5)//5}' "
               f"-fill 'rgba(255,180,0,0.6)' -draw 'rectangle 0,300 {10*i+40},360' {f}")
            frames.append(f)
        sh(f"convert -delay 4 -dispose Background -loop 0 {' '.join(frames)} {anim}")
        sh(f"rm -f {WORK}/frame*.png")
    big = os.path.join(WORK, "big.png")
    if not os.path.exists(big):
        sh(f"vips gaussnoise {WORK}/n.v 20000 20000 --mean 128 --sigma 30 && vips cast {WORK}/n.v {WORK}/u.v uchar && "
           f"vips bandjoin '{WORK}/u.v {WORK}/u.v {WORK}/u.v' {WORK}/c.v && "
           f"vips pngsave {WORK}/c.v {big} --compression 1 && rm -f {WORK}/*.v")
    long_anim = os.path.join(WORK, "long.gif")
    if not os.path.exists(long_anim) or os.path.getsize(long_anim) < 1000000:
        # 300 frames of 1920 x 1080, for the memory of the animated writers.
        # (ImageMagick's policy refuses to hold that many frames.)
        tool = os.path.join(OUT, "make_long_gif")
        sh(f"g++ -O2 -o {tool} {HERE}/make_long_gif.cpp -lgif && {tool} {long_anim} 300 1920 1080")
    return photos, wm, anim, big, long_anim


# ---------------------------------------------------------------------------
# The peer: one ImageMagick process per file, doing the same steps.

def geometry(w, h):
    """Output size and watermark box for the default preset (long side 1200, shrink only,
    watermark 20 % of the width, bottom right, margins 10 %)."""
    if max(w, h) > 1200:
        s = 1200 / max(w, h)
        w, h = max(1, round_even(w * s)), max(1, round_even(h * s))
    target = w * 20.0 / 100
    k = target / 500
    ww, wh = max(1, round_even(500 * k)), max(1, round_even(200 * k))
    mx, my = round_even(ww * 10.0 / 100), round_even(wh * 10.0 / 100)
    return w, h, ww, wh, w - ww - mx, h - wh - my


ENC = {
    "png": "-define png:compression-level=9 -define png:compression-filter=5",
    "jpg": "-quality 85 -define jpeg:optimize-coding=true",
    "gif": "-dispose Background -loop 0",
    "webp": "-quality 85 -define webp:method=4 -define webp:lossless=false",
}


def peer_script(sources, wm, fmt, out_dir, animated=False):
    lines = ["set -e"]
    for src in sources:
        w0, h0 = dims(src)
        w, h, ww, wh, x, y = geometry(w0, h0)
        name = os.path.splitext(os.path.basename(src))[0] + "_sukasi." + fmt
        dst = os.path.join(out_dir, name)
        wmpart = f"\\( {wm} -filter Lanczos -resize {ww}x{wh}! \\)"
        if animated:
            lines.append(f"convert {src} -coalesce -filter Lanczos -resize {w}x{h}! null: {wmpart} "
                         f"-geometry +{x}+{y} -layers composite -strip {ENC[fmt]} {dst}")
        else:
            lines.append(f"convert {src} -auto-orient -filter Lanczos -resize {w}x{h}! {wmpart} "
                         f"-geometry +{x}+{y} -composite -strip {ENC[fmt]} {dst}")
    path = os.path.join(OUT, f"peer_{fmt}_{len(sources)}.sh")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return f"bash {path}"


# ---------------------------------------------------------------------------

def measure(cmd, out_dir, once=False):
    prep = f"rm -rf {out_dir} && mkdir -p {out_dir}"
    sh(prep)
    if once:
        # One run under GNU time: for the long memory cases.
        r = subprocess.run(f"/usr/bin/time -f '%e %M' bash -c {shlex.quote(cmd)}", shell=True, capture_output=True,
                           text=True)
        if r.returncode != 0:
            return {"error": (r.stderr or r.stdout).strip().splitlines()[-2:-1] or ["failed"]}
        secs, rss = r.stderr.strip().splitlines()[-1].split()
        size = sum(os.path.getsize(p) for p in glob.glob(out_dir + "/*"))
        return {"time": float(secs), "sd": 0.0, "rss_mb": int(rss) / 1024, "bytes": size}
    ok = subprocess.run(cmd, shell=True, capture_output=True, text=True)
    if ok.returncode != 0:
        # The first line says why (ImageMagick's later lines are consequences).
        return {"error": (ok.stderr or ok.stdout).strip().splitlines()[:1] or ["failed"]}
    js = os.path.join(OUT, "hf.json")
    sh(f"hyperfine --style none --runs {RUNS} --prepare {shlex.quote(prep)} --export-json {js} {shlex.quote(cmd)}")
    with open(js) as f:
        t = json.load(f)["results"][0]
    sh(prep)
    rss = subprocess.run(f"/usr/bin/time -f '%M' bash -c {shlex.quote(cmd)}", shell=True, capture_output=True,
                         text=True).stderr.strip().splitlines()[-1]
    size = sum(os.path.getsize(p) for p in glob.glob(out_dir + "/*"))
    return {"time": t["mean"], "sd": t["stddev"], "rss_mb": int(rss) / 1024, "bytes": size}


def fmt_cell(r, key):
    if "error" in r:
        return "not run" if r["error"] == ["not run"] else "failed"
    if key == "time":
        return f"{r['time']:.2f} s ± {r['sd']:.2f}"
    if key == "rss_mb":
        return f"{r['rss_mb']:.0f} MB"
    return f"{r['bytes'] / 1e6:.2f} MB"


def main():
    os.makedirs(OUT, exist_ok=True)
    photos, wm, anim, big, long_anim = prepare()
    sources = sorted(glob.glob(photos + "/*.jpg"))
    if QUICK:
        sources = sources[:6]
        qdir = os.path.join(WORK, "quick")
        shutil.rmtree(qdir, ignore_errors=True)
        os.makedirs(qdir)
        for s in sources:
            shutil.copy(s, qdir)
        photos = qdir
    appdata = tempfile.mkdtemp()
    os.environ["APPDATA"] = appdata  # the default preset, nothing of the user's
    base = f"{CLI} -q --conflict overwrite -w {wm}"

    # Each case's figures are kept in out/results.json as soon as both sides
    # are measured, so that `--only KEY,...` can measure some cases again.
    store = os.path.join(OUT, "results-quick.json" if QUICK else "results.json")
    results = {}
    if os.path.exists(store):
        with open(store) as f:
            results = json.load(f)
    only = next((a.split("=", 1)[1].split(",") for a in sys.argv if a.startswith("--only=")), None)
    order = []

    def case(title, ours, peer, out_name, once=False):
        order.append(out_name)
        if only and out_name not in only:
            return
        o = measure(ours, os.path.join(OUT, out_name + "_t"), once)
        p = measure(peer, os.path.join(OUT, out_name + "_p"), once) if peer else {"error": ["not run"]}
        results[out_name] = [title, o, p]
        with open(store, "w") as f:
            json.dump(results, f, indent=1)
        print(title, o, p, flush=True)

    n = len(sources)
    case(f"{n} photos to jpg", f"{base} {photos} -o {OUT}/jpg_t --set out_format=jpg",
         peer_script(sources, wm, "jpg", f"{OUT}/jpg_p"), "jpg")
    case(f"{n} photos to jpg, -j 1", f"{base} -j 1 {photos} -o {OUT}/jpg1_t --set out_format=jpg",
         peer_script(sources, wm, "jpg", f"{OUT}/jpg1_p"), "jpg1")
    case(f"{n} photos to png", f"{base} {photos} -o {OUT}/png_t --set out_format=png",
         peer_script(sources, wm, "png", f"{OUT}/png_p"), "png")
    case("animation to gif", f"{base} {anim} -o {OUT}/gif_t --set out_format=gif",
         peer_script([anim], wm, "gif", f"{OUT}/gif_p", animated=True), "gif")
    case("animation to webp", f"{base} {anim} -o {OUT}/webp_t --set out_format=webp",
         peer_script([anim], wm, "webp", f"{OUT}/webp_p", animated=True), "webp")
    case("20000 x 20000 PNG to jpg", f"{base} {big} -o {OUT}/big_t --set out_format=jpg",
         peer_script([big], wm, "jpg", f"{OUT}/big_p"), "big")
    if not QUICK:
        for fmt in ("gif", "webp"):
            case(f"300 frames 1920 x 1080 to {fmt} (memory, one run)",
                 f"{base} {long_anim} -o {OUT}/long{fmt}_t --set out_format={fmt}", None, f"long{fmt}", once=True)
    cases = [results[k] for k in order if k in results]

    cpu = sh("grep -m1 'model name' /proc/cpuinfo").split(":", 1)[1].strip()
    mem = sh("free -g | awk '/Mem:/{print $2}'").strip()
    lines = [
        "# Benchmark results",
        "",
        f"Machine: {cpu}, {os.cpu_count()} cores, {mem} GiB; {platform.platform()}.",
        f"Corpus: {n} JPEG photographs from Debian's wallpaper packages (long side 2000 px or more); "
        "an animated GIF of 60 frames of 640 x 360 with transparency; a 20000 x 20000 PNG; "
        "a GIF of 300 frames of 1920 x 1080.",
        "Work: the default preset (long side 1200, shrink only) with a 500 x 200 watermark of soft alpha.",
        "Peer: ImageMagick's `convert`, one process per file, doing the same steps (upright, Lanczos resize "
        "to the same size, the watermark resized and composited at the same place, the same encoder settings).",
        f"Time: mean of {RUNS} runs of the whole command by hyperfine (the memory cases: one run). "
        "Peak RSS: GNU time, the largest process. Each row's two sides were measured in the same run.",
        "",
        "| case | Trellin time | peer time | speed-up | Trellin peak RSS | peer peak RSS | Trellin bytes | peer bytes | bytes ratio |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for title, o, p in cases:
        speed = f"{p['time'] / o['time']:.1f}x" if "time" in o and "time" in p else "-"
        ratio = f"{o['bytes'] / p['bytes']:.3f}" if "bytes" in o and "bytes" in p and p["bytes"] else "-"
        lines.append(f"| {title} | {fmt_cell(o, 'time')} | {fmt_cell(p, 'time')} | {speed} | {fmt_cell(o, 'rss_mb')} | "
                     f"{fmt_cell(p, 'rss_mb')} | {fmt_cell(o, 'bytes')} | {fmt_cell(p, 'bytes')} | {ratio} |")
    for title, o, p in cases:
        if "error" in o:
            lines.append(f"\nTrellin failed on \"{title}\": {o['error'][0]}")
        if "error" in p and p["error"] != ["not run"]:
            lines.append(f"\nThe peer failed on \"{title}\": {p['error'][0]}")
            if "20000" in title:
                lines.append("(Debian's ImageMagick policy, /etc/ImageMagick-6/policy.xml, caps width and height at "
                             "16K pixels: `convert` drops the 20000 x 20000 file without a word, and `-composite` "
                             "then has nothing to work on.)")
    target = os.path.join(HERE, "RESULTS.md" if not QUICK else "RESULTS-quick.md")
    # The sections of bench/pairs.py and bench/hostile.py stay as they were.
    kept = ""
    if os.path.exists(target):
        text = open(target).read()
        if "\n## " in text:
            kept = text[text.index("\n## "):]
    with open(target, "w") as f:
        f.write("\n".join(lines) + "\n" + kept)
    shutil.rmtree(appdata, ignore_errors=True)


if __name__ == "__main__":
    main()
