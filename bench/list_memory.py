"""Peak memory of trellin-cli fed a list of small files on standard input
(--from -, default job count): 1,000 files against 10,000, each run three
times, the median peak taken. The ten times longer list should cost no more
memory (at most 1.2 times). Prints, and writes into the "A list on standard
input" section of bench/RESULTS.md. Started by bench/run --list.

  python3 bench/list_memory.py
"""
import os
import platform
import shutil
import statistics
import struct
import subprocess
import tempfile
import time
import zlib

import bench

MARK = "## A list on standard input"
SIZES = (1000, 10000)
RUNS = 3


def small_png(w, h, seed):
    """An RGB PNG of w x h with some texture, so that each file is decoded,
    resized and encoded as a photograph would be, only small."""
    rows = b"".join(
        b"\0" + bytes(((x * 7 + y * 3 + seed) % 256, (x * y + seed) % 256, (x + 2 * y) % 256)[c]
                      for x in range(w) for c in range(3))
        for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def run_once(files, out_dir, appdata):
    shutil.rmtree(out_dir, ignore_errors=True)
    listing = "".join(f + "\n" for f in files).encode()
    env = dict(os.environ, APPDATA=appdata)
    start = time.monotonic()
    proc = subprocess.Popen([bench.CLI, "--from", "-", "-o", out_dir, "--no-watermark", "-q"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env)
    proc.stdin.write(listing)
    proc.stdin.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"trellin-cli ended with {proc.returncode}")
    written = len(os.listdir(out_dir))
    if written != len(files):
        raise SystemExit(f"{written} outputs for {len(files)} files")
    return usage.ru_maxrss / 1024.0, seconds


def main():
    work = tempfile.mkdtemp(prefix="trellin-list-")
    try:
        src = os.path.join(work, "in")
        os.makedirs(src)
        pictures = [small_png(160, 120, seed) for seed in range(16)]
        files = []
        for i in range(max(SIZES)):
            path = os.path.join(src, f"p{i:05d}.png")
            with open(path, "wb") as f:
                f.write(pictures[i % len(pictures)])
            files.append(path)
        appdata = os.path.join(work, "appdata")
        os.makedirs(appdata)
        rows = {}
        for n in SIZES:
            runs = [run_once(files[:n], os.path.join(work, "out"), appdata) for _ in range(RUNS)]
            rows[n] = (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs),
                       [r[0] for r in runs])
            print(f"{n} files: peak {rows[n][0]:.1f} MB (runs: {', '.join(f'{m:.1f}' for m in rows[n][2])}), "
                  f"{rows[n][1]:.1f} s")
        ratio = rows[max(SIZES)][0] / rows[min(SIZES)][0]
        print(f"ratio {ratio:.3f}")
        lines = [MARK, "",
                 f"Machine: {platform.machine()}, {os.cpu_count()} cores; {platform.platform()}.",
                 "Files: PNG pictures of 160 x 120 (16 different ones, copied), listed one a line on standard input "
                 "(`trellin-cli --from - -o OUT --no-watermark -q`), default job count, the default preset. Peak RSS: "
                 f"the process's own (wait4), median of {RUNS} runs (bench/list_memory.py).",
                 "",
                 "| files | peak RSS | runs | wall time |",
                 "|---|---|---|---|"]
        for n in SIZES:
            peak, seconds, all_runs = rows[n]
            lines.append(f"| {n:,} | {peak:.1f} MB | {' '.join(f'{m:.1f}' for m in all_runs)} | {seconds:.1f} s |")
        lines += ["", f"10,000 against 1,000: {ratio:.3f} times the peak memory (the bound: 1.2)."]
        bench.write_section(MARK, lines)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
