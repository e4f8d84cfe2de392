#!/usr/bin/python3
"""The mini panel kept between openings, and quitting on a desktop without a
tray, in the real window.

mini: 20,000 finished tasks, three running downloads and one queued. The
panel's page is made hidden soon after the start and reads the task list
before anything opens it. The panel is opened and hidden five times from the
tray icon: every opening, the first too, is watched from its first frame and
comes to the running rows and the speed without ever reading "Нет активных
загрузок", "Очередь пуста", the idle speed line or "0 Б/с", and without
reading the task list again; the web process holds no more memory after the
fifth opening than after the first (within 30 MiB).

quit: no tray watcher, one running download. Closing the window asks;
«Выйти» ends the program, the download is stored queued with its progress,
and the next start goes on with it although auto-resume is off.

Runs itself inside a session bus of its own:
  window_rules_e2e.py --program rurov-desktop-e2e --dev rurov-dev --out <folder for screenshots> --scenario mini|quit
"""

import argparse
import http.server
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time

import dbus

from desktop_e2e import (DEADLINE, SCREEN_H, Desktop, Trickle, answer_quit_question, check, http_plan,
                         in_private_bus, log_rows, make_data_folder, task_row, web_processes, wait_for,
                         write_tasks)
import rurov_harness  # noqa: E402  (on the path once desktop_e2e is imported)

FINISHED = 20_000
RUNNING = 3  # the default of downloads at once
QUEUED = 1

# The panel's first frame with running rows and a speed at each opening
# ("probe shown {...}" in the call log).
MINI_PROBE = rurov_harness.mini_opening_probe("probe")


def serve_trickle():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Trickle)
    server.stopping = threading.Event()
    server.daemon_threads = True
    server.url = "http://127.0.0.1:%d" % server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def video(i, status, link, folder):
    """The row of task `i`: a finished file of 1 MiB, or a queued download of
    the slow file."""
    url = f"{link}/{i}.mp4"
    done = status == "completed"
    size = 1048576 if done else Trickle.SIZE
    at = int(time.time() * 1000) - i * 1000
    return task_row(f"task-{i:05d}", url, title=f"Видео номер {i}", plan_json=http_plan(url, size),
                    status=status, output_path=os.path.join(folder, f"Видео номер {i}.mp4"),
                    bytes_done=size if done else 0, bytes_total=size, created_at=at, updated_at=at,
                    completed_at=at if done else None)


def fresh_data(d, dev, name):
    """A fresh data folder of its own (`name`) with its database made, for a
    program that logs its calls; returns the call log, the environment and
    the database's path."""
    log = os.path.join(d.tmp, "calls.log")
    env = d.fresh_env(name, RUROV_E2E_LOG=log, RUROV_ALLOW_LOCAL="1")
    return log, env, make_data_folder(dev, env)


def db_rows(db, query, args=()):
    try:
        con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5)
        rows = con.execute(query, args).fetchall()
        con.close()
        return rows
    except sqlite3.Error:
        return []


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def mini(args):
    d = Desktop(args.out)
    server = serve_trickle()
    try:
        log, env, db = fresh_data(d, args.dev, "mini")
        link = server.url
        write_tasks(db, [video(i, "completed" if i >= RUNNING + QUEUED else "queued", link, d.tmp)
                         for i in range(FINISHED + RUNNING + QUEUED)])

        program = subprocess.Popen([args.program], env=dict(env, RUROV_E2E_MINI_SCRIPT=MINI_PROBE),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.procs.append(program)
        wait_for(lambda: d.viewable("RUROV"), "the main window")
        wait_for(lambda: len(db_rows(db, "SELECT id FROM tasks WHERE status = 'downloading'")) == RUNNING,
                 "three downloads running", timeout=120)
        check(len(db_rows(db, "SELECT id FROM tasks WHERE status = 'queued'")) == QUEUED, "one download queued")
        item = "org.kde.StatusNotifierItem-%d-1" % program.pid
        wait_for(lambda: item in d.tray_items(), "the tray item")
        sni = dbus.Interface(d.bus.get_object(item, "/StatusNotifierItem"), "org.kde.StatusNotifierItem")

        def shown(n):
            found = [json.loads(r[1][len("probe shown "):]) for r in log_rows(log)
                     if r[0] == "mini" and r[1].startswith("probe shown ")]
            return [s for s in found if s["opening"] == n]

        def lists():
            return len([r for r in log_rows(log) if r[0] == "mini" and r[1] == "list_tasks"])

        # The panel's page, made hidden after the start, reads its list
        # before anything opens it.
        wait_for(lambda: lists() == 1, "the hidden panel's task list", timeout=120)
        check(d.viewable("RUROV - загрузки") is None, "the panel's page was made hidden, unasked")
        web = None
        memory = {}
        for n in range(1, 6):
            sni.Activate(800, SCREEN_H - 10)
            mid, mf = wait_for(lambda: d.viewable("RUROV - загрузки"), "the mini panel, opening %d" % n)
            report = wait_for(lambda: shown(n), "the running rows in opening %d" % n, timeout=120)[0]
            check(report["rows"] == RUNNING and not report["untrue"],
                  "opening %d shows the %d running rows and the speed %s (in frame %d of the opening) and "
                  "never an empty list, an empty queue or no speed (%s)"
                  % (n, report["rows"], report["speed"], report["frames"], report["untrue"] or "none"))
            check(lists() == 1, "opening %d reads no task list of its own (the page was made and kept)" % n)
            if n == 1:
                wait_for(lambda: d.viewable("RUROV - загрузки"), "the panel")
                web = web_processes(program.pid)
                check(len(web) == 1, "the panel shares the main window's web process")
            if n == 2:
                shot = os.path.join(args.out, "rurov-desktop-mini-second-opening.png")
                d.screenshot(shot, mf["Absolute upper-left X"], mf["Absolute upper-left Y"], mf["Width"], mf["Height"])
                check(d.painted(shot), "the second opening drawn (%s)" % shot)
            if n in (1, 5):
                time.sleep(3)  # the page settles
                memory[n] = rss_kib(web[0])
            time.sleep(1)  # apart from a double click
            sni.Activate(800, SCREEN_H - 10)
            wait_for(lambda: d.viewable("RUROV - загрузки") is None, "the panel hidden, opening %d" % n)
            time.sleep(1)
        grew = (memory[5] - memory[1]) / 1024
        check(grew < 30, "the web process after five openings: %+.1f MiB against the first (%.0f → %.0f MiB)"
              % (grew, memory[1] / 1024, memory[5] / 1024))
        check(program.poll() is None, "the program runs on")
    finally:
        server.stopping.set()
        server.shutdown()
        d.close()


def quit_resumes(args):
    d = Desktop(args.out, tray_host=None)
    server = serve_trickle()
    try:
        log, env, db = fresh_data(d, args.dev, "quit")
        link = server.url
        write_tasks(db, [video(0, "queued", link, d.tmp)])
        check(db_rows(db, "SELECT value FROM settings WHERE key = 'auto_resume'") in ([], [("false",)]),
              "auto-resume is off")

        def status():
            rows = db_rows(db, "SELECT status, bytes_done FROM tasks WHERE id = 'task-00000'")
            return rows[0] if rows else (None, 0)

        program = subprocess.Popen([args.program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.procs.append(program)
        wid, _ = wait_for(lambda: d.viewable("RUROV"), "the main window")
        wait_for(lambda: status()[0] == "downloading" and status()[1] > 0, "the download running", timeout=120)
        d.press_close(wid, lambda: d.viewable("Выход из RUROV"), "the quit question")
        answer_quit_question(d, ["Tab", "space"])
        code = program.wait(DEADLINE)
        check(code == 0, "«Выйти» ends the program with 0")
        st, done = status()
        check(st == "queued" and done > 0, "the download was paused with its progress and stored to go on "
              "(%s, %d bytes)" % (st, done))

        again = subprocess.Popen([args.program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.procs.append(again)
        wid, _ = wait_for(lambda: d.viewable("RUROV"), "the main window of the next start")
        wait_for(lambda: status()[0] == "downloading", "the download going on", timeout=120)
        check(True, "the next start goes on with the download although auto-resume is off")
        d.press_close(wid, lambda: d.viewable("Выход из RUROV"), "the quit question")
        answer_quit_question(d, ["Tab", "space"])
        check(again.wait(DEADLINE) == 0, "and quits again the same way")
    finally:
        server.stopping.set()
        server.shutdown()
        d.close()


SCENARIOS = {"mini": mini, "quit": quit_resumes}


def main():
    in_private_bus()
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--scenario", choices=sorted(SCENARIOS), required=True)
    ap.add_argument("--dev", required=True, help="rurov-dev, which makes a data folder without a window")
    args = ap.parse_args()
    try:
        SCENARIOS[args.scenario](args)
    except AssertionError as e:
        print("FAILED:", e, flush=True)
        return 1
    print("window rules end-to-end (%s): all checks passed" % args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
