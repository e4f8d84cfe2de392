#!/usr/bin/env python3
"""The browser bridge with two real processes: this driver writes frames to a
real rurov-host as a browser does, and the host reaches a headless stand-in of
the desktop program (real bridge start-up, handler and download engine).

    driver.py <rurov-host> <stand-in>
"""

import functools
import http.server
import json
import os
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "python"))
from rurov_harness import DEADLINE, wait_for  # noqa: E402

HOST, STAND_IN, VERSION = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def message(mid, kind, payload=None, v=1):
    m = {"v": v, "id": mid, "type": kind}
    if payload is not None:
        m["payload"] = payload
    return json.dumps(m, separators=(",", ":"), ensure_ascii=False).encode()


def frame(body):
    return struct.pack("<I", len(body)) + body


class Host:
    def __init__(self, env):
        self.proc = subprocess.Popen([HOST, "chrome-extension://test/"], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.buffer = b""

    def send(self, body):
        self.proc.stdin.write(frame(body))
        self.proc.stdin.flush()

    def _fill(self, n, deadline):
        fd = self.proc.stdout.fileno()
        while len(self.buffer) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return False
            chunk = os.read(fd, 65536)
            if not chunk:
                return False
            self.buffer += chunk
        return True

    def read(self, timeout=60):
        deadline = time.monotonic() + timeout
        if not self._fill(4, deadline):
            return None
        (n,) = struct.unpack("<I", self.buffer[:4])
        if not self._fill(4 + n, deadline):
            return None
        body, self.buffer = self.buffer[4:4 + n], self.buffer[4 + n:]
        return body

    def reply(self, mid, timeout=120):
        """The next message with this id, skipping pushes (id 0)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            body = self.read(deadline - time.monotonic())
            if body is None:
                return None
            m = json.loads(body)
            if m["id"] == mid:
                return m
        return None

    def close(self, timeout=30):
        self.proc.stdin.close()
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None


def holds_within(predicate, what, timeout=DEADLINE):
    """Whether `predicate` comes to hold within `timeout` seconds (the shared
    harness's wait, its timeout answered with False)."""
    try:
        wait_for(predicate, what, timeout)
        return True
    except AssertionError:
        return False


def error_of(m):
    return (m or {}).get("payload", {}).get("message")


def browser_says_hello(chromium, env, tmp):
    """Debian's chromium loads the test extension, whose id is in the
    manifest's allowed_origins; it calls sendNativeMessage and reports."""
    answers = []

    class Report(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            answers.append(self.rfile.read(int(self.headers.get("Content-Length", 0))))
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Report)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    extension = tmp / "extension"
    shutil.copytree(Path(__file__).parent / "extension", extension)
    (extension / "report.json").write_text(json.dumps({"url": f"http://127.0.0.1:{server.server_address[1]}/"}))
    # The manifests the desktop side wrote are where this profile looks.
    profile = Path(env["XDG_CONFIG_HOME"]) / "chromium"
    browser = subprocess.Popen([chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                "--no-default-browser-check", f"--user-data-dir={profile}",
                                f"--load-extension={extension}",
                                "--disable-features=DisableLoadExtensionCommandLineSwitch", "about:blank"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        what = "chromium's extension reports an answer"
        check(holds_within(lambda: answers, what, timeout=120), what)
        if answers:
            print("chromium answered:", answers[0].decode(), flush=True)
            check(json.loads(answers[0]) == {"v": 1, "id": 1, "type": "welcome", "payload": {"app": VERSION}},
                  f"chromium gets the welcome: {answers[0]}")
    finally:
        browser.terminate()
        try:
            browser.wait(30)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
        server.shutdown()


def main():
    tmp = Path(tempfile.mkdtemp(prefix="rurov-bridge-e2e-"))
    stand_in = None
    launched_pid = None
    try:
        run = tmp / "run"
        run.mkdir(mode=0o700)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp / "home"),
               "XDG_CONFIG_HOME": str(tmp / "home" / ".config"), "XDG_DATA_HOME": str(tmp / "data"),
               "XDG_RUNTIME_DIR": str(run), "XDG_DOWNLOAD_DIR": str(tmp / "dl"), "USER": "e2e",
               "RUROV_ALLOW_LOCAL": "1"}
        data = tmp / "data" / "app.rurov.desktop"
        socket_path = run / "rurov-bridge-e2e"

        media = tmp / "media"
        media.mkdir()
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                        "testsrc=duration=2:size=160x120:rate=10", "-f", "lavfi", "-i", "sine=duration=2",
                        "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "hls", "-hls_time", "1",
                        "-hls_playlist_type", "vod", str(media / "index.m3u8")], check=True)
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass
        handler = functools.partial(Quiet, directory=str(media))
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{httpd.server_address[1]}/index.m3u8"

        stand_in = subprocess.Popen([STAND_IN], env=env, stdin=subprocess.DEVNULL)
        what = "the desktop side starts"
        check(holds_within(lambda: (data / "stand-in.pid").exists() and socket_path.exists(), what), what)
        token_file = data / "bridge.token"
        check(stat.S_IMODE(token_file.stat().st_mode) == 0o600, "token file mode 0600")
        for manifest in [data / "app.rurov.host.chrome.json", data / "app.rurov.host.firefox.json",
                         tmp / "home/.config/chromium/NativeMessagingHosts/app.rurov.host.json",
                         tmp / "home/.mozilla/native-messaging-hosts/app.rurov.host.json"]:
            r = subprocess.run([sys.executable, "-m", "json.tool", str(manifest)], capture_output=True)
            check(r.returncode == 0, f"manifest {manifest.name} is JSON")
        fd_dir = Path(f"/proc/{stand_in.pid}/fd")

        host = Host(env)
        host.send(message(1, "hello", {"browser": "chromium", "extension": "1.0"}))
        welcome = '{"v":1,"id":1,"type":"welcome","payload":{"app":"%s"}}' % VERSION
        # The connection gets pushes from the moment it is proven, so the
        # two-second push may come before the welcome; the reply is the
        # first message with the request's id.
        early = []
        first = host.read()
        while first is not None and json.loads(first)["id"] == 0:
            early.append(first)
            first = host.read()
        check(first == welcome.encode(), "byte-exact welcome")
        start = time.monotonic()
        push = early[0] if early else host.read(timeout=2.5)
        check(push is not None and json.loads(push)["type"] == "progress" and json.loads(push)["id"] == 0,
              "a progress push within 2.5 s")
        check(time.monotonic() - start <= 2.5, "the push came in time")

        host.send(message(7, "status", v=2))
        m = host.reply(7)
        check(m and m["payload"]["code"] == "version", "v:2 is refused with code version")
        host.send(message(8, "status"))
        m = host.reply(8)
        check(m and m["type"] == "progress", "the connection is kept after a refusal")

        host.send(message(9, "analyze", {"url": url, "page_url": None, "title": "Проверка"}))
        m = host.reply(9)
        check(m and m["type"] == "choices" and m["payload"]["variants"], f"analyze gives choices: {m}")
        if m and m["type"] == "choices" and m["payload"]["variants"]:
            variant = m["payload"]["variants"][0]["id"]
            host.send(message(10, "download", {"url": url, "variant_id": variant, "format": "original"}))
            m = host.reply(10)
            check(m and m["type"] == "started", f"download is started: {m}")
            if m and m["type"] == "started":
                target = tmp / "dl" / "RUROV" / m["payload"]["name"]

                def finished():
                    host.send(message(11, "status"))
                    r = host.reply(11)
                    return target.exists() and target.stat().st_size > 0 and r and r["payload"]["active"] == 0
                what = f"the file {target.name} is complete"
                check(holds_within(finished, what, timeout=180), what)

        start = time.monotonic()
        code = host.close()
        check(code == 0 and time.monotonic() - start < 5, "closing stdin ends the host at once")

        # A connection leaves nothing open behind it on the desktop side (the
        # count is taken now: the download opened database and HTTP handles
        # that stay).
        time.sleep(1)
        fds_before = len(os.listdir(fd_dir))
        host = Host(env)
        host.send(message(16, "hello", {"browser": "b", "extension": "e"}))
        check(host.reply(16) is not None, "a second conversation")
        check(len(os.listdir(fd_dir)) > fds_before, "the connection holds descriptors while it lasts")
        check(host.close() == 0, "the second host ends cleanly")
        what = "the desktop side's descriptors return to their count"
        check(holds_within(lambda: len(os.listdir(fd_dir)) == fds_before, what, timeout=30), what)

        saved = token_file.read_bytes()
        token_file.write_bytes(b"f" * 64)
        host = Host(env)
        host.send(message(12, "status"))
        m = host.reply(12)
        check(error_of(m) == "Не удалось подтвердить подлинность соединения" and m["payload"]["code"] == "unavailable",
              f"a wrong token is refused: {m}")
        check(host.close() == 1, "exit code 1 after the error")
        token_file.write_bytes(saved)

        chromium = shutil.which("chromium")
        if chromium:
            browser_says_hello(chromium, env, tmp)
        else:
            print("chromium not installed: the browser part is skipped", flush=True)

        stand_in.send_signal(signal.SIGTERM)
        stand_in.wait(60)
        (data / "stand-in.pid").unlink()
        check(not socket_path.exists(), "the socket is removed when the desktop side ends")

        no_launch = dict(env, RUROV_HOST_NO_LAUNCH="1")
        host = Host(no_launch)
        host.send(message(13, "status"))
        check(error_of(host.reply(13)) == "RUROV не запущен", "not running")
        host.close()
        host = Host(dict(no_launch, RUROV_HOST_WAIT_MS="300"))
        host.send(message(14, "focus"))
        check(error_of(host.reply(14)) == "RUROV не ответил - откройте приложение и попробуйте снова",
              "no launch: the wait runs out")
        host.close()

        host = Host(dict(env, RUROV_HOST_WAIT_MS="120000"))
        host.send(message(15, "open_in_app", {"url": "https://example.com/video"}))
        m = host.reply(15, timeout=150)
        check(m and m["type"] == "ok", f"open_in_app starts the desktop side from its path file: {m}")
        if holds_within(lambda: (data / "stand-in.pid").exists(), "the launched desktop side", timeout=30):
            time.sleep(0.1)  # the number is written just after the file appears
            launched_pid = int((data / "stand-in.pid").read_text() or 0)
        host.close()
    finally:
        if stand_in and stand_in.poll() is None:
            stand_in.kill()
            stand_in.wait()
        if launched_pid:
            try:
                os.kill(launched_pid, signal.SIGTERM)
                holds_within(lambda: not Path(f"/proc/{launched_pid}").exists(), "the launched desktop side ends", timeout=30)
            except ProcessLookupError:
                pass
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("bridge two-process test: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
