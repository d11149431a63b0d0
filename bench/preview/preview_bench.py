"""The preview's speed at 1920 x 1080 in headless Chromium: from a slider change to its
draft on the page, and to its full frame, against `wispfield render` of the same frame
less its process start and its file work. A benchmark, not a test: it prints figures and
checks nothing.

Usage: /usr/bin/python3 bench/preview/preview_bench.py build/linux/wispfield [CHANGES]"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "preview"))
import harness  # noqa: E402
import pngdata  # noqa: E402

WIDTH, HEIGHT = 1920, 1080


def hd_image(path, out):
    """The demo image repeated to fill 1920 x 1080."""
    width, height, pixels = pngdata.read_rgba(path)
    stride = width * 4
    across, down = -(-WIDTH // width), -(-HEIGHT // height)
    rows = [(pixels[y * stride:(y + 1) * stride] * across)[:WIDTH * 4] for y in range(height)]
    rows = (rows * down)[:HEIGHT]
    pngdata.write_rgba(out, WIDTH, HEIGHT, b"".join(rows))


def walls(commands, runs):
    """The least wall time of each command in milliseconds, the commands taking turns so
    that a busy spell of the machine falls on all of them alike."""
    times = [[] for _ in commands]
    for _ in range(runs):
        for i, command in enumerate(commands):
            start = time.perf_counter()
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
            times[i].append((time.perf_counter() - start) * 1000)
    return [min(t) for t in times]


def main():
    tool = sys.argv[1]
    changes = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    missing = harness.missing_browser()
    if missing:
        sys.exit(f"preview_bench: {missing} is not installed (scripts/setup.sh --browser)")
    folder = tempfile.mkdtemp(prefix="wispfield-preview-bench-")
    try:
        subprocess.run([tool, "demo", folder, "-q"], check=True, stdout=subprocess.DEVNULL)
        source, field = os.path.join(folder, "hd.png"), os.path.join(folder, "hd-map.png")
        hd_image(os.path.join(folder, "source.png"), source)
        hd_image(os.path.join(folder, "map.png"), field)
        server = harness.PreviewServer(tool, [source, "--map", field])
        driver, close = harness.start_browser()
        try:
            driver.get(server.url)
            settled = """
                const w = window.wispfield;
                return w && !w.busy() && w.latestRequest > arguments[0] && w.shown &&
                       w.shown.request === w.latestRequest && w.shown.stage === 'full';"""
            from selenium.webdriver.support.ui import WebDriverWait
            WebDriverWait(driver, 120, poll_frequency=0.01).until(lambda d: d.execute_script(settled, 0))
            rows = []
            for i in range(changes):
                before = driver.execute_script("return window.wispfield.latestRequest")
                # A slider moved: the range's input event, as a drag sends it.
                driver.execute_script("""
                    const r = document.getElementById('range-amount');
                    r.value = String(arguments[0]);
                    r.dispatchEvent(new Event('input'));""", 20 + i)
                WebDriverWait(driver, 120, poll_frequency=0.01).until(lambda d: d.execute_script(settled, before))
                t = driver.execute_script("const w = window.wispfield; return w.timings[w.latestRequest];")
                rows.append(t)
            command = driver.execute_script("return window.wispfield.command")
        finally:
            close()
            server.stop()

        def figures(key):
            values = [r[key] - r["changed"] if key in ("draft", "full") else r[key] for r in rows]
            return f"median {statistics.median(values):6.1f} ms, least {min(values):6.1f} ms"

        print(f"preview at {WIDTH}x{HEIGHT}, {changes} slider changes:")
        print(f"  change -> draft on the page       {figures('draft')}")
        print(f"    the module's render of the draft {figures('draft_ms')}")
        print(f"  change -> full frame on the page  {figures('full')}")
        print(f"    the module's render of the full  {figures('full_ms')}")

        # The same frame by the command line: the copied command, written as an
        # uncompressed TIFF so that the write costs little. Its frame alone is the cost
        # of one more frame of a sequence of the same frame: the process starts once,
        # and each frame's reading and writing run on other threads while a frame renders.
        import shlex
        words = shlex.split(command)
        words[words.index("-o") + 1] = os.path.join(folder, "out.####.tif")
        frames = 21
        one, many, start = walls([[tool, *words[1:], "--frames", "1", "-q"],
                                  [tool, *words[1:], "--frames", f"1-{frames}", "-q"], [tool, "about"]], 5)
        print("wispfield render of the same frame (least of 5 runs):")
        print(f"  one frame, the whole run                 {one:6.1f} ms (process start alone {start:.1f} ms)")
        print(f"  each further frame of a sequence of {frames}  {(many - one) / (frames - 1):6.1f} ms")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
