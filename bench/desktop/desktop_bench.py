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
import functools
import http.server
import json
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
from desktop_e2e import Trickle  # noqa: E402
from rurov_harness import Display, http_plan, in_private_bus, task_row, write_tasks  # noqa: E402

RUNS = 3
TASKS = 20_000
TICK = os.sysconf("SC_CLK_TCK")

# The page's side of the bench. Every report is the name of a command the
# shell does not know ("bench <name> <json>"), which the call log keeps.
PROBE = r"""
(() => {
  const send = (name, value) =>
    window.webkit.messageHandlers.rurov.postMessage({ cmd: "bench " + name + " " + JSON.stringify(value), args: {} });
  const painted = (fn) => requestAnimationFrame(() => setTimeout(fn, 0));
  const heading = () => document.querySelector("main h1")?.textContent ?? "";
  const centre = (el) => { if (!el) return null; const r = el.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
  let ready = false;
  // The Overview's first frame.
  const first = () => heading() === "Обзор" ? painted(() => send("overview", { at: Date.now() })) : requestAnimationFrame(first);
  first();
  // The first click that reaches a drawn Overview.
  document.addEventListener("click", () => {
    if (!ready && heading() === "Обзор") { ready = true; painted(() => send("ready", { at: Date.now() })); }
  }, true);
  // A view or tab drawn after its button was clicked.
  document.addEventListener("click", (e) => {
    const button = e.target.closest?.("nav button, [role=tab]");
    if (!button) return;
    const tab = button.getAttribute("role") === "tab";
    const label = tab ? button.firstChild.textContent : button.textContent.replace(/[0-9]+$/, "");
    const shown = () => tab ? button.getAttribute("aria-selected") === "true"
                            : heading() === label && (label !== "История" || document.querySelector("main li"));
    const wait = () => shown() ? painted(() => send("drawn", { label, at: Date.now(), rows: document.querySelectorAll("main li").length }))
                               : requestAnimationFrame(wait);
    wait();
  }, true);
  // A key typed into the link field, painted.
  document.addEventListener("input", (e) => {
    if (e.target.getAttribute?.("aria-label") !== "Ссылка на видео") return;
    const length = e.target.value.length;
    painted(() => send("typed", { at: Date.now(), length }));
  }, true);
  // F8: scroll the page area a frame at a time and report the frames.
  document.addEventListener("keydown", (e) => {
    if (e.key !== "F8") return;
    e.preventDefault();
    const main = document.querySelector("main");
    const frames = [];
    let last = null;
    const step = (t) => {
      if (last !== null) frames.push(t - last);
      last = t;
      main.scrollTop += 90;
      if (frames.length < 300) requestAnimationFrame(step);
      else send("frames", { frames, top: main.scrollTop, rows: main.querySelectorAll("li").length });
    };
    requestAnimationFrame(step);
  }, true);
  // Where things are, looked at every half second and sent when changed.
  let last = "";
  const look = () => {
    const state = JSON.stringify({
      heading: heading(),
      nav: Object.fromEntries([...document.querySelectorAll("nav button")].map((b) => [b.textContent.replace(/[0-9]+$/, ""), centre(b)])),
      tabs: Object.fromEntries([...document.querySelectorAll("main [role=tab]")].map((t) => [t.firstChild.textContent, centre(t)])),
      field: centre(document.querySelector('input[aria-label="Ссылка на видео"]')),
      rows: document.querySelectorAll("main li").length,
      buttons: Object.fromEntries([...document.querySelectorAll("main button")].filter((b) => b.textContent).map((b) => [b.textContent, centre(b)])),
      cleared: heading() === "История" && (document.querySelector("main")?.textContent ?? "").includes("История пока пуста"),
    });
    if (state !== last) send("state", JSON.parse(state));
    last = state;
  };
  // The core's events handed to the page, by name (the shell calls the
  // page's handler by this name, which is wrapped here whenever it is set);
  // F7 reports the counts so far.
  const events = {};
  let deliver = window.__RUROV_EVENT__;
  Object.defineProperty(window, "__RUROV_EVENT__", {
    configurable: true,
    get: () => (name, payload) => {
      events[name] = (events[name] ?? 0) + 1;
      return deliver?.(name, payload);
    },
    set: (handler) => { deliver = handler; },
  });
  // The engine's transitions started, by property (each keeps the window
  // drawing frames while it runs).
  document.addEventListener("transitionrun", (e) => {
    const key = "transition " + e.propertyName;
    events[key] = (events[key] ?? 0) + 1;
  }, true);
  // And the changes made to the document (nodes, attributes, texts).
  let mutations = 0;
  new MutationObserver((records) => { mutations += records.length; })
    .observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  document.addEventListener("keydown", (e) => {
    if (e.key !== "F7") return;
    e.preventDefault();
    send("events", { at: Date.now(), events, mutations });
  }, true);
  // F9: the watch stops (or starts again), timer and all, so that the
  // program at rest is measured without the probe's own work.
  let watch = setInterval(look, 500);
  document.addEventListener("keydown", (e) => {
    if (e.key !== "F9") return;
    e.preventDefault();
    if (watch === null) {
      watch = setInterval(look, 500);
    } else {
      clearInterval(watch);
      watch = null;
    }
  }, true);
})();
"""


def stat_seconds(path):
    """User and system CPU time in a /proc stat file, in seconds; 0 for a
    process or thread that has gone."""
    try:
        with open(path) as fh:
            fields = fh.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICK


# Polled more often than in the tests: the times measured end at what is seen.
wait_for = functools.partial(rurov_harness.wait_for, step=0.02)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def verdict(value, target):
    return "ok" if value < target else "OVER"


class Screen(Display):
    """Xvfb, openbox, and on the session bus a mock tray host (python3-dbusmock),
    or no tray watcher at all (`tray_host` None)."""

    def __init__(self, tray_host=True):
        super().__init__((1600, 1000), tray_host=tray_host, notifications=False)

    def origin(self, title):
        """The origin of the viewable window named `title`, or None."""
        shown = self.viewable(title)
        return (int(shown[1]["Absolute upper-left X"]), int(shown[1]["Absolute upper-left Y"])) if shown else None


class Program:
    """One start of the program in a home of its own."""

    def __init__(self, screen, program, home, extra_env=None):
        self.screen = screen
        self.home = home
        self.log = os.path.join(home, "calls.log")
        if os.path.exists(self.log):
            os.remove(self.log)
        self.env = dict(screen.env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                        XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
                        RUROV_E2E_LOG=self.log, RUROV_E2E_SCRIPT=PROBE, RUROV_ALLOW_LOCAL="1", **(extra_env or {}))
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.started = time.time()
        self.proc = subprocess.Popen([program], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.origin = None
        self._seen = 0
        self._lines = []
        self._scans = {}

    def lines(self):
        # Read bytes: the log is being written, and a read may end inside a
        # character as well as inside a line.
        try:
            with open(self.log, "rb") as fh:
                fh.seek(self._seen)
                chunk = fh.read()
        except FileNotFoundError:
            return self._lines
        complete = chunk[:chunk.rfind(b"\n") + 1]
        self._seen += len(complete)
        self._lines.extend(line.split("\t") for line in complete.decode("utf-8").splitlines())
        return self._lines

    def began_answer(self, cmd, label="main"):
        """Whether the call log has begun a line answering `cmd`, looked for
        in its bytes: the answer is written there as soon as the program has
        it, and the list of 20,000 tasks is a line of 12 MB that would take
        the bench tens of ms to decode."""
        needle = b"\n" + f"{label}\t{cmd}\t".encode()
        # Where the scan stands: the offset read to, and the bytes before it
        # that a needle cut by the read may begin in (the file's start counts
        # as a line's start).
        offset, tail, found = self._scans.get(needle, (0, b"\n", False))
        if not found:
            try:
                with open(self.log, "rb") as fh:
                    fh.seek(offset)
                    new = fh.read()
            except FileNotFoundError:
                new = b""
            found = needle in tail + new
            self._scans[needle] = (offset + len(new), (tail + new)[-len(needle):], found)
        return found

    def answered(self, cmd, label="main"):
        return [r for r in self.lines() if len(r) >= 4 and r[0] == label and r[1] == cmd]

    def reports(self, name):
        prefix = "bench " + name + " "
        return [json.loads(r[1][len(prefix):]) for r in self.lines() if len(r) >= 4 and r[1].startswith(prefix)]

    def state(self):
        found = self.reports("state")
        return found[-1] if found else {}

    def alive(self):
        if self.proc.poll() is not None:
            raise RuntimeError("the program ended with %d" % self.proc.returncode)
        return True

    def wait_window(self):
        self.origin = wait_for(lambda: self.alive() and self.screen.origin("RUROV"), "the main window", step=0.005)
        return self.origin

    def click(self, at):
        # xdotool's --sync waits for the pointer to move: a pointer already
        # at the place would keep it waiting, so it comes from a pixel aside.
        x, y = self.origin[0] + at[0], self.origin[1] + at[1]
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + 1), str(y), "mousemove", "--sync", str(x), str(y),
                        "click", "1"], env=self.env)

    def key(self, name):
        subprocess.run(["xdotool", "key", name], env=self.env)

    def pids(self):
        """The program's pid and those of its WebKit children, by kind."""
        found = {"main": [self.proc.pid], "web": [], "network": []}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as fh:
                    stat = fh.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            if int(stat[stat.rindex(")") + 2:].split()[1]) != self.proc.pid:
                continue
            if name.startswith("WebKitWebProces"):
                found["web"].append(int(entry))
            elif name.startswith("WebKitNetworkPr"):
                found["network"].append(int(entry))
        return found

    def cpu_seconds(self):
        """CPU time used so far, by kind of process."""
        return {kind: sum(stat_seconds(f"/proc/{pid}/stat") for pid in pids)
                for kind, pids in self.pids().items()}

    def cpu_mark(self):
        """Where the CPU times stand now, for share_since."""
        return self.cpu_seconds(), time.monotonic()

    def share_since(self, mark):
        """Each kind's share of one core since `mark`, in %."""
        (before, t0), (after, t1) = mark, self.cpu_mark()
        return {k: 100 * (after[k] - before.get(k, 0)) / (t1 - t0) for k in after}

    def cpu_share(self, seconds):
        """Each kind's share of one core over the next `seconds`, in %."""
        mark = self.cpu_mark()
        time.sleep(seconds)
        return self.share_since(mark)

    def wakeups(self, kind):
        """Context switches so far of the threads of the processes of one
        kind, by thread name and id: each is a thread waking up (or made to
        wait) once."""
        counts = {}
        for pid in self.pids()[kind]:
            try:
                tids = os.listdir(f"/proc/{pid}/task")
            except OSError:
                continue
            for tid in tids:
                try:
                    with open(f"/proc/{pid}/task/{tid}/status") as fh:
                        lines = fh.read().splitlines()
                except OSError:
                    continue
                name = lines[0].split(None, 1)[1] if lines and lines[0].startswith("Name:") else "?"
                counts[(name, tid)] = sum(int(line.split()[1]) for line in lines if "ctxt_switches" in line)
        return counts

    def web_main_thread_seconds(self):
        """CPU time used so far by the web process's main thread, which
        lays out and paints the page."""
        return sum(stat_seconds(f"/proc/{pid}/task/{pid}/stat") for pid in self.pids()["web"])

    def memory_kib(self, kinds=("main", "web", "network")):
        """(RSS, PSS, anonymous) of the chosen processes, in KiB."""
        rss = pss = anon = 0
        pids = self.pids()
        for kind in kinds:
            for pid in pids[kind]:
                try:
                    with open(f"/proc/{pid}/smaps_rollup") as fh:
                        for line in fh:
                            key, _, rest = line.partition(":")
                            if key == "Rss":
                                rss += int(rest.split()[0])
                            elif key == "Pss":
                                pss += int(rest.split()[0])
                            elif key == "Anonymous":
                                anon += int(rest.split()[0])
                except OSError:
                    pass
        return rss, pss, anon

    def stop(self):
        """Quits as a user does, through the tray menu's "Выход"; a program
        killed instead leaves its next start slower."""
        items = [i for i in self.screen.tray_items() if i.endswith("-%d-1" % self.proc.pid)] \
            if self.screen.watcher is not None else []
        if items and self.proc.poll() is None:
            try:
                menu = dbus.Interface(self.screen.bus.get_object(items[0], "/MenuBar"), "com.canonical.dbusmenu")
                menu.Event(4, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
                self.proc.wait(30)
            except (dbus.DBusException, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class TrickleHandler(Trickle):
    """A large file sent at a steady rate, so downloads keep reporting progress."""

    SIZE = 512 * 1024 * 1024
    RATE = 512 * 1024  # bytes a second
    STEP = 0.05


def first_start(screen, program, home):
    """Starts and stops the program once, leaving its database; returns its path."""
    p = Program(screen, program, home)
    wait_for(lambda: p.answered("list_tasks"), "the first start's task list")
    if screen.watcher is not None:
        wait_for(lambda: [i for i in screen.tray_items() if i.endswith("-%d-1" % p.proc.pid)], "the tray item")
    p.stop()
    return os.path.join(home, "data", "app.rurov.desktop", "rurov.db")


def fill_finished(db_path, count):
    now = int(time.time() * 1000)
    rows = []
    for i in range(count):
        failed = i % 10 == 3
        url = f"https://media.example/video/{i}.mp4"
        rows.append(task_row(f"task-{i:05d}", url, title=f"Видео номер {i}",
                             plan_json=http_plan(url, 1048576, supports_range=True),
                             status="failed" if failed else "completed",
                             output_path=None if failed else f"/tmp/downloads/Видео номер {i}.mp4",
                             bytes_done=1048576, bytes_total=1048576,
                             error_json='"Сетевая ошибка: сервер не ответил"' if failed else None,
                             created_at=now - i * 1000, updated_at=now - i * 1000, completed_at=now - i * 1000))
    write_tasks(db_path, rows)


def fill_running(db_path, link, count):
    now = int(time.time() * 1000)
    size = TrickleHandler.SIZE
    rows = [task_row(f"run-{i}", f"{link}/big-{i}.mp4", title=f"Большой файл {i}",
                     plan_json=http_plan(f"{link}/big-{i}.mp4", size),
                     output_path=os.path.join(os.path.dirname(db_path), f"big-{i}.mp4"), bytes_total=size,
                     created_at=now + i, updated_at=now + i) for i in range(count)]
    write_tasks(db_path, rows, settings={"max_concurrent": str(count)})


def start_to_overview(screen, program, home):
    """Seconds from start to the window mapped, to the first task list
    answered, and to a drawn Overview that answers a click; then the whole
    program's memory at rest."""
    p = Program(screen, program, home)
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
        if listed is None:
            wait_for(lambda: p.began_answer("list_tasks"), "the task list")
            listed = time.time() - p.started
        time.sleep(5)
        return mapped, listed, ready[0]["at"] / 1000 - p.started, p.memory_kib(), drawn
    finally:
        p.stop()


def measure_start(screen, program, home, label):
    results = [start_to_overview(screen, program, home) for _ in range(RUNS)]
    mapped, listed, ready = (statistics.median(r[i] for r in results) for i in range(3))
    rss, pss, anon = (statistics.median(r[3][i] for r in results) / 1024 for i in range(3))
    drawn = statistics.median(r[4] for r in results)
    print(f"  start, {label}: window mapped {mapped * 1000:.0f} ms, first list_tasks answered {listed * 1000:.0f} ms "
          f"(seen in the call log; target < 300 ms {verdict(listed, 0.3)}), Overview drawn {drawn * 1000:.0f} ms and answering a click {ready * 1000:.0f} ms "
          f"(median of {RUNS}; the first start {results[0][2] * 1000:.0f} ms)   target < 1200 ms  {verdict(ready, 1.2)}")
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


def measure_lists(screen, program, home):
    p = started_and_settled(screen, program, home)
    try:
        nav = p.state()["nav"]
        ms, rows = click_and_time(p, nav["История"], "История")
        print(f"  History drawn {ms:5.0f} ms after the click ({rows} rows in the page)   target < 300 ms  "
              f"{verdict(ms, 300)}")
        time.sleep(1)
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


def make_streams(folder):
    """Three streams with video and audio pieces, as packagers write them, in
    pieces of two seconds: a DASH set (720p video and audio as two adaptation
    sets), an HLS 720p whose audio is an alternate rendition of its own, and
    an HLS 360p with the audio inside the video's pieces. Each is long enough
    to keep downloading at 500 KB/s through the measurement. Returns the three
    tasks' (provider, title, plan)."""
    def ffmpeg(*args):
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args], cwd=folder,
                       check=True)

    # Ten seconds of a busy picture and a tone, looped without re-encoding.
    for name, size, rate, seconds in (("720", "1280x720", "2500k", 300), ("360", "640x360", "800k", 600)):
        ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25,noise=alls=20:allf=t", "-f", "lavfi",
               "-i", "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libx264", "-preset", "ultrafast",
               "-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-g", "50", "-keyint_min", "50", "-sc_threshold", "0",
               "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", f"clip{name}.mp4")
        ffmpeg("-stream_loop", str(seconds // 10 - 1), "-i", f"clip{name}.mp4", "-t", str(seconds), "-c", "copy",
               f"long{name}.mp4")
    for sub in ("dash", "hls720", "hls360"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    ffmpeg("-i", "long720.mp4", "-map", "0:v", "-map", "0:a", "-c", "copy", "-f", "dash", "-seg_duration", "2",
           "-use_template", "1", "-use_timeline", "1", "-adaptation_sets", "id=0,streams=v id=1,streams=a",
           "dash/manifest.mpd")
    hls = ["-c", "copy", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod"]
    ffmpeg("-i", "long720.mp4", "-map", "0:v", *hls, "-hls_segment_filename", "hls720/v%04d.ts", "hls720/video.m3u8")
    ffmpeg("-i", "long720.mp4", "-map", "0:a", *hls, "-hls_segment_filename", "hls720/a%04d.ts", "hls720/audio.m3u8")
    with open(os.path.join(folder, "hls720", "master.m3u8"), "w") as fh:
        fh.write("#EXTM3U\n"
                 '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aac",NAME="Русский",LANGUAGE="ru",DEFAULT=YES,URI="audio.m3u8"\n'
                 '#EXT-X-STREAM-INF:BANDWIDTH=2800000,RESOLUTION=1280x720,AUDIO="aac"\nvideo.m3u8\n')
    ffmpeg("-i", "long360.mp4", *hls, "-hls_segment_filename", "hls360/s%04d.ts", "hls360/index.m3u8")
    for name in ("clip720", "clip360", "long720", "long360"):
        os.remove(os.path.join(folder, name + ".mp4"))


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    # Connections kept open between requests, as the servers of streams keep
    # them.
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


def serve_quietly(folder):
    """The files of `folder` from 127.0.0.1, on a free port."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietFiles, directory=folder))
    server.daemon_threads = True
    # A kept-open connection the program drops as it quits is no news.
    server.handle_error = lambda request, address: None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def fill_streams(db_path, link):
    """The three stream downloads queued, three at a time, 1,500 KB/s in all."""
    now = int(time.time() * 1000)

    def plan(**fields):
        return json.dumps(dict(fields, headers=[], mergeOutput="mp4"), separators=(",", ":"))

    streams = [
        ("dash", "Поток DASH 720p", plan(type="dash", mpdUrl=f"{link}/dash/manifest.mpd", videoId="0", audioId="1")),
        ("hls", "Поток HLS 720p", plan(type="hls", playlistUrl=f"{link}/hls720/video.m3u8",
                                        audioPlaylistUrl=f"{link}/hls720/audio.m3u8")),
        ("hls", "Поток HLS 360p", plan(type="hls", playlistUrl=f"{link}/hls360/index.m3u8", audioPlaylistUrl=None)),
    ]
    rows = [task_row(f"stream-{i}", json.loads(p).get("mpdUrl") or json.loads(p)["playlistUrl"], provider=provider,
                     title=title, plan_json=p, output_path=os.path.join(os.path.dirname(db_path), f"stream-{i}.mp4"),
                     selection_json='{"variantId":"v0","audioTrackId":null,"output":"mp4"}',
                     created_at=now + i, updated_at=now + i)
            for i, (provider, title, p) in enumerate(streams)]
    write_tasks(db_path, rows, settings={"max_concurrent": "3", "speed_limit_kbps": "1500"})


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
    args = ap.parse_args()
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
        print("rurov-desktop (release build, Xvfb %s)" % screen.env["DISPLAY"])
        empty = os.path.join(top, "empty")
        first_start(screen, args.program, empty)
        long = os.path.join(top, "long")
        fill_finished(first_start(screen, args.program, long), TASKS)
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
            bare = Screen(tray_host=None)
            screens.append(bare)

        def measure_streams_afresh(screen, program, link):
            # A desktop without a tray host; the streams from their start.
            shutil.rmtree(streams, ignore_errors=True)
            db = first_start(bare, program, streams)
            fill_finished(db, TASKS)
            fill_streams(db, media_link)
            measure_streams(bare, program, streams)

        def measure_running_afresh(screen, program, link):
            # The downloads move on while measured: each measure starts
            # them from nothing.
            shutil.rmtree(running, ignore_errors=True)
            fill_running(first_start(screen, program, running), link, 4)
            measure_running(screen, program, running, link)

        parts = [(measure, rest) for part, measure, *rest in [
            ("start", measure_start, empty, "empty history"),
            ("start", measure_start, long, f"{TASKS:,} tasks"),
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
