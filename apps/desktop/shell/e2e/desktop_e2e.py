#!/usr/bin/python3
"""End-to-end test of rurov-desktop on a virtual display.

Runs itself inside a session bus of its own (dbus-run-session), starts Xvfb
with openbox, a mock tray host (org.kde.StatusNotifierWatcher) and a mock
notification daemon from python3-dbusmock (testing/python/rurov_harness.py),
then drives the program the way a user and the desktop
would, and saves a screenshot of the main window.

  desktop_e2e.py --program rurov-desktop-e2e --out <folder for the screenshot>
                 [--scenario main|start-race|no-tray|one-data-folder]

start-race: a second start while the first one is still starting up.
one-data-folder: two starts on one data folder with different runtime folders.
no-tray: a desktop without a tray host (no watcher, and a watcher that has
no host registered).
"""

import argparse
import fcntl
import functools
import http.server
import os
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import dbus

# The harness the real-window tests share with bench/desktop; the scripts
# that import this one find its names here too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "python"))
from rurov_harness import (DEADLINE, Display, http_plan, in_private_bus, task_row, wait_for,  # noqa: E402,F401
                           write_tasks)

SCREEN_W, SCREEN_H = 1600, 1000


class Trickle(http.server.BaseHTTPRequestHandler):
    """A large file sent at a steady rate, so its download keeps reporting
    progress: RATE bytes a second in writes STEP seconds apart, until SIZE
    bytes are sent or the server's `stopping` event is set."""

    SIZE = 256 * 1024 * 1024
    RATE = 256 * 1024
    STEP = 0.1

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Content-Length", str(self.SIZE))
        self.end_headers()
        chunk = b"\0" * int(self.RATE * self.STEP)
        try:
            sent = 0
            while sent < self.SIZE and not self.server.stopping.wait(self.STEP):
                self.wfile.write(chunk)
                sent += len(chunk)
        except OSError:
            pass

    def log_message(self, *args):
        pass


def finished_tasks(env, columns, finished=("completed", "failed")):
    """The program's task rows (status first, then `columns`) once every task
    has reached one of the `finished` states; None before that."""
    db_path = os.path.join(env["XDG_DATA_HOME"], "app.rurov.desktop", "rurov.db")
    try:
        con = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=5)
        rows = con.execute("SELECT status, %s FROM tasks" % columns).fetchall()
        con.close()
    except sqlite3.Error:
        return None
    return rows if rows and all(r[0] in finished for r in rows) else None


def make_data_folder(dev, env):
    """Makes the program's data folder and database in `env`'s data home as a
    first start does, without a window: `rurov-dev commands` (the program's
    own start of its services) on that folder, asked nothing. Returns the
    database's path."""
    data = os.path.join(env["XDG_DATA_HOME"], "app.rurov.desktop")
    subprocess.run([dev, "commands", "--data", data], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True, timeout=DEADLINE)
    return os.path.join(data, "rurov.db")


def serve(folder):
    """A quiet local HTTP server for the files in `folder`, on a free port."""
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    handler.log_message = lambda *a: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def check(cond, message):
    if not cond:
        raise AssertionError(message)
    print("ok -", message, flush=True)


class Desktop(Display):
    """The virtual display with its tray host and notification daemon, and a
    home of its own for the program under test (removed on close)."""

    # tray_host: True for a watcher with a registered host, False for a
    # watcher without one, None for no watcher at all.
    def __init__(self, out_dir, tray_host=True):
        self.out_dir = out_dir
        self.tmp = tempfile.mkdtemp(prefix="rurov-e2e-")
        self.watcher_log = os.path.join(self.tmp, "watcher.log")
        os.makedirs(os.path.join(self.tmp, "run"), mode=0o700)
        try:
            super().__init__((SCREEN_W, SCREEN_H), tray_host=tray_host, watcher_log=self.watcher_log, extra_env=dict(
                HOME=self.tmp, XDG_DATA_HOME=os.path.join(self.tmp, "data"),
                XDG_CONFIG_HOME=os.path.join(self.tmp, "config"), XDG_RUNTIME_DIR=os.path.join(self.tmp, "run"),
                ASAN_OPTIONS="detect_leaks=0:abort_on_error=0", WEBKIT_DISABLE_COMPOSITING_MODE="1"))
        except BaseException:
            shutil.rmtree(self.tmp, ignore_errors=True)
            raise

    def host_state_read(self):
        """Whether a program has asked the watcher whether a tray host is there."""
        try:
            with open(self.watcher_log, encoding="utf-8") as fh:
                return "IsStatusNotifierHostRegistered" in fh.read()
        except FileNotFoundError:
            return False

    def fresh_env(self, name, **extra):
        """The program's environment with a runtime and data folder of its own."""
        home = os.path.join(self.tmp, name)
        env = dict(self.env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
                   **extra)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        return env

    def close(self):
        super().close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def open_file_limits(pid):
    """The (soft, hard) descriptor limits of a running process."""
    with open("/proc/%d/limits" % pid, encoding="utf-8") as fh:
        for line in fh:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return tuple(resource.RLIM_INFINITY if v == "unlimited" else int(v) for v in (soft, hard))
    raise AssertionError("no descriptor limit for %d" % pid)


def web_processes(pid):
    """The pids of the WebKit web processes that `pid` started."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as fh:
                stat = fh.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        if parent == pid and name.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


def log_rows(path):
    """The call log's complete lines, each split at its tabs. The program may
    be writing a line while it is read (the task list of a long history is
    megabytes): what follows the last newline is left for a later read, so a
    read never ends inside a line or inside a character."""
    try:
        with open(path, "rb") as fh:
            data = fh.read()
    except FileNotFoundError:
        return []
    data = data[:data.rfind(b"\n") + 1]
    return [line.split("\t") for line in data.decode("utf-8").split("\n")[:-1]]


def calls(mock, method):
    return [c for c in mock.GetCalls() if str(c[1]) == method]


def run(args):
    d = Desktop(args.out)
    try:
        log = os.path.join(d.tmp, "calls.log")
        env = dict(d.env, RUROV_E2E_LOG=log, RUROV_E2E_ACTIVE_DOWNLOADS="1",
                   RUROV_E2E_SCRIPT="window.webkit.messageHandlers.rurov.postMessage({cmd:'app_version',args:{}});"
                                    "window.webkit.messageHandlers.rurov.postMessage({cmd:'plugin:window|set_title',args:{}});"
                                    "window.webkit.messageHandlers.rurov.postMessage({cmd:'Analyze_url',args:{}});")

        # Without a display the program stops at once with its text.
        no_display = dict(env)
        no_display.pop("DISPLAY")
        no_display["XDG_RUNTIME_DIR"] = os.path.join(d.tmp, "run-nodisplay")
        os.makedirs(no_display["XDG_RUNTIME_DIR"], mode=0o700)
        r = subprocess.run([args.program], env=no_display, capture_output=True, text=True, timeout=DEADLINE)
        check(r.returncode == 101, "without a display the program exits 101 (got %d)" % r.returncode)
        check("не удалось запустить RUROV" in r.stderr, "and says so: " + r.stderr.strip())

        # Started with the usual soft descriptor limit of 1,024 (or less).
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        soft = 1024 if hard == resource.RLIM_INFINITY else min(1024, hard // 2)
        program = subprocess.Popen([args.program], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
        d.procs.append(program)
        wid, f = wait_for(lambda: d.viewable("RUROV"), "the main window")
        check((f["Width"], f["Height"]) == ("1200", "760"), "the main window RUROV is 1200x760 (%sx%s)" % (f["Width"], f["Height"]))
        limits = open_file_limits(program.pid)
        check(limits == (hard, hard), "the program raised its soft descriptor limit from %d to the hard limit %s" %
              (soft, limits))

        # The log also holds the page's own calls; wait for the three the script made.
        wanted = {"app_version", "plugin:window|set_title", "Analyze_url"}

        def script_answers():
            found = {a[1]: a for a in log_rows(log) if len(a) > 1 and a[1] in wanted}
            return found if len(found) == len(wanted) else None
        by_cmd = wait_for(script_answers, "the answers to the script's calls")
        version = os.environ["RUROV_VERSION"]
        check(by_cmd["app_version"][2:] == ["ok", f'"{version}"'], f"app_version answers \"{version}\" from the page")
        check(by_cmd["plugin:window|set_title"][2:] == ["err", '"Command plugin:window|set_title not allowed by ACL"'],
              "a built-in command outside the permissions is refused")
        check(by_cmd["Analyze_url"][2:] == ["err", '"Command Analyze_url not found"'],
              "an unknown command gets the not-found text")

        # Wait for the page to be drawn, then keep a picture of it.
        shot = os.path.join(args.out, "rurov-desktop-main.png")

        def drawn():
            d.screenshot(shot, f["Absolute upper-left X"], f["Absolute upper-left Y"], f["Width"], f["Height"])
            return d.painted(shot)
        wait_for(drawn, "the page drawn in the main window")
        check(os.path.getsize(shot) > 0, "screenshot saved to " + shot)

        # The tray item registered with the tray host.
        regs = wait_for(lambda: calls(d.watcher, "RegisterStatusNotifierItem"), "the tray registration")
        item = str(regs[0][2][0])
        check(item == "org.kde.StatusNotifierItem-%d-1" % program.pid, "the tray item registered as " + item)
        menu = dbus.Interface(d.bus.get_object(item, "/MenuBar"), "com.canonical.dbusmenu")
        rev, layout = menu.GetLayout(0, -1, [])
        labels = [str(child[1].get("label", "-")) for child in layout[2]]
        check(labels == ["Открыть RUROV", "Панель загрузок поверх окон", "-", "Выход"], "the tray menu: %s" % labels)
        wait_for(d.host_state_read, "the program asking the watcher whether a tray host is there")

        # A second start hands over, ends with 0 and the first raises its window.
        subprocess.run(["xdotool", "windowminimize", "--sync", str(wid)], env=d.env, timeout=DEADLINE)
        wait_for(lambda: d.info(wid).get("Map State") != "IsViewable", "the main window minimised")
        t0 = time.monotonic()
        second = subprocess.run([args.program], env=env, capture_output=True, timeout=DEADLINE)
        took = time.monotonic() - t0
        check(second.returncode == 0, "a second start exits 0 after %.2f s" % took)
        wait_for(lambda: d.info(wid).get("Map State") == "IsViewable", "the main window raised again")
        check(True, "the running instance shows its main window again")

        # The menu's panel item opens the mini panel in the bottom-right corner.
        check(len(web_processes(program.pid)) == 1, "one web process before the panel opens")
        menu.Event(2, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
        mini, mf = wait_for(lambda: d.viewable("RUROV - загрузки"), "the mini panel")
        wait_for(lambda: [a for a in log_rows(log) if a[0] == "mini"], "the panel's page calling the core")
        count = len(web_processes(program.pid))
        check(count == 1, "the panel shares the main window's web process (%d web processes)" % count)
        x, y = int(mf["Absolute upper-left X"]), int(mf["Absolute upper-left Y"])
        check((x, y) == (SCREEN_W - 388 - 6, SCREEN_H - 520 - 6) and (mf["Width"], mf["Height"]) == ("388", "520"),
              "the mini panel is 388x520 at (%d, %d)" % (x, y))

        # A click on the icon while the panel shows hides it.
        sni = dbus.Interface(d.bus.get_object(item, "/StatusNotifierItem"), "org.kde.StatusNotifierItem")
        sni.Activate(800, 10)
        wait_for(lambda: d.viewable("RUROV - загрузки") is None, "the mini panel hidden by a click")
        check(True, "a click on the tray icon hides the visible panel")
        check(d.window("RUROV - загрузки") != [], "the hidden panel keeps its window for the next opening")
        count = len(web_processes(program.pid))
        check(count == 1, "one web process after the panel was hidden (%d)" % count)

        # Closing the main window while downloads run keeps the program in the tray.
        d.press_close(wid, lambda: d.info(wid).get("Map State") != "IsViewable", "the main window hidden to the tray")
        notes = wait_for(lambda: calls(d.notifications, "Notify"), "the tray notification")
        summary, body = str(notes[0][2][3]), str(notes[0][2][4])
        check(summary == "RUROV работает в трее", "the notification says: " + summary)
        check(body == "Загрузки продолжаются. Щёлкните значок RUROV, чтобы увидеть их.", "with its body")
        check(program.poll() is None, "the program keeps running")

        # "Выход" ends the program with 0.
        menu.Event(4, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
        code = program.wait(DEADLINE)
        check(code == 0, "the tray menu's quit ends the program with 0")
    finally:
        d.close()


def start_race(args):
    """A second start while the first is still starting up: whichever of the two
    takes the instance lock lives on and shows its window, the other hands over
    and exits 0."""
    d = Desktop(args.out)
    try:
        for gap in (0.05, 0.2, 0.4):
            env = d.fresh_env("race-%03d" % int(gap * 1000))
            starts, errors = [], {}
            for i in range(2):
                if i:
                    time.sleep(gap)  # the gap between the two starts under test
                err_path = os.path.join(d.tmp, "race-%03d-%d.err" % (int(gap * 1000), i))
                with open(err_path, "wb") as err_file:
                    p = subprocess.Popen([args.program], env=env, stdout=subprocess.DEVNULL, stderr=err_file)
                d.procs.append(p)
                starts.append(p)
                errors[p.pid] = err_path

            def error_text(p):
                with open(errors[p.pid], encoding="utf-8", errors="replace") as fh:
                    return fh.read()[-2000:].strip()
            ended = wait_for(lambda: [p for p in starts if p.poll() is not None], "one of the two starts to end")
            check(len(ended) == 1, "%.2f s apart: exactly one of the two starts ends" % gap)
            gone, kept = ended[0], [p for p in starts if p is not ended[0]][0]
            check(gone.returncode == 0, "%.2f s apart: the start that handed over exits 0 (got %d %s)"
                  % (gap, gone.returncode, error_text(gone)))

            def shown():
                if kept.poll() is not None:
                    raise AssertionError("the running instance died with %d: %s" % (kept.returncode, error_text(kept)))
                return d.viewable("RUROV")
            wid, f = wait_for(shown, "the running instance's main window")
            check(True, "%.2f s apart: the running instance shows its window" % gap)
            if gap == 0.05:
                shot = os.path.join(args.out, "rurov-desktop-start-race.png")

                def drawn():
                    d.screenshot(shot, f["Absolute upper-left X"], f["Absolute upper-left Y"], f["Width"], f["Height"])
                    return d.painted(shot)
                wait_for(drawn, "the running instance's page drawn")
                check(True, "%.2f s apart: the running instance draws its page (%s)" % (gap, shot))
            # Nothing runs: closing the window ends the program with 0.
            d.press_close(wid, lambda: kept.poll() is not None, "the running instance to end")
            code = kept.returncode
            check(code == 0, "%.2f s apart: closing its window ends the running instance with 0" % gap)
    finally:
        d.close()


def answer_quit_question(d, keys, shot=None):
    """Waits for the question asked when the window is closed while downloads
    run, keeps a picture of it when `shot` names a file, then presses `keys`."""
    qid, qf = wait_for(lambda: d.viewable("Выход из RUROV"), "the quit question")
    if shot:
        time.sleep(0.5)  # drawn
        d.screenshot(shot, qf["Absolute upper-left X"], qf["Absolute upper-left Y"], qf["Width"], qf["Height"])
    subprocess.run(["xdotool", "windowactivate", "--sync", str(qid), "key", "--clearmodifiers"] + keys,
                   env=d.env, timeout=DEADLINE)
    return qid


def no_tray(args):
    """No tray host: closing the window while downloads run asks; keeping them
    minimises the window, never withdraws it; quitting ends the program."""
    for host, what in ((None, "no tray watcher"), (False, "a tray watcher without a host")):
        d = Desktop(args.out, tray_host=host)
        try:
            env = d.fresh_env("no-tray", RUROV_E2E_ACTIVE_DOWNLOADS="1")
            program = subprocess.Popen([args.program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            d.procs.append(program)
            wid, f = wait_for(lambda: d.viewable("RUROV"), "the main window")
            if host is not None:
                wait_for(d.host_state_read, "the program asking the watcher whether a tray host is there")
            d.press_close(wid, lambda: d.viewable("Выход из RUROV"), "the quit question")
            shot = os.path.join(args.out, "rurov-desktop-quit-question.png") if host is None else None
            answer_quit_question(d, ["Return"], shot)
            check(True, "%s: closing while downloads run asks first" % what)
            notes = wait_for(lambda: calls(d.notifications, "Notify"), "the notification")
            summary, body = str(notes[0][2][3]), str(notes[0][2][4])
            check(summary == "RUROV работает в фоне", "%s: the notification says: %s" % (what, summary))
            check(body == "Загрузки продолжаются в свёрнутом окне. Чтобы вернуться к нему, запустите RUROV ещё раз.",
                  "with its body, which names no panel: " + body)
            state = wait_for(lambda: d.wm_state(wid) != "Normal" and d.wm_state(wid), "the window to leave the screen")
            check(state == "Iconic", "%s: Enter keeps the downloads: the window is minimised, not withdrawn (%s)"
                  % (what, state))
            check(program.poll() is None, "%s: the program keeps running" % what)
            # The window comes back the usual way: a second start raises it.
            second = subprocess.run([args.program], env=env, capture_output=True, timeout=DEADLINE)
            check(second.returncode == 0, "%s: a second start exits 0" % what)
            wait_for(lambda: d.wm_state(wid) == "Normal" and d.info(wid).get("Map State") == "IsViewable",
                     "the window back on screen")
            check(True, "%s: the window is back on screen" % what)
            if host is None:
                g = d.info(wid)
                time.sleep(1)  # let the page paint for the picture
                d.screenshot(os.path.join(args.out, "rurov-desktop-no-tray.png"), g["Absolute upper-left X"],
                             g["Absolute upper-left Y"], g["Width"], g["Height"])
            # Asked again, the other answer ends the program.
            d.press_close(wid, lambda: d.viewable("Выход из RUROV"), "the quit question again")
            answer_quit_question(d, ["Tab", "space"])
            code = program.wait(DEADLINE)
            check(code == 0, "%s: «Выйти» ends the program with 0" % what)
        finally:
            d.close()


def one_data_folder(args):
    """Two starts on one data folder whose environments give different runtime
    folders: the second hands over to the first and ends; a start that finds
    the folder held by a program that takes no hand-over says so and ends."""
    d = Desktop(args.out)
    try:
        env_a = d.fresh_env("shared")
        run_b = os.path.join(d.tmp, "shared", "run-b")
        os.makedirs(run_b, mode=0o700)
        env_b = dict(env_a, XDG_RUNTIME_DIR=run_b)
        first = subprocess.Popen([args.program], env=env_a, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.procs.append(first)
        wid, _ = wait_for(lambda: d.viewable("RUROV"), "the first start's main window")
        subprocess.run(["xdotool", "windowminimize", "--sync", str(wid)], env=d.env, timeout=DEADLINE)
        wait_for(lambda: d.info(wid).get("Map State") != "IsViewable", "the main window minimised")

        second = subprocess.run([args.program], env=env_b, capture_output=True, timeout=DEADLINE)
        check(second.returncode == 0, "a start with another runtime folder exits 0 (%d: %s)"
              % (second.returncode, second.stderr.decode(errors="replace").strip()))
        wait_for(lambda: d.info(wid).get("Map State") == "IsViewable", "the first start's window raised")
        check(True, "it handed over: the first start shows its main window again")
        check(first.poll() is None, "the first start keeps running")
        check(len(d.window("RUROV")) == 1, "one main window in all")
        check(os.listdir(run_b) == [], "the second start listened nowhere (%s)" % os.listdir(run_b))

        # Nothing runs: closing the window ends the program with 0.
        d.press_close(wid, lambda: first.poll() is not None, "the first start to end")
        check(first.returncode == 0, "closing its window ends the first start with 0")

        # A holder of the data folder that takes no hand-overs (a developer
        # tool working on it): a start says RUROV is already running and ends.
        lock_path = os.path.join(env_a["XDG_DATA_HOME"], "app.rurov.desktop", "rurov.lock")
        with open(lock_path, "r+b") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            lock.truncate(0)
            lock.write(b"\n")
            lock.flush()
            third = subprocess.run([args.program], env=env_b, capture_output=True, timeout=DEADLINE)
            err = third.stderr.decode(errors="replace")
            check(third.returncode == 0 and "RUROV уже запущен" in err,
                  "a start on a held folder says so and exits 0 (%d: %s)" % (third.returncode, err.strip()))
            notes = wait_for(lambda: calls(d.notifications, "Notify"), "the notification")
            check(str(notes[-1][2][3]) == "RUROV уже запущен", "and the desktop shows: " + str(notes[-1][2][3]))
            check(not d.window("RUROV"), "no window was made")
            check(os.listdir(run_b) == [], "and nothing listens in its runtime folder")

        # A lock file that is a folder with something in it cannot be made a
        # file again: the start opens no database, says why and ends.
        os.remove(lock_path)
        os.mkdir(lock_path)
        open(os.path.join(lock_path, "kept"), "w").close()
        db = os.path.join(env_a["XDG_DATA_HOME"], "app.rurov.desktop", "rurov.db")
        db_before = os.path.getmtime(db) if os.path.exists(db) else None
        fourth = subprocess.run([args.program], env=env_b, capture_output=True, timeout=DEADLINE)
        err = fourth.stderr.decode(errors="replace")
        check(fourth.returncode == 101 and "rurov.lock" in err,
              "a start whose lock file is a folder refuses (%d: %s)" % (fourth.returncode, err.strip()))
        notes = wait_for(lambda: [n for n in calls(d.notifications, "Notify")
                                  if str(n[2][3]) == "Не удалось запустить RUROV"], "the refusal's notification")
        check("rurov.lock" in str(notes[-1][2][4]), "and the desktop shows why: " + str(notes[-1][2][4]))
        check(not d.window("RUROV"), "no window was made")
        check((os.path.getmtime(db) if os.path.exists(db) else None) == db_before, "the database was not opened")
        check(os.path.exists(os.path.join(lock_path, "kept")), "what is in the folder stays")
    finally:
        d.close()


SCENARIOS = {"main": run, "start-race": start_race, "no-tray": no_tray, "one-data-folder": one_data_folder}


def main(run_checks=None, name="desktop end-to-end"):
    in_private_bus()
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--scenario", choices=sorted(SCENARIOS), default="main")
    ap.add_argument("--dev", help="rurov-dev, which makes a data folder without a window")
    args = ap.parse_args()
    if run_checks is None:
        run_checks = SCENARIOS[args.scenario]
        name += " (%s)" % args.scenario
    try:
        run_checks(args)
    except AssertionError as e:
        print("FAILED:", e, flush=True)
        return 1
    print(name + ": all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
