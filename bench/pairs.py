"""Side-by-side figures: two commands that differ in one thing, run alternately
(A B A B ...) so that a slow moment of the machine hits both, medians quoted.
Started by bench/run --pairs; writes the "Side by side" section of bench/RESULTS.md.

  python3 bench/pairs.py [--runs N] [--before REV] [--only KEY,...]

--before REV also builds trellin-cli at REV (in bench/out/rev-REV) and compares
the photo batch and three animations of this tree with that revision's.
"""
import glob
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import bench

HERE = bench.HERE
ROOT = bench.ROOT
OUT = bench.OUT
CLI = bench.CLI
MARK = "## Side by side"


def arg(name, default=None):
    """The value of option `name`, given as "--name=VALUE" or "--name VALUE"."""
    for i, a in enumerate(sys.argv):
        if a.startswith(name + "="):
            return a.split("=", 1)[1]
        if a == name and i + 1 < len(sys.argv):
            return sys.argv[i + 1]
    return default


RUNS = int(arg("--runs", "5"))
ONLY = arg("--only")
ONLY = ONLY.split(",") if ONLY else None


def timed(cmd, prep):
    """The command's wall time, or the figure it reports itself on a line
    "measured: SECONDS" (the window: from Run to the summary)."""
    subprocess.run(prep, shell=True, check=True)
    t = time.perf_counter()
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True)
    elapsed = time.perf_counter() - t
    if r.returncode != 0:
        raise RuntimeError(f"{cmd} failed: {r.stderr.strip()[-300:]}")
    for line in r.stdout.splitlines():
        if line.startswith("measured: "):
            return float(line.split()[1])
    return elapsed


def alternate(a, b, out_a, out_b):
    """Runs a and b alternately RUNS times (after one warm-up each); medians in seconds."""
    prep_a = f"rm -rf {out_a} && mkdir -p {out_a}"
    prep_b = f"rm -rf {out_b} && mkdir -p {out_b}"
    timed(a, prep_a)
    timed(b, prep_b)
    ta, tb = [], []
    for _ in range(RUNS):
        ta.append(timed(a, prep_a))
        tb.append(timed(b, prep_b))
    return statistics.median(ta), statistics.median(tb), ta, tb


def build_revision(rev):
    tree = os.path.join(OUT, f"rev-{rev}")
    cli = os.path.join(tree, "build", "src", "trellin-cli")
    if not os.path.exists(cli):
        if not os.path.isdir(tree):
            bench.sh(f"git -C {ROOT} worktree add -f --detach {tree} {rev}")
        bench.sh(f"cmake -S {tree} -B {tree}/build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "
                 f"&& ninja -C {tree}/build src/trellin-cli")
    return cli


def p3_pair(photos):
    """The photos converted to Display P3: once tagged with the profile, once the
    same numbers with no profile (the same encoder settings)."""
    tagged = os.path.join(bench.WORK, "p3")
    untagged = os.path.join(bench.WORK, "p3-untagged")
    if not os.path.isdir(untagged):
        os.makedirs(tagged, exist_ok=True)
        os.makedirs(untagged, exist_ok=True)
        for src in sorted(glob.glob(photos + "/*.jpg")):
            name = os.path.basename(src)
            rgb, v = os.path.join(OUT, "rgb.v"), os.path.join(OUT, "p3.v")
            bench.sh(f"vips colourspace {src} {rgb} srgb")  # one of the photos is grey
            bench.sh(f"vips icc_transform {rgb} {v} p3 --input-profile srgb")
            os.remove(rgb)
            bench.sh(f"vips jpegsave {v} {tagged}/{name} --Q 92")
            bench.sh(f"vips jpegsave {v} {untagged}/{name} --Q 92 --strip")
            os.remove(v)
    return tagged, untagged


def main():
    os.makedirs(OUT, exist_ok=True)
    photos, wm, anim, big, long_anim = bench.prepare()
    n = len(glob.glob(photos + "/*.jpg"))
    appdata = tempfile.mkdtemp()
    os.environ["APPDATA"] = appdata
    store = os.path.join(OUT, "pairs.json")
    results = {}
    if os.path.exists(store):
        with open(store) as f:
            results = json.load(f)

    def case(key, title, a_label, a, b_label, b):
        if ONLY and key not in ONLY:
            return
        ma, mb, ta, tb = alternate(a, b, f"{OUT}/{key}_a", f"{OUT}/{key}_b")
        results[key] = {"title": title, "a": a_label, "b": b_label, "ma": ma, "mb": mb, "ta": ta, "tb": tb}
        with open(store, "w") as f:
            json.dump(results, f, indent=1)
        print(title, f"{ma:.3f} s vs {mb:.3f} s", flush=True)

    def run(cli, inputs, out, extra=""):
        return f"{cli} -q --conflict overwrite -w {wm} {inputs} -o {out} --set out_format=jpg {extra}"

    before = arg("--before")
    if before:
        old = build_revision(before)
        case("before", f"{n} photos to jpg: this tree against revision {before}",
             "this tree", run(CLI, photos, f"{OUT}/before_a"),
             f"revision {before}", run(old, photos, f"{OUT}/before_b"))
        # Animations, where only what changes from frame to frame is processed:
        # the benchmark's animations, and 100 tiny frames on a 4096 x 4096 canvas.
        sparse = os.path.join(OUT, "sparse100.png")
        if not os.path.exists(sparse):
            import hostile
            hostile.apng(sparse, 4096, 100, 8)
        # An opaque GIF (no transparent index): 40 frames of 1600 x 1200, a
        # sprite moving over a still background.
        sprite = os.path.join(OUT, "sprite40.gif")
        if not os.path.exists(sprite):
            tool = os.path.join(OUT, "make_long_gif")
            bench.sh(f"g++ -O2 -o {tool} {HERE}/make_long_gif.cpp -lgif && {tool} {sprite} 40 1600 1200 sprite")
        for key, src, fmt in (("anim_gif", anim, "gif"), ("long_webp", long_anim, "webp"), ("sparse", sparse, "webp"),
                              ("sprite_webp", sprite, "webp")):
            extra = f"--set out_format={fmt} --animation-limit 100G"
            case(key, f"{os.path.basename(src)} to {fmt}: this tree against revision {before}",
                 "this tree", run(CLI, src, f"{OUT}/{key}_a", extra),
                 f"revision {before}", run(old, src, f"{OUT}/{key}_b", extra))
    window = os.path.join(ROOT, "build", "src", "trellin-window-bench")
    case("window", f"{n} photos to jpg: the window (Run to summary, offscreen) against trellin-cli (whole command)",
         "window", f"{window} batch {OUT}/window_a {wm} {photos}/*.jpg",
         "trellin-cli", run(CLI, photos, f"{OUT}/window_b"))
    case("tile", f"{n} photos to jpg: the watermark tiled over the whole picture (gap 50 %) against a single one",
         "tiled", run(CLI, photos, f"{OUT}/tile_a", "--tile"), "single", run(CLI, photos, f"{OUT}/tile_b"))
    tagged, untagged = p3_pair(photos)
    case("p3", f"{n} Display P3 photos to jpg: tagged (converted to sRGB) against the same numbers untagged",
         "tagged", run(CLI, tagged, f"{OUT}/p3_a"), "untagged", run(CLI, untagged, f"{OUT}/p3_b"))

    stalls = []
    if not ONLY or "stall" in ONLY:
        # The longest stall of the window's event loop while a 12000 x 12000 PNG
        # previews (a 5 ms timer probe), a few runs.
        big12k = os.path.join(bench.WORK, "p12k.png")
        if not os.path.exists(big12k):
            bench.sh(f"vips gaussnoise {OUT}/n.v 12000 12000 && vips cast {OUT}/n.v {OUT}/u.v uchar && "
                     f"vips bandjoin '{OUT}/u.v {OUT}/u.v {OUT}/u.v' {OUT}/c.v && "
                     f"vips pngsave {OUT}/c.v {big12k} --compression 1 && rm -f {OUT}/*.v")
        for _ in range(3):
            stalls.append(bench.sh(f"{window} preview {big12k}").strip())
        results["stall"] = stalls
        with open(store, "w") as f:
            json.dump(results, f, indent=1)
    stalls = results.get("stall", [])
    lines = [MARK, "",
             "Each pair ran alternately, A then B, as many times as its runs listed, after one warm-up run of each; the figures are "
             "medians of the whole command's wall time, or of the figure a command reports itself (the window: from "
             "Run to the summary) (bench/pairs.py). Default job count.", "",
             "| case | A | B | A median | B median | A / B | A runs | B runs |", "|---|---|---|---|---|---|---|---|"]
    for key in ("before", "anim_gif", "long_webp", "sparse", "sprite_webp", "p3", "tile", "window"):
        r = results.get(key)
        if not r:
            continue
        runs = lambda ts: " ".join(f"{t:.2f}" for t in ts)
        lines.append(f"| {r['title']} | {r['a']} | {r['b']} | {r['ma']:.2f} s | {r['mb']:.2f} s | "
                     f"{r['ma'] / r['mb']:.3f} | {runs(r['ta'])} | {runs(r['tb'])} |")
    if stalls:
        lines += ["", "Preview of a 12000 x 12000 PNG in the window (offscreen), rendered off the window's thread; "
                  "a 5 ms timer measures the longest stall of the event loop:", ""]
        lines += [f"- {s}" for s in stalls]
    bench.write_section(MARK, lines)
    shutil.rmtree(appdata, ignore_errors=True)


if __name__ == "__main__":
    main()
