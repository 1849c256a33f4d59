"""What several marks and a frame cost: one 24-megapixel photo, one job, resize
off (the marks and the frame drawn at full size, the worst case), written as
JPEG. Three cases, each against one mark alone:

  three marks  an image at bottom-right, a text at top-left and an image tiled
               over the whole picture at 30 % opacity
  frame        the same one mark inside a frame with its strip of text
  auto         the one mark placed at the quietest corner

  python3 bench/marks.py [--runs N]

Makes the photo (photo000.jpg of the corpus enlarged to 24.0 megapixels) and
the preset files in bench/out/marks, runs each pair alternately (A B A B ...,
after a warm-up of each) and prints the medians of the whole command's wall
time and their ratio. Prints the commands too, for any other timer.
"""
import json
import os

import bench
import pairs

OUT = os.path.join(bench.OUT, "marks")


def photo():
    """photo000.jpg of the corpus enlarged to about 24 megapixels (6197 x 3873)."""
    path = os.path.join(OUT, "photo24.jpg")
    if not os.path.exists(path):
        src = os.path.join(bench.WORK, "photos", "photo000.jpg")
        bench.sh(f"vips resize {src} {OUT}/photo24.v 1.6137 --kernel lanczos3")
        bench.sh(f"vips jpegsave {OUT}/photo24.v {path} --Q 92")
        os.remove(f"{OUT}/photo24.v")
    return path


def preset_file(name, fields):
    """A preset file of the default record's changes: resize off, JPEG."""
    path = os.path.join(OUT, name + ".json")
    with open(path, "w") as f:
        json.dump({"resize_enabled": False, "out_format": "jpg", "quality": 85, **fields}, f, indent=1)
    return path


def main():
    os.makedirs(OUT, exist_ok=True)
    bench.prepare(basics_only=True)
    src = photo()
    wm = os.path.join(bench.WORK, "wm.png")
    logo = {"wm_kind": "image", "wm_file": wm, "wm_anchor": "br", "wm_size_pct": 20}
    text = {"wm_kind": "text", "wm_text": "© 2026 Trellin", "wm_anchor": "tl", "wm_size_pct": 25}
    tiled = {"wm_kind": "image", "wm_file": wm, "wm_size_pct": 10, "wm_tile": True, "wm_opacity": 30}
    one = preset_file("one", logo)
    cases = [
        ("three marks against one", preset_file("three", {**logo, "wm_layers": [text, tiled]}), one),
        ("a frame against none", preset_file("frame", {**logo, "frame_enabled": True}), one),
        ("the quietest corner against bottom-right", preset_file("auto", {**logo, "wm_anchor": "auto"}), one),
    ]
    env = f"APPDATA={OUT}/appdata"
    for title, a, b in cases:
        cmd = [f"env {env} {bench.CLI} -q -j 1 --conflict overwrite --preset-file {p} {src} -o {OUT}/{tag}"
               for p, tag in ((a, "a"), (b, "b"))]
        print(f"{title}:\n  A: {cmd[0]}\n  B: {cmd[1]}", flush=True)
        ma, mb, ta, tb = pairs.alternate(cmd[0], cmd[1], f"{OUT}/a", f"{OUT}/b")
        print(f"  A median {ma:.3f} s, B median {mb:.3f} s, A / B {ma / mb:.3f}"
              f" (A {' '.join(f'{t:.2f}' for t in ta)}; B {' '.join(f'{t:.2f}' for t in tb)})", flush=True)


if __name__ == "__main__":
    main()
