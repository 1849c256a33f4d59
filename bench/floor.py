"""The floor under a JPEG batch against trellin-cli on the same photos: the
floor program (decode_floor.cpp: each file decoded by libjpeg-turbo at the
scale the shrinking reader picks, rows thrown away, all files in one process)
and the batch, run alternately (A B A B ...), CPU time (user + sys) and wall
time of each whole process from the system's own accounting, the ratio pair
by pair, medians quoted. Prints a table; writes nothing else.

  python3 bench/floor.py [--runs=N] [--cli=PATH] [--formats=jpg,png,webp] [--jobs=1,0]

--jobs: 1 is one job, 0 the default (one job per core); --cli another build's
trellin-cli. The batch is the pairs' one: the default preset with the
benchmark's watermark image.

For the default jobs the floor also runs on every core: one floor process a
core, started together, the files shared out by their own decoding time
(longest first, each to the process with the least so far); its wall time is
what the decoder alone takes on this machine's cores, side by side, and the
last column is the batch's wall over it.

The floor on huge pages is the same program given the layer the program
gives libjpeg for its large blocks (marked for transparent huge pages): the
decoder without the page faults it saves, and the batch's CPU over its own.

The start floor is a program that does nothing but is linked against the
same shared libraries as trellin-cli (its own list, read from the binary):
its wall time is what the system's loader takes before the batch's first
line runs, a serial part of every batch that no job can share. The column
after it is the batch's wall less that start, over the floor's CPU per core.
"""
import glob
import os
import shutil
import statistics
import subprocess
import tempfile

import bench
import pairs

OUT = bench.OUT


def build_floor(huge_pages=False):
    tool = os.path.join(OUT, "decode_floor_huge_pages" if huge_pages else "decode_floor")
    src = os.path.join(bench.HERE, "decode_floor.cpp")
    extra = ("-DFLOOR_HUGE_PAGES -Wl,--export-dynamic-symbol=jpeg_get_large,"
             "--export-dynamic-symbol=jpeg_free_large" if huge_pages else "")
    if not os.path.exists(tool) or os.path.getmtime(tool) < os.path.getmtime(src):
        bench.sh(f"g++ -O2 -std=c++20 {extra} -o {tool} {src} -ljpeg")
    return tool


def build_start_floor(cli):
    """An empty program linked against every shared library trellin-cli
    names, in its order; rebuilt for each run (the list follows the build)."""
    tool = os.path.join(OUT, "start_floor")
    needed = [line.split("[", 1)[1].rstrip("]")
              for line in bench.sh(f"readelf -d {cli}").splitlines() if "(NEEDED)" in line]
    libs = " ".join(f"-l:{n}" for n in needed if not n.startswith("ld-linux"))
    bench.sh(f"echo 'int main() {{ return 0; }}' | gcc -O2 -x c - -o {tool} -Wl,--no-as-needed {libs}")
    return tool


def measured(cmd, out=None):
    """(cpu seconds, wall seconds, peak kB) of one run of `cmd` (a list)."""
    if out:
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
    start = os.times().elapsed
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = os.times().elapsed - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if status != 0:
        raise RuntimeError(f"{cmd[0]} failed: {err[-300:]}")
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss


def measured_together(cmds):
    """(cpu seconds, wall seconds) of the commands run side by side."""
    start = os.times().elapsed
    procs = [subprocess.Popen(c, stdout=subprocess.DEVNULL) for c in cmds]
    cpu = 0.0
    for proc in procs:
        _, status, usage = os.wait4(proc.pid, 0)
        if status != 0:
            raise RuntimeError(f"{proc.args[0]} failed")
        cpu += usage.ru_utime + usage.ru_stime
    return cpu, os.times().elapsed - start


def shared_out(floor, files, cores):
    """The floor's command lines for `cores` processes, the files shared out
    by each one's decoding time (median of three), longest first."""
    def decode_time(f):
        return statistics.median(measured([floor, f])[0] for _ in range(3))
    shares = [[0.0, []] for _ in range(cores)]
    for t, f in sorted(((decode_time(f), f) for f in files), reverse=True):
        least = min(shares, key=lambda s: s[0])
        least[0] += t
        least[1].append(f)
    return [[floor, *s[1]] for s in shares if s[1]]


def main():
    photos, wm = bench.prepare(basics_only=True)[:2]
    files = sorted(glob.glob(photos + "/*.jpg"))
    runs = int(pairs.arg("--runs", "7"))
    cli = pairs.arg("--cli", bench.CLI)
    formats = pairs.arg("--formats", "jpg").split(",")
    jobs = [int(j) for j in pairs.arg("--jobs", "1").split(",")]
    cores = os.cpu_count() or 1
    os.environ["APPDATA"] = tempfile.mkdtemp()
    floor = [build_floor(), *files]
    floor_hp = [build_floor(huge_pages=True), *files]
    start_floor = [build_start_floor(cli)]
    on_cores = shared_out(floor[0], files, cores)
    print(f"{len(files)} photos, {runs} alternated pairs after one warm-up each, {cores} cores")
    print("| batch | floor CPU s | batch CPU s | batch wall s | CPU ratio | wall / (floor CPU / cores) | peak MB "
          "| floor on every core: wall s | batch wall / its wall | start floor: wall s "
          "| (batch wall - start) / (floor CPU / cores) | floor on huge pages: CPU s | batch CPU / its CPU |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for fmt in formats:
        for j in jobs:
            out = os.path.join(OUT, "floor_out")
            batch = [cli, "-q", "--conflict", "overwrite", "-w", wm, *files, "-o", out, "--set",
                     f"out_format={fmt}"] + (["-j", str(j)] if j else [])
            measured(floor)
            measured(batch, out)
            fc, bc, bw, peak, cpu_ratio, wall_ratio = [], [], [], [], [], []
            pw, p_ratio, sw, rest_ratio, hc, hp_ratio = [], [], [], [], [], []
            for _ in range(runs):
                f_cpu, _, _ = measured(floor)
                b_cpu, b_wall, b_peak = measured(batch, out)
                if not j:
                    p_wall = measured_together(on_cores)[1]
                    pw.append(p_wall)
                    p_ratio.append(b_wall / p_wall)
                h_cpu = measured(floor_hp)[0]
                hc.append(h_cpu)
                hp_ratio.append(b_cpu / h_cpu)
                s_wall = measured(start_floor)[1]
                sw.append(s_wall)
                rest_ratio.append((b_wall - s_wall) / (f_cpu / (j or cores)))
                fc.append(f_cpu)
                bc.append(b_cpu)
                bw.append(b_wall)
                peak.append(b_peak / 1024)
                cpu_ratio.append(b_cpu / f_cpu)
                wall_ratio.append(b_wall / (f_cpu / (j or cores)))
            med = statistics.median
            print(f"| {fmt}, -j {j or 'default'} | {med(fc):.2f} | {med(bc):.2f} | {med(bw):.2f} | "
                  f"{med(cpu_ratio):.3f} ({min(cpu_ratio):.3f}-{max(cpu_ratio):.3f}) | "
                  f"{med(wall_ratio):.3f} | {med(peak):.0f} | "
                  + (f"{med(pw):.2f} | {med(p_ratio):.3f} | " if pw else "- | - | ")
                  + f"{med(sw):.3f} | {med(rest_ratio):.3f} | {med(hc):.2f} | {med(hp_ratio):.3f} |", flush=True)


if __name__ == "__main__":
    main()
