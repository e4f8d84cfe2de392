#!/usr/bin/python3
"""What only WebKitGTK shows of the page: the real rurov-desktop window, its
embedded page measured by a script in the page (the e2e program's script
hook), the measurements read back from the program's call log.

Runs inside a session bus of its own (started by the script itself):
  page_e2e.py --program rurov-desktop-e2e --out <folder for screenshots>
"""

import json
import os
import subprocess
import sys

from desktop_e2e import Desktop, check, log_rows, main, wait_for

# Measures the page area on the Overview (nothing to scroll) and on the
# Settings (taller than the window), then sends the figures back as the name
# of a command, which the call log records.
PROBE = r"""
(() => {
  const send = (name, value) =>
    window.webkit.messageHandlers.rurov.postMessage({ cmd: "probe:" + name + ":" + JSON.stringify(value), args: {} });
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const measure = () => {
    const main = document.querySelector("main");
    const content = main.firstElementChild.getBoundingClientRect();
    return { client: main.clientWidth, overflows: main.scrollHeight > main.clientHeight, left: content.left,
             width: content.width };
  };
  const go = async (label) => {
    const button = [...document.querySelectorAll("nav button")].find((b) => b.textContent.startsWith(label));
    button.click();
    for (let i = 0; i < 100 && !document.querySelector("h1")?.textContent.startsWith(label); i += 1) await frame();
    await pause(800);
  };
  (async () => {
    for (let i = 0; i < 600 && !document.querySelector("nav button"); i += 1) await pause(50);
    await go("Обзор");
    send("overview", measure());
    // Every view but the Overview is a script of its own, served from the
    // program's page files: each shows.
    const shown = [];
    for (const label of ["Загрузки", "Инспектор", "История", "Браузер", "Обзор"]) {
      await go(label);
      shown.push(document.querySelector("h1")?.textContent ?? "");
    }
    send("views", { shown });
    await go("Настройки");
    const band = document.querySelector(".backdrop-band").getBoundingClientRect();
    send("settings", { ...measure(), band: [band.left, band.top, band.right, band.bottom].map(Math.round) });
    // Then, twice a second: the page's tooltip, where the close button is,
    // and how many elements still carry a native tooltip.
    setInterval(() => {
      const close = document.querySelector('button[aria-label="Закрыть"]').getBoundingClientRect();
      send("tip", { text: document.querySelector('[role="tooltip"]')?.textContent ?? null,
                    close: [Math.round(close.left + close.width / 2), Math.round(close.top + close.height / 2)],
                    titled: document.querySelectorAll("[title]").length, width: window.innerWidth });
    }, 500);
  })().catch((e) => send("error", String(e)));
})();
"""


def pixel(path, x, y):
    """The colour (r, g, b) of one pixel of a screenshot."""
    script = ("import gi,sys;gi.require_version('GdkPixbuf','2.0');from gi.repository import GdkPixbuf;"
              "p=GdkPixbuf.Pixbuf.new_from_file(sys.argv[1]);x,y=int(sys.argv[2]),int(sys.argv[3]);"
              "o=y*p.get_rowstride()+x*p.get_n_channels();print(*p.get_pixels()[o:o+3])")
    out = subprocess.run(["/usr/bin/python3", "-c", script, path, str(x), str(y)], capture_output=True, text=True,
                         check=True, timeout=60).stdout
    return tuple(int(v) for v in out.split())


def run(args):
    d = Desktop(args.out)
    try:
        log = os.path.join(d.tmp, "calls.log")
        env = dict(d.env, RUROV_E2E_LOG=log, RUROV_E2E_SCRIPT=PROBE)

        def probes():
            found = {}
            for row in log_rows(log):
                cmd = row[1]
                if cmd.startswith("probe:"):
                    _, name, value = cmd.split(":", 2)
                    found[name] = json.loads(value)
            return found

        program = subprocess.Popen([args.program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.procs.append(program)
        wid, f = wait_for(lambda: d.viewable("RUROV"), "the main window")
        seen = wait_for(lambda: (lambda p: p if "settings" in p or "error" in p else None)(probes()),
                        "the page's measurements")
        check("error" not in seen, "the probe ran: %s" % seen.get("error"))
        views = seen["views"]
        check(views["shown"] == ["Загрузки", "Инспектор", "История", "Браузер", "Обзор"],
              "each view, a script of its own in the program's page files, shows (%s)" % views)
        overview, settings = seen["overview"], seen["settings"]
        check(not overview["overflows"] and settings["overflows"],
              "the Overview fits the window and the Settings scroll (%s, %s)" % (overview, settings))
        check(overview["client"] == settings["client"],
              "the page area keeps the scrollbar's room: %s px wide without a scrollbar, %s px with one"
              % (overview["client"], settings["client"]))
        check((overview["left"], overview["width"]) == (settings["left"], settings["width"]),
              "the content stays in place when a scrollbar appears (%s, %s)" % (overview, settings))
        shot = os.path.join(args.out, "rurov-desktop-settings.png")
        d.screenshot(shot, f["Absolute upper-left X"], f["Absolute upper-left Y"], f["Width"], f["Height"])
        check(os.path.getsize(shot) > 0, "screenshot saved to " + shot)
        # Below the save bar, the band shows the window's backdrop as it is
        # beside the band: no strip of another shade.
        left, _, right, bottom = settings["band"]
        pairs = [(pixel(shot, x_in, y), pixel(shot, x_out, y))
                 for y in (bottom - 10, bottom - 4) for x_in, x_out in ((left + 4, left - 4), (right - 4, right + 4))]
        check(all(max(abs(a - b) for a, b in zip(inside, beside)) <= 3 for inside, beside in pairs),
              "the band under the save bar matches the backdrop beside it (inside, beside: %s)" % pairs)

        # A tooltip drawn by the page, gone when the window changes size (as
        # when it is maximised); no element hands the engine a tooltip of
        # its own, which the toolkit would keep on screen.
        tip = wait_for(lambda: probes().get("tip"), "the tooltip reports")
        ox, oy = int(f["Absolute upper-left X"]), int(f["Absolute upper-left Y"])
        subprocess.run(["xdotool", "mousemove", "--sync", str(ox + tip["close"][0]), str(oy + tip["close"][1])],
                       env=d.env, timeout=60)
        tip = wait_for(lambda: (lambda t: t if t and t["text"] else None)(probes().get("tip")), "the close button's tooltip")
        check(tip["text"] == "Закрыть" and tip["titled"] == 0,
              "the close button's tooltip is the page's own, and no element has a native one (%s)" % tip)
        d.screenshot(os.path.join(args.out, "rurov-desktop-tooltip.png"), f["Absolute upper-left X"],
                     f["Absolute upper-left Y"], f["Width"], f["Height"])
        subprocess.run(["xdotool", "windowsize", str(wid), "1400", "900"], env=d.env, timeout=60)
        tip = wait_for(lambda: (lambda t: t if t and t["width"] == 1400 else None)(probes().get("tip")),
                       "the window resized")
        tip = wait_for(lambda: (lambda t: t if t["text"] is None else None)(probes().get("tip")), "the tooltip gone")
        check(True, "the tooltip went when the window changed size")
    finally:
        d.close()


if __name__ == "__main__":
    sys.exit(main(run, "desktop page end-to-end"))
