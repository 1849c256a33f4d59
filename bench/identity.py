"""Byte identity of two builds: a fixed set of inputs (photos, pictures with
alpha, animations of every animated input format, multi-page TIFF, the formats
read by decoders of our own) runs through the trellin-cli of this tree and
that of another build with the same presets (image, text and tiled
watermarks, resized and not), and every output is compared byte for byte.

  python3 bench/identity.py [--before REV | --other CLI] [--formats png,jpg,...]

--before REV builds trellin-cli at REV (default 7b82acd) in bench/out/rev-REV.
Prints one line per differing output and a closing line "N passed, N failed";
the exit status is 1 when an output differs or one build fails where the
other succeeds.
"""
import hashlib
import os
import shutil
import subprocess
import sys

import bench
import pairs

HERE = bench.HERE
OUT = bench.OUT
INPUTS = os.path.join(OUT, "identity-inputs")
FORMATS = (pairs.arg("--formats") or "png,jpg,bmp,webp,gif,tiff").split(",")


def make_inputs():
    """Writes the fixed inputs once (deterministic: Pillow and libvips only)."""
    if os.path.isdir(INPUTS) and os.path.exists(os.path.join(INPUTS, ".done")):
        return
    shutil.rmtree(INPUTS, ignore_errors=True)
    os.makedirs(INPUTS)
    from PIL import Image, ImageDraw

    def gradient(w, h, alpha=False, seed=0):
        img = Image.new("RGBA" if alpha else "RGB", (w, h))
        px = img.load()
        for y in range(h):
            for x in range(w):
                r, g, b = (x * 255 // w + seed) % 256, (y * 255 // h) % 256, ((x + y + 3 * seed) * 7) % 256
                px[x, y] = (r, g, b, (x * 3 + y) % 256) if alpha else (r, g, b)
        return img

    # One photo at two sizes, one turned by its EXIF orientation, one progressive.
    photo = os.path.join(bench.WORK, "photos", sorted(os.listdir(os.path.join(bench.WORK, "photos")))[0])
    shutil.copy(photo, os.path.join(INPUTS, "photo.jpg"))
    bench.sh(f"vips thumbnail {photo} {INPUTS}/small.jpg[Q=90] 1600")
    bench.sh(f"vips copy {INPUTS}/small.jpg {INPUTS}/turned.jpg[Q=90]")
    bench.sh(f"exiftool -q -overwrite_original -Orientation=6 -n {INPUTS}/turned.jpg")
    bench.sh(f"vips copy {INPUTS}/small.jpg {INPUTS}/progressive.jpg[Q=85,interlace]")

    gradient(640, 480, alpha=True).save(os.path.join(INPUTS, "alpha.png"))
    gradient(301, 199).save(os.path.join(INPUTS, "odd.png"))
    gradient(200, 150).save(os.path.join(INPUTS, "bmp.bmp"))
    gradient(160, 120).save(os.path.join(INPUTS, "ppm.ppm"))
    gradient(160, 120).save(os.path.join(INPUTS, "tga.tga"))
    gradient(120, 90).save(os.path.join(INPUTS, "im.im"))
    gradient(64, 64, alpha=True).save(os.path.join(INPUTS, "ico.ico"))
    Image.new("1", (90, 70), 1).save(os.path.join(INPUTS, "msp.msp"))
    gradient(128, 64, alpha=True).save(os.path.join(INPUTS, "dds.dds"))
    gradient(300, 200, alpha=True).save(os.path.join(INPUTS, "still.webp"), quality=90)

    # Animations: a sprite moving over a background, frames of one size.
    def frames(n, w, h, alpha):
        out = []
        for i in range(n):
            f = gradient(w, h, alpha=alpha, seed=0) if i % 7 else gradient(w, h, alpha=alpha, seed=i)
            d = ImageDraw.Draw(f)
            d.ellipse((i * 9 % w, i * 5 % h, i * 9 % w + 40, i * 5 % h + 30), fill=(255, 40, 40, 255))
            out.append(f)
        return out

    anim = frames(24, 240, 160, False)
    p = [f.convert("P", palette=Image.ADAPTIVE, colors=64) for f in anim]
    p[0].save(os.path.join(INPUTS, "anim-gif.gif"), save_all=True, append_images=p[1:], duration=[40, 80, 120] * 8,
              loop=3, disposal=2)
    t = [f.convert("RGBA") for f in anim]
    for f in t[::3]:
        f.putpixel((0, 0), (0, 0, 0, 0))
    tp = [f.quantize(colors=63, dither=Image.NONE) for f in t]
    tp[0].save(os.path.join(INPUTS, "transparent.gif"), save_all=True, append_images=tp[1:], duration=70,
               loop=0, transparency=0, disposal=1)
    fa = frames(12, 200, 140, True)
    fa[0].save(os.path.join(INPUTS, "anim-webp.webp"), save_all=True, append_images=fa[1:], duration=90, loop=0,
               quality=80)
    fa[0].save(os.path.join(INPUTS, "anim-png.png"), save_all=True, append_images=fa[1:], duration=[50, 100] * 6,
               loop=2)
    pages = frames(4, 180, 120, False)
    pages[0].save(os.path.join(INPUTS, "pages.tif"), save_all=True, append_images=pages[1:])
    open(os.path.join(INPUTS, ".done"), "w").close()


PRESETS = {
    "image": ["-w", os.path.join(bench.WORK, "wm.png")],
    "text": ["--text", "© 2026 Trellin\n透かし", "--set", "wm_text_color=\"#FFCC00\""],
    "tiled": ["-w", os.path.join(bench.WORK, "wm.png"), "--tile", "--set", "wm_angle=30",
              "--set", "wm_opacity=70"],
    # Variables that come out empty keep the spaces around them in a text mark.
    "text-variables": ["--text", "© {author} {file}  {copyright}", "--set", "wm_anchor=\"bl\""],
    "keep-size": ["--text", "keep", "--set", "resize_enabled=false", "--set", "wm_anchor=\"tl\""],
    "enlarged": ["-w", os.path.join(bench.WORK, "wm.png"), "--set", "resize_px=900", "--set",
                 "shrink_only=false", "--set", "resize_mode=\"height\""],
}


def run(cli, out, fmt, preset):
    os.makedirs(out, exist_ok=True)
    inputs = sorted(os.path.join(INPUTS, f) for f in os.listdir(INPUTS) if not f.startswith("."))
    cmd = [cli, *inputs, "-o", out, "-q", "--conflict", "overwrite", "-j", "2", "--set", f"out_format=\"{fmt}\"",
           "--set", "quality=80", *PRESETS[preset]]
    r = subprocess.run(cmd, capture_output=True, text=True, env={**os.environ, "APPDATA": os.path.join(OUT, "appdata")})
    return r.returncode, r.stdout + r.stderr


def digests(folder):
    return {f: hashlib.sha256(open(os.path.join(folder, f), "rb").read()).hexdigest() for f in sorted(os.listdir(folder))}


def main():
    bench.prepare(basics_only=True)
    make_inputs()
    other = pairs.arg("--other") or pairs.build_revision(pairs.arg("--before", "7b82acd"))
    passed = failed = 0
    for fmt in FORMATS:
        for preset in PRESETS:
            outs = []
            for name, cli in (("a", bench.CLI), ("b", other)):
                out = os.path.join(OUT, "identity", name, fmt, preset)
                shutil.rmtree(out, ignore_errors=True)
                outs.append((out, *run(cli, out, fmt, preset)))
            (a, ra, ta), (b, rb, tb) = outs
            da, db = digests(a), digests(b)
            if ra != rb:
                print(f"{fmt}/{preset}: exit {ra} here, {rb} there\n{ta}\n{tb}")
            for f in sorted(set(da) | set(db)):
                if da.get(f) == db.get(f) and ra == rb:
                    passed += 1
                else:
                    failed += 1
                    print(f"differs: {fmt}/{preset}/{f}")
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
