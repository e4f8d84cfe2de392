#!/usr/bin/python3
"""The real window with a long history: 20,000 tasks in the database, History
and every Downloads tab opened by clicks as a user does. Only the rows in view
(and a small margin) exist in the page, the mouse wheel brings the older rows,
each view opens at its top, and screenshots go to the build folder.

Runs inside a session bus of its own (started by the script itself):
  lists_e2e.py --program rurov-desktop-e2e --dev rurov-dev --out <folder for screenshots>
"""

import json
import os
import sqlite3
import subprocess
import sys
import time

from desktop_e2e import (DEADLINE, Desktop, check, http_plan, log_rows, main, make_data_folder, task_row, wait_for,
                         write_tasks)
from rurov_harness import SlowFileServer

# The tasks by status: (status, how many, name). Names carry the task's
# number, so the rows seen tell their order.
KINDS = [
    ("completed", 16_000, "Видео номер"),
    ("failed", 1_000, "Сбой номер"),
    ("paused", 1_500, "Пауза номер"),
    ("queued", 1_500, "Очередь номер"),
]
COUNT = sum(k[1] for k in KINDS)
FAILED = [k[1] for k in KINDS if k[0] == "failed"][0]
MAX_ROWS = 80

# Reports what the page shows every 200 ms as the name of a command the
# shell does not know: the call log keeps each name. Places are the centres
# of the sidebar's buttons and of the tabs, in window pixels.
PROBE = r"""
setInterval(() => {
  const main = document.querySelector("main");
  if (!main) return;
  const view = main.getBoundingClientRect();
  const centre = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
  const items = [...main.querySelectorAll("li")];
  const seen = items.filter((li) => {
    const r = li.getBoundingClientRect();
    return r.bottom > view.top && r.top < view.bottom;
  }).map((li) => li.querySelector(".truncate")?.textContent ?? "");
  const nav = Object.fromEntries([...document.querySelectorAll("nav button")].map((b) => [b.textContent.replace(/[0-9]+$/, ""), centre(b)]));
  const tabs = [...main.querySelectorAll('[role="tab"]')].map((t) => ({label: t.firstChild?.textContent ?? "", at: centre(t),
    selected: t.getAttribute("aria-selected") === "true", count: Number(t.querySelector("span")?.textContent ?? "-1")}));
  const last = items[items.length - 1];
  const lastRect = last?.getBoundingClientRect();
  const buttons = Object.fromEntries([...main.querySelectorAll("button")].filter((b) => b.textContent).map((b) => [b.textContent, centre(b)]));
  const state = {heading: document.querySelector("main h1")?.textContent ?? "", rows: items.length,
                 nodes: document.getElementsByTagName("*").length, seen, scrollTop: main.scrollTop,
                 scrollable: main.scrollHeight - main.clientHeight, nav, tabs, buttons,
                 last: last?.querySelector(".truncate")?.textContent ?? "",
                 lastShown: !!lastRect && lastRect.top >= view.top && lastRect.bottom <= view.bottom + 1,
                 lastAt: lastRect ? centre(last.querySelector(".truncate") ?? last) : null,
                 firstAt: (() => { const li = items.find((li) => li.getBoundingClientRect().top >= view.top);
                                   return li ? centre(li.querySelector(".truncate") ?? li) : null; })(),
                 status: main.querySelector('[role="status"]')?.textContent ?? "",
                 note: main.querySelector("h1")?.parentElement?.textContent ?? "",
                 text: main.textContent.slice(0, 400)};
  window.webkit.messageHandlers.rurov.postMessage({cmd: "probe " + JSON.stringify(state), args: {}});
}, 200);
"""


# A failed task's error text: every third one long enough to wrap over
# several lines, so that its row is taller than the list's estimate. The
# newest carries a right-to-left override, as a row stored by an older build
# may (a tool's error line with a title in it): the row shows it as an escape.
OVERRIDE = "\u202e"
OVERRIDE_SHOWN = "\\u{202e}"


def failure(n):
    text = "Сетевая ошибка: сервер не ответил"
    if n == FAILED - 1:
        text = "Ошибка yt-dlp: " + OVERRIDE + "4pm.exe"
    if n % 3 == 0:
        text += " - " + "сервер закрыл соединение до конца ответа, повторите позже; " * 6 + "номер %d" % n
    return text


def fill_tasks(db_path, link, folder):
    now = int(time.time() * 1000)
    rows = []
    i = 0
    for status, count, name in KINDS:
        for n in range(count):
            url = f"{link}/{i}.mp4"
            done = status == "completed"
            rows.append(task_row(f"task-{i:05d}", url, title=f"{name} {n}", plan_json=http_plan(url, 1048576),
                                 status=status, output_path=os.path.join(folder, f"{name} {n}.mp4"),
                                 bytes_done=1048576 if done else 0, bytes_total=1048576,
                                 error_json=json.dumps(failure(n)) if status == "failed" else None,
                                 created_at=now - i * 1000, updated_at=now - i * 1000,
                                 completed_at=now - n * 1000 if done else None))
            i += 1
    write_tasks(db_path, rows)


def numbers(seen):
    return [int(t.rsplit(" ", 1)[1]) for t in seen if t]


def run(args):
    d = Desktop(args.out)
    # The queued tasks that start stay running.
    server = SlowFileServer(1048576)
    try:
        log = os.path.join(d.tmp, "calls.log")

        def answered(cmd):
            return [r for r in log_rows(log) if len(r) >= 4 and r[1] == cmd]

        def probe():
            lines = [f[1] for f in log_rows(log) if len(f) >= 4 and f[1].startswith("probe ")]
            return json.loads(lines[-1][len("probe "):]) if lines else None

        # The database is made without a window; the tasks go in before the start.
        env = dict(d.env, RUROV_E2E_LOG=log, RUROV_ALLOW_LOCAL="1")
        db = make_data_folder(args.dev, env)
        fill_tasks(db, server.url, os.path.join(d.tmp, "Downloads", "RUROV"))

        errors = open(os.path.join(d.tmp, "program.log"), "w")
        program = subprocess.Popen([args.program], env=dict(env, RUROV_E2E_SCRIPT=PROBE), cwd=d.tmp,
                                   stdout=errors, stderr=subprocess.STDOUT)
        d.procs.append(program)
        wid, f = wait_for(lambda: d.viewable("RUROV"), "the main window")
        ox, oy = int(f["Absolute upper-left X"]), int(f["Absolute upper-left Y"])
        listed = wait_for(lambda: answered("list_tasks"), "the task list", timeout=120)
        check(listed[0][2] == "ok", "the page listed the tasks")
        wait_for(lambda: (probe() or {}).get("heading") == "Обзор", "the overview", timeout=120)

        def click(at):
            subprocess.run(["xdotool", "mousemove", "--sync", str(ox + at[0]), str(oy + at[1]), "click", "1"],
                           env=d.env, timeout=DEADLINE)

        def wheel_down(times):
            subprocess.run(["xdotool", "mousemove", "--sync", str(ox + 700), str(oy + 450)], env=d.env,
                           timeout=DEADLINE)
            for _ in range(times):
                subprocess.run(["xdotool", "click", "--repeat", "40", "--delay", "5", "5"], env=d.env,
                               timeout=DEADLINE)

        def shot(name):
            g = d.info(wid)
            path = os.path.join(args.out, name)
            d.screenshot(path, g["Absolute upper-left X"], g["Absolute upper-left Y"], g["Width"], g["Height"])
            check(os.path.getsize(path) > 0, "screenshot saved to " + path)

        def failed(what):
            print("the page showed:", json.dumps(probe(), ensure_ascii=False)[:800], flush=True)
            print("the program:", program.poll(), open(errors.name).read()[:6000], flush=True)
            g = d.info(wid)
            if "Width" in g:
                d.screenshot(os.path.join(args.out, "rurov-e2e-lists-failed.png"), g["Absolute upper-left X"],
                             g["Absolute upper-left Y"], g["Width"], g["Height"])

        def open_view(label, ready):
            """Clicks the sidebar's button until the view shows; `ready` then picks the state to return."""
            def shown():
                p = probe() or {}
                if p.get("heading") != label:
                    if label in p.get("nav", {}):
                        click(p["nav"][label])
                    time.sleep(1)
                    return None
                return ready(p)
            try:
                return wait_for(shown, label + " with its rows", timeout=120)
            except AssertionError:
                failed(label)
                raise

        # History: the newest task first, a bounded number of rows in the page.
        p = open_view("История", lambda p: p if p.get("seen") else None)
        check(p["scrollTop"] == 0, "History opens at its top")
        check(p["seen"][0] == "Видео номер 0", "History starts with the newest task")
        check(p["rows"] < MAX_ROWS, "History keeps %d of %d rows in the page (%d nodes)" % (p["rows"], COUNT, p["nodes"]))
        shot("rurov-e2e-history-20000.png")

        # The mouse wheel over the list: older rows come, still few in the page.
        wheel_down(6)

        def scrolled():
            q = probe() or {}
            seen = q.get("seen") or []
            return q if q.get("scrollTop", 0) > 1000 and seen and seen[0] != "Видео номер 0" else None

        q = wait_for(scrolled, "History scrolled by the wheel")
        n = numbers(q["seen"])
        check(n == list(range(n[0], n[0] + len(n))), "scrolled to rows %d-%d, in order" % (n[0], n[-1]))
        check(q["rows"] < MAX_ROWS, "after scrolling %d rows are in the page" % q["rows"])
        shot("rurov-e2e-history-20000-scrolled.png")

        # Downloads, opened from the scrolled History: at its top, and each
        # tab a windowed list of its own tasks.
        p = open_view("Загрузки", lambda p: p if p.get("tabs") else None)
        check(p["scrollTop"] == 0, "Downloads opens at its top after the scrolled History (%d)" % p["scrollTop"])
        expected = {"Завершённые": ("Видео номер", 16_000), "Ошибки": ("Сбой номер", 1_000),
                    "На паузе": ("Пауза номер", 1_500)}
        for tab in ["Активные", "В очереди", "Завершённые", "Ошибки", "На паузе"]:
            def tab_shown():
                q = probe() or {}
                mine = [t for t in q.get("tabs", []) if t["label"] == tab]
                if not mine:
                    return None
                if not mine[0]["selected"]:
                    click(mine[0]["at"])
                    time.sleep(1)
                    return None
                return q if q.get("seen") and q["seen"][0] else None
            try:
                q = wait_for(tab_shown, "the tab " + tab, timeout=120)
            except AssertionError:
                failed(tab)
                raise
            count = [t for t in q["tabs"] if t["label"] == tab][0]["count"]
            check(q["rows"] < MAX_ROWS and q["rows"] <= count,
                  "%s: %d of %d tasks in the page (%d nodes)" % (tab, q["rows"], count, q["nodes"]))
            if tab in expected:
                name, total = expected[tab]
                check(count == total, "%s counts %d tasks" % (tab, count))
                n = numbers(q["seen"])
                check(all(s.startswith(name) for s in q["seen"]) and n[0] in (0, total - 1) and
                      all(abs(b - a) == 1 for a, b in zip(n, n[1:])),
                      "%s shows its own tasks from one end, in order: %s" % (tab, q["seen"][:3]))
            else:
                # The queued tasks that started, and those still waiting.
                check(all(s.startswith("Очередь номер") for s in q["seen"]), "%s shows the queued tasks" % tab)
            if tab == "Ошибки":
                check(OVERRIDE_SHOWN + "4pm.exe" in q["text"] and OVERRIDE not in q["text"],
                      "the newest error shows its override as an escape")
            shot("rurov-e2e-downloads-%s.png" % tab.replace(" ", "-"))

        # The long tab scrolled down, then History again: it opens at its top.
        click([t for t in probe()["tabs"] if t["label"] == "Завершённые"][0]["at"])
        wait_for(lambda: [t for t in (probe() or {}).get("tabs", []) if t["label"] == "Завершённые" and t["selected"]],
                 "the completed tab")
        wheel_down(3)
        q = wait_for(lambda: (lambda q: q if q.get("scrollTop", 0) > 1000 else None)(probe() or {}),
                     "the completed tab scrolled")
        check(q["rows"] < MAX_ROWS, "after scrolling the completed tab %d rows are in the page" % q["rows"])
        p = open_view("История", lambda p: p if p.get("seen") else None)
        check(p["scrollTop"] == 0 and p["seen"][0] == "Видео номер 0",
              "History opens at its top after the scrolled Downloads (%d, %s)" % (p["scrollTop"], p["seen"][0]))

        def key(name):
            subprocess.run(["xdotool", "key", name], env=d.env, timeout=DEADLINE)

        def settled(pred, what):
            """The probe's state once `pred` holds for two reports in a row."""
            seen = []

            def steady():
                q = probe() or {}
                seen.append(bool(pred(q)))
                return q if seen[-2:] == [True, True] else None
            try:
                return wait_for(steady, what, timeout=120)
            except AssertionError:
                failed(what)
                raise

        def failed_tab():
            q = probe() or {}
            mine = [t for t in q.get("tabs", []) if t["label"] == "Ошибки"]
            if mine and not mine[0]["selected"]:
                click(mine[0]["at"])
                time.sleep(1)
                return None
            return q if mine and q.get("seen") and q["seen"][0] else None

        # A fresh visit to the failed tasks, whose rows with long error texts
        # wrap taller than estimated: the first End shows the last row whole,
        # at the very end.
        open_view("Загрузки", lambda p: p if p.get("tabs") else None)
        wait_for(failed_tab, "the failed tab of a fresh visit", timeout=120)
        click(probe()["firstAt"])
        key("End")
        q = settled(lambda q: q.get("scrollTop", 0) > 1000 and q.get("last") == "Сбой номер 0" and q.get("lastShown")
                    and q["scrollTop"] >= q["scrollable"] - 1, "the first End at the true end")
        check(True, "End reached the last row, shown whole (%d of %d px)" % (q["scrollTop"], q["scrollable"]))
        shot("rurov-e2e-downloads-end.png")

        # Home, a click on a row, then the wheel takes that row out of the
        # page: the page keys still scroll the list.
        key("Home")
        settled(lambda q: q.get("scrollTop") == 0, "Home at the top")
        click(probe()["firstAt"])
        wheel_down(3)
        tops = []

        def still(q):
            # The wheel's scrolling has ended: the same offset twice.
            tops.append(q.get("scrollTop", 0))
            return tops[-1] > 3000 and tops[-2:-1] == tops[-1:]
        q = settled(still, "the clicked row scrolled out by the wheel")
        before = q["scrollTop"]
        key("Next")
        q = settled(lambda q: q.get("scrollTop", 0) > before + 300, "PageDown after the clicked row left")
        check(True, "PageDown scrolled from %d to %d" % (before, q["scrollTop"]))
        before = q["scrollTop"]
        key("Prior")
        q = settled(lambda q: q.get("scrollTop", before) < before - 300, "PageUp")
        key("End")
        settled(lambda q: q.get("scrollTop", 0) >= q.get("scrollable", 1) - 1 and q.get("lastShown"), "End again")
        key("Home")
        settled(lambda q: q.get("scrollTop") == 0, "Home again")
        check(True, "PageDown, PageUp, End and Home scroll the list after the clicked row left the page")

        # Clearing the history: the confirmation counts the entries, progress
        # shows while it runs, and a second clearing cannot start.
        finished = 16_000 + 1_000
        p = open_view("История", lambda p: p if p.get("seen") else None)
        clear_at = p["buttons"]["Очистить историю"]
        click(clear_at)
        p = settled(lambda q: "Да, очистить" in q.get("buttons", {}), "the confirmation")
        check("Записей в истории: %d." % finished in p["note"], "the confirmation counts the entries: " + p["note"][:120])
        started = time.time()
        click(p["buttons"]["Да, очистить"])
        q = settled(lambda q: q.get("status", "").startswith("Очищаю историю:"), "the clearing's progress")
        check(q["status"].endswith(" из %d" % finished) and "Очистить историю" not in q["buttons"]
              and "Да, очистить" not in q["buttons"],
              "progress shows (%s) and no clearing is offered while one runs" % q["status"])
        shot("rurov-e2e-history-clearing.png")
        # Where the clear button stood, a click starts nothing.
        click(clear_at)

        # The clearing goes on to the end, one clearing: the count grows
        # towards the same total, and then History is empty, the database
        # holds none of the finished tasks and the unfinished ones stay.
        counts = []

        def cleared():
            q = probe() or {}
            status = q.get("status", "")
            if status:
                if not status.endswith(" из %d" % finished) or "Очистить историю" in q.get("buttons", {}):
                    raise AssertionError("not one clearing under way: %r" % status)
                counts.append(int(status.split(":")[1].split()[0]))
                return None
            return q if "История пока пуста" in q.get("text", "") else None
        q = wait_for(cleared, "the whole history cleared", timeout=240)
        took = time.time() - started
        calls = answered("remove_tasks")
        check(counts == sorted(counts) and calls and all(r[2] == "ok" for r in calls),
              "%d entries cleared in %.1f s in %d calls, each answered ok; the count grew: %s" % (
                  finished, took, len(calls), counts[:3] + ["..."] + counts[-2:]))
        left = sqlite3.connect(db)
        statuses = dict(left.execute("SELECT status, count(*) FROM tasks GROUP BY status").fetchall())
        left.close()
        check(not {"completed", "failed", "canceled"} & set(statuses)
              and sum(statuses.values()) == COUNT - finished,
              "the database holds the unfinished tasks only: %s" % statuses)
        shot("rurov-e2e-history-cleared.png")
        check(program.poll() is None, "the program is still running")
    finally:
        server.close()
        d.close()


if __name__ == "__main__":
    sys.exit(main(run, "long lists end-to-end"))
