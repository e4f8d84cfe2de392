#!/usr/bin/python3
"""The Inspector after a failed analysis, in the real window with the real
core: a video on 127.0.0.1 is analysed, then a text file is refused as
not media; "Скачать" in the Inspector then downloads the video, the link its
shown result came from, byte for byte, and nothing of the refused link.
Links are typed and buttons clicked with xdotool; a script in the page (the
e2e program's hook) tells where the buttons are and what the page shows.

Runs inside a session bus of its own (started by the script itself):
  inspector_e2e.py --program rurov-desktop-e2e --out <folder for screenshots>
"""

import json
import os
import subprocess
import sys
import time

from desktop_e2e import DEADLINE, Desktop, check, finished_tasks, log_rows, main, serve, wait_for

PROBE = r"""
setInterval(() => {
  const centre = (el) => { if (!el) return null; const r = el.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
  const main = document.querySelector("main");
  const buttons = [...document.querySelectorAll("main button")];
  const state = {
    heading: document.querySelector("main h1")?.textContent ?? "",
    title: document.querySelector("main h2")?.textContent ?? "",
    source: document.querySelector("main h2")?.parentElement.querySelector(".font-mono")?.textContent ?? "",
    alerts: [...document.querySelectorAll('[role="alert"]')].map((a) => a.textContent),
    nav: Object.fromEntries([...document.querySelectorAll("nav button")].map((b) => [b.textContent.replace(/[0-9]+$/, ""), centre(b)])),
    field: centre(document.querySelector('input[aria-label="Ссылка на видео"]')),
    download: centre(buttons.find((b) => b.textContent.startsWith("Скачать") && !b.disabled)),
    added: main?.textContent.includes("Добавлено в очередь") ?? false,
  };
  window.webkit.messageHandlers.rurov.postMessage({cmd: "probe " + JSON.stringify(state), args: {}});
}, 200);
"""


def make_media(folder):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=duration=2", "-c:v", "libx264", "-c:a", "aac", "-shortest",
                    "-movflags", "+faststart", os.path.join(folder, "clip.mp4")], check=True)
    with open(os.path.join(folder, "notes.txt"), "w", encoding="utf-8") as fh:
        fh.write("Здесь нет видео.\n")


def run(args):
    d = Desktop(args.out)
    media = os.path.join(d.tmp, "media")
    os.makedirs(media)
    make_media(media)
    server = serve(media)
    base = "http://127.0.0.1:%d" % server.server_address[1]
    video, refused = base + "/clip.mp4", base + "/notes.txt"
    try:
        log = os.path.join(d.tmp, "calls.log")
        env = dict(d.env, RUROV_ALLOW_LOCAL="1", RUROV_E2E_LOG=log, RUROV_E2E_SCRIPT=PROBE)

        def answered(cmd):
            return [r for r in log_rows(log) if len(r) >= 4 and r[1] == cmd]

        def probe():
            found = [r[1] for r in log_rows(log) if len(r) >= 4 and r[1].startswith("probe ")]
            return json.loads(found[-1][len("probe "):]) if found else {}

        program = subprocess.Popen([args.program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.procs.append(program)
        wid, f = wait_for(lambda: d.viewable("RUROV"), "the main window")
        ox, oy = int(f["Absolute upper-left X"]), int(f["Absolute upper-left Y"])

        def click(at):
            subprocess.run(["xdotool", "mousemove", "--sync", str(ox + at[0]), str(oy + at[1]), "click", "1"],
                           env=d.env, timeout=DEADLINE)

        def go(view):
            def shown():
                p = probe()
                if p.get("heading") == view:
                    return p
                if view in p.get("nav", {}):
                    click(p["nav"][view])
                time.sleep(0.5)
                return None
            return wait_for(shown, "the view " + view)

        def analyse(link):
            p = go("Обзор")
            field = wait_for(lambda: probe().get("field"), "the link field")
            click(field)
            subprocess.run(["xdotool", "key", "ctrl+a", "BackSpace"], env=d.env, timeout=DEADLINE)
            subprocess.run(["xdotool", "type", "--delay", "10", link], env=d.env, timeout=DEADLINE)
            subprocess.run(["xdotool", "key", "Return"], env=d.env, timeout=DEADLINE)
            return p

        def shot(name):
            g = d.info(wid)
            path = os.path.join(args.out, name)
            d.screenshot(path, g["Absolute upper-left X"], g["Absolute upper-left Y"], g["Width"], g["Height"])
            check(os.path.getsize(path) > 0, "screenshot saved to " + path)

        wait_for(lambda: answered("list_tasks") and probe().get("heading") == "Обзор", "the overview")

        # The video: analysed, shown in the Inspector.
        analyse(video)
        p = wait_for(lambda: (lambda p: p if p.get("heading") == "Инспектор" and p.get("title") else None)(probe()),
                     "the inspector with the video", timeout=120)
        check([r[2] for r in answered("analyze_url")] == ["ok"], "the video was analysed")
        shown_title = p["title"]
        check(p["source"] == video, "the inspector shows the video's link: " + p["source"])

        # The text file: refused, the Overview says so.
        analyse(refused)
        p = wait_for(lambda: (lambda p: p if p.get("alerts") else None)(probe()), "the refusal", timeout=120)
        check([r[2] for r in answered("analyze_url")] == ["ok", "err"], "the text file was refused")
        check(all(video not in a for a in p["alerts"]), "the Overview says why: %s" % p["alerts"])

        # Back in the Inspector: the earlier result, with its own link.
        p = go("Инспектор")
        p = wait_for(lambda: (lambda p: p if p.get("download") else None)(probe()), "the download button")
        check(p["title"] == shown_title and p["source"] == video,
              "the inspector still shows the video (%s, %s)" % (p["title"], p["source"]))
        shot("rurov-e2e-inspector-after-refusal.png")

        def started():
            if not answered("start_download"):
                q = probe()
                if q.get("download"):
                    click(q["download"])
                time.sleep(1)
            return answered("start_download")

        start = wait_for(started, "the download to start")
        check(start[0][2] == "ok", "the download started from the inspector")
        check(refused not in start[0][3], "the started task does not carry the refused link")
        wait_for(lambda: probe().get("added"), "the queue confirmation")
        shot("rurov-e2e-inspector-added.png")

        rows = wait_for(
            lambda: finished_tasks(env, "source_url, output_path"), "the task finished in the database", timeout=180
        )
        check([r[:2] for r in rows] == [("completed", video)], "one task, for the video's link: %s" % rows)
        with open(os.path.join(media, "clip.mp4"), "rb") as a, open(rows[0][2], "rb") as b:
            check(a.read() == b.read(), "the saved file is the video, byte for byte: " + rows[0][2])
        check(program.poll() is None, "the program is still running")
    finally:
        server.shutdown()
        d.close()


if __name__ == "__main__":
    sys.exit(main(run, "inspector end-to-end"))
