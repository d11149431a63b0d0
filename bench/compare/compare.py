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

    def __init__(self, argv, env=None, cwd=None):
        self.argv = argv
        self.env = env or {}
        self.cwd = cwd


def thread_env(threads):
    n = str(threads)
    return {"OMP_NUM_THREADS": n, "MAGICK_THREAD_LIMIT": n, "GEGL_THREADS": n, "OMP_THREAD_LIMIT": n}


def gmic_type(depth):
    return {8: "uchar", 16: "ushort", 32: "float"}[depth]


def is_png(path):
    return path.lower().endswith(".png")


def gmic_output(dst, depth):
    # PNG at G'MIC's own compression; TIFF uncompressed at the frame's sample type.
    return dst if is_png(dst) else "%s,%s,none" % (dst, gmic_type(depth))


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
    return Job(argv + ([] if is_png(dst) else ["-compress", "None"]) + [dst], thread_env(threads))


def gm_motion_blur(src, dst, w, h, depth, length, threads):
    # GraphicsMagick turns the other way: -30 gives the streak ImageMagick draws at +30.
    argv = ["gm", "convert", "-limit", "threads", str(threads), src,
            "-motion-blur", "0x%g%+g" % (length / 3.0, -ANGLE)]
    if depth == 32:
        argv += ["-define", "tiff:sample-format=ieeefp", "-define", "tiff:bits-per-sample=32"]
    return Job(argv + ([] if is_png(dst) else ["-compress", "None"]) + [dst], thread_env(threads))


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
                "o", gmic_output(dst, depth)], thread_env(threads))


def gmic_smooth_tensor(src, dst, w, h, depth, length, threads):
    # Anisotropic smoothing along a field of diffusion tensors, u u^T for the unit vector
    # u at the angle, built in the same process. The streak's reach grows with the
    # square root of the amplitude: 5.3 sqrt(amplitude) pixels.
    u = (math.cos(math.radians(ANGLE)), math.sin(math.radians(ANGLE)))
    field = "100%%,100%%,1,3,\"c==0?%.7f:c==1?%.7f:%.7f\"" % (u[0] * u[0], u[0] * u[1], u[1] * u[1])
    amplitude = (length / 5.3) ** 2
    return Job(["gmic", "-v", "-1", src, field, "smooth[0]", "[1],%g" % amplitude, "rm[1]",
                "o", gmic_output(dst, depth)], thread_env(threads))


def line_mask(length, angle):
    """The centred line kernel of the OpenCV peer in integers (sum about 1000), drawn in
    pure Python: the segment sampled 8 times a pixel, each point spread bilinearly; rows
    that hold nothing are trimmed evenly from both ends so the middle stays the anchor."""
    size = int(math.ceil(length)) | 1
    c = (size - 1) / 2.0
    dx = math.cos(math.radians(angle)) * (length - 1) / 2.0
    dy = math.sin(math.radians(angle)) * (length - 1) / 2.0
    k = [[0.0] * size for _ in range(size)]
    steps = max(1, int(length * 8))
    for i in range(steps + 1):
        t = i / steps
        x, y = c - dx + 2 * dx * t, c - dy + 2 * dy * t
        x0, y0 = int(math.floor(x)), int(math.floor(y))
        fx, fy = x - x0, y - y0
        for xx, yy, w in ((x0, y0, (1 - fx) * (1 - fy)), (x0 + 1, y0, fx * (1 - fy)), (x0, y0 + 1, (1 - fx) * fy),
                          (x0 + 1, y0 + 1, fx * fy)):
            if 0 <= xx < size and 0 <= yy < size:
                k[yy][xx] += w
    total = sum(map(sum, k))
    rows = [[int(round(v / total * 1000)) for v in row] for row in k]
    while len(rows) > 1 and not any(rows[0]) and not any(rows[-1]):
        rows = rows[1:-1]
    return rows


def vips_conv(src, dst, w, h, depth, length, threads):
    # libvips has no motion blur: a convolution with the centred line kernel, integer
    # arithmetic at 8 and 16 bits (rounded by the mask's scale), float in float.
    mask = os.path.join(os.path.dirname(dst), "line-%g.mat" % length)
    if not os.path.exists(mask):
        rows = line_mask(length, ANGLE)
        with open(mask, "w") as f:
            f.write("%d %d %d 0\n" % (len(rows[0]), len(rows), sum(map(sum, rows))))
            for row in rows:
                f.write(" ".join(str(v) for v in row) + "\n")
    out = dst if is_png(dst) else dst + "[compression=none]"
    env = thread_env(threads)
    env["VIPS_CONCURRENCY"] = str(threads)
    return Job(["vips", "conv", src, out, mask, "--precision", "integer"], env)


def ffmpeg_dblur(src, dst, w, h, depth, length, threads):
    # ffmpeg's directional blur, a recursive filter run along the angle both ways.
    # Radius length / 3 like the motion blurs' sigma; --only calibrate shows its reach.
    argv = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", str(threads), "-filter_threads", str(threads),
            "-i", src, "-vf", "dblur=angle=%g:radius=%g" % (ANGLE, max(1.0, length / 3.0)), "-frames:v", "1",
            "-update", "1"]
    if not is_png(dst):
        argv += ["-c:v", "tiff", "-compression_algo", "raw"]
    return Job(argv + [dst], thread_env(threads))


PEERS = [
    ("ImageMagick -motion-blur", "fading", im_motion_blur),
    ("GraphicsMagick -motion-blur", "fading", gm_motion_blur),
    ("GEGL motion-blur-linear", "center", gegl_motion_blur),
    ("OpenCV filter2D line", "center", opencv_filter2d),
    ("vips conv line", "center", vips_conv),
    ("ffmpeg dblur", "center", ffmpeg_dblur),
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
    done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=job.cwd)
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

    def source_png(self, width, height):
        path = os.path.join(self.folder, "source-%dx%d-8.png" % (width, height))
        if not os.path.exists(path):
            print("  making %s" % os.path.basename(path), flush=True)
            tiff.write_png_rgba8(path + ".part", width, height, tiff.source_rows(width, height, 8))
            os.replace(path + ".part", path)
        return path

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

def frame_for(frames, width, height, depth, args):
    """8-bit rows read and write PNG (as users' 8-bit frames mostly are) unless --tiff-only;
    16-bit and float rows uncompressed TIFF."""
    if depth == 8 and not args.tiff_only:
        return frames.source_png(width, height), "png"
    return frames.source(width, height, depth), "tif"


def interleaved(jobs, runs, threads, dst, keep):
    """Median wall seconds of each (name, job) over `runs` rounds, every round running
    each job once in turn, so the machine's load falls on all of them alike. After the
    first round only the jobs `keep(first_seconds)` names go on. Failures are recorded as
    None with their message."""
    times = {name: [] for name, _ in jobs}
    errors = {}
    active = [(n, j) for n, j in jobs]
    for r in range(runs):
        for name, job in active:
            try:
                times[name].append(median_seconds(job, 1, threads, dst))
            except RuntimeError as e:
                errors[name] = str(e)
        if r == 0:
            first = {n: t[0] for n, t in times.items() if t}
            wanted = keep(first)
            active = [(n, j) for n, j in active if n in wanted and n not in errors]
    return {n: (statistics.median(t) if t and n not in errors else None) for n, t in times.items()}, errors


GOAL_ALL = 1.0  # below the fastest peer in every row
GOAL_UHD_FLOAT = 0.5  # and at most half of it in the 3840x2160 float rows


def table_section(args, frames, out_dir, all_threads):
    sizes = args.sizes or (SIZES[:1] if args.quick else SIZES)
    thread_counts = args.thread_counts or (1, all_threads)
    rows = []
    failures = []
    print("\n## Wall seconds, median of %d interleaved run%s, whole process" % (
        args.runs, "" if args.runs == 1 else "s"))
    print("Every round runs each tool once in turn. 'vs fastest' = wispfield / the fastest peer of the row, "
          "whatever its kind (the goal: below 1.0, at most 0.5 for 3840x2160 float); 'vs group' = wispfield / "
          "the fastest peer doing that type's kind of streak; 'vs smooth' = wispfield / G'MIC's tensor "
          "smoothing, the only peer that follows a field as we do. 'floor' is wispfield at Amount 0 (read, "
          "map, copy, write). Peers more than 1.5 x slower than both the row's and their group's fastest "
          "ran once.\n")
    header = ("| size | file | streak | threads | wispfield type | vs fastest | vs group | vs smooth | wispfield s | "
              "floor s | fastest peer | peer s | group's fastest | other peers s |")
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    for width, height in sizes:
        map_path = frames.map(width, height)
        for depth in args.depths:
            src, ext = frame_for(frames, width, height, depth, args)
            kind = ("8-bit PNG" if ext == "png" else
                    "%s TIFF" % ("float" if depth == 32 else "%d-bit" % depth))
            dst = os.path.join(out_dir, "out." + ext)
            for length in args.lengths:
                for threads in thread_counts:
                    jobs = [(name, build(src, dst, width, height, depth, length, threads))
                            for name, _, build in PEERS]
                    jobs.append(("floor", floor_job(args.wispfield, src, dst, threads)))
                    for type_name, _, extra, uses_map in WISPFIELD_TYPES:
                        jobs.append(("wispfield " + type_name,
                                     wispfield_job(args.wispfield, src, dst, map_path if uses_map else None, extra,
                                                   length, threads)))

                    def keep(first):
                        peers = {n: t for n, t in first.items() if n in dict((p[0], 1) for p in PEERS)}
                        best = min(peers.values()) if peers else 0
                        wanted = {n for n in first if n not in peers or n == "G'MIC smooth tensors"}
                        for n, g, _ in PEERS:
                            if n not in peers:
                                continue
                            group_best = min(t for m, h_, _ in PEERS if h_ == g and m in peers for t in [peers[m]])
                            if peers[n] <= 1.5 * best or peers[n] <= 1.5 * group_best:
                                wanted.add(n)
                        return wanted

                    seconds, errors = interleaved(jobs, args.runs, threads, dst, keep)
                    for n, e in errors.items():
                        failures.append("%s %dx%d %s %d px %d threads: %s" % (n, width, height, kind, length,
                                                                            threads, e))
                    peer_times = sorted((seconds[n], n) for n, _, _ in PEERS if seconds[n] is not None)
                    fastest = peer_times[0] if peer_times else (None, "none")
                    smooth = seconds.get("G'MIC smooth tensors")
                    for type_name, group, _, _ in WISPFIELD_TYPES:
                        ours = seconds["wispfield " + type_name]
                        group_times = sorted((seconds[n], n) for n, g, _ in PEERS
                                             if g == group and seconds[n] is not None)
                        group_best = group_times[0] if group_times else (None, "none")
                        others = ", ".join("%s %s" % (n, fmt(t)) for t, n in peer_times[1:])

                        def ratio(base):
                            return ours / base if ours is not None and base else None

                        r_all, r_group, r_smooth = ratio(fastest[0]), ratio(group_best[0]), ratio(smooth)
                        line = "| %dx%d | %s | %d px | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                            width, height, kind, length, threads, type_name,
                            *["%.2f" % r if r is not None else "-" for r in (r_all, r_group, r_smooth)],
                            fmt(ours), fmt(seconds["floor"]), fastest[1], fmt(fastest[0]), group_best[1],
                            others or "-")
                        print(line, flush=True)
                        goal = GOAL_UHD_FLOAT if (width, depth) == (3840, 32) else GOAL_ALL
                        rows.append((r_all, goal))
    ratios = [r for r, _ in rows if r is not None]
    met = [r for r, goal in rows if r is not None and (r <= goal if goal < 1.0 else r < goal)]
    if ratios:
        print("\nvs fastest: best %.2f, median %.2f, worst %.2f; %d of %d rows meet the goal" % (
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
    sizes = args.sizes or (SIZES[:1] if args.quick else SIZES)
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


def startup_section(args, frames, out_dir, all_threads):
    """Goal: `wispfield --version` and a 16x16 render at most half of `vips --version`."""
    runs = max(args.runs, 9)
    src = frames.source(16, 16, 8)
    dst = os.path.join(out_dir, "tiny.tif")
    jobs = [("wispfield --version", Job([args.wispfield, "--version"])),
            ("wispfield render 16x16", wispfield_job(args.wispfield, src, dst, None, WISPFIELD_TYPES[1][2], 5,
                                                     all_threads)),
            ("vips --version", Job(["vips", "--version"])),
            ("gm version", Job(["gm", "version"])),
            ("ffmpeg -version", Job(["ffmpeg", "-version"]))]
    times = {n: [] for n, _ in jobs}
    for _ in range(runs):
        for name, job in jobs:
            try:
                times[name].append(run(job, all_threads, pin=False))
            except RuntimeError as e:
                print("FAILED: %s: %s" % (name, e))
        if os.path.exists(dst):
            os.remove(dst)
    print("\n## Start-up, median of %d interleaved runs (goal: wispfield at most 0.5 x `vips --version`)\n" % runs)
    print("| command | ms | / vips --version |")
    print("|---|---|---|")
    vips = statistics.median(times["vips --version"]) if times["vips --version"] else None
    for name, _ in jobs:
        if not times[name]:
            continue
        t = statistics.median(times[name])
        print("| `%s` | %.1f | %s |" % (name, 1000 * t, "%.2f" % (t / vips) if vips else "-"), flush=True)


def sequences_section(args, frames, out_dir, all_threads):
    """Goal: per-frame time of a sequence at most half the fastest peer's per-frame time on
    the same sequence in one process: ffmpeg reading the image sequence through its
    directional blur, and GraphicsMagick's mogrify over the files."""
    count = args.sequence_frames or (8 if args.quick else 48)
    cases = [(1920, 1080, 8, "png")] if args.quick else [(1920, 1080, 8, "png"), (3840, 2160, 32, "tif")]
    length = 20
    print("\n## Sequences of %d frames in one process, %d px streaks, %d threads, median of %d interleaved "
          "runs, seconds per frame\n" % (count, length, all_threads, args.runs))
    print("| frames | wispfield Direction Center | wispfield Direction Fading | ffmpeg dblur | GraphicsMagick "
          "mogrify | fastest peer | wispfield best / fastest peer |")
    print("|---|---|---|---|---|---|---|")
    for width, height, depth, ext in cases:
        src = frames.source_png(width, height) if ext == "png" else frames.source(width, height, depth)
        seq_dir = os.path.join(frames.folder, "seq-%dx%d-%d" % (width, height, depth))
        os.makedirs(seq_dir, exist_ok=True)
        inputs = []
        for n in range(1, count + 1):
            link = os.path.join(seq_dir, "f.%04d.%s" % (n, ext))
            if not os.path.lexists(link):
                os.symlink(os.path.relpath(src, seq_dir), link)
            inputs.append(link)
        out_seq = os.path.join(out_dir, "seq")
        os.makedirs(out_seq, exist_ok=True)
        outputs = [os.path.join(out_seq, os.path.basename(i)) for i in inputs]
        pattern_in = os.path.join(seq_dir, "f.####.%s" % ext)
        pattern_out = os.path.join(out_seq, "f.####.%s" % ext)
        jobs = []
        for type_name, _, extra, _ in (WISPFIELD_TYPES[1], WISPFIELD_TYPES[0]):
            jobs.append(("wispfield " + type_name, wispfield_job(
                args.wispfield, pattern_in, pattern_out, None, extra + ["--frames", "1-%d" % count], length,
                all_threads)))
        ff = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", str(all_threads), "-filter_threads",
              str(all_threads), "-start_number", "1", "-i", pattern_in.replace("####", "%04d"), "-vf",
              "dblur=angle=%g:radius=%g" % (ANGLE, length / 3.0), "-start_number", "1"]
        if ext == "tif":
            ff += ["-c:v", "tiff", "-compression_algo", "raw"]
        jobs.append(("ffmpeg dblur", Job(ff + [pattern_out.replace("####", "%04d")], thread_env(all_threads))))
        gm = ["gm", "mogrify", "-limit", "threads", str(all_threads), "-output-directory", out_seq,
              "-motion-blur", "0x%g%+g" % (length / 3.0, -ANGLE)]
        if depth == 32:
            gm += ["-define", "tiff:sample-format=ieeefp", "-define", "tiff:bits-per-sample=32"]
        if ext == "tif":
            gm += ["-compress", "None"]
        # Names relative to the frames' folder: mogrify puts each output at the
        # output directory joined with the name as given.
        jobs.append(("GraphicsMagick mogrify", Job(gm + [os.path.basename(i) for i in inputs], thread_env(all_threads),
                                                   cwd=seq_dir)))
        times = {n: [] for n, _ in jobs}
        for _ in range(args.runs):
            for name, job in jobs:
                for o in outputs:
                    if os.path.exists(o):
                        os.remove(o)
                try:
                    t = run(job, all_threads, pin=False)
                    if all(os.path.exists(o) for o in outputs):
                        times[name].append(t / count)
                    else:
                        print("FAILED: %s wrote not every frame" % name)
                except RuntimeError as e:
                    print("FAILED: %s: %s" % (name, e))
        per = {n: statistics.median(t) if t else None for n, t in times.items()}
        peers = sorted((per[n], n) for n in ("ffmpeg dblur", "GraphicsMagick mogrify") if per[n] is not None)
        ours = [per[n] for n in per if n.startswith("wispfield") and per[n] is not None]
        ratio = min(ours) / peers[0][0] if ours and peers else None
        kind = "8-bit PNG" if ext == "png" else "float TIFF"
        print("| %d x %dx%d %s | %s | %s | %s | %s | %s | %s |" % (
            count, width, height, kind, *[("%.3f" % per[n]) if per[n] is not None else "fail"
                                          for n in ("wispfield Direction Center", "wispfield Direction Fading",
                                                    "ffmpeg dblur", "GraphicsMagick mogrify")],
            peers[0][1] if peers else "-", "%.2f" % ratio if ratio is not None else "-"), flush=True)


SECTIONS = {"table": table_section, "scaling": scaling_section, "memory": memory_section,
            "calibrate": calibrate_section, "sequence": sequence_section, "startup": startup_section,
            "sequences": sequences_section}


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
    parser.add_argument("--only", default="startup,table,sequences,scaling,memory,sequence",
                        help="sections: " + ",".join(SECTIONS))
    parser.add_argument("--sizes", help="frame sizes of the table, e.g. 1920x1080 (default both)")
    parser.add_argument("--thread-counts", help="thread counts of the table, e.g. 1 or all (default 1,all)")
    parser.add_argument("--tiff-only", action="store_true", help="8-bit rows in TIFF too, not PNG")
    parser.add_argument("--sequence-frames", type=int, help="frames of each sequence (default 48, 8 with --quick)")
    parser.add_argument("--threads", type=int, default=os.cpu_count(), help="'all threads' (default: every one)")
    parser.add_argument("--depths", default="8,16,32", help="bits per channel to run (32: float)")
    parser.add_argument("--lengths", default="20,100", help="streak lengths in pixels")
    args = parser.parse_args()
    args.depths = [int(d) for d in args.depths.split(",")]
    args.lengths = [int(v) for v in args.lengths.split(",")]
    if args.sizes:
        args.sizes = [tuple(int(v) for v in size.split("x")) for size in args.sizes.split(",")]
    if args.thread_counts:
        args.thread_counts = [args.threads if v == "all" else int(v) for v in args.thread_counts.split(",")]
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
    # The tool's path as given, or relative to the working folder, so that a results
    # file names no folder of the machine it was made on.
    shown = os.path.relpath(args.wispfield) if os.path.isabs(args.wispfield) else args.wispfield
    print("# wispfield and peers: %d hardware threads (%s), %s (%s)" % (
        os.cpu_count(), cpu_name(), version or "wispfield ?", shown))
    print("Files: 8-bit rows PNG in and out (each tool at its own PNG compression; --tiff-only for TIFF), "
          "16-bit and float rows uncompressed baseline TIFF in (RGBA, straight alpha) and out, for every tool. "
          "GEGL works in float and converts back to the frame's depth. One-thread runs are pinned to one CPU "
          "(taskset).")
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
