"""Starts `wispfield preview` and a headless Chromium on its page, for the browser tests
and the preview benchmark."""
import os
import re
import selectors
import shutil
import signal
import subprocess
import tempfile
import time

URL = re.compile(r"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32}))")


def demo_images(tool, prefix):
    """A fresh folder holding the demo's images: the folder, its source and its map."""
    folder = tempfile.mkdtemp(prefix=prefix)
    subprocess.run([tool, "demo", folder, "-q"], check=True, stdout=subprocess.DEVNULL)
    return folder, os.path.join(folder, "source.png"), os.path.join(folder, "map.png")


def missing_browser():
    """What is missing to drive a browser here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium"
    if not shutil.which("chromium"):
        return "chromium"
    if not shutil.which("chromedriver"):
        return "chromium-driver"
    return None


class PreviewServer:
    """`wispfield [BEFORE] preview ARGS` as a child; `url`, `port` and `token` once it listens."""

    def __init__(self, tool, args, timeout=60, env=None, before=()):
        self.process = subprocess.Popen([tool, *before, "preview", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, bufsize=1, env=env)
        self.output = []
        deadline = time.monotonic() + timeout
        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)
        # Waits for the address line itself, whatever the time it takes, up to a bound
        # that only ends a hung start.
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                self.stop()
                raise RuntimeError("wispfield preview printed no address: " + "".join(self.output))
            line = self.process.stdout.readline()
            if not line:
                self.stop()
                raise RuntimeError("wispfield preview ended: " + self.stderr)
            self.output.append(line)
            found = URL.search(line)
            if found:
                self.url, self.port, self.token = found.group(1), int(found.group(2)), found.group(3)
                break
        selector.close()

    def stop(self, sig=signal.SIGINT, timeout=60):
        """The exit status after `sig`."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        finally:
            # What it printed after the address (through the same reader, which may hold
            # some of it already), and on stderr; it prints little, so it never waited on
            # a full pipe.
            if not self.process.stdout.closed:
                self.output.append(self.process.stdout.read())
                self.stderr = self.process.stderr.read()
                self.process.stdout.close()
                self.process.stderr.close()
        return self.process.returncode


def start_browser(width=1400, height=950):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="wispfield-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}", f"--window-size={width},{height}"):
        options.add_argument(flag)
    # The sandbox cannot start as root; anyone else keeps it.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(executable_path=shutil.which("chromedriver")), options=options)
    driver.set_script_timeout(120)

    def close():
        try:
            driver.quit()
        finally:
            shutil.rmtree(profile, ignore_errors=True)

    return driver, close
