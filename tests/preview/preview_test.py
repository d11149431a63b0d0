"""`wispfield preview` in a real headless Chromium: the controls follow the module, the
full-size image equals `wispfield render` run with the copied command line, a newer
change cancels the running render, Save writes a new file, Ctrl-C ends it cleanly.

Usage: preview_test.py TOOL SCREENSHOT
Exits 77 (skipped) when Chromium, its driver or Selenium is missing, saying so first."""
import base64
import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import pngdata  # noqa: E402

TOOL = SCREENSHOT = None


def wait(driver, script, timeout=60):
    """Until `script` returns something true; its value. Polls the page often, so the
    wait ends as soon as the page gets there."""
    from selenium.webdriver.support.ui import WebDriverWait
    return WebDriverWait(driver, timeout, poll_frequency=0.02).until(lambda d: d.execute_script(script))


def tile(path, across, down, out):
    """The image at `path` repeated `across` x `down` times, as a PNG at `out`."""
    width, height, pixels = pngdata.read_rgba(path)
    stride = width * 4
    rows = [pixels[y * stride:(y + 1) * stride] * across for y in range(height)]
    pngdata.write_rgba(out, width * across, height * down, b"".join(rows) * down)


class PageTest(unittest.TestCase):
    """A preview of the demo images (tiled `TILES` times each way) open in the browser."""
    TILES = 1

    @classmethod
    def setUpClass(cls):
        cls.folder, cls.source, cls.map = harness.demo_images(TOOL, "wispfield-preview-")
        if cls.TILES > 1:
            for path in (cls.source, cls.map):
                tile(path, cls.TILES, cls.TILES, path)
        cls.hashes = {p: cls.digest(p) for p in (cls.source, cls.map)}
        cls.server = harness.PreviewServer(TOOL, [cls.source, "--map", cls.map])
        cls.driver, cls.close_browser = harness.start_browser()
        cls.driver.get(cls.server.url)
        cls.wait_full()

    @classmethod
    def tearDownClass(cls):
        cls.close_browser()
        cls.server.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @staticmethod
    def digest(path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    @classmethod
    def wait_full(cls):
        """The full frame of the latest change, once every change made is sent and the
        page shows its full frame."""
        return wait(cls.driver, """
            const w = window.wispfield;
            return w && !w.busy() && w.latestRequest > 0 && w.shown && w.shown.request === w.latestRequest &&
                   w.shown.stage === 'full' ? w.shown : null;""")

    def element(self, id):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, id)

    def select(self, id, label):
        from selenium.webdriver.support.ui import Select
        Select(self.element(id)).select_by_visible_text(label)

    def type_into(self, id, text):
        from selenium.webdriver.common.keys import Keys
        field = self.element(id)
        field.clear()
        field.send_keys(text, Keys.TAB)

    def canvas_pixels(self):
        """Width, height and RGBA bytes of what the canvas shows."""
        data = self.driver.execute_script("""
            const c = document.getElementById('canvas');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let s = '';
            for (let i = 0; i < d.length; i += 8192) s += String.fromCharCode.apply(null, d.subarray(i, i + 8192));
            return [c.width, c.height, btoa(s)];""")
        return data[0], data[1], base64.b64decode(data[2])

    def page_pixels(self):
        """The RGBA bytes of the frame the page shows, as it received them."""
        data = self.driver.execute_script("""
            const d = window.wispfield.pixels();
            let s = '';
            for (let i = 0; i < d.length; i += 8192) s += String.fromCharCode.apply(null, d.subarray(i, i + 8192));
            return btoa(s);""")
        return base64.b64decode(data)

    def assertShows(self, expected):
        """The page holds exactly `expected`, and its canvas shows it: exactly where alpha is
        full, and within the rounding of colour multiplied by alpha elsewhere."""
        self.assertTrue(self.page_pixels() == expected, "the page's full-size image differs")
        _, _, shown = self.canvas_pixels()
        self.assertEqual(len(shown), len(expected))
        for i in range(0, len(expected), 4):
            alpha = expected[i + 3]
            if alpha == 255:
                if shown[i:i + 4] != expected[i:i + 4]:
                    self.fail(f"pixel {i // 4}: the canvas shows {tuple(shown[i:i + 4])}, not {tuple(expected[i:i + 4])}")
            elif alpha > 0:
                self.assertEqual(shown[i + 3], alpha)
                for c in range(3):
                    self.assertLessEqual(abs(shown[i + c] - expected[i + c]), 255 / alpha + 1, f"pixel {i // 4}")


class PreviewTest(PageTest):

    def test_1_type_renames_the_slider_and_enables_the_angle(self):
        for label, slider in (("Direction Center", "Revolutions"), ("Natural", "Ridge Smoothness"),
                              ("Direction Fading", "Revolutions"), ("Perpendicular", "Ridge Smoothness")):
            with self.subTest(type=label):
                self.select("param-type", label)
                wait(self.driver, f"return document.getElementById('label-ridge_smoothness').textContent === '{slider}'")
                self.assertTrue(self.element("param-angle_offset").is_enabled())
                self.assertTrue(self.element("range-angle_offset").is_enabled())
                full = self.wait_full()
                self.assertIn("--revolutions" if slider == "Revolutions" else "--ridge-smoothness",
                              self.driver.execute_script("return window.wispfield.command"))
                self.assertEqual((full["width"], full["height"]), (480, 300))

    def test_2_full_image_equals_the_copied_command(self):
        self.select("param-type", "Natural")
        self.select("param-property", "Luminance")
        self.type_into("param-amount", "40")
        self.type_into("param-map_softness", "12.5")
        full = self.wait_full()
        command = self.driver.execute_script("return window.wispfield.command")
        self.assertIn("--amount 40", command)
        self.assertIn("--property luminance", command)
        self.assertIn("--map-softness 12.5", command)
        self.element("copy").click()
        wait(self.driver, "return document.getElementById('message').textContent === 'Command copied.'")
        self.assertEqual(self.element("command").get_attribute("value"), command)

        words = shlex.split(command)
        self.assertEqual(words[:2], ["wispfield", "render"])
        output = words[words.index("-o") + 1]
        self.assertFalse(os.path.exists(output))
        subprocess.run([TOOL, *words[1:], "-q"], check=True)
        width, height, expected = pngdata.read_rgba(output)
        os.remove(output)
        self.assertEqual((width, height), (full["width"], full["height"]))
        self.assertEqual(self.canvas_pixels()[:2], (width, height))
        self.assertShows(expected)
        # The values reach the module: the render is not the source.
        self.assertNotEqual(expected, pngdata.read_rgba(self.source)[2])

        # The picture for the README: source and render side by side.
        self.element("view-split").click()
        wait(self.driver, "return !document.getElementById('split').hidden")
        self.driver.save_screenshot(SCREENSHOT)
        self.element("view-render").click()

    def test_3_downsampled_and_anamorphic_frames_equal_the_copied_command(self):
        # The host's downsampling and pixel aspect ratio reach the module as the command's
        # do (the effect scales its lengths by both).
        self.select("param-type", "Direction Fading")
        self.type_into("param-amount", "25")
        for downsample, aspect, size in (("2", "1:1", (240, 150)), ("3,2", "2:1", (160, 150)), ("1", "10:11", (480, 300))):
            with self.subTest(downsample=downsample, aspect=aspect):
                self.type_into("param-downsample", downsample)
                self.type_into("param-pixel_aspect", aspect)
                full = self.wait_full()
                self.assertEqual((full["width"], full["height"]), size)
                words = shlex.split(self.driver.execute_script("return window.wispfield.command"))
                self.assertEqual("--downsample" in words, downsample != "1")
                self.assertEqual("--pixel-aspect" in words, aspect != "1:1")
                output = words[words.index("-o") + 1]
                subprocess.run([TOOL, *words[1:], "-q"], check=True)
                width, height, expected = pngdata.read_rgba(output)
                os.remove(output)
                self.assertEqual((width, height), size)
                self.assertShows(expected)
        self.type_into("param-downsample", "1")
        self.type_into("param-pixel_aspect", "1:1")
        self.wait_full()

    def test_4_save_writes_what_the_command_writes_beside_the_input(self):
        for depth in ("16 bits", "the file's own"):
            with self.subTest(depth=depth):
                self.select("param-depth", depth)
                full = self.wait_full()
                before = set(os.listdir(self.folder))
                self.element("save").click()
                text = wait(self.driver, """
                    const t = document.getElementById('message').textContent;
                    return t.startsWith('Saved') ? t : null;""")
                self.driver.execute_script("document.getElementById('message').textContent = ''")
                saved = text[len("Saved "):]
                self.assertEqual(os.path.dirname(saved), self.folder)
                self.assertNotIn(os.path.basename(saved), before)
                self.assertEqual(set(os.listdir(self.folder)) - before, {os.path.basename(saved)})
                for path, digest in self.hashes.items():
                    self.assertEqual(self.digest(path), digest)

                # The copied command writes elsewhere, and the same file.
                words = shlex.split(self.driver.execute_script("return window.wispfield.command"))
                self.assertEqual("--depth" in words, depth == "16 bits")
                output = words[words.index("-o") + 1]
                self.assertNotEqual(output, saved)
                subprocess.run([TOOL, *words[1:], "-q"], check=True)
                self.assertEqual(self.digest(output), self.digest(saved))
                os.remove(output)
                if depth == "the file's own":
                    width, height, pixels = pngdata.read_rgba(saved)
                    self.assertEqual((width, height), (full["width"], full["height"]))
                    self.assertShows(pixels)

    def test_5_ctrl_c_ends_it_cleanly(self):
        # Last: the page loses its server. Exit 0 and nothing left but the files made.
        before = set(os.listdir(self.folder))
        self.assertEqual(self.server.stop(), 0)
        self.assertEqual(set(os.listdir(self.folder)), before)
        self.assertEqual([n for n in before if n.startswith(".")], [])
        wait(self.driver, "return document.getElementById('message').textContent.startsWith('The preview has stopped')")


class CancelTest(PageTest):
    TILES = 4  # 1920 x 1200

    def test_a_newer_change_cancels_the_running_render(self):
        # A slow full frame (a large float image, the longest streaks, the widest
        # softening), and the second change sent as soon as the first change's draft is
        # on the page: the first's full frame is running when it arrives. Should the
        # machine stall long enough for that frame to end first, that is no fault, and
        # the test tries again.
        self.select("param-depth", "32-bit float")
        self.type_into("param-map_softness", "500")
        self.wait_full()
        for attempt in range(3):
            first, second, status = self.two_quick_changes(f"{500 - 2 * attempt}", f"{499 - 2 * attempt}")
            if status["outcome"] != "done":
                break
        self.assertEqual((status["outcome"], status["stage"]), ("cancelled", "full"))
        frames = self.driver.execute_script("return window.wispfield.frames")
        self.assertNotIn([first, "full"], frames)
        self.assertIn([first, "draft"], frames)
        shown = self.wait_full()
        self.assertEqual((shown["request"], shown["stage"]), (second, "full"))
        self.assertEqual(self.driver.execute_script("return window.wispfield.latestRequest"), second)
        self.assertIn(f"--amount {499 - 2 * attempt}", self.driver.execute_script("return window.wispfield.command"))

    def two_quick_changes(self, one, two):
        result = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const w = window.wispfield;
            const amount = document.getElementById('param-amount');
            const set = (v) => { amount.value = v; amount.dispatchEvent(new Event('change')); };
            const before = w.latestRequest;
            let first = 0;
            const listener = (meta) => {
              if (!first && meta.request > before && meta.stage === 'draft') {
                first = meta.request;
                set(arguments[1]);
              } else if (first && meta.request > first && meta.stage === 'full') {
                w.listeners.splice(w.listeners.indexOf(listener), 1);
                done({first, second: meta.request});
              }
            };
            w.listeners.push(listener);
            set(arguments[0]);""", one, two)
        first, second = result["first"], result["second"]
        status = wait(self.driver, f"""
            const s = window.wispfield.statuses[{first}];
            return s && s.outcome !== 'rendering' && s.outcome !== 'waiting' ? s : null;""")
        return first, second, status


if __name__ == "__main__":
    missing = harness.missing_browser()
    if missing:
        print(f"SKIPPED: {missing} is not installed; the preview page is not tested in a browser "
              "(scripts/setup.sh --browser installs it)")
        sys.exit(77)
    TOOL, SCREENSHOT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
