#!/usr/bin/env python3
"""Whole-process comparison of `wispfield render` with open-source tools that blur along
straight streaks: the same frames, the same streak lengths at 30 degrees, each tool
started as its own process on one thread and on all of them, median wall seconds.

    bench/compare/run.sh [--quick] [--wispfield PATH] [--runs N] [--only SECTIONS]

Sections (comma-separated with --only; all but calibrate by default):
  table      every peer beside its wispfield type: 1920x1080 and 3840x2160; 8-bit, 16-bit
             and float; streaks of 20 and 100 pixels; one thread and all
  scaling    the same 3840x2160 render on 1, 2, 4, ... up to all hardware threads
  memory     peak resident memory of one render against the sum of its worlds
  calibrate  each tool's streak drawn from a single white pixel, to check that the
             options below give streaks of the same length (needs OpenCV to measure)
  sequence   wispfield alone: a sequence of frames in one process, whose file work
             overlaps the render, against the same frame rendered in a process of its own

Frames are uncompressed baseline TIFF (RGBA, straight alpha, opaque), written by
tiff.py and kept in the work folder between runs. Every tool, wispfield included,
writes uncompressed TIFF. Only standard Python is used here; the OpenCV peer runs as a
separate process under the system's Python.
"""

import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import tiff  # noqa: E402

ANGLE = 30.0  # degrees from +x towards +y, rows growing down
LENGTHS = (20, 100)
DEPTHS = (8, 16, 32)
SIZES = ((1920, 1080), (3840, 2160))
# The map of the slope types: grows by 7 codes per column and 4 per row (wrapping), so
# its downhill direction, which a Natural streak follows, lies atan(4 / 7) = 29.7
# degrees below +x at nearly every pixel, at every depth.
MAP_STEP = (-7, -4)

SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's python3-opencv lives here, not in a venv
IMAGEMAGICK = "/usr/bin/convert"  # explicitly: another `convert` may come first on PATH


# ---------------------------------------------------------------------------- the tools

class Job:
    """One process to time: argv, extra environment, whether it reads the map."""

    def __init__(self, argv, env=None):
        self.argv = argv
        self.env = env or {}


def thread_env(threads):
    n = str(threads)
    return {"OMP_NUM_THREADS": n, "MAGICK_THREAD_LIMIT": n, "GEGL_THREADS": n, "OMP_THREAD_LIMIT": n}


def gmic_type(depth):
    return {8: "uchar", 16: "ushort", 32: "float"}[depth]


# Each peer: (name, group, build(src, dst, w, h, depth, length, threads) -> Job).
# Streak lengths: the options were chosen so that each tool's streak, drawn from one
# white pixel, reaches 1 % of its peak over about `length` pixels (--only calibrate
# shows it). For the Gaussian-shaped streaks that is about three standard deviations.

def im_motion_blur(src, dst, w, h, depth, length, threads):
    # One-sided and fading. Sigma length / 3: the tail falls to 1 % at `length`.
    argv = [IMAGEMAGICK, "-quiet", "-limit", "thread", str(threads), src,
            "-motion-blur", "0x%g+%g" % (length / 3.0, ANGLE), "-type", "TrueColorAlpha"]
    if depth == 32:
        # "predictor=none": otherwise ImageMagick 6 sets a predictor tag on an
        # uncompressed float file, which libtiff refuses, and exits with an error.
        argv += ["-define", "quantum:format=floating-point", "-define", "tiff:predictor=none"]
    return Job(argv + ["-compress", "None", dst], thread_env(threads))


def gm_motion_blur(src, dst, w, h, depth, length, threads):
    # GraphicsMagick turns the other way: -30 gives the streak ImageMagick draws at +30.
    argv = ["gm", "convert", "-limit", "threads", str(threads), src,
            "-motion-blur", "0x%g%+g" % (length / 3.0, -ANGLE)]
    if depth == 32:
        argv += ["-define", "tiff:sample-format=ieeefp", "-define", "tiff:bits-per-sample=32"]
    return Job(argv + ["-compress", "None", dst], thread_env(threads))


def gegl_motion_blur(src, dst, w, h, depth, length, threads):
    # Centred. GEGL grows the canvas by the blur, so the result is cropped to the frame,
    # and it works in float, so the result is converted back to the frame's depth.
    ops = ["gegl:motion-blur-linear", "length=%g" % length, "angle=%g" % ANGLE,
           "gegl:crop", "width=%d" % w, "height=%d" % h]
    if depth == 8:
        ops += ["gegl:convert-format", "format=R'G'B'A u8"]
    elif depth == 16:
        ops += ["gegl:convert-format", "format=R'G'B'A u16"]
    return Job(["gegl", "-i", src, "-o", dst, "--"] + ops, thread_env(threads))


def opencv_filter2d(src, dst, w, h, depth, length, threads):
    return Job([SYSTEM_PYTHON, os.path.join(HERE, "opencv_line_blur.py"), src, dst, str(length), str(ANGLE),
                str(threads)], thread_env(threads))


def gmic_blur_linear(src, dst, w, h, depth, length, threads):
    # Centred Gaussian along the angle; its 1 % reach is 2.85 x the amplitude.
    return Job(["gmic", "-v", "-1", src, "blur_linear", "%g,0,%g" % (length / 2.85, ANGLE),
                "o", "%s,%s,none" % (dst, gmic_type(depth))], thread_env(threads))


def gmic_smooth_tensor(src, dst, w, h, depth, length, threads):
    # Anisotropic smoothing along a field of diffusion tensors, u u^T for the unit vector
    # u at the angle, built in the same process. The streak's reach grows with the
    # square root of the amplitude: 5.3 sqrt(amplitude) pixels.
    u = (math.cos(math.radians(ANGLE)), math.sin(math.radians(ANGLE)))
    field = "100%%,100%%,1,3,\"c==0?%.7f:c==1?%.7f:%.7f\"" % (u[0] * u[0], u[0] * u[1], u[1] * u[1])
    amplitude = (length / 5.3) ** 2
    return Job(["gmic", "-v", "-1", src, field, "smooth[0]", "[1],%g" % amplitude, "rm[1]",
                "o", "%s,%s,none" % (dst, gmic_type(depth))], thread_env(threads))


PEERS = [
    ("ImageMagick -motion-blur", "fading", im_motion_blur),
    ("GraphicsMagick -motion-blur", "fading", gm_motion_blur),
    ("GEGL motion-blur-linear", "center", gegl_motion_blur),
    ("OpenCV filter2D line", "center", opencv_filter2d),
    ("G'MIC blur_linear", "map", gmic_blur_linear),
    ("G'MIC smooth tensors", "map", gmic_smooth_tensor),
]

# wispfield's types and the peer group each is held against. With Revolutions 0 the
# direction types point at Angle Offset + 90 degrees whatever the map holds; the slope
# types follow the map's downhill direction (Natural) or lie across it (Perpendicular,
# turned back onto the same 30 degrees by an Angle Offset of 90).
WISPFIELD_TYPES = [
    ("Direction Fading", "fading", ["--type", "direction-fading", "--revolutions", "0",
                                    "--angle-offset", "%g" % (ANGLE - 90.0)], False),
    ("Direction Center", "center", ["--type", "direction-center", "--revolutions", "0",
                                    "--angle-offset", "%g" % (ANGLE - 90.0)], False),
    ("Natural", "map", ["--type", "natural", "--ridge-smoothness", "0", "--angle-offset", "0",
                        "--property", "red"], True),
    ("Perpendicular", "map", ["--type", "perpendicular", "--ridge-smoothness", "0", "--angle-offset", "90",
                              "--property", "red"], True),
]


def wispfield_job(binary, src, dst, map_path, extra, length, threads):
    argv = [binary, "render", src, "-o", dst, "--amount", str(length), "--map-softness", "0",
            "--threads", str(threads), "-q"] + extra
    if map_path:
        argv += ["--map", map_path]
    return Job(argv, thread_env(threads))


def floor_job(binary, src, dst, threads):
    # Natural at Amount 0 copies every pixel: what is left is reading, the map, the
    # iteration and writing, the part of a render that does not grow with the streaks.
    return wispfield_job(binary, src, dst, None, ["--type", "natural", "--property", "red"], 0, threads)


# ---------------------------------------------------------------------------- running

def first_cpu():
    try:
        return min(os.sched_getaffinity(0))
    except AttributeError:
        return 0


def run(job, threads, pin):
    """Wall seconds of one run, or raises with the tool's message. A one-thread run is
    also pinned to one CPU: some tools (G'MIC's FFT) start threads that no setting
    limits, and the pin keeps them on one core."""
    argv = job.argv
    if pin and threads == 1 and shutil.which("taskset"):
        argv = ["taskset", "-c", str(first_cpu())] + argv
    env = dict(os.environ)
    env.update(job.env)
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        message = done.stderr.decode(errors="replace").strip().splitlines()
        raise RuntimeError("%s: exit %d: %s" % (os.path.basename(job.argv[0]), done.returncode,
                                                message[-1] if message else ""))
    return seconds


def median_seconds(job, runs, threads, dst, pin=True):
    times = []
    for _ in range(runs):
        if os.path.exists(dst):
            os.remove(dst)
        times.append(run(job, threads, pin))
        if not os.path.exists(dst):
            raise RuntimeError("%s wrote no %s" % (os.path.basename(job.argv[0]), dst))
    os.remove(dst)
    return statistics.median(times)


class Frames:
    """The input frames, made once and kept in the work folder."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)

    def _make(self, name, width, height, depth, rows):
        path = os.path.join(self.folder, name)
        expected = width * height * 4 * (depth // 8)
        if not (os.path.exists(path) and os.path.getsize(path) > expected):
            print("  making %s" % name, flush=True)
            tiff.write_rgba(path + ".part", width, height, depth, rows)
            os.replace(path + ".part", path)
        return path

    def source(self, width, height, depth):
        return self._make("source-%dx%d-%d.tif" % (width, height, depth), width, height, depth,
                          tiff.source_rows(width, height, depth))

    def map(self, width, height):
        return self._make("map-%dx%d.tif" % (width, height), width, height, 8,
                          tiff.ramp_map_rows(width, height, *MAP_STEP))

    def dot(self, depth):
        return self._make("dot-%d.tif" % depth, 401, 301, depth, tiff.dot_rows(401, 301, depth))


def fmt(seconds):
    if seconds is None:
        return "fail"
    return "%.2f" % seconds if seconds < 100 else "%.0f" % seconds


# ---------------------------------------------------------------------------- sections

def table_section(args, frames, out_dir, all_threads):
    sizes = SIZES[:1] if args.quick else SIZES
    thread_counts = (1, all_threads)
    rows = []
    failures = []
    print("\n## Wall seconds, median of %d run%s, whole process" % (args.runs, "" if args.runs == 1 else "s"))
    print("Peers grouped with the wispfield type they are compared with; ratio = wispfield / fastest peer "
          "of its group at the same thread count (0.5 or below meets the goal). 'floor' is wispfield at Amount 0 "
          "(read, map, copy, write). Peers more than 1.5 x slower than their group's fastest ran once.\n")
    header = ("| size | depth | streak | threads | wispfield type | ratio | wispfield s | floor s | fastest peer | "
              "peer s | other peer s |")
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    for width, height in sizes:
        map_path = frames.map(width, height)
        for depth in args.depths:
            src = frames.source(width, height, depth)
            for length in args.lengths:
                for threads in thread_counts:
                    dst = os.path.join(out_dir, "out.tif")
                    # Every peer runs once; those that might be the fastest of their group
                    # (within 1.5 x of its best first run) run again for the median. A
                    # slower peer's one run cannot change a ratio, and repeating the
                    # slowest runs would triple the time of the whole table.
                    first = {}
                    for name, group, build in PEERS:
                        try:
                            first[name] = median_seconds(build(src, dst, width, height, depth, length, threads), 1,
                                                         threads, dst)
                        except RuntimeError as e:
                            failures.append("%s %dx%d %d-bit %d px %d threads: %s" % (
                                name, width, height, depth, length, threads, e))
                    peer_seconds = {}
                    for name, group, build in PEERS:
                        if name not in first:
                            peer_seconds[name] = None
                            continue
                        best_first = min(first[n] for n, g, _ in PEERS if g == group and n in first)
                        if args.runs > 1 and first[name] <= 1.5 * best_first:
                            more = [median_seconds(build(src, dst, width, height, depth, length, threads), 1,
                                                   threads, dst) for _ in range(args.runs - 1)]
                            peer_seconds[name] = statistics.median([first[name]] + more)
                        else:
                            peer_seconds[name] = first[name]
                    floor = median_seconds(floor_job(args.wispfield, src, dst, threads), args.runs, threads, dst)
                    for type_name, group, extra, uses_map in WISPFIELD_TYPES:
                        job = wispfield_job(args.wispfield, src, dst, map_path if uses_map else None, extra, length,
                                            threads)
                        try:
                            ours = median_seconds(job, args.runs, threads, dst)
                        except RuntimeError as e:
                            ours = None
                            failures.append("wispfield %s: %s" % (type_name, e))
                        group_peers = [(s, n) for n, g, _ in PEERS if g == group
                                       for s in [peer_seconds[n]] if s is not None]
                        group_peers.sort()
                        best = group_peers[0] if group_peers else (None, "none")
                        others = ", ".join("%s %s" % (n, fmt(s)) for s, n in group_peers[1:])
                        ratio = ours / best[0] if ours is not None and best[0] else None
                        line = "| %dx%d | %s | %d px | %d | %s | %s | %s | %s | %s | %s | %s |" % (
                            width, height, "float" if depth == 32 else "%d-bit" % depth, length, threads, type_name,
                            "%.2f" % ratio if ratio is not None else "-", fmt(ours), fmt(floor), best[1], fmt(best[0]),
                            others or "-")
                        print(line, flush=True)
                        rows.append((ratio, line))
    met = [r for r, _ in rows if r is not None and r <= 0.5]
    ratios = [r for r, _ in rows if r is not None]
    if ratios:
        print("\nratio: best %.2f, median %.2f, worst %.2f; %d of %d rows at or below 0.5" % (
            min(ratios), statistics.median(ratios), max(ratios), len(met), len(ratios)))
    for f in failures:
        print("FAILED: " + f)


def scaling_section(args, frames, out_dir, all_threads):
    width, height = SIZES[0] if args.quick else SIZES[1]
    counts = []
    n = 1
    while n < all_threads:
        counts.append(n)
        n *= 2
    counts.append(all_threads)
    if args.quick:
        counts = [1, all_threads]
    length = 20
    print("\n## Thread scaling, %dx%d, Direction Center, %d px streaks, median of %d" % (
        width, height, length, args.runs))
    print("efficiency = t(1) / (n t(n)), whole process; 'render part' takes the floor (Amount 0, same threads) "
          "off both times first, leaving the work that grows with the streaks.\n")
    print("| depth | threads | seconds | speed-up | efficiency | floor s | render part efficiency |")
    print("|---|---|---|---|---|---|---|")
    extra = WISPFIELD_TYPES[1][2]
    dst = os.path.join(out_dir, "out.tif")
    for depth in args.depths:
        src = frames.source(width, height, depth)
        base = None
        for threads in counts:
            t = median_seconds(wispfield_job(args.wispfield, src, dst, None, extra, length, threads), args.runs,
                               threads, dst)
            floor = median_seconds(floor_job(args.wispfield, src, dst, threads), args.runs, threads, dst)
            if base is None:
                base = (t, floor)
            eff = base[0] / (threads * t)
            work_eff = (base[0] - base[1]) / (threads * (t - floor)) if t > floor else float("nan")
            print("| %s | %d | %.2f | %.2f | %.0f %% | %.2f | %.0f %% |" % (
                "float" if depth == 32 else "%d-bit" % depth, threads, t, base[0] / t, 100 * eff, floor,
                100 * work_eff), flush=True)


def peak_rss_kib(job):
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        env = dict(os.environ)
        env.update(job.env)
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + job.argv, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0:
            raise RuntimeError(done.stderr.decode(errors="replace").strip())
        return int(report.read().strip().splitlines()[-1])


def memory_section(args, frames, out_dir, all_threads):
    sizes = SIZES[:1] if args.quick else SIZES
    print("\n## Peak memory of one render (max RSS, /usr/bin/time), all threads")
    print("worlds = source + output (+ map layer) + property map (4 bytes a pixel), at the render's depth. "
          "'start' is the tool before any image (`wispfield about`): its libraries and their data. "
          "'rest' = (peak - start) / worlds.\n")
    print("| size | depth | type | worlds MB | peak MB | peak / worlds | start MB | rest |")
    print("|---|---|---|---|---|---|---|---|")
    dst = os.path.join(out_dir, "out.tif")
    start = peak_rss_kib(Job([args.wispfield, "about"])) * 1024
    for width, height in sizes:
        map_path = frames.map(width, height)
        for depth in args.depths:
            src = frames.source(width, height, depth)
            pixel = 4 * depth // 8
            for type_name, _, extra, uses_map in (WISPFIELD_TYPES[1], WISPFIELD_TYPES[2]):
                worlds = width * height * (pixel * (3 if uses_map else 2) + 4)
                job = wispfield_job(args.wispfield, src, dst, map_path if uses_map else None, extra, 20, all_threads)
                peak = peak_rss_kib(job) * 1024
                os.remove(dst)
                print("| %dx%d | %s | %s%s | %.1f | %.1f | %.2f | %.1f | %.2f |" % (
                    width, height, "float" if depth == 32 else "%d-bit" % depth, type_name,
                    " (map)" if uses_map else "", worlds / 1e6, peak / 1e6, peak / worlds, start / 1e6,
                    (peak - start) / worlds), flush=True)


def calibrate_section(args, frames, out_dir, all_threads):
    measure = os.path.join(HERE, "streak_extent.py")
    print("\n## Streak reach from one white pixel (float frame 401x301), 1 % of the peak")
    print("| tool | asked | reach px |")
    print("|---|---|---|")
    src = frames.dot(32)
    # A float ramp of the same direction that never wraps over this small frame: the wrap
    # lines of the 8-bit map would add streaks of other directions through the dot.
    dot_map = os.path.join(frames.folder, "map-401x301-float.tif")
    if not os.path.exists(dot_map):
        tiff.write_rgba(dot_map, 401, 301, 32, tiff.ramp_map_rows(401, 301, *MAP_STEP, depth=32))
    dst = os.path.join(out_dir, "dot-out.tif")
    for length in LENGTHS:
        jobs = [(name, build(src, dst, 401, 301, 32, length, all_threads)) for name, _, build in PEERS]
        jobs += [("wispfield " + name, wispfield_job(args.wispfield, src, dst, dot_map if uses_map else None,
                                                     extra, length, all_threads))
                 for name, _, extra, uses_map in WISPFIELD_TYPES]
        for name, job in jobs:
            try:
                run(job, all_threads, pin=False)
                reach = subprocess.run([SYSTEM_PYTHON, measure, dst, str(ANGLE)], capture_output=True, text=True,
                                       check=True).stdout.strip()
            except (RuntimeError, subprocess.CalledProcessError) as e:
                reach = "fail: %s" % e
            print("| %s | %d | %s |" % (name, length, reach), flush=True)


def sequence_section(args, frames, out_dir, all_threads):
    width, height = SIZES[0] if args.quick else SIZES[1]
    count = 8
    type_name, _, extra, _ = WISPFIELD_TYPES[0]
    print("\n## A sequence of %d frames in one process, %dx%d, %s 20 px, %d threads, median of %d" % (
        count, width, height, type_name, all_threads, args.runs))
    print("In a sequence each frame is read while the one before it renders, and written while the one after "
          "it renders. 'alone' is one frame in a process of its own. Both per frame, less the tool's start-up "
          "(`wispfield about`).\n")
    print("| depth | start-up s | sequence s | per frame s | alone s | per frame / alone |")
    print("|---|---|---|---|---|---|")
    start = statistics.median(run(Job([args.wispfield, "about"]), all_threads, pin=False)
                              for _ in range(max(args.runs, 5)))
    for depth in args.depths:
        src = frames.source(width, height, depth)
        # The same frame at every number: links beside the source, in the frames folder.
        pattern = os.path.join(frames.folder, "seq-%dx%d-%d.####.tif" % (width, height, depth))
        for n in range(1, count + 1):
            link = pattern.replace("####", "%04d" % n)
            if not os.path.lexists(link):
                os.symlink(os.path.basename(src), link)
        dst_pattern = os.path.join(out_dir, "seq.####.tif")
        outputs = [dst_pattern.replace("####", "%04d" % n) for n in range(1, count + 1)]
        job = wispfield_job(args.wispfield, pattern, dst_pattern, None, extra + ["--frames", "1-%d" % count], 20,
                            all_threads)
        times = []
        for _ in range(args.runs):
            for o in outputs:
                if os.path.exists(o):
                    os.remove(o)
            times.append(run(job, all_threads, pin=False))
            if not all(os.path.exists(o) for o in outputs):
                raise RuntimeError("wispfield did not write all of %s" % dst_pattern)
        for o in outputs:
            os.remove(o)
        sequence = statistics.median(times)
        dst = os.path.join(out_dir, "out.tif")
        alone = median_seconds(wispfield_job(args.wispfield, src, dst, None, extra, 20, all_threads), args.runs,
                               all_threads, dst)
        per_frame = (sequence - start) / count
        print("| %s | %.2f | %.2f | %.3f | %.3f | %.2f |" % (
            "float" if depth == 32 else "%d-bit" % depth, start, sequence, per_frame, alone - start,
            per_frame / (alone - start)), flush=True)


SECTIONS = {"table": table_section, "scaling": scaling_section, "memory": memory_section,
            "calibrate": calibrate_section, "sequence": sequence_section}


def default_wispfield():
    root = os.path.dirname(os.path.dirname(HERE))
    candidates = [os.path.join(root, "build", d, "wispfield") for d in ("speed", "linux")]
    for c in candidates:
        if os.access(c, os.X_OK):
            return c
    return shutil.which("wispfield") or candidates[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="1920x1080 only, one run each")
    parser.add_argument("--runs", type=int, help="runs per measurement (median); default 3, 1 with --quick")
    parser.add_argument("--wispfield", default=default_wispfield(), help="the wispfield tool to run")
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "wispfield-compare"),
                        help="folder for the frames (kept) and outputs")
    parser.add_argument("--only", default="table,scaling,memory,sequence", help="sections: " + ",".join(SECTIONS))
    parser.add_argument("--threads", type=int, default=os.cpu_count(), help="'all threads' (default: every one)")
    parser.add_argument("--depths", default="8,16,32", help="bits per channel to run (32: float)")
    parser.add_argument("--lengths", default="20,100", help="streak lengths in pixels")
    args = parser.parse_args()
    args.depths = [int(d) for d in args.depths.split(",")]
    args.lengths = [int(v) for v in args.lengths.split(",")]
    if any(d not in DEPTHS for d in args.depths):
        parser.error("--depths: 8, 16 or 32")
    if args.runs is None:
        args.runs = 1 if args.quick else 3
    sections = [s.strip() for s in args.only.split(",") if s.strip()]
    for s in sections:
        if s not in SECTIONS:
            parser.error("unknown section %r" % s)

    frames = Frames(os.path.join(args.work, "frames"))
    out_dir = os.path.join(args.work, "out")
    os.makedirs(out_dir, exist_ok=True)
    version = subprocess.run([args.wispfield, "--version"], capture_output=True, text=True).stdout.strip()
    print("# wispfield and peers: %d hardware threads (%s), wispfield %s (%s)" % (
        os.cpu_count(), cpu_name(), version or "?", args.wispfield))
    print("Files: uncompressed baseline TIFF in (RGBA, straight alpha) and out, for every tool. GEGL works in "
          "float and converts back to the frame's depth. One-thread runs are pinned to one CPU (taskset).")
    for s in sections:
        SECTIONS[s](args, frames, out_dir, args.threads)


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


if __name__ == "__main__":
    main()
