#!/usr/bin/env python3
"""Drives `rurov-dev commands` as the page would: JSON lines in, replies and
events out, against real data folders, local HTTP servers, ffmpeg-made media
and the sqlite3 command-line tool.

  commands_test.py <rurov-dev> [unittest arguments, e.g. a test class name]
"""
import hashlib
import http.server
import json
import os
import queue
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from rurov_harness import end_processes  # noqa: E402

BINARY = None
DEADLINE = 120  # seconds for any one wait; a hang fails instead of blocking CI

STORE_PREFIX = "Ошибка хранилища: "
QUEUE_PREFIX = "Файл очереди повреждён или от другой программы: "
TASK_NOT_FOUND = "Задача не найдена"
FILE_NOT_FOUND = "Файл не найден - возможно, его переместили или удалили"
FOLDER_NOT_FOUND = "Папка загрузки не найдена - возможно, её переместили или удалили"
UNREADABLE_TASK = "Задача сохранена в формате, который эта версия не может прочитать"
UNREADABLE_RETRY = ("Задачу нельзя повторить: она сохранена в формате, который эта версия не может прочитать. "
                    "Уберите её из списка и добавьте ссылку заново")
QUEUE_NOT_A_FILE = "Файл очереди должен быть обычным файлом"
QUEUE_TOO_LARGE = "Файл очереди слишком большой: больше 16 МиБ"


class Commands:
    """One `rurov-dev commands` process."""

    def __init__(self, data, env=None, extra=()):
        full_env = dict(os.environ)
        full_env["RUROV_ALLOW_LOCAL"] = "1"
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [BINARY, "commands", "--data", data, *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=full_env, text=True, encoding="utf-8")
        self.next_id = 0
        self.lock = threading.Condition()
        self.replies = {}
        self.lines = []  # every non-reply line, in order
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            item = json.loads(line)
            with self.lock:
                if "id" in item and ("ok" in item or "err" in item):
                    self.replies[item["id"]] = item
                else:
                    self.lines.append(item)
                self.lock.notify_all()

    def send(self, cmd, args=None, label=None):
        self.next_id += 1
        request = {"id": self.next_id, "cmd": cmd}
        if args is not None:
            request["args"] = args
        if label is not None:
            request["label"] = label
        self.proc.stdin.write(json.dumps(request, ensure_ascii=False) + "\n")
        self.proc.stdin.flush()
        return self.next_id

    def reply(self, request_id):
        with self.lock:
            if not self.lock.wait_for(lambda: request_id in self.replies, DEADLINE):
                raise AssertionError(f"no reply to request {request_id}")
            return self.replies[request_id]

    def call(self, cmd, args=None, label=None):
        """(ok, value) of one command."""
        r = self.reply(self.send(cmd, args, label))
        return ("ok" in r), r.get("ok", r.get("err"))

    def ok(self, cmd, args=None):
        good, value = self.call(cmd, args)
        if not good:
            raise AssertionError(f"{cmd} failed: {value!r}")
        return value

    def events(self, name=None):
        with self.lock:
            return [l for l in self.lines if "event" in l and (name is None or l["event"] == name)]

    def wait(self, predicate, what="condition"):
        with self.lock:
            if not self.lock.wait_for(lambda: predicate(self.lines), DEADLINE):
                raise AssertionError(f"timed out waiting for {what}")

    def wait_status(self, task_id, status):
        def seen(lines):
            return any(l.get("event") == "downloads://changed" and l["payload"]["id"] == task_id
                       and l["payload"]["status"] in (status, "failed") for l in lines)
        self.wait(seen, f"task {task_id} {status}")
        last = [e["payload"] for e in self.events("downloads://changed") if e["payload"]["id"] == task_id][-1]
        if last["status"] == "failed" and status != "failed":
            raise AssertionError(f"task {task_id} failed: {last['error']}")

    def statuses(self, task_id):
        out = []
        for e in self.events("downloads://changed"):
            if e["payload"]["id"] == task_id and (not out or out[-1] != e["payload"]["status"]):
                out.append(e["payload"]["status"])
        return out

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(DEADLINE)
        self.reader.join(DEADLINE)
        self.proc.stdout.close()
        self.stderr = self.proc.stderr.read()
        self.proc.stderr.close()
        return code


class Handler(http.server.SimpleHTTPRequestHandler):
    """Files of a folder with byte ranges, plus scripted answers and a slow
    mode for the paths in `server.slow`."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.serve(head=True)

    def do_GET(self):
        self.serve(head=False)

    def serve(self, head):
        path = self.path.split("?")[0]
        self.server.hits.append(path)
        scripted = self.server.scripted.get(path)
        if scripted is not None:
            body = scripted if isinstance(scripted, bytes) else scripted.encode()
            return self.answer(200, body, "application/octet-stream", head)
        file = os.path.join(self.server.root, path.lstrip("/"))
        if not os.path.isfile(file):
            return self.answer(404, b"not found", "text/plain", head)
        with open(file, "rb") as f:
            data = f.read()
        ctype = "application/vnd.apple.mpegurl" if file.endswith(".m3u8") else "application/octet-stream"
        if file.endswith(".mp4"):
            ctype = "video/mp4"
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes="):
            first, _, last = rng[6:].partition("-")
            start = int(first)
            end = int(last) if last else len(data) - 1
            end = min(end, len(data) - 1)
            part = data[start:end + 1]
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end}/{len(data)}")
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(part)))
            self.end_headers()
            if not head:
                self.write_body(path, part)
            return
        self.send_response(200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not head:
            self.write_body(path, data)

    def write_body(self, path, data):
        try:
            if path in self.server.slow:
                for i in range(0, len(data), 32768):
                    self.wfile.write(data[i:i + 32768])
                    self.wfile.flush()
                    time.sleep(self.server.slow_pause)
            else:
                self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def answer(self, status, body, ctype, head):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, root):
        super().__init__(("127.0.0.1", 0), Handler)
        self.root = root
        self.scripted = {}
        self.slow = set()
        self.slow_pause = 0.05
        self.hits = []
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}/{path.lstrip('/')}"

    def stop(self):
        self.shutdown()
        self.server_close()


def sqlite(db, sql):
    return subprocess.run(["sqlite3", db, sql], capture_output=True, text=True, check=True,
                          timeout=DEADLINE).stdout


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="rurov-commands-")
        self.data = os.path.join(self.tmp, "data")
        self.downloads = os.path.join(self.tmp, "downloads")
        self.procs = []

    def tearDown(self):
        end_processes(self.procs)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, data=None, **kw):
        p = Commands(data or self.data, env={"XDG_DOWNLOAD_DIR": self.downloads}, **kw)
        self.procs.append(p)
        return p

    def finish(self, p):
        self.assertEqual(p.close(), 0, p.stderr)

    def settings(self, **changes):
        s = {"downloadDir": self.downloads, "maxConcurrent": 3, "connectionsPerTask": 4,
             "speedLimitKbps": None, "clipboardMonitor": True, "notifications": True,
             "ytdlpPath": None, "ffmpegPath": None, "autoUpdateTools": True, "autoUpdateApp": True,
             "autoResume": False, "openFolderWhenDone": False}
        s.update(changes)
        return s


class StartupAndRecovery(Base):
    def test_garbage_database_reports_and_recovers(self):
        os.makedirs(self.data)
        db = os.path.join(self.data, "rurov.db")
        with open(db, "wb") as f:
            f.write(b"this is not a database, only text" * 200)
        p = self.start()
        good, value = p.call("startup_error")
        self.assertTrue(good)
        # Our words for SQLite's code, which the SQL layer adds.
        message = value["message"]
        self.assertEqual(message, "файл базы данных повреждён или это не база данных (код SQLite 26)")
        self.assertEqual(value, {"message": message, "dbPath": db})
        self.assertEqual(p.call("list_tasks"), (False, STORE_PREFIX + message))
        self.assertEqual(p.call("analyze_url", {"input": ""}), (False, {"error": message, "kind": "store"}))
        self.assertEqual(p.call("task_progress"), (False, STORE_PREFIX + message))
        # (SQLite removes a log it cannot use when it opens the file, so the
        # companions are written now.)
        for suffix in ("-wal", "-shm"):
            with open(db + suffix, "wb") as f:
                f.write(b"stale " + suffix.encode())

        good, moved = p.call("recover_database")
        self.assertTrue(good, moved)
        self.assertRegex(moved, r"^" + db.replace(".", r"\.") + r"\.broken-\d+$")
        self.assertTrue(os.path.isfile(moved))
        for suffix in ("-wal", "-shm"):
            with open(moved + suffix, "rb") as f:
                self.assertEqual(f.read(), b"stale " + suffix.encode())
        self.assertEqual(p.call("startup_error"), (True, None))
        self.assertEqual(p.call("list_tasks"), (True, []))
        # With the services running, recovery moves nothing.
        self.assertEqual(p.call("recover_database"), (True, ""))
        self.finish(p)
        tables = sqlite(db, ".tables").split()
        for table in ("settings", "tasks", "segments"):
            self.assertIn(table, tables)

    def test_recovery_never_replaces_an_earlier_moved_aside_file(self):
        os.makedirs(self.data)
        db = os.path.join(self.data, "rurov.db")
        with open(db, "wb") as f:
            f.write(b"garbage one" * 100)
        # Every name of the next few seconds is already taken.
        now = int(time.time())
        for s in range(now, now + 5):
            with open(f"{db}.broken-{s}", "wb") as f:
                f.write(b"earlier")
        p = self.start()
        good, moved = p.call("recover_database")
        self.assertTrue(good, moved)
        self.finish(p)
        for s in range(now, now + 5):
            with open(f"{db}.broken-{s}", "rb") as f:
                self.assertEqual(f.read(), b"earlier")
        with open(moved, "rb") as f:
            self.assertEqual(f.read(), b"garbage one" * 100)


class Settings(Base):
    def test_out_of_range_values_come_back_normalised_and_stored(self):
        p = self.start()
        defaults = p.ok("get_settings")
        self.assertEqual(defaults["maxConcurrent"], 3)
        self.assertEqual(list(defaults), ["downloadDir", "maxConcurrent", "connectionsPerTask",
                                          "speedLimitKbps", "clipboardMonitor", "notifications",
                                          "ytdlpPath", "ffmpegPath", "autoUpdateTools", "autoUpdateApp",
                                          "autoResume", "openFolderWhenDone"])
        saved = p.ok("save_settings", {"settings": self.settings(
            maxConcurrent=11, connectionsPerTask=0, speedLimitKbps=0, downloadDir="   ",
            ytdlpPath="/opt/yt-dlp  ", unknownKey={"any": [1]})})
        self.assertEqual(saved["maxConcurrent"], 10)
        self.assertEqual(saved["connectionsPerTask"], 1)
        self.assertIsNone(saved["speedLimitKbps"])
        self.assertIsNone(saved["downloadDir"])
        self.assertEqual(saved["ytdlpPath"], "/opt/yt-dlp  ")
        self.assertEqual(p.ok("get_settings"), saved)
        # The twelve values as an array are read like the object.
        as_array = list(self.settings(maxConcurrent=4294967295).values())
        self.assertEqual(p.ok("save_settings", {"settings": as_array})["maxConcurrent"], 10)
        self.finish(p)
        rows = dict(line.split("|", 1) for line in
                    sqlite(os.path.join(self.data, "rurov.db"),
                           "select key, value from settings").splitlines())
        self.assertEqual(rows["max_concurrent"], "10")


class Queue(Base):
    def test_export_then_import_into_a_fresh_data_folder(self):
        p = self.start()
        # The links lead to a closed local port: the jobs that start fail at
        # once, without a name lookup.
        items = [
            {"sourceUrl": "http://127.0.0.1:9/a.mp4", "pageUrl": None, "provider": "http",
             "title": "Кино \"один\"\n\t\u0001", "selection": {"variantId": "v", "audioTrackId": None,
                                                              "output": "original"}},
            {"sourceUrl": "http://127.0.0.1:9/b.m3u8", "provider": "hls",
             "selection": {"variantId": "x", "output": "mkv", "extra": 1}, "extra": [1, 2]},
            ["http://127.0.0.1:9/c", "http://127.0.0.1:9/", "ytdlp", None, ["f", "a1", "mp3"]],
        ]
        source = os.path.join(self.tmp, "in.json")
        with open(source, "w", encoding="utf-8") as f:
            json.dump(items, f, ensure_ascii=False)
        # Pause the queue first so that no download starts.
        p.ok("save_settings", {"settings": self.settings(maxConcurrent=1)})
        self.assertEqual(p.call("import_queue", {"path": source}), (True, 3))
        tasks = p.ok("list_tasks")
        self.assertEqual(len(tasks), 3)
        for t in tasks:
            p.ok("pause_task", {"id": t["id"]})
        for t in tasks:
            p.wait_status(t["id"], "paused")
        first = next(t for t in tasks if t["provider"] == "http")
        self.assertIsNone(first["plan"])
        self.assertTrue(first["outputPath"].endswith(".mp4"), first["outputPath"])

        out = os.path.join(self.tmp, "out.json")
        self.assertEqual(p.call("export_queue", {"path": out}), (True, None))
        checked = subprocess.run([sys.executable, "-m", "json.tool", out], capture_output=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        with open(out, "rb") as f:
            text = f.read()
        self.assertFalse(text.endswith(b"\n"))
        self.assertEqual(text.split(b"\n")[1], b"  {")
        self.assertIn("Кино \\\"один\\\"\\n\\t\\u0001".encode(), text)
        self.assertEqual(p.call("export_queue", {"path": os.path.join(self.tmp, "missing", "x.json")}),
                         (False, "Не удалось записать файл очереди: файл или папка не найдены"))
        self.finish(p)

        fresh = self.start(data=os.path.join(self.tmp, "fresh"))
        self.assertEqual(fresh.call("import_queue", {"path": out}), (True, 3))
        self.assertEqual(len(fresh.ok("list_tasks")), 3)
        self.finish(fresh)

    def test_refusals_of_the_queue_reader(self):
        p = self.start()
        cases = [
            (b"\xef\xbb\xbf[]", QUEUE_PREFIX + "ожидается значение (строка 1, столбец 1)"),
            (b"{}", QUEUE_PREFIX + "ожидается список, а стоит объект (строка 1, в её начале)"),
            (b'[{"sourceUrl":"a","selection":{"variantId":"v","output":"mp4"}}]',
             QUEUE_PREFIX + "нет обязательного поля «provider» (строка 1, столбец 63)"),
            (b'[{"sourceUrl":"a","provider":"p","selection":{"variantId":"v","output":"MP4"}}]',
             QUEUE_PREFIX + "поле «output»: неизвестное значение «MP4», допустимы: original, mp4, mkv, webm, "
             "mov, mp3, m4a, wav (строка 1, столбец 76)"),
            (b'[["a",null,"p",null]]',
             QUEUE_PREFIX + "в списке неверное число элементов: 4, а нужно 5 (строка 1, столбец 20)"),
            (b'[] x', QUEUE_PREFIX + "лишние знаки после конца данных (строка 1, столбец 4)"),
            (b'[{"sourceUrl":"a","sourceUrl":"b"}]',
             QUEUE_PREFIX + "поле «sourceUrl» указано дважды (строка 1, столбец 29)"),
            (b"[\xff]", "Файл очереди повреждён или от другой программы: его текст не в кодировке UTF-8"),
        ]
        for i, (content, text) in enumerate(cases):
            path = os.path.join(self.tmp, f"bad{i}.json")
            with open(path, "wb") as f:
                f.write(content)
            self.assertEqual(p.call("import_queue", {"path": path}), (False, text), content)
        self.assertEqual(p.call("import_queue", {"path": os.path.join(self.tmp, "none.json")}),
                         (False, "Не удалось прочитать файл очереди: файл или папка не найдены"))
        self.assertEqual(p.ok("list_tasks"), [])
        empty = os.path.join(self.tmp, "empty.json")
        with open(empty, "w") as f:
            f.write(" [ ] \n")
        self.assertEqual(p.call("import_queue", {"path": empty}), (True, 0))
        out = os.path.join(self.tmp, "out.json")
        p.ok("export_queue", {"path": out})
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"[]")
        self.finish(p)

    def test_import_takes_only_bounded_files_and_sound_links(self):
        p = self.start()
        p.ok("save_settings", {"settings": self.settings(maxConcurrent=1)})
        # A device never ends: refused before anything is read.
        self.assertEqual(p.call("import_queue", {"path": "/dev/zero"}), (False, QUEUE_NOT_A_FILE))
        self.assertEqual(p.call("import_queue", {"path": self.tmp}), (False, QUEUE_NOT_A_FILE))

        def entry(link, title=None, page=None):
            return {"sourceUrl": link, "pageUrl": page, "provider": "http", "title": title,
                    "selection": {"variantId": "v", "audioTrackId": None, "output": "mp4"}}

        def write(name, items):
            path = os.path.join(self.tmp, name)
            with open(path, "w", encoding="utf-8") as f:
                json.dump(items, f, ensure_ascii=False)
            return path

        huge = write("huge.json", [entry("http://127.0.0.1:9/a.mp4", "я" * (25 * 1024 * 1024))])
        self.assertGreater(os.path.getsize(huge), 50 * 1000 * 1000)
        self.assertEqual(p.call("import_queue", {"path": huge}), (False, QUEUE_TOO_LARGE))
        self.assertEqual(p.ok("list_tasks"), [])

        # A long title within the bound is cut to what its file name keeps.
        long_title = write("long.json", [entry("http://127.0.0.1:9/b.mp4", "Кино " * 1_000_000)])
        self.assertEqual(p.call("import_queue", {"path": long_title}), (True, 1))
        [task] = p.ok("list_tasks")
        self.assertEqual(task["title"], ("Кино " * 28))
        self.assertEqual(len(task["title"]), 140)
        p.ok("remove_task", {"id": task["id"]})

        hostile = write("hostile.json", [
            entry("file:///etc/passwd"),
            entry("javascript:alert(1)"),
            entry("ftp://example.com/video.mp4"),
            entry("data:video/mp4;base64,AAAA"),
            entry("http://"),
            entry("   "),
            entry("http://127.0.0.1:9/" + "x" * 4096),
            entry("http://127.0.0.1:9/ok.mp4", "Хорошая", page="javascript:alert(1)"),
        ])
        self.assertEqual(p.call("import_queue", {"path": hostile}), (True, 1))
        [task] = p.ok("list_tasks")
        self.assertEqual(task["sourceUrl"], "http://127.0.0.1:9/ok.mp4")
        self.assertIsNone(task["pageUrl"])
        self.assertEqual(task["title"], "Хорошая")
        self.finish(p)

    def test_import_takes_at_most_ten_thousand_entries(self):
        p = self.start()
        p.ok("save_settings", {"settings": self.settings(maxConcurrent=1)})

        def entry(link):
            return {"sourceUrl": link, "provider": "http",
                    "selection": {"variantId": "v", "output": "mp4"}}

        # Refused entries cost no insert: only the 10,000th and the 10,001st
        # would be tasks, and only the first of them is taken.
        items = [entry(f"file:///tmp/{i}.mp4") for i in range(9_999)]
        items += [entry("http://127.0.0.1:9/last.mp4"), entry("http://127.0.0.1:9/over.mp4")]
        self.assertEqual(len(items), 10_001)
        path = os.path.join(self.tmp, "many.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(items, f)
        self.assertEqual(p.call("import_queue", {"path": path}), (True, 1))
        self.assertEqual([t["sourceUrl"] for t in p.ok("list_tasks")], ["http://127.0.0.1:9/last.mp4"])
        # Asked for its report, the import counts the entries past the bound as passed over.
        self.assertEqual(p.call("import_queue", {"path": path, "report": True}), (True, {"added": 1, "skipped": 10_000}))
        self.finish(p)

    def test_import_reports_what_it_passed_over(self):
        p = self.start()
        p.ok("save_settings", {"settings": self.settings(maxConcurrent=1)})

        def write(name, links):
            path = os.path.join(self.tmp, name)
            with open(path, "w", encoding="utf-8") as f:
                json.dump([{"sourceUrl": link, "provider": "http",
                            "selection": {"variantId": "v", "output": "mp4"}} for link in links], f)
            return path

        some = write("some.json", ["file:///etc/passwd", "http://127.0.0.1:9/a.mp4", "javascript:alert(1)",
                                   "http://127.0.0.1:9/b.mp4", "ftp://example.com/c.mp4"])
        refused = write("refused.json", ["file:///etc/passwd", "data:video/mp4;base64,AAAA"])
        empty = write("empty.json", [])
        cases = [
            # Without the report (or with it off) the answer is the bare count, as before.
            ({"path": some}, (True, 2)),
            ({"path": some, "report": False}, (True, 2)),
            ({"path": some, "report": None}, (True, 2)),
            ({"path": some, "report": True}, (True, {"added": 2, "skipped": 3})),
            ({"path": refused, "report": True}, (True, {"added": 0, "skipped": 2})),
            ({"path": empty, "report": True}, (True, {"added": 0, "skipped": 0})),
        ]
        for args, expected in cases:
            self.assertEqual(p.call("import_queue", args), expected, args)
        self.assertEqual(len(p.ok("list_tasks")), 8)
        good, text = p.call("import_queue", {"path": some, "report": "yes"})
        self.assertFalse(good)
        self.assertIn("report", text)
        self.assertEqual(len(p.ok("list_tasks")), 8)
        self.finish(p)


class Downloads(Base):
    def setUp(self):
        super().setUp()
        self.media = os.path.join(self.tmp, "media")
        os.makedirs(self.media)
        self.server = Server(self.media)

    def tearDown(self):
        self.server.stop()
        super().tearDown()

    def make_hls(self):
        key = os.urandom(16)
        with open(os.path.join(self.media, "enc.key"), "wb") as f:
            f.write(key)
        keyinfo = os.path.join(self.tmp, "keyinfo")
        with open(keyinfo, "w") as f:
            f.write(f"enc.key\n{os.path.join(self.media, 'enc.key')}\n{os.urandom(16).hex()}\n")
        subprocess.run(
            ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=120:size=160x120:rate=10",
             "-f", "lavfi", "-i", "sine=duration=120", "-c:v", "libx264", "-preset", "ultrafast", "-g", "40", "-c:a", "aac",
             "-hls_time", "4", "-hls_playlist_type", "vod", "-hls_key_info_file", keyinfo,
             "-hls_segment_filename", os.path.join(self.media, "seg%d.ts"),
             os.path.join(self.media, "clip.m3u8")],
            check=True, timeout=120)
        return self.server.url("clip.m3u8")

    def make_file(self, name, size):
        with open(os.path.join(self.media, name), "wb") as f:
            f.write(os.urandom(size))
        return self.server.url(name)

    def start_download(self, p, link, output="original"):
        info = p.ok("analyze_url", {"input": link})
        selection = {"variantId": info["variants"][0]["id"], "audioTrackId": None, "output": output}
        return p.ok("start_download", {"url": link, "pageUrl": None, "info": info, "selection": selection})

    def test_aes128_hls_download_completes_with_events_and_a_notification(self):
        link = self.make_hls()
        p = self.start()
        p.ok("save_settings", {"settings": self.settings()})
        info = p.ok("analyze_url", {"input": "  " + link + "  "})
        self.assertEqual(info["provider"], "hls")
        self.assertEqual(info["protection"]["type"], "aes128")
        # Two minutes of sound made into MP3 keep the job in its processing
        # stage long enough for the scheduler to report it.
        task = self.start_download(p, link, output="mp3")
        self.assertEqual(task["status"], "queued")
        self.assertEqual(task["sourceUrl"], link)
        self.assertEqual(task["plan"]["type"], "hls")
        p.wait_status(task["id"], "completed")
        self.assertEqual(p.statuses(task["id"]), ["queued", "downloading", "processing", "completed"])
        p.wait(lambda lines: any("notification" in l for l in lines), "a notification")
        note = next(l["notification"] for l in p.lines if "notification" in l)
        self.assertEqual(note["title"], "Загрузка завершена")
        done = next(e["payload"] for e in p.events("downloads://changed")
                    if e["payload"]["id"] == task["id"] and e["payload"]["status"] == "completed")
        path = done["outputPath"]
        self.assertTrue(os.path.isfile(path), path)
        self.assertTrue(path.endswith(".mp3"), path)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                "csv=p=0", path], capture_output=True, text=True, timeout=60)
        self.assertAlmostEqual(float(probe.stdout), 120.0, delta=1.0)
        self.assertEqual(p.call("open_task_file", {"id": task["id"]}), (True, None))
        self.assertEqual(p.call("open_task_folder", {"id": task["id"]}), (True, None))
        p.wait(lambda lines: {"opened": path} in lines and {"revealed": path} in lines, "opener calls")
        self.assertEqual(p.ok("task_progress"), [])
        self.finish(p)

    def test_six_tasks_never_run_more_than_two_at_once(self):
        p = self.start()
        p.ok("save_settings", {"settings": self.settings(maxConcurrent=2, connectionsPerTask=1)})
        ids = []
        for i in range(6):
            link = self.make_file(f"f{i}.mp4", 512 * 1024)
            self.server.slow.add(f"/f{i}.mp4")
            ids.append(self.start_download(p, link)["id"])
        for task_id in ids:
            p.wait_status(task_id, "completed")
        running = set()
        most = 0
        for e in p.events("downloads://changed"):
            t = e["payload"]
            if t["status"] in ("downloading", "processing"):
                running.add(t["id"])
            else:
                running.discard(t["id"])
            most = max(most, len(running))
        self.assertEqual(most, 2)
        for e in p.events("downloads://progress"):
            self.assertLessEqual(len(e["payload"]), 2)
        self.finish(p)

    def test_unreadable_rows_written_by_sqlite3_never_stop_the_queue(self):
        p = self.start()
        p.ok("save_settings", {"settings": self.settings(maxConcurrent=2, connectionsPerTask=1)})
        self.finish(p)
        db = os.path.join(self.data, "rurov.db")
        good = {}
        for i in range(2):
            link = self.make_file(f"g{i}.mp4", 256 * 1024)
            good[f"good{i}"] = link
        selection = '{"variantId":"v","audioTrackId":null,"output":"original"}'

        def row(task_id, created, plan, sel=selection):
            plan_sql = "NULL" if plan is None else "'" + plan.replace("'", "''") + "'"
            out = os.path.join(self.downloads, task_id + ".mp4")
            return (f"INSERT INTO tasks (id, source_url, provider, title, selection_json, plan_json, status, "
                    f"output_path, created_at, updated_at) VALUES ('{task_id}', 'https://example.com/{task_id}', "
                    f"'http', 'Задача {task_id}', '{sel}', {plan_sql}, 'queued', '{out}', {created}, {created});")

        def http_plan(link):
            return json.dumps({"type": "http", "url": link, "headers": [], "sizeBytes": None,
                               "supportsRange": False}, separators=(",", ":"))

        sqlite(db, "".join([
            row("good0", 1, http_plan(good["good0"])),
            row("kind", 2, '{"type":"torrent","magnet":"urn:btih:0"}'),
            row("plan", 3, '{"type":"http","url":'),
            row("selection", 4, http_plan(good["good0"]), sel='{"variantId":"v","output":'),
            row("good1", 5, http_plan(good["good1"])),
        ]))
        bad = ["kind", "plan", "selection"]
        before = sqlite(db, "SELECT * FROM tasks WHERE id IN ('kind','plan','selection') ORDER BY id")

        p = self.start()
        listed = p.ok("list_tasks")
        self.assertEqual([t["id"] for t in listed], ["good0", "kind", "plan", "selection", "good1"])
        for t in listed:
            if t["id"] in bad:
                self.assertEqual((t["status"], t["error"], t["plan"]), ("failed", UNREADABLE_TASK, None))
                self.assertEqual(t["title"], "Задача " + t["id"])
        p.wait_status("good0", "completed")
        p.wait_status("good1", "completed")
        for task_id in bad:
            for cmd in ("pause_task", "cancel_task"):
                self.assertEqual(p.call(cmd, {"id": task_id}), (True, None), cmd)
            # A retry says why it cannot run instead of doing nothing.
            self.assertEqual(p.call("resume_task", {"id": task_id}), (False, UNREADABLE_RETRY))
            self.assertEqual(p.call("set_task_priority", {"id": task_id, "priority": 4}), (True, None))
            self.assertEqual(p.call("open_task_file", {"id": task_id}), (False, FILE_NOT_FOUND))
        out = os.path.join(self.tmp, "queue.json")
        self.assertEqual(p.call("export_queue", {"path": out}), (True, None))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"[]")
        self.assertEqual(sqlite(db, "SELECT * FROM tasks WHERE id IN ('kind','plan','selection') ORDER BY id"),
                         before)
        for task_id in bad:
            self.assertEqual(p.call("remove_task", {"id": task_id}), (True, None))
        self.assertEqual([t["id"] for t in p.ok("list_tasks")], ["good0", "good1"])
        self.assertEqual(sqlite(db, "SELECT id FROM tasks ORDER BY id"), "good0\ngood1\n")
        self.finish(p)

    def test_task_commands(self):
        p = self.start()
        p.ok("save_settings", {"settings": self.settings(maxConcurrent=1, connectionsPerTask=1)})
        self.server.slow_pause = 0.2
        links = []
        for i in range(2):
            links.append(self.make_file(f"t{i}.mp4", 4 * 1024 * 1024))
            self.server.slow.add(f"/t{i}.mp4")
        first = self.start_download(p, links[0])["id"]
        second = self.start_download(p, links[1], output="mkv")["id"]
        p.wait_status(first, "downloading")
        # A running job counts as an active download (before any update check).
        self.assertEqual(p.call("install_app_update"),
                         (False, "Сначала дождитесь окончания загрузок или поставьте их на паузу"))

        self.assertEqual(p.call("open_task_file", {"id": second}), (False, FILE_NOT_FOUND))
        # The download folder is made by the first job once it writes; the
        # claim that reports "downloading" comes before that.
        p.wait(lambda lines: os.path.isdir(self.downloads), "the download folder")
        self.assertEqual(p.call("open_task_folder", {"id": second}), (True, None))
        p.wait(lambda lines: {"opened": self.downloads} in lines, "the folder opened")
        self.assertEqual(p.call("open_task_file", {"id": "nope"}), (False, TASK_NOT_FOUND))
        self.assertEqual(p.call("open_task_folder", {"id": "nope"}), (False, TASK_NOT_FOUND))

        self.assertEqual(p.call("set_task_priority", {"id": second, "priority": -3}), (True, None))
        listed = p.ok("list_tasks")
        self.assertEqual([t["id"] for t in listed], [first, second])
        self.assertEqual(listed[1]["priority"], -3)
        self.assertTrue(listed[1]["outputPath"].endswith(".mkv"))

        self.assertEqual(p.call("pause_task", {"id": first}), (True, None))
        p.wait_status(first, "paused")
        p.wait_status(second, "downloading")
        self.assertEqual(p.call("cancel_task", {"id": second}), (True, None))
        p.wait_status(second, "canceled")
        self.assertEqual(p.call("remove_task", {"id": second}), (True, None))
        p.wait(lambda lines: {"event": "downloads://removed", "payload": second} in lines, "removal")
        self.server.slow_pause = 0.005  # the rest may come quickly
        self.assertEqual(p.call("resume_task", {"id": first}), (True, None))
        p.wait_status(first, "completed")
        self.assertEqual(p.call("pause_task", {"id": "unknown"}), (True, None))
        self.assertEqual([t["id"] for t in p.ok("list_tasks")], [first])
        # The job leaves the running table just after its last event.
        deadline = time.time() + DEADLINE
        while p.ok("task_progress") and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(p.call("install_app_update"), (False, "Обновления в этой сборке не настроены"))
        self.finish(p)


class Tools(Base):
    def setUp(self):
        super().setUp()
        self.server = Server(self.tmp)

    def tearDown(self):
        self.server.stop()
        super().tearDown()

    def write_tool(self, version):
        tools = os.path.join(self.data, "tools")
        os.makedirs(tools, exist_ok=True)
        path = os.path.join(tools, "yt-dlp")
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\necho {version}\n")
        os.chmod(path, 0o755)
        return path

    def test_update_check_marker_and_install(self):
        release = "/repos/yt-dlp/yt-dlp/releases/latest"
        self.server.scripted[release] = json.dumps({"tag_name": " 2025.01.15 ", "assets": []})
        self.write_tool("2024.12.23")
        p = self.start(extra=["--tools-from", self.server.url("")[:-1]])
        statuses = p.ok("tools_status")
        self.assertEqual([s["tool"] for s in statuses], ["ytDlp", "ffmpeg", "ffprobe"])
        self.assertEqual(statuses[0]["source"], "rurov")
        self.assertEqual(statuses[0]["version"], "2024.12.23")

        self.assertEqual(p.call("check_ytdlp_update", {"force": False}), (True, "2025.01.15"))
        marker = os.path.join(self.data, "tools", ".last-update-check")
        self.assertTrue(os.path.isfile(marker))
        hits = self.server.hits.count(release)
        # Within 24 hours of the marker, no lookup; forced, a lookup.
        self.assertEqual(p.call("check_ytdlp_update", {"force": False}), (True, None))
        self.assertEqual(self.server.hits.count(release), hits)
        self.assertEqual(p.call("check_ytdlp_update", {"force": True}), (True, "2025.01.15"))
        self.assertEqual(self.server.hits.count(release), hits + 1)
        # A marker of exactly 24 hours ago lets the automatic check go on.
        day_ago = time.time() - 86400
        os.utime(marker, (day_ago, day_ago))
        self.assertEqual(p.call("check_ytdlp_update", {"force": False}), (True, "2025.01.15"))
        self.assertEqual(self.server.hits.count(release), hits + 2)

        # Install: the "binary" is a script that reports the new version.
        binary = b"#!/bin/sh\necho 2025.01.15\n"
        base = "/yt-dlp/yt-dlp/releases/latest/download/"
        self.server.scripted[base + "yt-dlp_linux"] = binary
        self.server.scripted[base + "SHA2-256SUMS"] = hashlib.sha256(binary).hexdigest() + "  yt-dlp_linux\n"
        installed = p.ok("install_tool", {"tool": "ytDlp"})
        self.assertEqual(installed["version"], "2025.01.15")
        self.assertEqual(installed["source"], "rurov")
        phases = [e["payload"]["phase"] for e in p.events("tools://progress")]
        self.assertEqual(phases[-1], "done")
        self.assertEqual(p.call("check_ytdlp_update", {"force": True}), (True, None))

        # A failed lookup leaves the marker alone.
        os.utime(marker, (day_ago, day_ago))
        del self.server.scripted[release]
        good, error = p.call("check_ytdlp_update", {"force": False})
        self.assertFalse(good)
        self.assertEqual(error["kind"], "network")
        self.assertAlmostEqual(os.stat(marker).st_mtime, day_ago, delta=2)
        self.finish(p)

    def test_yt_dlp_outside_the_tools_folder_gets_no_check(self):
        tool = self.write_tool("2024.12.23")
        custom = os.path.join(self.tmp, "my-yt-dlp")
        shutil.move(tool, custom)
        p = self.start(extra=["--tools-from", self.server.url("")[:-1]])
        p.ok("save_settings", {"settings": self.settings(ytdlpPath=custom)})
        self.assertEqual(p.ok("tools_status")[0]["source"], "custom")
        self.assertEqual(p.call("check_ytdlp_update", {"force": True}), (True, None))
        self.assertEqual(self.server.hits, [])
        self.finish(p)


class Analysis(Base):
    def test_analyze_prints_its_refusal_as_the_page_is_answered_it(self):
        # A yt-dlp whose error line carries a terminal's colour code, a bidi
        # override and 5,000 letters more: the page is answered its texts
        # escaped and cut, and `rurov-dev analyze` prints that same answer.
        tool = os.path.join(self.tmp, "yt-dlp")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\n"
                    "case \"$*\" in *--version*) echo 2025.01.15; exit 0;; esac\n"
                    "printf 'ERROR: [generic] x: \\033[31m\\342\\200\\256%s\\n' "
                    "\"$(head -c 5000 /dev/zero | tr '\\0' z)\" >&2\n"
                    "exit 1\n")
        os.chmod(tool, 0o755)
        server = Server(self.tmp)
        self.addCleanup(server.stop)
        server.scripted["/watch"] = "<!doctype html><title>not media</title>"
        link = server.url("/watch")

        p = self.start()
        p.ok("save_settings", {"settings": self.settings(ytdlpPath=tool)})
        good, answered = p.call("analyze_url", {"input": link})
        self.finish(p)
        self.assertFalse(good)
        def texts(value):
            if isinstance(value, str):
                return [value]
            items = value.values() if isinstance(value, dict) else value if isinstance(value, list) else []
            return [t for item in items for t in texts(item)]
        shown = " ".join(texts(answered))
        self.assertIn("ссылку: \\u{1b}[31m\\u{202e}zzz", shown)
        self.assertNotIn("\x1b", shown)
        self.assertNotIn("\u202e", shown)
        self.assertLess(len(json.dumps(answered, ensure_ascii=False).encode()), 2500)

        env = dict(os.environ, RUROV_ALLOW_LOCAL="1")
        run = subprocess.run([BINARY, "analyze", link, "--data", self.data], capture_output=True, text=True,
                             env=env, timeout=DEADLINE)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(json.loads(run.stdout), answered)


class WindowQueries(Base):
    def test_queries_without_a_window(self):
        p = self.start()
        self.assertEqual(p.call("show_main_window"), (True, None))
        self.assertEqual(p.call("mini_pinned"), (True, False))
        self.assertEqual(p.call("set_mini_pinned", {"pinned": True}), (True, None))
        self.assertEqual(p.call("mini_pinned"), (True, True))
        p.wait(lambda lines: {"event": "mini://pinned", "payload": {"pinned": True}, "label": "mini"} in lines,
               "mini://pinned")
        self.assertEqual(p.call("glass_enabled", label="other"), (True, False))
        self.assertEqual(p.call("bridge_status"), (True, {"running": False, "hostPath": None, "browsers": [],
                                                          "extensionDir": None, "error": None}))
        self.assertEqual(p.call("take_pending_open"), (True, None))
        self.assertEqual(p.call("updates_enabled"), (True, False))
        self.assertEqual(p.call("check_app_update"), (False, "Обновления в этой сборке не настроены"))
        self.assertEqual(p.call("default_download_dir"), (True, os.path.join(self.downloads, "RUROV")))
        self.assertEqual(p.call("open_extension_folder")[0], False)
        self.finish(p)


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
