"""Text watermarks of two builds compared byte for byte: a fixed set of texts
(Latin, Japanese, several lines, the longest allowed, a single dot, markup
and template characters, symbols an emoji font also covers) is stamped by
the trellin-cli of this tree and by that of another build, large on a plain
grey picture written as PNG, so that any change of the drawn text changes
the output.

  python3 bench/text_identity.py [--before REV | --other CLI]

--before REV builds trellin-cli at REV (default 67ba316, the last build that
drew every text as one mask) in bench/out/rev-REV. Texts with colour glyphs
(emoji) are expected to differ and are listed apart. Prints one line per
text and a closing line "N identical, N differ"; the exit status is 1 when a
text without colour glyphs differs or one build fails where the other
succeeds.
"""
import hashlib
import os
import shutil
import subprocess
import sys

import bench
import pairs

OUT = os.path.join(bench.OUT, "text-identity")

LONG_LINE = ("Trellin 透かし " * 200)[:2000]
MANY_LINES = "\n".join(f"line {i} 行" for i in range(100))

# (name, text, colour, font or None, size in percent of the width): drawn the
# same by both builds.
PLAIN = [
    ("latin", "© 2026 Trellin", "#FFFFFF", None, 95),
    ("latin-serif", "Hello, world! (Ann's photos)", "#000000", "DejaVu Serif", 95),
    ("japanese", "透かし 写真・二〇二六年", "#FFCC00", None, 95),
    ("multi-line", "line one\nline two\n三行目", "#336699", None, 95),
    ("long-line", LONG_LINE, "#FFFFFF", None, 95),
    ("many-lines", MANY_LINES, "#202020", None, 15),
    ("tiny", ".", "#FFFFFF", None, 95),
    ("one-char", "x", "#FF0000", None, 95),
    ("tiny-size", "© 2026 Trellin", "#FFFFFF", None, 1),
    ("markup", "<b>&amp;</b> < > &", "#00FF00", None, 95),
    ("template", "{date} © {author}", "#FFFFFF", None, 95),
    ("symbols", "™ ® ★ ♥ ☀ ↔ 1 # *", "#FFFFFF", None, 95),
    ("plain-font", "© Ann", "#FFFFFF", "DejaVu Sans", 95),
]
# Texts with colour glyphs: the newer build draws them in colour.
COLOUR = [
    ("emoji", "© Ann 📷🌸", "#FFFFFF", None, 95),
    ("emoji-lines", "写真 📷\n🌸 spring", "#000000", None, 95),
    ("keycap", "1️⃣ #️⃣", "#FF0000", None, 95),
]


def run(cli, out, text, colour, font, size):
    os.makedirs(out, exist_ok=True)
    src = os.path.join(OUT, "grey.png")
    sets = ["--set", "resize_enabled=false", "--set", f"wm_size_pct={size}", "--set", 'wm_anchor="cc"',
            "--set", f'wm_text_color="{colour}"', "--set", 'out_format="png"']
    if font:
        sets += ["--set", f'wm_font="{font}"']
    cmd = [cli, src, "-o", out, "-q", "--conflict", "overwrite", "--text", text, *sets]
    r = subprocess.run(cmd, capture_output=True, text=True, env={**os.environ, "APPDATA": os.path.join(OUT, "appdata")})
    path = os.path.join(out, "grey_sukasi.png")
    digest = hashlib.sha256(open(path, "rb").read()).hexdigest() if os.path.exists(path) else None
    return r.returncode, digest, (r.stdout + r.stderr).strip()


def main():
    os.makedirs(OUT, exist_ok=True)
    # A 3000 x 2000 grey picture: the texts are drawn near their own size or larger.
    bench.sh(f"vips black {OUT}/black.v 3000 2000 --bands 3 && vips linear {OUT}/black.v {OUT}/grey.png 1 128 --uchar")
    other = pairs.arg("--other") or pairs.build_revision(pairs.arg("--before", "67ba316"))
    same = differ = 0
    for group, expect_same in ((PLAIN, True), (COLOUR, False)):
        for name, text, colour, font, size in group:
            results = []
            for side, cli in (("a", bench.CLI), ("b", other)):
                out = os.path.join(OUT, side, name)
                shutil.rmtree(out, ignore_errors=True)
                results.append(run(cli, out, text, colour, font, size))
            (ra, da, ta), (rb, db, tb) = results
            identical = ra == rb and da == db and da is not None
            if ra != rb or da is None:
                print(f"{name}: exit {ra} here, {rb} there\n  {ta}\n  {tb}")
            verdict = "identical" if identical else "differs"
            note = "" if expect_same else " (colour glyphs: expected to differ)"
            print(f"{name}: {verdict}{note}")
            if expect_same:
                same += identical
                differ += not identical
    print(f"{same} identical, {differ} differ")
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
