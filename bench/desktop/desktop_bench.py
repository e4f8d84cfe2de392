#!/usr/bin/python3
"""rurov-desktop on a virtual display, measured as a user meets it (see run.sh).

The program is the e2e build of rurov-desktop: its script hook puts a small
probe into the page that reports times and states through the call log, and
clicks and keys come from xdotool. Times that start at a click or a key run
from just before xdotool is started to the end of the first frame after the
page has changed (a task queued from requestAnimationFrame), both read from
the wall clock.
"""

import argparse
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import dbus

# The harness the desktop's real-window tests use, and their slow file server.
_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "testing", "python"))
sys.path.insert(0, os.path.join(_ROOT, "apps", "desktop", "shell", "e2e"))
import rurov_harness  # noqa: E402
from bench_media import (TrickleHandler, fill_finished, fill_running, fill_streams, make_streams,  # noqa: E402
                         serve_quietly)
from bench_program import Program, Screen, wait_for  # noqa: E402
from rurov_harness import in_private_bus, write_tasks  # noqa: E402

RUNS = 3
TASKS = 20_000


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def verdict(value, target):
    return "ok" if value < target else "OVER"


def first_start(screen, program, home):
    """Starts and stops the program once, leaving its database; returns its path."""
    p = Program(screen, program, home)
    wait_for(lambda: p.answered("list_tasks"), "the first start's task list")
    if screen.watcher is not None:
        wait_for(lambda: [i for i in screen.tray_items() if i.endswith("-%d-1" % p.proc.pid)], "the tray item")
    p.stop()
    return os.path.join(home, "data", "app.rurov.desktop", "rurov.db")


def start_to_overview(screen, program, home):
    """Seconds from start to the window mapped, to the first task list
    answered, and to a drawn Overview that answers a click; then the whole
    program's memory at rest, and how long the GTK main loop was held between
    the window mapped and the click answered (the longest hold and all holds
    of 50 ms or more together, ms)."""
    stalls = os.path.join(home, "stalls.log")
    if os.path.exists(stalls):
        os.remove(stalls)
    p = Program(screen, program, home, extra_env={"RUROV_E2E_STALLS": stalls})
    try:
        p.wait_window()
        mapped = time.time() - p.started
        listed = None

        def note_list():
            nonlocal listed
            if listed is None and p.began_answer("list_tasks"):
                listed = time.time() - p.started

        # One click as soon as the Overview is drawn (a stream of clicks on
        # a page that is still loading slows it down); the time is when the
        # page has handled it and drawn the next frame.
        drawn = wait_for(lambda: note_list() or (p.alive() and p.reports("overview")), "the Overview drawn",
                         step=0.01)[0]["at"] / 1000 - p.started
        p.click([430, 74])  # the Overview's heading
        ready = wait_for(lambda: note_list() or p.reports("ready"), "the Overview answering a click", step=0.01)
        used = p.cpu_seconds()  # the CPU the start took, by process
        if listed is None:
            wait_for(lambda: p.began_answer("list_tasks"), "the task list")
            listed = time.time() - p.started
        clicked = ready[0]["at"] / 1000 - p.started
        time.sleep(5)
        # Before the click, and in the 5 s after it (the mini panel's
        # hidden page is made and reads its list then).
        held = (main_loop_held(stalls, p.started + mapped, p.started + clicked),
                main_loop_held(stalls, p.started + clicked, p.started + clicked + 5))
        return mapped, listed, clicked, p.memory_kib(), drawn, used, held
    finally:
        p.stop()


def main_loop_held(path, begin, end):
    """The holds of the GTK main loop of 50 ms or more that ended between
    `begin` and `end` (seconds since 1970), from the e2e program's
    RUROV_E2E_STALLS lines (when the loop was free again, how long it had been
    held, the main thread's CPU meanwhile): the longest hold and all of them
    together (ms), and the same in the main thread's CPU, which a loaded
    machine's waits for a core do not swell."""
    holds = []
    try:
        with open(path) as fh:
            for line in fh:
                at, ms, cpu = (int(x) for x in line.split())
                if begin <= at / 1000 <= end:
                    holds.append((ms, cpu))
    except (FileNotFoundError, ValueError):
        pass
    if not holds:
        return 0, 0, 0, 0
    return (max(h[0] for h in holds), sum(h[0] for h in holds), max(h[1] for h in holds), sum(h[1] for h in holds))


def bare_start(screen, bare, home):
    """One start of the floor, a bare GTK window with one WebKitWebView (see
    bare_webview.c): seconds to its window mapped, seen as the program's is,
    and to its one-line page drawn (its second animation frame, the page's own
    clock). Its own map event's time is the third figure."""
    title = "bare webview"
    env = dict(screen.env, HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"))
    started = time.time()
    proc = subprocess.Popen(Program.prefix + [bare, title], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
    reader.start()
    try:
        wait_for(lambda: screen.origin(title), "the bare window", step=0.005)
        mapped = time.time() - started
        drawn = wait_for(lambda: [line for line in lines if line.startswith("drawn ")], "the bare page drawn")[0]
        own = [line for line in lines if line.startswith("mapped ")]
        return mapped, int(drawn.split()[1]) / 1000 - started, (int(own[0].split()[1]) / 1000 - started) if own else None
    finally:
        proc.terminate()
        proc.wait(30)
        reader.join(5)


def measure_start(screen, program, home, label, bare=None, bare_home=None):
    """Three starts of the program, each after one start of the floor when
    the bench build has it; the program's figures as ms and as ratios to the
    floor's (the medians of each)."""
    floor, results = [], []
    for _ in range(RUNS):
        if bare:
            floor.append(bare_start(screen, bare, bare_home))
        results.append(start_to_overview(screen, program, home))
    mapped, listed, ready = (statistics.median(r[i] for r in results) for i in range(3))
    rss, pss, anon = (statistics.median(r[3][i] for r in results) / 1024 for i in range(3))
    drawn = statistics.median(r[4] for r in results)
    print(f"  start, {label}: window mapped {mapped * 1000:.0f} ms, first list_tasks answered {listed * 1000:.0f} ms "
          f"(seen in the call log; target < 300 ms {verdict(listed, 0.3)}), Overview drawn {drawn * 1000:.0f} ms and answering a click {ready * 1000:.0f} ms "
          f"(median of {RUNS}; the first start {results[0][2] * 1000:.0f} ms)   target < 1200 ms  {verdict(ready, 1.2)}")
    if floor:
        bare_mapped, bare_drawn = (statistics.median(f[i] for f in floor) for i in range(2))
        print(f"    the floor, a bare WebKitWebView, in turn with these starts: window mapped {bare_mapped * 1000:.0f} ms "
              f"({', '.join(f'{f[0] * 1000:.0f}' for f in floor)}; its own map event "
              f"{', '.join(f'{f[2] * 1000:.0f}' if f[2] is not None else '-' for f in floor)}), page drawn "
              f"{bare_drawn * 1000:.0f} ms ({', '.join(f'{f[1] * 1000:.0f}' for f in floor)})")
        late = (mapped - bare_mapped) * 1000
        print(f"    against the floor: window mapped {late:+.0f} ms ({mapped / bare_mapped:.2f}x the bare window)   "
              f"target < +100 ms  {verdict(late, 100)}; to the bare page drawn: first list {listed / bare_drawn:.2f}x, "
              f"Overview drawn {drawn / bare_drawn:.2f}x, answering a click {ready / bare_drawn:.2f}x   "
              f"target < 1.3x  {verdict(ready / bare_drawn, 1.3)}")
        print("    the runs (mapped / list / drawn / click, ms): "
              + "; ".join(f"{r[0] * 1000:.0f} / {r[1] * 1000:.0f} / {r[4] * 1000:.0f} / {r[2] * 1000:.0f}" for r in results))
    for i, span in enumerate(["from the window mapped to the click answered", "in the 5 s after the click"]):
        print(f"    the GTK main loop held {span}, longest / all holds of 50 ms or more together, in ms and in the "
              "main thread's CPU ms: " + "; ".join("%d / %d (CPU %d / %d)" % r[6][i] for r in results)
              + f" (median longest {statistics.median(r[6][i][0] for r in results):.0f}, "
              f"CPU {statistics.median(r[6][i][2] for r in results):.0f})")
    used = {kind: statistics.median(r[5][kind] for r in results) * 1000 for kind in results[0][5]}
    print(f"    CPU to the click answered: main process {used['main']:.0f} ms, web process {used['web']:.0f} ms, "
          f"network process {used['network']:.0f} ms")
    print(f"    at rest: RSS {rss:.0f} MiB (target < 150), PSS {pss:.0f} MiB, anonymous {anon:.0f} MiB")


def click_and_time(p, at, label):
    """Clicks, and returns the ms until the page reports `label` drawn."""
    before = len(p.reports("drawn"))
    t0 = time.time()
    p.click(at)
    drawn = wait_for(lambda: [d for d in p.reports("drawn")[before:] if d["label"] == label], label + " drawn")
    return drawn[0]["at"] - t0 * 1000, drawn[0]["rows"]


def started_and_settled(screen, program, home):
    """The program with its Overview drawn, its task list answered and the
    start's work done."""
    p = Program(screen, program, home)
    try:
        p.wait_window()
        wait_for(lambda: p.state().get("heading") == "Обзор" and p.answered("list_tasks"), "the Overview", 120)
        time.sleep(20)
    except BaseException:
        p.stop()
        raise
    return p


def measure_rest(screen, program, home):
    p = started_and_settled(screen, program, home)
    try:
        p.key("F9")  # the probe's watch stops
        # At rest is a user away from the window: longer without input than
        # the desktop's idle time after which text cursors stop blinking
        # (GTK's gtk-cursor-blink-timeout, 10 s here).
        time.sleep(12)
        mark = p.cpu_mark()
        rest = p.cpu_share(10)
        total = rest["main"] + rest["web"] + rest["network"]
        print(f"  at rest with {TASKS:,} finished tasks: {total:4.1f} % of a core (main {rest['main']:.1f}, "
              f"web {rest['web']:.1f}, network {rest['network']:.1f})   target < 1 %  {verdict(total, 1)}")
        # The script engine collects the page's heap on a timer of its own,
        # once some tens of seconds after the start's work; whether that one
        # collection falls inside the 10 s above moves the figure by about
        # half a percent. The same rest over 30 s has held it in every run
        # measured, and is printed beside for comparing builds. (The kernel
        # gives CPU times in clock ticks of 10 ms: over 10 s each process's
        # share is known to about 0.1 % of a core, over 30 s to about 0.03 %.)
        time.sleep(20)
        longer = sum(p.share_since(mark).values())
        print(f"    the same over 30 s: {longer:4.1f} % of a core")
    finally:
        p.stop()


# What is typed into the History search: it holds only in the entries
# "Видео номер 12345" (title, link and file name), so the list ends at one row.
SEARCHED = "12345"


def measure_search(p, delay):
    """Types SEARCHED into the History search, a key every `delay` seconds,
    each key sent by itself: the longest time from a key sent to the field
    painting it, how many keys the field was behind when the last one was
    sent, and the time from the last key to the list showing only entries
    that hold the whole text. Empties the field again."""
    p.click(wait_for(lambda: p.state().get("search"), "the History search"))
    time.sleep(0.5)
    before, listed_before = len(p.reports("searched")), len(p.reports("listed"))
    sent = []
    t0 = time.time()
    for n, key in enumerate(SEARCHED):
        time.sleep(max(0.0, t0 + n * delay - time.time()))
        sent.append(time.time() * 1000)
        p.key(key)
    listed = wait_for(lambda: [r for r in p.reports("listed")[listed_before:] if r["value"] == SEARCHED],
                      "the list filtered", 60)[0]
    painted = p.reports("searched")[before:]
    field = []
    for n in range(len(SEARCHED)):
        shown = [r["at"] for r in painted if r["value"] == SEARCHED[:n + 1]]
        field.append(shown[0] - sent[n] if shown else float("inf"))
    behind = len(SEARCHED) - max([len(r["value"]) for r in painted if r["at"] <= sent[-1]], default=0)
    follow = listed["at"] - sent[-1]
    print(f"  History search, {len(SEARCHED)} keys {delay * 1000:.0f} ms apart, {TASKS:,} entries: the list filtered "
          f"{follow:5.0f} ms after the last key ({listed['rows']} rows)   target < 300 ms  {verdict(follow, 300)}")
    print(f"    the field: a key painted within {max(field):4.0f} ms of being sent (the longest; xdotool's own start "
          f"included), {behind} keys behind as the last was sent   target < 50 ms  {verdict(max(field), 50)}")
    p.key("ctrl+a")
    p.key("BackSpace")
    wait_for(lambda: [r for r in p.reports("searched")[before:] if r["value"] == ""], "the search emptied")
    time.sleep(2)


def measure_lists(screen, program, home):
    p = started_and_settled(screen, program, home)
    try:
        nav = p.state()["nav"]
        ms, rows = click_and_time(p, nav["История"], "История")
        print(f"  History drawn {ms:5.0f} ms after the click ({rows} rows in the page)   target < 300 ms  "
              f"{verdict(ms, 300)}")
        time.sleep(1)
        for delay in (0.04, 0.15):
            measure_search(p, delay)
        before = len(p.reports("frames"))
        used, painter = p.cpu_seconds(), p.web_main_thread_seconds()
        p.key("F8")
        frames = wait_for(lambda: p.reports("frames")[before:], "the scrolled frames")[0]
        used = {k: v - used.get(k, 0) for k, v in p.cpu_seconds().items()}
        painter = p.web_main_thread_seconds() - painter
        p95 = percentile(frames["frames"], 95)
        print(f"  History scrolled 90 px a frame: p95 frame {p95:5.1f} ms, longest {max(frames['frames']):5.1f} ms "
              f"({frames['rows']} rows in the page)   target < 16.7 ms  {verdict(p95, 16.7)}")
        # CPU per frame moves far less with the machine's load than the
        # frame times do: the figure to compare two builds by.
        count = len(frames["frames"])
        print(f"    CPU per frame: web process {1000 * used['web'] / count:4.1f} ms (its main thread, which paces "
              f"the frames, {1000 * painter / count:4.1f} ms), main process {1000 * used['main'] / count:4.1f} ms")

        ms, _ = click_and_time(p, nav["Загрузки"], "Загрузки")
        print(f"  Downloads drawn {ms:5.0f} ms after the click   target < 300 ms  {verdict(ms, 300)}")
        time.sleep(1)
        tabs = wait_for(lambda: p.state().get("tabs"), "the tabs")
        for tab in ["Завершённые", "Ошибки", "Активные", "В очереди", "На паузе", "Завершённые"]:
            ms, rows = click_and_time(p, tabs[tab], tab)
            print(f"    tab {tab:12s} drawn {ms:5.0f} ms after the click ({rows} rows)   target < 300 ms  "
                  f"{verdict(ms, 300)}")
            time.sleep(0.5)
        time.sleep(3)
        _, _, anon = p.memory_kib(("web",))
        rss, pss, _ = p.memory_kib()
        print(f"  web process anonymous memory after the visits: {anon / 1024:6.1f} MiB   target < 160 MiB  "
              f"{verdict(anon / 1024, 160)}   (whole program: RSS {rss / 1024:.0f} MiB, PSS {pss / 1024:.0f} MiB)")
    finally:
        p.stop()


def downloads_shown(p, rows, what):
    """Downloads shown once the start's work is done, with `rows` running
    downloads in it (`what`) for five seconds; the sidebar's buttons."""
    p.wait_window()
    wait_for(lambda: p.state().get("heading") == "Обзор" and p.answered("list_tasks"), "the Overview", 120)
    nav = p.state()["nav"]
    click_and_time(p, nav["Загрузки"], "Загрузки")
    wait_for(lambda: p.state().get("rows", 0) >= rows, what + " in the Downloads view", 120)
    time.sleep(5)
    return nav


def measure_running(screen, program, home, link):
    p = Program(screen, program, home)
    try:
        nav = downloads_shown(p, 4, "four downloads")
        share = p.cpu_share(30)
        print(f"  four downloads, Downloads shown, 30 s: web process {share['web']:4.1f} % of a core   target < 15 %  "
              f"{verdict(share['web'], 15)}")
        print(f"  {'':43s} main process {share['main']:4.1f} %   target < 5 %  {verdict(share['main'], 5)}"
              f"   (network process {share['network']:.1f} %)")

        # Keys typed into the Overview's link field while the downloads run.
        p.click(nav["Обзор"])
        field = wait_for(lambda: p.state().get("heading") == "Обзор" and p.state().get("field"), "the link field")
        p.click(field)
        time.sleep(1)
        delays = []
        for i in range(15):
            before = len(p.reports("typed"))
            t0 = time.time()
            p.key("x")
            typed = wait_for(lambda: p.reports("typed")[before:], "the key painted")[0]
            delays.append(typed["at"] - t0 * 1000)
            time.sleep(0.3)
        worst = max(delays)
        print(f"  a key typed into the Overview's link field, painted: median {statistics.median(delays):4.0f} ms, "
              f"longest of {len(delays)} {worst:4.0f} ms (xdotool's own start included)   target < 50 ms  "
              f"{verdict(worst, 50)}")
    finally:
        p.stop()


class Repaints:
    """The main view's frames, from the e2e program's repaint hook: how many
    and how many pixels they repainted, since a mark."""

    def __init__(self, path):
        self.path = path
        self.seen = 0

    def mark(self):
        self.seen = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def since(self):
        with open(self.path, "rb") as fh:
            fh.seek(self.seen)
            lines = fh.read().decode().splitlines()
        area = 0
        for line in lines:
            for rect in line.split():
                _, _, w, h = (int(v) for v in rect.split(","))
                area += w * h
        return len(lines), area

    def keep(self, path):
        """A copy of the frames since the mark, a line of rectangles each."""
        with open(self.path, "rb") as fh, open(path, "wb") as out:
            fh.seek(self.seen)
            out.write(fh.read())


def profile_start(p, name):
    """With RUROV_BENCH_PERF=<folder>: perf records the main and the web
    process from now to profile_end, into <folder>/<name>-<kind>.txt (the time
    by library and function). The figures measured meanwhile carry perf's own
    cost: profile in a run of its own."""
    folder = os.environ.get("RUROV_BENCH_PERF")
    if not folder:
        return []
    os.makedirs(folder, exist_ok=True)
    pids = p.pids()
    runs = []
    for kind in ("main", "web"):
        data = os.path.join(folder, f"{name}-{kind}.data")
        runs.append((subprocess.Popen(["perf", "record", "-q", "-F", "499", "-o", data, "-p",
                                       ",".join(str(pid) for pid in pids[kind])],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), data))
    return runs


def profile_end(runs):
    for proc, data in runs:
        proc.send_signal(2)  # SIGINT: perf writes its data and ends
        proc.wait(60)
        with open(data[:-len(".data")] + ".txt", "w") as out:
            subprocess.run(["perf", "report", "-i", data, "--sort", "dso,sym", "--stdio", "--percent-limit", "0.5"],
                           stdout=out, stderr=subprocess.DEVNULL)


def by_name(pairs):
    """(name, figure) pairs summed by name."""
    sums = {}
    for name, figure in pairs:
        sums[name] = sums.get(name, 0) + figure
    return sums


# The three windows: the Overview the program starts on, Downloads, and the
# Overview visited from there.
STREAM_WINDOWS = (("Обзор", "from the start", "streams-start"), ("Загрузки", "", "streams-downloads"),
                  ("Обзор", "", "streams-overview"))


def measure_streams(screen, program, home):
    """Three stream downloads at 1,500 KB/s in all with a long history, on a
    desktop without a tray host: the CPU of each process over 30 s with the
    Overview shown as the program starts on it, with Downloads shown and
    then with the Overview shown again, beside the events the page was
    handed and the frames the window drew meanwhile."""
    repaints = Repaints(os.path.join(home, "repaints.log"))
    p = Program(screen, program, home, {"RUROV_E2E_REPAINTS": repaints.path})
    try:
        p.wait_window()
        wait_for(lambda: p.state().get("heading") == "Обзор" and p.answered("list_tasks"), "the Overview", 120)
        nav = p.state()["nav"]
        time.sleep(10)  # the downloads under way
        for view, when, name in STREAM_WINDOWS:
            if when != "from the start":
                p.click(nav[view])
                wait_for(lambda: p.state().get("heading") == view, view)
                time.sleep(5)
            before = len(p.reports("events"))
            p.key("F7")
            first = wait_for(lambda: p.reports("events")[before:], "the event counts")[0]
            repaints.mark()
            woke = {kind: p.wakeups(kind) for kind in ("main", "web")}
            profiles = profile_start(p, name)
            share = p.cpu_share(30)
            profile_end(profiles)
            frames, area = repaints.since()
            if os.environ.get("RUROV_BENCH_PERF"):
                # The frames' repainted rectangles beside the profiles, and
                # the window as it looked at the end.
                repaints.keep(os.path.join(os.environ["RUROV_BENCH_PERF"], name + "-repaints.log"))
                shown_window = screen.viewable("RUROV")
                if shown_window:
                    f = shown_window[1]
                    screen.screenshot(os.path.join(os.environ["RUROV_BENCH_PERF"], name + ".png"),
                                      int(f["Absolute upper-left X"]), int(f["Absolute upper-left Y"]),
                                      int(f["Width"]), int(f["Height"]))
            # By thread name; a thread that ended meanwhile is left out.
            woke = {kind: by_name((key[0], (n - woke[kind].get(key, 0)) / 30) for key, n in p.wakeups(kind).items())
                    for kind in woke}
            p.key("F7")
            last = wait_for(lambda: p.reports("events")[before + 1:], "the event counts")[0]
            seconds = (last["at"] - first["at"]) / 1000
            counts = ", ".join(f"{name} {(n - first['events'].get(name, 0)) / seconds:.1f}"
                               for name, n in sorted(last["events"].items()) if n > first["events"].get(name, 0))
            shown = f"{view} shown {when}".strip()
            print(f"  three streams, {shown}, 30 s: web process {share['web']:4.1f} % of a core   target < 15 %  "
                  f"{verdict(share['web'], 15)}")
            print(f"  {'':{len(shown) + 24}s} main process {share['main']:4.1f} %   target < 5 %  {verdict(share['main'], 5)}"
                  f"   (network process {share['network']:.1f} %)")
            changes = (last["mutations"] - first["mutations"]) / seconds
            print(f"    events a second: {counts or 'none'}; document changes {changes:.0f} a second; "
                  f"frames drawn {frames / 30:.1f} a second, {area / 30 / 1e6:.2f} Mpx a second repainted; "
                  f"threads woken a second: main process {sum(woke['main'].values()):.0f}, "
                  f"web process {sum(woke['web'].values()):.0f}")
            for kind in ("main", "web"):
                busiest = sorted(woke[kind].items(), key=lambda item: -item[1])[:4]
                print(f"      {kind}: " + ", ".join(f"{name} {n:.0f}" for name, n in busiest))
    finally:
        p.stop()


def measure_mini_panel(screen, program, home):
    p = Program(screen, program, home)
    try:
        p.wait_window()
        wait_for(lambda: p.state().get("heading") == "Обзор" and p.answered("list_tasks"), "the Overview", 120)
        item = wait_for(lambda: [i for i in screen.tray_items() if i.endswith("-%d-1" % p.proc.pid)], "the tray item")[0]
        time.sleep(10)
        before = p.memory_kib()
        menu = dbus.Interface(screen.bus.get_object(item, "/MenuBar"), "com.canonical.dbusmenu")
        menu.Event(2, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
        wait_for(lambda: screen.origin("RUROV - загрузки"), "the mini panel")
        wait_for(lambda: p.answered("list_tasks", "mini"), "the panel's page")
        time.sleep(2)
        opened = p.memory_kib()
        sni = dbus.Interface(screen.bus.get_object(item, "/StatusNotifierItem"), "org.kde.StatusNotifierItem")
        sni.Activate(800, 10)
        wait_for(lambda: not screen.viewable("RUROV - загрузки"), "the panel hidden")
        time.sleep(10)
        after = p.memory_kib()
        grew_rss = (after[0] - before[0]) / 1024
        grew_pss = (after[1] - before[1]) / 1024
        print(f"  mini panel opened and hidden: at rest RSS {before[0] / 1024:.0f} → {after[0] / 1024:.0f} MiB "
              f"({grew_rss:+.1f}), PSS {before[1] / 1024:.0f} → {after[1] / 1024:.0f} MiB ({grew_pss:+.1f}); "
              f"open: RSS {opened[0] / 1024:.0f} MiB   target within 30 MiB  {verdict(grew_rss, 30)} "
              f"(RSS: PSS moves with what other programs share)")
    finally:
        p.stop()


# The mini panel's side: each time its page becomes visible, the first
# frame that shows running rows with a speed ("bench shown {...}").
MINI_PROBE = rurov_harness.mini_opening_probe("bench")


def measure_mini_openings(screen, program, home):
    """The panel opened from the tray icon five times with a long history and
    three downloads running: each opening to its running rows drawn, and the
    web process's memory after the fifth opening against the first."""
    p = Program(screen, program, home, {"RUROV_E2E_MINI_SCRIPT": MINI_PROBE})
    try:
        p.wait_window()
        wait_for(lambda: p.alive() and p.began_answer("list_tasks"), "the task list", 120)
        item = wait_for(lambda: [i for i in screen.tray_items() if i.endswith("-%d-1" % p.proc.pid)], "the tray item")[0]
        sni = dbus.Interface(screen.bus.get_object(item, "/StatusNotifierItem"), "org.kde.StatusNotifierItem")
        time.sleep(5)  # the downloads under way
        times, memory = [], {}
        opened_at = time.time()
        for n in range(1, 6):
            t0 = time.time()
            sni.Activate(800, 990)
            shown = wait_for(lambda: [r for r in p.reports("shown") if r["opening"] == n],
                             "the panel's rows, opening %d" % n, 120)[0]
            times.append(shown["at"] - t0 * 1000)
            if n in (1, 5):
                time.sleep(3)
                memory[n] = p.memory_kib(("web",))[0]
            time.sleep(1)  # apart from a double click
            sni.Activate(800, 990)
            wait_for(lambda: not screen.viewable("RUROV - загрузки"), "the panel hidden")
            time.sleep(1)
        later = max(times[1:])
        first_rows = p.reports("rows")
        if first_rows:
            print(f"    the panel's page had its running rows {first_rows[0]['at'] / 1000 - p.started:.1f} s after the "
                  f"start ({'shown' if first_rows[0]['visible'] else 'hidden'}); the first opening came "
                  f"{opened_at - p.started:.1f} s after the start")
        grew = (memory[5] - memory[1]) / 1024
        print(f"  mini panel, {TASKS:,} tasks and 3 downloads: the first opening to its rows drawn {times[0]:5.0f} ms; "
              f"the mini panel's second opening to its rows drawn {times[1]:4.0f} ms (the slowest of openings 2-5 "
              f"{later:.0f} ms)   target < 300 ms  {verdict(later, 300)}")
        print(f"    web process after five openings: RSS {memory[1] / 1024:.0f} → {memory[5] / 1024:.0f} MiB "
              f"({grew:+.1f}) against the first   target within 30 MiB  {verdict(grew, 30)}")
    finally:
        p.stop()
def measure_clearing(screen, program, home):
    """"Да, очистить" in History with the long history, to the empty History;
    on a copy of the long history, which it empties."""
    work = home + "-clearing"
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(home, work, ignore=shutil.ignore_patterns("calls.log", "run"))
    p = started_and_settled(screen, program, work)
    try:
        click_and_time(p, p.state()["nav"]["История"], "История")
        p.click(wait_for(lambda: p.state().get("buttons", {}).get("Очистить историю"), "the clear button"))
        confirm = wait_for(lambda: p.state().get("buttons", {}).get("Да, очистить"), "the confirmation")
        mark = p.cpu_mark()
        t0 = time.time()
        p.click(confirm)
        wait_for(lambda: p.alive() and p.state().get("cleared"), "the history cleared", timeout=900, step=0.05)
        seconds = time.time() - t0
        share = p.share_since(mark)
        print(f"  clearing {TASKS:,} entries: {seconds:6.1f} s (web process {share['web']:.0f} %, main process "
              f"{share['main']:.0f} % of a core)   target < 5 s  {verdict(seconds, 5)}")
    finally:
        p.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    in_private_bus()
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--only", default="start,rest,lists,clearing,mini,running,streams",
                    help="comma-separated subset of: start, rest, lists, clearing, mini, running, streams")
    ap.add_argument("--against", help="another build's rurov-desktop-e2e: the two are measured in turn, "
                    "so that two builds are compared within the same hour")
    ap.add_argument("--rounds", type=int, default=1, help="how many times each program is measured")
    ap.add_argument("--bare", help="the floor the start is measured against: the bench build's rurov-bare-webview")
    ap.add_argument("--cpus", help="the programs (and the floor) run pinned to these cores (taskset -c), "
                    "standing in for a slower machine")
    args = ap.parse_args()
    if args.cpus:
        Program.prefix = ["taskset", "-c", args.cpus]
    bare = args.bare if args.bare and os.path.exists(args.bare) else None
    only = set(args.only.split(","))
    programs = [args.program] + ([args.against] if args.against else [])
    top = tempfile.mkdtemp(prefix="rurov-bench-")
    screen = Screen()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TrickleHandler)
    server.daemon_threads = True
    server.stopping = threading.Event()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    link = "http://127.0.0.1:%d" % server.server_address[1]
    servers, screens = [], []
    failed = False
    try:
        print("rurov-desktop (release build, Xvfb %s%s)" % (screen.env["DISPLAY"],
                                                            f", pinned to cores {args.cpus}" if args.cpus else ""))
        empty = os.path.join(top, "empty")
        first_start(screen, args.program, empty)
        long = os.path.join(top, "long")
        fill_finished(first_start(screen, args.program, long), TASKS)
        floor = os.path.join(top, "bare")
        resuming = os.path.join(top, "resuming")
        if "start" in only:
            # Downloads running when the program last quit: the start's
            # recovery queues them again, each start.
            db = first_start(screen, args.program, resuming)
            fill_finished(db, TASKS)
            fill_running(db, link, 3)
            write_tasks(db, [], settings={"auto_resume": "true"})
        running = os.path.join(top, "running")

        def measure_mini_openings_afresh(screen, program, link):
            # A long history and three downloads, started from nothing.
            home = os.path.join(top, "mini-running")
            shutil.rmtree(home, ignore_errors=True)
            db = first_start(screen, program, home)
            fill_finished(db, TASKS)
            fill_running(db, link, 3)
            measure_mini_openings(screen, program, home)

        streams = os.path.join(top, "streams")
        if "streams" in only:
            # RUROV_BENCH_MEDIA names a folder that keeps the streams between
            # runs (made there when it is empty): they take a minute to make.
            media = os.environ.get("RUROV_BENCH_MEDIA") or os.path.join(top, "media")
            if not os.path.exists(os.path.join(media, "hls360", "index.m3u8")):
                os.makedirs(media, exist_ok=True)
                make_streams(media)
            media_server = serve_quietly(media)
            servers.append(media_server)
            media_link = "http://127.0.0.1:%d" % media_server.server_address[1]
            trayless = Screen(tray_host=None)
            screens.append(trayless)

        def measure_streams_afresh(screen, program, link):
            # A desktop without a tray host; the streams from their start.
            shutil.rmtree(streams, ignore_errors=True)
            db = first_start(trayless, program, streams)
            fill_finished(db, TASKS)
            fill_streams(db, media_link)
            measure_streams(trayless, program, streams)

        def measure_running_afresh(screen, program, link):
            # The downloads move on while measured: each measure starts
            # them from nothing.
            shutil.rmtree(running, ignore_errors=True)
            fill_running(first_start(screen, program, running), link, 4)
            measure_running(screen, program, running, link)

        parts = [(measure, rest) for part, measure, *rest in [
            ("start", measure_start, empty, "empty history", bare, floor),
            ("start", measure_start, long, f"{TASKS:,} tasks", bare, floor),
            ("start", measure_start, resuming, f"{TASKS:,} tasks and 3 downloads resuming", bare, floor),
            ("rest", measure_rest, long), ("lists", measure_lists, long), ("clearing", measure_clearing, long),
            ("mini", measure_mini_panel, empty),
            ("mini", measure_mini_openings_afresh, link),
            ("running", measure_running_afresh, link),
            ("streams", measure_streams_afresh, link)] if part in only]
        turns = [(turn, program) for turn in range(args.rounds) for program in programs]
        for turn, program in turns:
            if len(turns) > 1:
                print(f"== {program} (round {turn + 1} of {args.rounds})", flush=True)
            for measure, rest in parts:
                try:
                    measure(screen, program, *rest)
                except (RuntimeError, AssertionError) as e:
                    failed = True
                    print(f"  {measure.__name__}: FAILED, {e}", flush=True)
    finally:
        server.stopping.set()
        server.shutdown()
        for other in servers:
            other.shutdown()
        for other in screens:
            other.close()
        screen.close()
        shutil.rmtree(top, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
