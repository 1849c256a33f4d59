"""The invisible mark against everyday handling: writes each photograph with the
mark on (default preset, JPEG quality 85, 1200 pixels on the long side), attacks
the outputs (JPEG 50, resize 50 %, crop 90 % x 90 % at a random offset, WebP 60,
and the chain crop -> resize -> JPEG 50), reads the code back, and counts false
marks in unmarked pictures and under a wrong key. Writes a section of
bench/RESULTS.md.

    /usr/bin/python3 bench/mark_attacks.py [--strength=N] [--limit=N] [--false=N] [--no-write]

The photographs: those among the wallpapers of bench/corpus/photos and of the
packages mate-backgrounds and lomiri-wallpapers-16.04 (installed by hand: bench/run
leaves them out, as they would change the corpus of bench.py),
of 2 megapixels or more, and the two halves of each of 6 megapixels or more as
pictures of their own (they share their content with the photograph they come
from). The rendered graphics among the wallpapers are measured apart.
    /usr/bin/python3 bench/mark_attacks.py --formats   the marks read back from each output format
"""
import glob
import io
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# TRELLIN_CLI: another build of the program (a copy, while the tree is rebuilt).
CLI = os.environ.get("TRELLIN_CLI", os.path.join(ROOT, "build", "src", "trellin-cli"))
TOOL = os.path.join(ROOT, "build", "src", "trellin-mark-tool")
PHOTOS = os.path.join(HERE, "corpus", "photos")
WORK = os.path.join(HERE, "corpus", "mark")
OUT = os.path.join(HERE, "out", "mark")
KEY = "5f3a9c0e7b2d4a6f8e1c3b5d7a9f0e2c"
WRONG_KEY = "5f3a9c0e7b2d4a6f8e1c3b5d7a9f0e2d"


def arg(name, default=None):
    for a in sys.argv[1:]:
        if a.startswith(f"--{name}="):
            return a.split("=", 1)[1]
    return default


STRENGTH = int(arg("strength", "5"))
LIMIT = int(arg("limit", "0"))
FALSE_COUNT = int(arg("false", "1000"))


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


# Pictures of bench/corpus/photos and of the wallpaper packages that are
# rendered graphics, not photographs: measured on their own.
GRAPHICS = {"photo000", "photo001", "photo002", "photo003", "photo004", "photo012", "photo014", "photo017",
            "photo019", "photo020", "umang_by_Abhishek_Mudgal"}
# More photographs: the wallpaper packages mate-backgrounds and lomiri-wallpapers-16.04.
EXTRA = sorted(glob.glob("/usr/share/backgrounds/mate/nature/*.jpg") + glob.glob("/usr/share/backgrounds/*_by_*.jpg"))


def corpus():
    """The photographs of 2 megapixels or more, and the halves (left and right,
    or top and bottom) of those of 6 megapixels or more, cut once into
    bench/corpus/mark; and the rendered graphics apart."""
    os.makedirs(WORK, exist_ok=True)
    photos, graphics = [], []
    for path in sorted(glob.glob(os.path.join(PHOTOS, "*.jpg"))) + EXTRA:
        name = os.path.splitext(os.path.basename(path))[0]
        with Image.open(path) as im:
            w, h = im.size
            if w * h < 2e6:
                continue
            if name in GRAPHICS:
                graphics.append(path)
                continue
            photos.append(path)
            if w * h < 6e6:
                continue
            boxes = [(0, 0, w // 2, h), (w // 2, 0, w, h)] if w >= h else [(0, 0, w, h // 2), (0, h // 2, w, h)]
            for i, box in enumerate(boxes):
                cut = os.path.join(WORK, f"{name}-half{i}.jpg")
                if not os.path.exists(cut):
                    im.crop(box).save(cut, quality=95)
                photos.append(cut)
    return (photos[:LIMIT] if LIMIT else photos), graphics


# The default preset of a fresh settings folder, written as JPEG quality 85
# under the source's name.
SETTINGS = tempfile.mkdtemp(prefix="trellin-mark-bench-")
ENV = dict(os.environ, APPDATA=SETTINGS, XDG_CONFIG_HOME=SETTINGS, HOME=SETTINGS)
COMMON = [CLI, "-q", "--set", "quality=85", "--set", "out_format=jpg", "--set", "suffix=",
          "--conflict", "overwrite"]
MARK = ["--mark", "AN{n:00000}", "--mark-key", KEY, "--set", f"mark_strength={STRENGTH}"]


def write_marked(photos, marked_dir, plain_dir):
    """Every photograph through trellin-cli with and without the mark; the
    code of each is AN and its number."""
    os.makedirs(marked_dir, exist_ok=True)
    os.makedirs(plain_dir, exist_ok=True)
    run(COMMON + ["-o", plain_dir] + photos, env=ENV)
    run(COMMON + ["-o", marked_dir] + MARK + photos, env=ENV)


def cpu_seconds(cmd, **kw):
    """Runs `cmd` and returns the CPU seconds (user and system) it took: on a
    machine shared with other work, its wall time says more about the others."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, check=False, capture_output=True, **kw)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def batch_cost(photos, runs):
    """CPU seconds for the batch with one job, without and with the mark, runs
    alternated: the medians, and the median of the ratios pair by pair."""
    out = os.path.join(OUT, "timing")
    plain, marked = [], []
    for _ in range(runs):
        for extra, times in (([], plain), (MARK, marked)):
            times.append(cpu_seconds(COMMON + ["-j", "1", "-o", out] + extra + photos, env=ENV))
    ratio = statistics.median(m / p for m, p in zip(marked, plain))
    return statistics.median(plain), statistics.median(marked), ratio


def check_time(path, runs):
    """The median CPU seconds of one --check-mark of `path`, pinned to one core."""
    return statistics.median(
        cpu_seconds(["taskset", "-c", "0", CLI, "--check-mark", "--mark-key", KEY, path]) for _ in range(runs))


def expected_codes(photos, marked_dir):
    """Output path -> the code written into it ({n} counts from 1 in input order)."""
    codes = {}
    for i, src in enumerate(photos, 1):
        stem = os.path.splitext(os.path.basename(src))[0]
        codes[os.path.join(marked_dir, stem + ".jpg")] = f"AN{i:05d}"
    return codes


def attack(src, kind, rng, dst_dir):
    im = Image.open(src)
    im.load()
    stem = os.path.splitext(os.path.basename(src))[0]

    def crop90(img):
        w, h = img.size
        cw, ch = round(w * 0.9), round(h * 0.9)
        x, y = rng.randint(0, w - cw), rng.randint(0, h - ch)
        return img.crop((x, y, x + cw, y + ch))

    def half(img):
        return img.resize((max(1, img.width // 2), max(1, img.height // 2)), Image.LANCZOS)

    if kind == "none":
        return src
    if kind == "jpeg50":
        out, im2, fmt, opts = f"{stem}-{kind}.jpg", im, "JPEG", {"quality": 50}
    elif kind == "resize50":
        out, im2, fmt, opts = f"{stem}-{kind}.png", half(im), "PNG", {}
    elif kind == "crop90":
        out, im2, fmt, opts = f"{stem}-{kind}.png", crop90(im), "PNG", {}
    elif kind == "webp60":
        out, im2, fmt, opts = f"{stem}-{kind}.webp", im, "WEBP", {"quality": 60}
    elif kind == "chain":
        out, im2, fmt, opts = f"{stem}-{kind}.jpg", half(crop90(im)), "JPEG", {"quality": 50}
    path = os.path.join(dst_dir, out)
    im2.save(path, fmt, **opts)
    return path


def check(paths, key):
    """path -> (found, code, score, seconds) as the detector reports them."""
    result = {}
    for i in range(0, len(paths), 100):
        proc = subprocess.run([CLI, "--check-mark", "--mark-key", key] + paths[i:i + 100],
                              capture_output=True, text=True, env=ENV)
        if proc.returncode not in (0, 1):
            raise RuntimeError(proc.stderr)
        for line in proc.stdout.splitlines():
            path, state, code, score = line.split("\t")
            result[os.path.realpath(path)] = (state == "found", code, float(score))
    # Files of a type the program does not read give no line.
    result = {p: result[os.path.realpath(p)] for p in paths if os.path.realpath(p) in result}
    return result


def psnr(a_path, b_path):
    a = Image.open(a_path).convert("RGB")
    b = Image.open(b_path).convert("RGB")
    da, db = a.tobytes(), b.tobytes()
    se = sum((x - y) * (x - y) for x, y in zip(da, db))
    mse = se / len(da)
    return 99.0 if mse == 0 else 10 * __import__("math").log10(255 * 255 / mse)


KINDS = ["none", "jpeg50", "resize50", "crop90", "webp60", "chain"]
TARGET = {"none": 100, "jpeg50": 95, "resize50": 95, "crop90": 95, "webp60": 95, "chain": 90}
NAMES = {"none": "no attack", "jpeg50": "JPEG quality 50", "resize50": "resize to 50 %",
         "crop90": "crop 90 % x 90 %, random offset", "webp60": "WebP quality 60",
         "chain": "crop 90 % -> resize 50 % -> JPEG 50"}


def false_candidates(photos, plain_dir, rng, count):
    """Unmarked pictures of every kind the program reads: the unmarked outputs and
    their attacked copies, the photographs themselves, random cuts of them at
    several sizes in each writable format, and the test images of tests/data."""
    d = os.path.join(OUT, "unmarked")
    os.makedirs(d, exist_ok=True)
    out = sorted(glob.glob(os.path.join(plain_dir, "*.jpg")))
    out += photos
    out += [p for p in glob.glob(os.path.join(ROOT, "tests", "data", "**", "*"), recursive=True) if os.path.isfile(p)]
    formats = [("png", "PNG", {}), ("webp", "WEBP", {"quality": 75}), ("tif", "TIFF", {}),
               ("gif", "GIF", {}), ("bmp", "BMP", {}), ("jpg", "JPEG", {"quality": 70})]
    sources = sorted(glob.glob(os.path.join(plain_dir, "*.jpg"))) + photos
    i = 0
    while len(out) < count:
        src = sources[i % len(sources)]
        ext, fmt, opts = formats[i % len(formats)]
        with Image.open(src) as im:
            w, h = im.size
            scale = rng.uniform(0.15, 1.0)
            cw, ch = max(64, int(w * scale)), max(64, int(h * scale))
            x, y = rng.randint(0, max(0, w - cw)), rng.randint(0, max(0, h - ch))
            cut = im.crop((x, y, x + cw, y + ch))
            if max(cut.size) > 1600:
                cut.thumbnail((1600, 1600))
            if fmt == "GIF":
                cut = cut.convert("P")
            path = os.path.join(d, f"u{i:04d}.{ext}")
            cut.save(path, fmt, **opts)
        out.append(path)
        i += 1
    return out


FORMATS = ["jpg", "png", "webp", "gif", "tiff", "bmp", "avif", "jxl"]


def formats_kept(photos):
    """Per output format at the preset's quality: how many of the photographs
    have their code read back from the output as written."""
    kept = {}
    for fmt in FORMATS:
        d = os.path.join(OUT, "formats", fmt)
        os.makedirs(d, exist_ok=True)
        run([CLI, "-q", "--set", f"out_format={fmt}", "--set", "suffix=", "--conflict", "overwrite", "-o", d]
            + MARK + photos, env=ENV)
        codes = {}
        for i, src in enumerate(photos, 1):
            stem = os.path.splitext(os.path.basename(src))[0]
            codes[glob.glob(os.path.join(d, stem + ".*"))[0]] = f"AN{i:05d}"
        res = check(list(codes), KEY)
        kept[fmt] = sum(1 for p, c in codes.items() if res[p][0] and res[p][1] == c)
        print(f"format {fmt}: {kept[fmt]}/{len(codes)}", flush=True)
    return kept


def attack_rows(pictures, marked_dir, plain_dir, rng):
    """Each attack on the marked outputs of `pictures`: (kind, exact, count,
    percent, wrong codes, missed names) per attack, the attacked files, and
    the median score per attack."""
    attacked_dir = marked_dir + "-attacked"
    os.makedirs(attacked_dir, exist_ok=True)
    write_marked(pictures, marked_dir, plain_dir)
    codes = expected_codes(pictures, marked_dir)
    rows, all_attacked, scores = [], [], {}
    for kind in KINDS:
        files = {attack(src, kind, rng, attacked_dir): code for src, code in codes.items()}
        res = check(list(files), KEY)
        exact = sum(1 for p, c in files.items() if res[p][0] and res[p][1] == c)
        wrong = sum(1 for p, c in files.items() if res[p][0] and res[p][1] != c)
        missed = [os.path.basename(p) for p, c in files.items() if not res[p][0]]
        pct = 100.0 * exact / len(files)
        rows.append((kind, exact, len(files), pct, wrong, missed))
        scores[kind] = statistics.median(r[2] for r in res.values())
        all_attacked += list(files)
        print(f"{kind}: {exact}/{len(files)} ({pct:.1f} %), wrong {wrong}, median score {scores[kind]:.1f}, "
              f"missed {missed}", flush=True)
    return rows, all_attacked, scores


def main():
    rng = random.Random(20261217)
    photos, graphics = corpus()
    if "--formats" in sys.argv:
        formats_kept(photos)
        return
    marked_dir, plain_dir = os.path.join(OUT, "marked"), os.path.join(OUT, "plain")
    rows, all_attacked, scores = attack_rows(photos, marked_dir, plain_dir, rng)
    g_rows, _, g_scores = attack_rows(graphics, os.path.join(OUT, "g-marked"), os.path.join(OUT, "g-plain"), rng)
    codes = expected_codes(photos, marked_dir)
    wrong_key = check(all_attacked, WRONG_KEY)
    wrong_key_found = sum(1 for r in wrong_key.values() if r[0])
    print(f"wrong key: {wrong_key_found} found in {len(wrong_key)}", flush=True)
    unmarked = false_candidates(photos, plain_dir, rng, FALSE_COUNT)
    res = check(unmarked, KEY)
    false_found = [p for p, r in res.items() if r[0]]
    max_score = max(r[2] for r in res.values())
    print(f"unmarked: {len(false_found)} found in {len(res)}, highest score {max_score:.1f}", flush=True)
    psnrs = [psnr(m, os.path.join(plain_dir, os.path.basename(m))) for m in codes]
    print(f"PSNR: min {min(psnrs):.1f} median {statistics.median(psnrs):.1f} dB", flush=True)
    # The corpus's photographs and the first of the wallpaper packages': 25.
    batch = (sorted(glob.glob(os.path.join(PHOTOS, "*.jpg"))) + EXTRA)[:25]
    t_plain, t_marked, t_ratio = batch_cost(batch, 7)
    print(f"batch of {len(batch)}, one job: {t_plain:.2f} s plain, {t_marked:.2f} s marked (CPU), "
          f"ratio {t_ratio:.2f}", flush=True)
    big = os.path.join(OUT, "big24.jpg")
    Image.open(photos[0]).convert("RGB").resize((6000, 4000), Image.LANCZOS).save(big, quality=90)
    t_check = check_time(big, 5)
    print(f"check of a 24-megapixel JPEG: {t_check:.2f} s of CPU", flush=True)

    if "--no-write" in sys.argv:
        return
    sizes = []
    for p in photos:
        with Image.open(p) as im:
            sizes.append(im.size[0] * im.size[1] / 1e6)
    lines = ["## The invisible mark against everyday handling", "",
             f"`/usr/bin/python3 bench/mark_attacks.py` (bench/mark_attacks.py): {len(photos)} photographs of "
             f"{min(sizes):.1f} to {max(sizes):.1f} megapixels (the photographs among the corpus's wallpapers "
             "and those of the packages mate-backgrounds and lomiri-wallpapers-16.04, with the two halves of "
             "each of 6 megapixels or more as pictures of their own), each written by trellin-cli with the default "
             f"preset (1200 pixels on the long side), JPEG quality 85, the mark on at strength {STRENGTH} with "
             "the code AN followed by its number, then attacked with Pillow and read back with `--check-mark`.", "",
             "| attack | exact code | target | wrong code | median score |", "| --- | --- | --- | --- | --- |"]
    for kind, exact, n, pct, wrong, missed in rows:
        lines.append(f"| {NAMES[kind]} | {exact}/{n} ({pct:.1f} %) | {TARGET[kind]} % | {wrong} | {scores[kind]:.1f} |")
    lines += ["", f"The {len(graphics)} rendered graphics of the same wallpaper packages (smooth gradients and flat "
              "colour, where the mask puts little or nothing), on their own:", "",
              "| attack | exact code | wrong code | median score |", "| --- | --- | --- | --- |"]
    for kind, exact, n, pct, wrong, missed in g_rows:
        lines.append(f"| {NAMES[kind]} | {exact}/{n} ({pct:.1f} %) | {wrong} | {g_scores[kind]:.1f} |")
    lines += ["",
              f"- A wrong key (one digit changed) on all {len(wrong_key)} marked and attacked pictures: "
              f"{wrong_key_found} codes found.",
              f"- {len(res)} unmarked pictures (the unmarked outputs, the photographs, random cuts of them "
              "written as PNG, WebP, TIFF, GIF, BMP and JPEG, and the test images of tests/data): "
              f"{len(false_found)} codes found; the highest score was {max_score:.1f} (a code needs "
              "its checksum and a score of at least 6).",
              f"- PSNR of the marked output against the same output without the mark: lowest "
              f"{min(psnrs):.1f} dB, median {statistics.median(psnrs):.1f} dB.",
              f"- Cost: the batch of {len(batch)} photographs (the corpus's and the first wallpapers) as JPEG "
              f"with one job (`-j 1`), runs alternated, CPU time (user and system) of the whole process, "
              f"medians of 7: {t_plain:.2f} s without the mark, {t_marked:.2f} s with it; the median of the "
              f"ratios pair by pair {t_ratio:.2f} (target: at most 1.2).",
              f"- `--check-mark` of a 6000 x 4000 JPEG without a mark (a photograph enlarged; nothing found, so "
              f"every candidate is tried), pinned to one core (`taskset -c 0`), CPU time of the whole process, "
              f"median of 5: {t_check:.2f} s (target: under 1 s).", ""]
    missed_any = [f"{NAMES[k]}: {', '.join(m)}" for k, _, _, _, _, m in rows if m]
    if missed_any:
        lines += ["Pictures whose code was not read back: " + "; ".join(missed_any) + ".", ""]
    sys.path.insert(0, HERE)
    from bench import write_section
    write_section("## The invisible mark against everyday handling", lines)


if __name__ == "__main__":
    main()
