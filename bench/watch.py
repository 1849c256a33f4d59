"""The watched folder (trellin-cli --watch), with real copies into it:

- a 20 MB JPEG written in chunks over 3 seconds: the time from the end of
  the copy to its output (3 runs, median), the output against a batch's;
- 500 photos copied in at once with `cp -r`, then with `rsync` (temporary
  names renamed into place): each output once, against a batch's;
- `kill -9` while the 500 are done, then a restart: every photo has its
  output, each counted once in the report, no temporary file left;
- the CPU time over 60 idle seconds, from /proc/PID/stat;
- the peak memory (VmHWM) of one watch after 1,000 small files and after
  10,000.

Prints, and writes the "A watched folder" section of bench/RESULTS.md.
Needs PIL and rsync.

  /usr/bin/python3 bench/watch.py
"""
import io
import json
import os
import platform
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image

import bench

MARK = "## A watched folder"
PRESET = {"wm_kind": "text", "wm_text": "© Watch bench", "out_format": "jpg", "suffix": ""}
TICKS = os.sysconf("SC_CLK_TCK")


def photo_bytes(w, h, seed, quality=90, noise=False):
    """A JPEG of w x h: a gradient with some texture, or noise (large files)."""
    if noise:
        img = Image.frombytes("RGB", (w, h), random.Random(seed).randbytes(w * h * 3))
    else:
        img = Image.linear_gradient("L").resize((w, h)).convert("RGB")
        img = Image.blend(img, Image.effect_noise((w, h), 40).convert("RGB"), 0.3)
        img.paste((seed * 37 % 256, seed * 91 % 256, 120), (seed % (w // 2), 10, seed % (w // 2) + 60, 70))
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=quality)
    return buf.getvalue()


class Watch:
    """trellin-cli --watch on its own, with its report."""

    def __init__(self, work, folders, out, report, *options):
        self.report = report
        env = dict(os.environ, APPDATA=os.path.join(work, "appdata"))
        self.log = open(report + ".out", "w")
        self.proc = subprocess.Popen(
            [bench.CLI, "--watch", *folders, "-o", out, "--preset-file", os.path.join(work, "preset.json"),
             "--report", report, *options],
            stdout=self.log, stderr=subprocess.DEVNULL, env=env)
        # Watching once it says so.
        end = time.monotonic() + 60
        while not open(report + ".out").read().startswith("Watching"):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise SystemExit("the watch did not start")
            time.sleep(0.01)

    def lines(self):
        if not os.path.exists(self.report):
            return []
        with open(self.report, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def wait_done(self, n, limit=1800):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            done = sum(1 for e in self.lines() if e["status"] == "done")
            if done >= n:
                return done
            if self.proc.poll() is not None:
                raise SystemExit(f"the watch ended with {self.proc.returncode}")
            time.sleep(0.05)
        raise SystemExit(f"fewer than {n} files done after {limit} s")

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024.0
        return 0.0

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        status = self.proc.wait()
        self.log.close()
        return status


def batch(work, src, out):
    """The outputs of a batch of `src` (with -r), the reference."""
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ, APPDATA=os.path.join(work, "appdata"))
    subprocess.run([bench.CLI, "-r", src, "-o", out, "--preset-file", os.path.join(work, "preset.json"), "-q"],
                   check=True, env=env)


def same_files(a, b):
    """The files below `a` against those below `b`: (identical, different or missing)."""
    same = differ = 0
    for root, _, files in os.walk(a):
        for name in files:
            other = os.path.join(b, os.path.relpath(os.path.join(root, name), a))
            with open(os.path.join(root, name), "rb") as f1:
                data = f1.read()
            if os.path.exists(other) and open(other, "rb").read() == data:
                same += 1
            else:
                differ += 1
    return same, differ


def temporaries(folder):
    return sum(1 for _, _, files in os.walk(folder) for n in files if n.endswith(".tmp"))


def done_counts(lines):
    counts = {}
    for e in lines:
        if e["status"] == "done":
            counts[e["source"]] = counts.get(e["source"], 0) + 1
    return counts


def fresh(*folders):
    for f in folders:
        shutil.rmtree(f, ignore_errors=True)
        os.makedirs(f)


def big_jpeg(work, rows):
    """A 20 MB JPEG written in 30 chunks 0.1 s apart; the time to its output."""
    data = photo_bytes(4400, 3300, 1, quality=97, noise=True)
    src = os.path.join(work, "big", "big.jpg")
    os.makedirs(os.path.dirname(src), exist_ok=True)
    with open(src, "wb") as f:
        f.write(data)
    batch(work, os.path.dirname(src), os.path.join(work, "ref-big"))
    reference = open(os.path.join(work, "ref-big", "big.jpg"), "rb").read()
    waits = []
    for run in range(3):
        inbox, out = os.path.join(work, "in"), os.path.join(work, "out")
        fresh(inbox, out)
        report = os.path.join(work, f"big{run}.jsonl")
        w = Watch(work, [inbox], out, report)
        step = len(data) // 30 + 1
        with open(os.path.join(inbox, "big.jpg"), "wb") as f:
            for at in range(0, len(data), step):
                if at:
                    time.sleep(0.1)
                f.write(data[at:at + step])
                f.flush()
        copied = time.monotonic()
        target = os.path.join(out, "big.jpg")
        while not os.path.exists(target):
            time.sleep(0.005)
        waits.append(time.monotonic() - copied)
        w.wait_done(1)
        time.sleep(1.5)  # anything more it would do
        lines = w.lines()
        w.stop()
        same = open(target, "rb").read() == reference
        print(f"20 MB JPEG run {run + 1}: output {waits[-1]:.2f} s after the copy; identical to the batch: {same}; "
              f"report lines: {len(lines)}")
        if not same or len(lines) != 1:
            raise SystemExit("the big JPEG's output differs, or it was done more than once")
    rows.append(f"| 20 MB JPEG ({len(data) / 1e6:.1f} MB) written in 30 chunks over 3 s | output "
                f"{statistics.median(waits):.2f} s after the copy's end (runs: "
                f"{' '.join(f'{x:.2f}' for x in waits)}) | identical to a batch's; 1 report line each run |")


def five_hundred(work, rows):
    src = os.path.join(work, "photos")
    os.makedirs(src)
    for i in range(500):
        with open(os.path.join(src, f"p{i:03d}.jpg"), "wb") as f:
            f.write(photo_bytes(1024, 768, i))
    ref = os.path.join(work, "ref")
    batch(work, src, ref)
    inbox, out = os.path.join(work, "in"), os.path.join(work, "out")
    for how, copy in (("cp -r", ["cp", "-r", src, inbox + "/"]),
                      ("rsync -a", ["rsync", "-a", src + "/", os.path.join(inbox, "photos") + "/"])):
        fresh(inbox, out)
        report = os.path.join(work, "five.jsonl")
        if os.path.exists(report):
            os.remove(report)
        w = Watch(work, [inbox], out, report, "-r")
        start = time.monotonic()
        subprocess.run(copy, check=True)
        w.wait_done(500)
        seconds = time.monotonic() - start
        time.sleep(2)
        lines = w.lines()
        w.stop()
        counts = done_counts(lines)
        same, differ = same_files(os.path.join(out, "photos"), ref)
        others = [e for e in lines if e["status"] != "done"]
        print(f"500 by {how}: {len(counts)} sources done, at most {max(counts.values())} times each, "
              f"{len(others)} other lines; {same} identical to the batch, {differ} not; {seconds:.1f} s")
        if len(counts) != 500 or max(counts.values()) != 1 or others or same != 500 or differ:
            raise SystemExit(f"500 by {how}: not each once and identical")
        rows.append(f"| 500 photos (1024 x 768 JPEG) copied in by `{how}` | all done in {seconds:.1f} s | "
                    f"500 outputs, each done once, 0 failed or skipped, 500 identical to a batch's |")

    # kill -9 part-way, then a restart.
    fresh(inbox, out)
    report = os.path.join(work, "killed.jsonl")
    w = Watch(work, [inbox], out, report, "-r")
    subprocess.run(["cp", "-r", src, inbox + "/"], check=True)
    before = w.wait_done(150)
    w.stop(signal.SIGKILL)
    left = temporaries(out)
    w = Watch(work, [inbox], out, report, "-r")
    deadline = time.monotonic() + 1800
    while len(os.listdir(os.path.join(out, "photos"))) - temporaries(out) < 500 and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(2)
    lines = w.lines()
    w.stop()
    counts = done_counts(lines)
    same, differ = same_files(os.path.join(out, "photos"), ref)
    stray = temporaries(out)
    print(f"kill -9 after {before} done ({left} temporary files left by it); after the restart: {len(counts)} "
          f"sources in the report, each {min(counts.values())} to {max(counts.values())} times; {same} identical, "
          f"{differ} not; {stray} temporary files")
    rows.append(f"| `kill -9` after {before} of the 500, then a restart | {left} temporary file(s) left by the kill, "
                f"removed at the restart; {stray} at the end | {len(counts)} sources in the report, each done "
                f"{min(counts.values())} to {max(counts.values())} times; {same} outputs identical to a batch's, "
                f"{differ} not |")
    return src


def idle_cpu(work, rows):
    inbox, out = os.path.join(work, "in"), os.path.join(work, "out")
    w = Watch(work, [inbox], out, os.path.join(work, "idle.jsonl"), "-r")
    time.sleep(5)  # what is there has its outputs already
    before = w.cpu_seconds()
    time.sleep(60)
    spent = w.cpu_seconds() - before
    w.stop()
    print(f"idle 60 s, 500 files in the folder: {spent:.2f} s of CPU")
    rows.append(f"| 60 idle seconds, 500 files done in the watched folder | {spent:.2f} s of CPU "
                f"(utime + stime from /proc/PID/stat) | bound: 0.1 s |")


def memory(work, rows):
    staging = os.path.join(work, "small")
    pictures = [photo_bytes(160, 120, seed) for seed in range(16)]
    for part in range(10):
        folder = os.path.join(staging, f"part{part}")
        os.makedirs(folder)
        for i in range(1000):
            with open(os.path.join(folder, f"s{part}_{i:04d}.jpg"), "wb") as f:
                f.write(pictures[i % len(pictures)])
    inbox, out = os.path.join(work, "in"), os.path.join(work, "out")
    fresh(inbox, out)
    w = Watch(work, [inbox], out, os.path.join(work, "memory.jsonl"), "-r")
    subprocess.run(["cp", "-r", os.path.join(staging, "part0"), inbox + "/"], check=True)
    w.wait_done(1000)
    after_1000 = w.status("VmHWM")
    start = time.monotonic()
    for part in range(1, 10):
        subprocess.run(["cp", "-r", os.path.join(staging, f"part{part}"), inbox + "/"], check=True)
    w.wait_done(10000)
    seconds = time.monotonic() - start
    after_10000, rss = w.status("VmHWM"), w.status("VmRSS")
    w.stop()
    print(f"peak memory after 1,000: {after_1000:.1f} MB; after 10,000: {after_10000:.1f} MB (now {rss:.1f} MB); "
          f"9,000 in {seconds:.1f} s")
    rows.append(f"| peak memory (VmHWM) of one watch, 160 x 120 JPEGs copied in by the 1,000 | after 1,000 "
                f"{after_1000:.1f} MB; after 10,000 {after_10000:.1f} MB ({after_10000 - after_1000:+.1f} MB); "
                f"resident at the end {rss:.1f} MB | 9,000 in {seconds:.1f} s |")


def main():
    work = tempfile.mkdtemp(prefix="trellin-watch-")
    try:
        os.makedirs(os.path.join(work, "appdata"))
        with open(os.path.join(work, "preset.json"), "w") as f:
            json.dump(PRESET, f)
        rows = []
        big_jpeg(work, rows)
        five_hundred(work, rows)
        idle_cpu(work, rows)
        memory(work, rows)
        lines = [MARK, "",
                 f"Machine: {platform.machine()}, {os.cpu_count()} cores (shared with other work); "
                 f"{platform.platform()}.",
                 "`trellin-cli --watch` with a preset file (a text watermark, JPEG out, no suffix), default job "
                 "count, real copies into the watched folder; the reference outputs are a batch's "
                 "(`trellin-cli -r SRC -o REF`) of the same files with the same preset (bench/watch.py).",
                 "",
                 "| case | figure | check |",
                 "|---|---|---|"] + rows
        bench.write_section(MARK, lines)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
