"""The program under the desktop bench: its display, one start of it in a home
of its own, and what /proc says of its processes."""

import functools
import json
import mmap
import os
import subprocess
import time

import dbus

import rurov_harness
from rurov_harness import Display

TICK = os.sysconf("SC_CLK_TCK")

# The page's side of the bench (see probe.js).
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "probe.js"), encoding="utf-8") as _fh:
    PROBE = _fh.read()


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

    # What the program is started under: `taskset -c <cpus>` to stand in for
    # a machine with fewer cores (`--cpus`), which its web processes inherit.
    prefix = []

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
        self.proc = subprocess.Popen(self.prefix + [program], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.origin = None
        self._seen = 0
        self._lines = []
        self._scans = {}

    # A line longer than this (a task list's answer: megabytes) is kept with
    # its answer undecoded (see lines).
    LONG = 64 * 1024

    def _mapped(self):
        """The log mapped into memory, or None while it is missing or empty.
        The log is searched where it lies: a read copies all of it, and on a
        busy machine copying, splitting and decoding the megabytes of a task
        list's line held the bench for a quarter of a second and more, while
        the report written after it waited to be seen and the click that
        follows it to be sent."""
        try:
            with open(self.log, "rb") as fh:
                return mmap.mmap(fh.fileno(), 0, access=mmap.ACCESS_READ)
        except (FileNotFoundError, ValueError):  # ValueError: an empty file
            return None

    def lines(self):
        """The log's complete lines so far, each split into its four fields;
        the answer of a long line is "". Bytes, not text, are searched: the
        log is being written, and may end inside a character as well as
        inside a line."""
        log = self._mapped()
        if log is None:
            return self._lines
        with log:
            at = self._seen
            while (end := log.find(b"\n", at)) >= 0:
                if end - at < self.LONG:
                    fields = [f.decode("utf-8") for f in log[at:end].split(b"\t", 3)]
                else:
                    fields = [f.decode("utf-8", "replace") for f in log[at:at + 4096].split(b"\t", 3)[:3]] + [""]
                self._lines.append(fields)
                at = end + 1
            self._seen = at
        return self._lines

    def began_answer(self, cmd, label="main"):
        """Whether the call log has begun a line answering `cmd`, looked for
        in its bytes: the answer is written there as soon as the program has
        it, and the list of 20,000 tasks is a line of 12 MB that would take
        the bench tens of ms to decode."""
        needle = f"{label}\t{cmd}\t".encode()
        # Where the scan stands: the offset searched to (a needle cut by the
        # log's end is searched again from its beginning), and whether found.
        offset, found = self._scans.get(needle, (0, False))
        if not found:
            log = self._mapped()
            if log is not None:
                with log:
                    at = log.find(needle, max(0, offset - len(needle)))
                    # Only at a line's start (the file's start counts as one).
                    while at > 0 and log[at - 1:at] != b"\n":
                        at = log.find(needle, at + 1)
                    found = at >= 0
                    self._scans[needle] = (len(log), found)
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
