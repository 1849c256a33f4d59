"""What several marks and a frame cost: one 24-megapixel photo, one job, resize
off (the marks and the frame drawn at full size, the worst case), written as
JPEG. Three cases, each against one mark alone:

  three marks  an image at bottom-right, a text at top-left and an image tiled
               over the whole picture at 30 % opacity
  frame        the same one mark inside a frame with its strip of text
  auto         the one mark placed at the quietest corner

and the frame again with the default resize (1200 pixels on the long side),
where the rest of the job is small: on the photo without camera data (its
strip stays empty), on a copy with camera data in its EXIF, and on eight such
copies of different shutter speeds in one run.

  python3 bench/marks.py [--runs N] [--only WORDS]

--only runs the cases whose title holds WORDS (such as "resized").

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


def with_camera(src, dst, shutter=250):
    """A copy of the JPEG `src` with a camera's EXIF (make, model, focal length,
    aperture, 1/`shutter` s, ISO) in an APP1 segment after its first marker:
    the picture's bytes are left as they are."""
    from PIL import Image
    from PIL.TiffImagePlugin import IFDRational
    exif = Image.Exif()
    exif[0x010F] = "Canon"
    exif[0x0110] = "Canon EOS R6"
    exif[0x8769] = {0x920A: IFDRational(35, 1), 0x829D: IFDRational(28, 10), 0x829A: IFDRational(1, shutter),
                    0x8827: 400}
    payload = exif.tobytes()  # "Exif\0\0" and the TIFF structure
    with open(src, "rb") as f:
        data = f.read()
    segment = b"\xff\xe1" + (len(payload) + 2).to_bytes(2, "big") + payload
    with open(dst, "wb") as f:
        f.write(data[:2] + segment + data[2:])
    return dst


def preset_file(name, fields, resize=False):
    """A preset file of the default record's changes: resize off unless asked, JPEG."""
    path = os.path.join(OUT, name + ".json")
    with open(path, "w") as f:
        json.dump({**({} if resize else {"resize_enabled": False}), "out_format": "jpg", "quality": 85, **fields},
                  f, indent=1)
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
    camera = with_camera(src, os.path.join(OUT, "camera.jpg"))
    eight = os.path.join(OUT, "eight")
    os.makedirs(eight, exist_ok=True)
    for i in range(8):
        with_camera(src, os.path.join(eight, f"camera{i}.jpg"), shutter=125 * (i + 1))
    framed, plain = (preset_file("frame-resized", {**logo, "frame_enabled": True}, resize=True),
                     preset_file("one-resized", logo, resize=True))
    cases = [(title, a, b, src) for title, a, b in cases] + [
        ("a frame against none, resized, no camera data", framed, plain, src),
        ("a frame against none, resized, camera data", framed, plain, camera),
        ("a frame against none, resized, eight photos with camera data", framed, plain, eight),
    ]
    env = f"APPDATA={OUT}/appdata"
    only = pairs.arg("--only", "")
    for title, a, b, src in cases:
        if only not in title:
            continue
        cmd = [f"env {env} {bench.CLI} -q -j 1 --conflict overwrite --preset-file {p} {src} -o {OUT}/{tag}"
               for p, tag in ((a, "a"), (b, "b"))]
        print(f"{title}:\n  A: {cmd[0]}\n  B: {cmd[1]}", flush=True)
        ma, mb, ta, tb = pairs.alternate(cmd[0], cmd[1], f"{OUT}/a", f"{OUT}/b")
        print(f"  A median {ma:.3f} s, B median {mb:.3f} s, A / B {ma / mb:.3f}"
              f" (A {' '.join(f'{t:.2f}' for t in ta)}; B {' '.join(f'{t:.2f}' for t in tb)})", flush=True)


if __name__ == "__main__":
    main()
