"""`wispfield preview` as a server, without a browser: who may ask it anything, the
command line's own messages for bad values, its start-up errors, --open, and its end.

Usage: preview_server_test.py TOOL"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

TOOL = None
PERL = shutil.which("perl")


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder, cls.source, cls.map = harness.demo_images(TOOL, "wispfield-preview-server-")
        cls.server = harness.PreviewServer(TOOL, [cls.source, "--map", cls.map])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def request(self, path, host=None, token=True, method="GET", body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        query = f"?t={self.server.token}" if token is True else f"?t={token}" if token else ""
        headers = {"Host": host or f"127.0.0.1:{self.server.port}"}
        connection.request(method, path + query, body=body, headers=headers)
        response = connection.getresponse()
        answer = response.status, response.read()
        connection.close()
        return answer

    def test_foreign_requests_are_refused(self):
        port = self.server.port
        cases = [
            ("/", f"127.0.0.1:{port}", True, 200),
            ("/", f"localhost:{port}", True, 200),
            ("/", f"LocalHost:{port}", True, 200),
            ("/", f"127.0.0.1:{port}", None, 403),
            ("/api/info", f"127.0.0.1:{port}", None, 403),
            ("/api/info", f"127.0.0.1:{port}", "0" * 32, 403),
            ("/api/info", f"127.0.0.1:{port}", self.server.token[:-1], 403),
            ("/api/info", f"attacker.example:{port}", True, 403),
            ("/", f"attacker.example:{port}", True, 403),
            ("/", f"127.0.0.1:{port + 1}", True, 403),
            ("/", "127.0.0.1", True, 403),
            ("/api/image", f"127.0.0.1.attacker.example:{port}", True, 403),
        ]
        for path, host, token, status in cases:
            with self.subTest(path=path, host=host, token=token):
                self.assertEqual(self.request(path, host, token)[0], status)
        # No file names from the client: only the server's own images.
        self.assertEqual(self.request("/api/image?which=/etc/passwd".split("?")[0], token=True)[0], 404)

    def test_bad_values_get_the_command_lines_messages(self):
        for option, key, value in (("--amount", "amount", "600"), ("--map-softness", "map_softness", "-1"),
                                   ("--downsample", "downsample", "9"), ("--amount", "amount", "x"),
                                   ("--type", "type", "9"), ("--pixel-aspect", "pixel_aspect", "0:1")):
            with self.subTest(option=option, value=value):
                cli = subprocess.run([TOOL, "render", self.source, "-o", os.path.join(self.folder, "never.png"),
                                      option, value], capture_output=True, text=True)
                self.assertEqual(cli.returncode, 2)
                status, body = self.request("/api/render", method="POST", body=json.dumps({key: value}))
                self.assertEqual(status, 400)
                self.assertEqual("wispfield: " + json.loads(body)["error"] + "\n", cli.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "never.png")))

    def test_a_type_outside_the_popup_is_refused(self):
        # 2^32 + 1 would wrap onto the first choice if it were narrowed before the check.
        for value in (0, 6, 2**32 + 1, -(2**32) + 1):
            with self.subTest(value=value):
                status, body = self.request("/api/ui", method="POST", body=json.dumps({"type": value}))
                self.assertEqual(status, 400, body)
                self.assertIn("has no choice", json.loads(body)["error"])
        status, body = self.request("/api/ui", method="POST", body=json.dumps({"type": "1"}))
        self.assertEqual((status, json.loads(body)["error"]), (400, "--type: expected the popup's value"))

    def test_it_listens_on_the_loopback_address_alone(self):
        # The kernel's table of listening sockets: local address and port in hex.
        with open("/proc/net/tcp") as f:
            rows = [line.split() for line in f.readlines()[1:]]
        listening = [r[1] for r in rows if r[3] == "0A" and int(r[1].split(":")[1], 16) == self.server.port]
        self.assertEqual(listening, [f"0100007F:{self.server.port:04X}"])
        with open("/proc/net/tcp6") if os.path.exists("/proc/net/tcp6") else open(os.devnull) as f:
            rows = [line.split() for line in f.readlines()[1:]]
        self.assertEqual([r for r in rows if r[3] == "0A" and int(r[1].split(":")[1], 16) == self.server.port], [])


class StartTest(unittest.TestCase):
    def setUp(self):
        self.folder, self.source, _ = harness.demo_images(TOOL, "wispfield-preview-start-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_start_up_errors(self):
        missing = os.path.join(self.folder, "missing.png")
        cases = [
            ([self.source, "--depth", "12"], 2, "wispfield: --depth: "),
            ([self.source, "--port", "0"], 2, "wispfield: preview: --port: "),
            (["-"], 2, "wispfield: INPUT: the preview reads a file, not standard input"),
            ([self.source, "--map", "-"], 2, "wispfield: --map: the preview reads a file, not standard input"),
            ([missing], 1, f"wispfield: "),
            ([self.source, "--map", missing], 1, f"wispfield: "),
        ]
        for args, status, start in cases:
            with self.subTest(args=args):
                run = subprocess.run([TOOL, "preview", *args], capture_output=True, text=True, timeout=60,
                                     stdin=subprocess.DEVNULL)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertTrue(run.stderr.startswith(start), run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertEqual(run.stdout, "")
                if missing in args:
                    self.assertIn("missing.png", run.stderr)

    def test_a_taken_port_is_refused(self):
        first = harness.PreviewServer(TOOL, [self.source])
        try:
            run = subprocess.run([TOOL, "preview", self.source, "--port", str(first.port)], capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stderr.splitlines()[0][:len("wispfield: --port: cannot listen on 127.0.0.1:")],
                             "wispfield: --port: cannot listen on 127.0.0.1:")
        finally:
            self.assertEqual(first.stop(), 0)

    def test_quiet_prints_the_address_alone(self):
        for before, args, lines in (([], [], 2), ([], ["-q"], 1), (["-q"], [], 1)):
            with self.subTest(before=before, args=args):
                server = harness.PreviewServer(TOOL, [self.source, *args], before=before)
                self.assertEqual(server.stop(signal.SIGHUP), 0)
                output = "".join(server.output).splitlines()
                self.assertEqual(len(output), lines, output)
                self.assertEqual(output[0], f"wispfield preview: {server.url}")
                self.assertEqual(server.stderr, "")

    @unittest.skipUnless(PERL, "no perl here: --open untested")
    def test_open_asks_the_desktop_and_goes_on_without_one(self):
        bin_dir = os.path.join(self.folder, "bin")
        os.mkdir(bin_dir)
        record = os.path.join(self.folder, "opened.txt")
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            # Its arguments, then the signals it was started with blocked and ignored, in Perl,
            # which leaves both as it found them (a shell clears the mask, Python ignores
            # SIGPIPE itself).
            f.write(f"#!{PERL}\nopen(my $out, '>', '{record}.part') or die;\n"
                    "print $out \"$_\\n\" for @ARGV;\n"
                    "open(my $status, '<', '/proc/self/status') or die;\n"
                    "print $out grep { /^Sig(Blk|Ign):/ } <$status>;\n"
                    f"close($out); rename('{record}.part', '{record}') or die;\n")
        os.chmod(opener, 0o755)
        for path, opened in ((bin_dir + os.pathsep + os.environ["PATH"], True), (self.folder, False)):
            with self.subTest(opener=opened):
                env = dict(os.environ, PATH=path)
                server = harness.PreviewServer(TOOL, [self.source, "--open"], env=env)
                try:
                    status, _ = request(server, "/api/info")
                    self.assertEqual(status, 200)
                finally:
                    self.assertEqual(server.stop(signal.SIGTERM), 0)
                if opened:
                    # The desktop's opener runs beside the server; its record shows when it ran.
                    deadline = time.monotonic() + 60
                    while not os.path.exists(record) and time.monotonic() < deadline:
                        time.sleep(0.02)
                    with open(record) as f:
                        lines = f.read().splitlines()
                    self.assertEqual(lines[0], server.url)
                    masks = dict(line.split(":\t") for line in lines[1:])
                    # Nothing blocked (the server's threads block SIGINT, SIGTERM and SIGHUP for
                    # their own wait), and SIGPIPE (bit 12), which the server ignores, at its default.
                    self.assertEqual(int(masks["SigBlk"], 16), 0, masks)
                    self.assertEqual(int(masks["SigIgn"], 16) & (1 << (signal.SIGPIPE - 1)), 0, masks)
                else:
                    self.assertIn("--open: cannot start xdg-open", server.stderr)


def request(server, path, host=None, token=True, method="GET", body=None):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    query = f"?t={server.token}" if token is True else f"?t={token}" if token else ""
    connection.request(method, path + query, body=body, headers={"Host": host or f"127.0.0.1:{server.port}"})
    response = connection.getresponse()
    answer = response.status, response.read()
    connection.close()
    return answer


if __name__ == "__main__":
    TOOL = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
