#!/usr/bin/python3
"""What WebKitGTK repaints at rest and while downloads report progress: the real
rurov-desktop window downloads two slow files from 127.0.0.1 with the
Downloads view shown, and the e2e program's repaint hook writes the
rectangles of every frame the main view draws. A progress report changes a
few figures; a frame must repaint those, not the page area around them.

Runs inside a session bus of its own (started by the script itself):
  repaint_e2e.py --program rurov-desktop-e2e --out <folder for screenshots>
"""

import http.server
import json
import os
import subprocess
import sys
import threading
import time

import dbus

from desktop_e2e import (DEADLINE, Desktop, Trickle, calls, check, http_plan, log_rows, main, task_row, wait_for,
                         write_tasks)

# Opens the Downloads view, waits for its two rows, reports "settled", then
# reports "done" once the first row's figures have changed four times (four
# progress reports drawn).
PROBE = r"""
(() => {
  const send = (name) => window.webkit.messageHandlers.rurov.postMessage({ cmd: "probe:" + name, args: {} });
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  (async () => {
    for (let i = 0; i < 600 && !document.querySelector("nav button"); i += 1) await pause(50);
    // On the Overview, the speed graph's dot shows once the downloads run:
    // its ping is stepped by the page too.
    const dot = () => document.querySelector("main .animate-ping")?.parentElement;
    for (let i = 0; i < 400 && !(dot() && !dot().hidden); i += 1) await pause(50);
    const ping = document.querySelector("main .animate-ping");
    const graph = () => ping?.parentElement?.parentElement?.querySelector("path[fill='none']")?.getAttribute("d");
    const before = graph();
    let glides = 0;
    for (let i = 0; i < 12; i += 1) {
      await pause(100);
      glides += document.getAnimations().filter((a) => a.transitionProperty === "d" || a.transitionProperty === "top").length;
    }
    send("ping " + JSON.stringify({ shown: !!dot() && !dot().hidden, inline: ping ? ping.style.animationName : null,
                                    engine: document.getAnimations().filter((a) => a.animationName === "k-ping").length,
                                    glides, moved: before !== graph() }));
    [...document.querySelectorAll("nav button")].find((b) => b.textContent.startsWith("Загрузки")).click();
    for (let i = 0; i < 1200 && document.querySelectorAll("main li [role=progressbar]").length < 2; i += 1)
      await pause(50);
    await pause(1500);
    const meta = document.querySelector("main li").lastElementChild;
    let changes = 0;
    new MutationObserver(() => {
      changes += 1;
      if (changes === 4) send("done");
    }).observe(meta, { subtree: true, characterData: true, childList: true });
    send("settled");
    // The glints sweep, stepped by the page: the engine runs no animation
    // of theirs, which would wake both processes at every display refresh.
    const glints = [...document.querySelectorAll("main .bar-glint")];
    const engine = document.getAnimations().filter((a) => a.animationName === "k-glint").length;
    const first = glints.map((g) => g.style.backgroundPositionX);
    await pause(300);
    const later = glints.map((g) => g.style.backgroundPositionX);
    send("glints " + JSON.stringify({ count: glints.length, engine, first, later }));
  })().catch((e) => send("error " + String(e)));
})();
"""


def width(rect):
    return int(rect.split(",")[2])


# Answers each line "x y w h" on its stdin with a digest of that part of the
# screen and the sum of its bytes (a shown text cursor adds to it).
LOOKER = r"""
import gi, hashlib, sys
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
for line in sys.stdin:
    p = Gdk.pixbuf_get_from_window(root, *[int(v) for v in line.split()])
    b = p.get_pixels()
    print(hashlib.sha1(b).hexdigest(), sum(b), flush=True)
"""


def display_link_wakes(pid):
    """How often the program's display-link thread, which WebKit runs while
    the page wants frames, has been woken so far; None without that thread."""
    wakes = None
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid), encoding="utf-8") as fh:
                if fh.read().strip() != "VBlankMonitor":
                    continue
            with open("/proc/%d/task/%s/status" % (pid, tid), encoding="utf-8") as fh:
                for line in fh:
                    if line.startswith("voluntary_ctxt_switches"):
                        wakes = (wakes or 0) + int(line.split()[1])
        except OSError:
            pass
    return wakes


def unchanged_for(read, seconds):
    """A probe for wait_for: true once `read()` has given the same value for
    `seconds`."""
    seen = [read(), time.monotonic()]

    def probe():
        now = read()
        if now != seen[0]:
            seen[:] = [now, time.monotonic()]
        return time.monotonic() - seen[1] >= seconds
    return probe


def run(args):
    d = Desktop(args.out)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Trickle)
    server.daemon_threads = True
    server.stopping = threading.Event()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    link = "http://127.0.0.1:%d" % server.server_address[1]
    try:
        log = os.path.join(d.tmp, "calls.log")
        repaints = os.path.join(d.tmp, "repaints.txt")
        env = dict(d.env, RUROV_ALLOW_LOCAL="1", RUROV_E2E_LOG=log)

        def answered_like(prefix):
            return [r for r in log_rows(log) if r[1].startswith(prefix)]

        def answered(cmd):
            return [line for line in answered_like(cmd) if line[1] == cmd]

        def report(name, what):
            """The JSON the probe sent as "probe:<name> <json>"."""
            prefix = "probe:%s " % name
            return json.loads(wait_for(lambda: [line[1] for line in answered_like(prefix)], what)[0][len(prefix):])

        def quit_program(program):
            regs = wait_for(lambda: calls(d.watcher, "RegisterStatusNotifierItem"), "the tray registration")
            item = str(regs[-1][2][0])
            menu = dbus.Interface(d.bus.get_object(item, "/MenuBar"), "com.canonical.dbusmenu")
            menu.Event(4, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
            check(program.wait(DEADLINE) == 0, "the program quits through its tray menu")

        def lines():
            try:
                with open(repaints, encoding="utf-8") as fh:
                    return fh.read().splitlines()
            except FileNotFoundError:
                return []

        # A first start makes the database; two slow downloads go into it.
        # Meanwhile, at rest on the Overview with its link field focused: the
        # field's cursor blinks, and, as in GTK's own fields, stops blinking
        # after gtk-cursor-blink-timeout seconds without input, so nothing is
        # drawn any more; a key press brings the blinking back.
        gtk = os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0")
        os.makedirs(gtk, exist_ok=True)
        with open(os.path.join(gtk, "settings.ini"), "w", encoding="utf-8") as fh:
            fh.write("[Settings]\ngtk-cursor-blink=true\ngtk-cursor-blink-time=400\n"
                     "gtk-cursor-blink-timeout=3\n")
        first = subprocess.Popen([args.program], env=dict(env, RUROV_E2E_REPAINTS=repaints),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.procs.append(first)
        wait_for(lambda: answered("list_tasks"), "the first start's task list")
        wid, window = wait_for(lambda: d.viewable("RUROV"), "the main window")

        def quiet_for(seconds):
            """True once no frame has been drawn for `seconds`."""
            return unchanged_for(lambda: len(lines()), seconds)

        looker = subprocess.Popen(["/usr/bin/python3", "-c", LOOKER], env=d.env, text=True,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        d.procs.append(looker)

        def look():
            looker.stdin.write("%s %s %s %s\n" % (window["Absolute upper-left X"], window["Absolute upper-left Y"],
                                                  window["Width"], window["Height"]))
            looker.stdin.flush()
            digest, total = looker.stdout.readline().split()
            return digest, int(total)

        def display_link_asleep(program, seconds):
            """True once the program's display-link thread has not been woken for `seconds`."""
            return unchanged_for(lambda: display_link_wakes(program.pid), seconds)

        wait_for(quiet_for(2.0), "the window at rest draws nothing once the cursor stops blinking", 30)
        check(display_link_wakes(first.pid) is not None, "WebKit's display-link thread runs in the program")
        # The cursor stops in either phase of its blinking; at rest, whatever
        # that phase, it stays shown and asks WebKit for no more frames.
        for _ in range(5):
            # A key typed into the field and taken back: the cursor moves, and
            # blinks again.
            subprocess.run(["xdotool", "windowactivate", "--sync", str(wid), "key", "a", "BackSpace"], env=d.env,
                           check=True, timeout=DEADLINE)
            # Until the idle time has passed again, the cursor blinks (every
            # 200 ms) after what the keys changed has been drawn.
            typed = time.monotonic()
            wait_for(lambda: time.monotonic() - typed >= 0.8, "what the keys changed to be drawn")
            settled = len(lines())
            wait_for(lambda: len(lines()) >= settled + 3, "the cursor blinks again after a key press", 10)
            # The window shown and hidden by the blinking; the brighter has
            # the cursor.
            looks = set()
            wait_for(lambda: looks.add(look()) or len(looks) >= 2, "the window with the cursor and without", 10)
            shown = max(looks, key=lambda seen: seen[1])
            wait_for(quiet_for(2.0), "the window at rest draws nothing once the cursor stops blinking again", 30)
            wait_for(display_link_asleep(first, 2.0), "WebKit's display link stopped once the cursor stops blinking",
                     30)
            check(look() == shown, "the cursor stays shown once it stops blinking")
        quit_program(first)

        # A desktop that has the cursor's blinking off: the field's cursor is
        # shown steady, and at rest, before and after a key press, nothing is
        # drawn and WebKit's display link stops.
        with open(os.path.join(gtk, "settings.ini"), "w", encoding="utf-8") as fh:
            fh.write("[Settings]\ngtk-cursor-blink=false\n")
        registered = len(calls(d.watcher, "RegisterStatusNotifierItem"))
        steady = subprocess.Popen([args.program], env=dict(env, RUROV_E2E_REPAINTS=repaints),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.procs.append(steady)
        wid, _ = wait_for(lambda: d.viewable("RUROV"), "the main window, started again")
        wait_for(lambda: len(calls(d.watcher, "RegisterStatusNotifierItem")) > registered, "the tray registration")
        for _ in range(2):
            wait_for(quiet_for(2.0), "the window at rest draws nothing with the blinking off", 30)
            wait_for(display_link_asleep(steady, 2.0), "WebKit's display link stopped with the blinking off", 30)
            subprocess.run(["xdotool", "windowactivate", "--sync", str(wid), "key", "a", "BackSpace"], env=d.env,
                           check=True, timeout=DEADLINE)
        quit_program(steady)
        db = os.path.join(env["XDG_DATA_HOME"], "app.rurov.desktop", "rurov.db")
        write_tasks(db, [task_row("run-%d" % i, "%s/big-%d.mp4" % (link, i), title="Большой файл %d" % i,
                                  plan_json=http_plan("%s/big-%d.mp4" % (link, i), Trickle.SIZE),
                                  output_path=os.path.join(d.tmp, "big-%d.mp4" % i), bytes_total=Trickle.SIZE,
                                  created_at=1000 + i, updated_at=1000 + i) for i in range(2)])

        env = dict(env, RUROV_E2E_SCRIPT=PROBE, RUROV_E2E_REPAINTS=repaints)
        program = subprocess.Popen([args.program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.procs.append(program)
        open(repaints, "w").close()
        wid, f = wait_for(lambda: d.viewable("RUROV"), "the main window")

        wait_for(lambda: answered("probe:settled") or answered("probe:error"), "the two downloads shown", 120)
        check(not answered("probe:error"), "the probe ran: %s" % answered("probe:error"))
        start = len(lines())
        wait_for(lambda: answered("probe:done"), "four progress reports drawn", 120)
        ping = report("ping", "the speed graph's ping looked at")
        check(ping["shown"] and ping["inline"] == "none" and ping["engine"] == 0,
              "the speed graph's ping is stepped by the page, not run by the engine: %s" % ping)
        check(ping["moved"] and ping["glides"] == 0,
              "the speed graph moves, stepped by the page, with no transition of the engine: %s" % ping)
        glints = report("glints", "the glints looked at")
        check(glints["count"] >= 2 and glints["engine"] == 0,
              "the two rows' glints are stepped by the page, not run by the engine: %s" % glints)
        check(all(x != "" for x in glints["first"]) and glints["first"] != glints["later"],
              "the glints sweep: %s" % glints)
        frames = lines()[start:]
        # The page area spans the window beside the 216 px sidebar and its
        # 10 px margins; the figures of a row are a fraction of that.
        page_width = int(f["Width"]) - 246
        widest = max((rect for line in frames for rect in line.split()), key=width, default="0,0,0,0")
        check(len(frames) >= 4, "%d frames drawn while four progress reports came in" % len(frames))
        check(width(widest) < page_width,
              "no frame repaints the page area across its width, only the figures that changed: the widest "
              "repainted rectangle %s, the page area %d px wide" % (widest, page_width))
        d.screenshot(os.path.join(args.out, "rurov-e2e-running.png"), f["Absolute upper-left X"],
                     f["Absolute upper-left Y"], f["Width"], f["Height"])
        quit_program(program)
    finally:
        server.stopping.set()
        server.shutdown()
        d.close()


if __name__ == "__main__":
    sys.exit(main(run, "repaints while downloads run"))
