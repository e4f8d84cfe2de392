"""What the desktop program's real-window tests and its bench share.

- `wait_for`: polls until a condition holds, failing loudly when it does not.
- `in_private_bus`: runs the calling script again inside a session bus of its
  own (dbus-run-session), so that the mocks below never meet a user's desktop.
- `Display`: Xvfb with openbox, and on the session bus the python3-dbusmock
  stand-ins of a tray host (org.kde.StatusNotifierWatcher) and of a
  notification daemon, each of them optional.
- `write_tasks`: task rows written into the program's database by column name.
- `SlowFileServer`: a local file that comes a byte a second, so that the
  downloads of it stay running.
- `end_processes`: the clean-up of the tests' child processes.

A script finds this module with

    sys.path.insert(0, <the repository>/testing/python)
"""

import http.server
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

DEADLINE = 60.0  # generous: CI machines are loaded

# Marks a process that already runs inside its own session bus.
_PRIVATE_BUS = "RUROV_PRIVATE_BUS"


def wait_for(pred, what, timeout=DEADLINE, step=0.1):
    """The first true value `pred()` returns, polled every `step` seconds;
    AssertionError naming `what` after `timeout` seconds without one."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


def in_private_bus():
    """Starts this script again inside a session bus of its own and ends with
    its exit code; returns at once when that is where it runs already."""
    if os.environ.get(_PRIVATE_BUS) == "1":
        return
    env = dict(os.environ, **{_PRIVATE_BUS: "1"})
    # The interpreter's own options (such as -u) go along.
    os.execvpe("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.orig_argv[1:]], env)


class Display:
    """A virtual display with a window manager, and the session bus's mock
    tray host and notification daemon.

    tray_host: True for a watcher with a registered host, False for a watcher
    without one, None for no watcher at all. notifications: whether a mock
    notification daemon runs. `env` is the environment every process here
    starts with (os.environ, the display and `extra_env`)."""

    def __init__(self, size=(1600, 1000), tray_host=True, notifications=True, watcher_log=None, extra_env=None):
        # Imported here: the database helpers below serve tests without a display.
        global dbus
        import dbus
        self.procs = []
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % size, "-nolisten", "tcp"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        display = b""
        while not display.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                os.close(read_fd)
                raise AssertionError("Xvfb did not start")
            display += chunk
        os.close(read_fd)
        self.display = ":" + display.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", **(extra_env or {}))
        self._start_window_manager()
        self.bus = dbus.SessionBus()
        self.notifications = None
        if notifications:
            self.notifications = self.mock("org.freedesktop.Notifications", template="notification_daemon")
        self.watcher = None
        if tray_host is not None:
            self.watcher = self.mock("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                     "org.kde.StatusNotifierWatcher", log=watcher_log)
            self.watcher.AddMethod("", "RegisterStatusNotifierItem", "s", "", "")
            self.watcher.AddProperty("", "IsStatusNotifierHostRegistered", dbus.Boolean(tray_host))

    def _start_window_manager(self):
        """Starts openbox and waits until it manages the display. An openbox
        that ends before it does (seen on loaded machines) is started again;
        what the last one said comes with the failure."""
        log = tempfile.TemporaryFile()
        wm = [subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL, stderr=log)]
        starts = 1

        def managed():
            nonlocal starts
            if "window id" in self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]):
                return True
            if wm[0].poll() is not None and starts < 5:
                starts += 1
                log.seek(0)
                log.truncate()
                wm[0] = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL, stderr=log)
            return False

        try:
            wait_for(managed, "the window manager")
        except AssertionError as e:
            log.seek(0)
            said = log.read().decode(errors="replace").strip()
            raise AssertionError("%s (openbox started %d times, exit %s: %s)" % (e, starts, wm[0].poll(), said[-400:]))
        finally:
            self.procs.append(wm[0])
            log.close()

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def mock(self, name, path=None, interface=None, template=None, log=None):
        argv = ["/usr/bin/python3", "-m", "dbusmock", "--session"]
        argv += ["--logfile", log] if log else []
        argv += ["--template", template] if template else [name, path, interface]
        self.spawn(argv)
        wait_for(lambda: self.bus.name_has_owner(name), "the mock " + name)
        obj_path = path or "/org/freedesktop/Notifications"
        return dbus.Interface(self.bus.get_object(name, obj_path), "org.freedesktop.DBus.Mock")

    def x(self, argv):
        """The standard output of an X tool run on this display."""
        return subprocess.run(argv, env=self.env, capture_output=True, text=True).stdout

    def window(self, title):
        """The ids of the windows named `title`, shown or not."""
        argv = ["xdotool", "search", "--name", "^" + re.escape(title) + "$"]
        for _ in range(5):
            # A window that goes while xdotool walks the tree (a tooltip, a
            # menu) ends its search with an X error and no output: ask again.
            done = subprocess.run(argv, env=self.env, capture_output=True, text=True)
            if done.returncode == 0 or "X Error" not in done.stderr:
                break
        return [int(line) for line in done.stdout.split()]

    def info(self, wid):
        """xwininfo's fields of a window ("Width", "Map State", ...)."""
        fields = {}
        for line in self.x(["xwininfo", "-id", str(wid)]).splitlines():
            if ":" in line:
                k, v = line.strip().split(":", 1)
                fields[k.strip()] = v.strip()
        return fields

    def viewable(self, title):
        """(id, fields) of the shown window named `title`, or None."""
        out = self.x(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(title) + "$"])
        for wid in (int(line) for line in out.split()):
            f = self.info(wid)
            if f.get("Map State") == "IsViewable":
                return wid, f
        return None

    def wm_state(self, wid):
        """The ICCCM state the window manager gives the window: Normal, Iconic or Withdrawn."""
        m = re.search(r"window state: (\w+)", self.x(["xprop", "-id", str(wid), "WM_STATE"]))
        return m.group(1) if m else "Withdrawn"

    def press_close(self, wid, answered, what, timeout=DEADLINE):
        """Alt+F4 on window `wid`, as a user closes it, then the first true
        value of `answered()`. Right after a window is raised, the window
        manager can drop the keys while it hands the focus over (the program
        then never hears of the close); while the window still shows with no
        answer a few seconds later, the keys are pressed again. A program that
        heard the close and did nothing stays unanswered all the same."""
        end = time.monotonic() + timeout
        while True:
            subprocess.run(["xdotool", "windowactivate", "--sync", str(wid), "key", "--clearmodifiers", "alt+F4"],
                           env=self.env, timeout=timeout)
            again = min(end, time.monotonic() + 5)
            while time.monotonic() < again:
                value = answered()
                if value:
                    return value
                time.sleep(0.1)
            if time.monotonic() >= end:
                raise AssertionError("timed out waiting for " + what)
            if self.info(wid).get("Map State") != "IsViewable":
                return wait_for(answered, what, timeout=max(0.0, end - time.monotonic()))
            print("# %s: the window still shows unanswered; Alt+F4 again" % what)

    def tray_items(self):
        """The bus names of the tray items registered so far, oldest first."""
        return [str(c[2][0]) for c in self.watcher.GetCalls() if str(c[1]) == "RegisterStatusNotifierItem"]

    def screenshot(self, path, x, y, w, h):
        script = ("import gi,sys;gi.require_version('Gdk','3.0');from gi.repository import Gdk;"
                  "a=[int(v) for v in sys.argv[2:]];"
                  "p=Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(),*a);"
                  "p.savev(sys.argv[1],'png',[],[])")
        subprocess.run(["/usr/bin/python3", "-c", script, path, str(x), str(y), str(w), str(h)],
                       env=self.env, check=True)

    def painted(self, path):
        """Whether a screenshot shows more than one flat colour (the page has been drawn)."""
        script = ("import gi,sys;gi.require_version('GdkPixbuf','2.0');from gi.repository import GdkPixbuf;"
                  "p=GdkPixbuf.Pixbuf.new_from_file(sys.argv[1]);b=p.get_pixels();"
                  "n=p.get_n_channels();s=p.get_rowstride();"
                  "c={bytes(b[y*s+x*n:y*s+x*n+3]) for y in range(0,p.get_height(),7) for x in range(0,p.get_width(),7)};"
                  "sys.exit(0 if len(c)>16 else 1)")
        return subprocess.run(["/usr/bin/python3", "-c", script, path], env=self.env).returncode == 0

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        self.xvfb.terminate()
        self.xvfb.wait()


# The selection a task made from a plain link keeps.
SELECTION = '{"variantId":"v0","audioTrackId":null,"output":"original"}'


def http_plan(url, size=None, supports_range=False):
    """The stored plan of a direct download of `url`."""
    return json.dumps({"type": "http", "url": url, "headers": [], "sizeBytes": size,
                       "supportsRange": supports_range}, separators=(",", ":"))


def task_row(task_id, url, **columns):
    """One task row by column name: a queued direct download of `url` made
    now, unless `columns` say otherwise."""
    now = int(time.time() * 1000)
    row = {"id": task_id, "source_url": url, "page_url": None, "provider": "http", "title": None,
           "selection_json": SELECTION, "plan_json": http_plan(url), "status": "queued", "output_path": None,
           "bytes_done": 0, "bytes_total": None, "error_json": None, "priority": 0, "created_at": now,
           "updated_at": now, "completed_at": None}
    unknown = set(columns) - set(row)
    if unknown:
        raise ValueError("no such task columns: %s" % sorted(unknown))
    row.update(columns)
    return row


def write_tasks(db_path, rows, settings=None):
    """Writes task rows (dicts by column name, as `task_row` makes them) and
    settings (key to text) into the program's database, in one transaction.
    Column names are checked against the table, so they never become SQL of
    their own."""
    rows = list(rows)
    con = sqlite3.connect(db_path)
    try:
        known = {r[1] for r in con.execute("PRAGMA table_info(tasks)")}
        with con:
            for columns in sorted({tuple(r) for r in rows}):
                if not set(columns) <= known:
                    raise ValueError("no such task columns: %s" % sorted(set(columns) - known))
                sql = "INSERT INTO tasks (%s) VALUES (%s)" % (", ".join(columns), ", ".join("?" * len(columns)))
                con.executemany(sql, [tuple(r[c] for c in columns) for r in rows if tuple(r) == columns])
            for key, value in (settings or {}).items():
                con.execute("INSERT INTO settings(key, value) VALUES (?, ?) "
                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value", (key, value))
    finally:
        con.close()


class _SlowFile(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Content-Length", str(self.server.length))
        self.end_headers()

    def do_GET(self):
        self.do_HEAD()
        try:
            while not self.server.stopping.is_set():
                self.wfile.write(b"\0")
                self.wfile.flush()
                self.server.stopping.wait(1)
        except OSError:
            pass

    def log_message(self, *args):
        pass


class SlowFileServer:
    """A local server (every path) of a video file of `length` bytes that
    comes a byte a second: the downloads of it stay running until `close`."""

    def __init__(self, length):
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _SlowFile)
        self._server.length = length
        self._server.stopping = threading.Event()
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self._server.server_address[1]

    def close(self):
        self._server.stopping.set()
        self._server.shutdown()


def end_processes(procs):
    """Kills each of `procs` (objects whose `proc` is a subprocess.Popen) that
    still runs and closes its pipes."""
    for p in procs:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()
        for stream in (p.proc.stdin, p.proc.stdout, p.proc.stderr):
            if stream is not None and not stream.closed:
                stream.close()


def mini_opening_probe(tag):
    """A script for the mini panel's page: each time the page becomes visible,
    it looks at every frame from the first on and reports the first that shows
    running rows with a speed, as a command the shell does not know, which the
    call log keeps ("<tag> shown {...}"). `untrue` lists what any of those
    frames said that a panel with running downloads must not: an empty list,
    an empty queue, no speed."""
    return r"""
(() => {
  const send = (name, value) =>
    window.webkit.messageHandlers.rurov.postMessage({ cmd: "%s " + name + " " + JSON.stringify(value), args: {} });
  const UNTRUE = ["Нет активных загрузок", "Очередь пуста", "Скорость появится, когда начнётся загрузка"];
  const look = () => ({
    rows: document.querySelectorAll('button[aria-label="Пауза"]').length,
    speed: document.querySelector(".text-\\[26px\\]")?.textContent ?? "",
    empty: document.body.textContent.includes("Нет активных загрузок"),
  });
  let opening = 0;
  const watch = () => {
    const n = ++opening;
    const untrue = new Set();
    let frames = 0;
    const wait = () => {
      if (document.visibilityState !== "visible") return;
      const seen = look();
      frames += 1;
      for (const text of UNTRUE) if (document.body.textContent.includes(text)) untrue.add(text);
      if (seen.speed === "0 Б/с") untrue.add(seen.speed);
      if (seen.rows > 0 && seen.speed !== "0 Б/с")
        requestAnimationFrame(() => setTimeout(() => send("shown", { opening: n, at: Date.now(), frames, untrue: [...untrue], ...look() }), 0));
      else requestAnimationFrame(wait);
    };
    wait();
  };
  document.addEventListener("visibilitychange", () => document.visibilityState === "visible" && watch());
  if (document.visibilityState === "visible") watch();
  // When the running rows are first in the document, shown or not ("<tag> rows {...}").
  const rows = new MutationObserver(() => {
    if (!look().rows) return;
    rows.disconnect();
    send("rows", { at: Date.now(), visible: document.visibilityState === "visible" });
  });
  rows.observe(document.body, { subtree: true, childList: true });
})();
""" % tag
