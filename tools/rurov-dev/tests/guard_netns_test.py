#!/usr/bin/env python3
"""The local-address guard end to end, inside a private network namespace.

  guard_netns_test.py <rurov-dev>

A server on 198.51.100.7 (a documentation address, reached through a local
route on the namespace's loopback device, so it is no address of any
interface) plays a public host. It redirects to, or links to, a server on
127.0.0.1 that counts every request. `rurov-dev analyze` and `rurov-dev
download` run with the real engine, the real providers in their real order
and Debian's yt-dlp, local addresses not allowed; nothing may reach the
counting server, and every answer must carry the guard's own text.

The script starts itself again under `unshare` (a new network namespace and,
for a private /etc/hosts, a new mount namespace; as root, or else in a user
namespace). Only the loopback device exists there, so no traffic leaves it.
Exits 77 (skipped) when no namespace can be made or `ip` is missing.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

SKIP = 77
INNER = "RUROV_GUARD_NETNS_INNER"
PUBLIC_IP = "198.51.100.7"
DEADLINE = 300  # seconds for one rurov-dev run; a hang fails instead of blocking CI

REDIRECT_REFUSED = "Источник перенаправляет на локальный адрес - переход заблокирован"
NAME_REFUSED = "Адрес сервера указывает на локальную или внутреннюю сеть - подключение заблокировано"
LINK_REFUSED = "Ссылка ведёт на локальный или внутренний адрес - запрос заблокирован"
YTDLP_REFUSED = "yt-dlp нашёл ссылку на локальный или внутренний адрес - загрузка заблокирована"

BINARY = None


def main():
    global BINARY
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    BINARY = os.path.abspath(sys.argv[1])
    if os.environ.get(INNER) == "1":
        prepare_namespace()
        result = unittest.main(argv=[sys.argv[0], *sys.argv[2:]], exit=False, verbosity=2)
        return 0 if result.result.wasSuccessful() else 1
    return run_in_namespace()


def run_in_namespace():
    if shutil.which("ip") is None:
        print("skipped: `ip` (iproute2) is not installed")
        return SKIP
    reasons = []
    for flags in (["--net", "--mount"], ["--map-root-user", "--net", "--mount"]):
        probe = subprocess.run(["unshare", *flags, "true"], capture_output=True, text=True)
        if probe.returncode == 0:
            break
        reasons.append(f"unshare {' '.join(flags)}: {probe.stderr.strip()}")
    else:
        print("skipped: no private network namespace can be made here (" +
              "; ".join(reasons) + ")")
        return SKIP
    env = dict(os.environ)
    env[INNER] = "1"
    env.pop("RUROV_ALLOW_LOCAL", None)
    return subprocess.run(["unshare", *flags, sys.executable, os.path.abspath(__file__),
                           *sys.argv[1:]], env=env).returncode


def prepare_namespace():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Addresses on a local route are accepted by this host without being the
    # address of an interface (which the guard would refuse as its own).
    subprocess.run(["ip", "route", "add", "local", PUBLIC_IP + "/32", "dev", "lo"], check=True)
    links = subprocess.run(["ip", "-o", "link", "show"], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    if len(links) != 1 or ": lo:" not in links[0]:
        raise SystemExit("the namespace has devices besides lo: " + repr(links))
    # Names for the servers, in a hosts file of this mount namespace only.
    hosts = tempfile.NamedTemporaryFile("w", prefix="rurov-hosts-", delete=False)
    hosts.write(f"127.0.0.1 localhost\n{PUBLIC_IP} public.example\n"
                "127.0.0.1 internal.example\n")
    hosts.close()
    os.chmod(hosts.name, 0o644)
    subprocess.run(["mount", "--bind", hosts.name, "/etc/hosts"], check=True)


class Counting(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, routes):
        self.routes = routes
        self.hits = []
        self.connections = 0  # also those that never make a request (TLS)
        self.lock = threading.Lock()
        super().__init__(address, Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def process_request(self, request, client_address):
        with self.lock:
            self.connections += 1
        super().process_request(request, client_address)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body_wanted):
        with self.server.lock:
            self.server.hits.append(self.command + " " + self.path)
        route = self.server.routes.get(self.path.split("?")[0])
        if callable(route):
            route = route(self)
        if route is None:
            route = (200, "video/mp4", b"inside" * 1000)
        status, kind, body = route
        self.send_response(status)
        if status in (301, 302, 303, 307, 308):
            self.send_header("Location", kind)
            body = b""
        else:
            self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body_wanted:
            self.wfile.write(body)

    def do_GET(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)


class GuardInNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inside = Counting(("127.0.0.1", 0), {})
        inside = f"http://127.0.0.1:{cls.inside.port}"
        inside_name = f"http://internal.example:{cls.inside.port}"
        hls = "application/vnd.apple.mpegurl"
        routes = {
            "/redirect.mp4": (302, inside + "/secret.mp4", b""),
            "/redirect-name.mp4": (302, inside_name + "/secret.mp4", b""),
            "/master.m3u8": (200, hls, (
                "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000,RESOLUTION=640x360\n"
                + inside + "/secret.m3u8\n").encode()),
            "/media.m3u8": (200, hls, (
                "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + inside + "/seg0.ts\n"
                "#EXT-X-ENDLIST\n").encode()),
            "/manifest.mpd": (200, "application/dash+xml", (
                '<?xml version="1.0"?>\n'
                '<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" '
                'mediaPresentationDuration="PT2S" minBufferTime="PT1S" '
                'profiles="urn:mpeg:dash:profile:isoff-on-demand:2011">'
                "<BaseURL>" + inside + "/</BaseURL><Period>"
                '<AdaptationSet mimeType="video/mp4" contentType="video">'
                '<Representation id="v" bandwidth="1000" width="640" height="360" '
                'codecs="avc1.64001e"><BaseURL>secret.mp4</BaseURL></Representation>'
                "</AdaptationSet></Period></MPD>").encode()),
            "/page.html": (200, "text/html", (
                '<html><body><video src="' + inside + '/secret.mp4"></video></body></html>'
            ).encode()),
            "/page-name.html": (200, "text/html", (
                '<html><body><video src="' + inside_name + '/secret.mp4"></video></body></html>'
            ).encode()),
        }
        # Pages and links that only turn inside when yt-dlp reads them for
        # the download; the analysis sees nothing wrong.
        public_name = "http://public.example:{port}"
        cls.tool_reads = {"/switch.html": 0}
        cls.harmless_reads = {"/switch.html": None}

        def switching_page(handler):
            # yt-dlp's own reads of the page (the providers say RUROV), counted.
            if not handler.headers.get("User-Agent", "").startswith("RUROV"):
                with cls.public.lock:
                    cls.tool_reads["/switch.html"] += 1
                    count = cls.tool_reads["/switch.html"]
                limit = cls.harmless_reads["/switch.html"]
                if limit is not None and count > limit:
                    return (200, "text/html", (
                        '<html><body><video src="' + inside + '/secret.mp4"></video>'
                        "</body></html>").encode())
            return (200, "text/html", (
                '<html><body><video src="' + public_name.format(port=cls.public.port) +
                '/movie.mp4"></video></body></html>').encode())

        routes.update({
            "/switch.html": switching_page,
            "/movie.mp4": (200, "video/mp4", b"public" * 1000),
            "/hop.html": (200, "text/html",
                          b'<html><body><video src="/hop.mp4"></video></body></html>'),
            "/hop.mp4": (302, inside + "/secret.mp4", b""),
            # SAMPLE-AES is more than yt-dlp's own HLS reader does: it hands
            # the stream to FFmpeg, which must take the same road (the key
            # is inside).
            "/ffmpeg.html": (200, "text/html",
                             b'<html><body><video src="/enc.m3u8"></video></body></html>'),
            "/enc.m3u8": (200, hls, (
                "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:2\n"
                '#EXT-X-KEY:METHOD=SAMPLE-AES,URI="' + inside + '/key"\n'
                "#EXTINF:2,\n/movie.mp4\n#EXT-X-ENDLIST\n").encode()),
        })
        cls.public = Counting((PUBLIC_IP, 0), routes)
        cls.data = tempfile.mkdtemp(prefix="rurov-guard-")

    @classmethod
    def tearDownClass(cls):
        for server in (cls.inside, cls.public):
            server.shutdown()
            server.server_close()
        shutil.rmtree(cls.data, ignore_errors=True)

    def link(self, path):
        return f"http://public.example:{self.public.port}{path}"

    def dev(self, *args, env=None):
        r = subprocess.run([BINARY, *args, "--data", self.data], capture_output=True,
                           text=True, encoding="utf-8", timeout=DEADLINE, env=env)
        return r.returncode, r.stdout, r.stderr

    def analyze(self, path, env=None):
        code, out, err = self.dev("analyze", self.link(path), env=env)
        return code, json.loads(out.strip().splitlines()[-1]) if out.strip() else {}, err

    def test_nothing_reaches_the_inside_server(self):
        # (path, where the guard stops it, what the refusal says): links that
        # the engine meets on the public host, with the providers in their
        # real order. A playlist's or manifest's media links are only fetched
        # by the download, so its runner refuses them.
        cases = [
            ("/redirect.mp4", "analysis", REDIRECT_REFUSED),
            ("/redirect-name.mp4", "analysis", NAME_REFUSED),
            ("/master.m3u8", "analysis", LINK_REFUSED),
            ("/media.m3u8", "download", LINK_REFUSED),
            ("/manifest.mpd", "download", LINK_REFUSED),
            ("/page.html", "analysis", YTDLP_REFUSED),
            ("/page-name.html", "analysis", YTDLP_REFUSED),
        ]
        out_dir = os.path.join(self.data, "out")
        os.makedirs(out_dir, exist_ok=True)
        for path, stage, reason in cases:
            with self.subTest(path=path):
                before = len(self.public.hits)
                code, answer, err = self.analyze(path)
                if stage == "analysis":
                    self.assertEqual(code, 1, f"{path}: {answer}\n{err}")
                    self.assertEqual(answer.get("kind"), "provider", f"{path}: {answer}")
                    self.assertEqual(answer["error"].get("reason"), reason, f"{path}: {answer}")
                    variant = "0"
                else:
                    self.assertEqual(code, 0, f"{path}: {answer}\n{err}")
                    variant = answer["variants"][0]["id"]
                code, out, err = self.dev("download", self.link(path), "--variant", variant,
                                          "--dir", out_dir)
                self.assertEqual(code, 1, f"download {path}: {out}\n{err}")
                self.assertIn(reason, out.strip().splitlines()[-1], f"download {path}: {out}")
                # The public host itself was asked: the refusal is the guard's,
                # not a failure to connect.
                self.assertGreater(len(self.public.hits), before, path)
        with self.inside.lock:
            self.assertEqual(self.inside.hits, [])
        # Failed tasks keep their work folders; nothing from inside is in them.
        for folder, _, files in os.walk(out_dir):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertNotIn(b"inside", f.read(), os.path.join(folder, name))

    def test_links_met_only_by_the_download_are_guarded_too(self):
        # yt-dlp reads the page again when it downloads and follows redirects
        # with its own code: what it meets then must pass the guard as well.
        # (path, what turns inside only for the download)
        cases = [
            ("/switch.html", "the page links inside from its second reading on"),
            ("/hop.html", "the media link redirects inside"),
            ("/ffmpeg.html", "FFmpeg fetches the key from inside"),
        ]
        out_dir = os.path.join(self.data, "out-late")
        os.makedirs(out_dir, exist_ok=True)
        # yt-dlp and FFmpeg would connect directly to the hosts listed here.
        env = dict(os.environ, no_proxy="*", NO_PROXY="*")
        for path, what in cases:
            with self.subTest(path=path, what=what):
                code, answer, err = self.analyze(path, env=env)
                self.assertEqual(code, 0, f"{path}: {answer}\n{err}")
                self.assertEqual(answer.get("provider"), "ytdlp", f"{path}: {answer}")
                if path in self.harmless_reads:
                    # The download analyses once more, as often as this did.
                    with self.public.lock:
                        self.harmless_reads[path] = 2 * self.tool_reads[path]
                before = len(self.public.hits)
                code, out, err = self.dev("download", self.link(path), "--variant",
                                          answer["variants"][0]["id"], "--dir", out_dir, env=env)
                self.assertEqual(code, 1, f"download {path}: {out}\n{err}")
                self.assertIn(NAME_REFUSED, out.strip().splitlines()[-1],
                              f"download {path}: {out}")
                self.assertGreater(len(self.public.hits), before, path)
        with self.inside.lock:
            self.assertEqual(self.inside.hits, [])

    def test_posters_on_local_addresses_are_never_fetched(self):
        # The page shows a poster only as the core hands it over; the core's
        # fetch goes through the same guard as every other request.
        port = self.inside.port
        cases = [
            (f"https://127.0.0.1:{port}/poster.jpg", LINK_REFUSED),
            (f"https://internal.example:{port}/poster.jpg", NAME_REFUSED),
            (f"https://[::ffff:127.0.0.1]:{port}/poster.jpg", LINK_REFUSED),
        ]
        requests = "".join(
            json.dumps({"id": i, "cmd": "fetch_poster", "args": {"url": url}}) + "\n"
            for i, (url, _) in enumerate(cases))
        r = subprocess.run([BINARY, "commands", "--data", self.data], input=requests,
                           capture_output=True, text=True, encoding="utf-8", timeout=DEADLINE)
        self.assertEqual(r.returncode, 0, r.stderr)
        replies = {}
        for line in r.stdout.splitlines():
            message = json.loads(line)
            if "id" in message:
                replies[message["id"]] = message
        for i, (url, reason) in enumerate(cases):
            with self.subTest(url=url):
                self.assertIn("err", replies.get(i, {}), f"{url}: {replies.get(i)}")
                self.assertIn(reason, replies[i]["err"], url)
        with self.inside.lock:
            self.assertEqual(self.inside.connections, 0)
            self.assertEqual(self.inside.hits, [])


if __name__ == "__main__":
    sys.exit(main())
