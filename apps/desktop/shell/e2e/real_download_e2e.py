#!/usr/bin/python3
"""The whole program the way a user meets it: the real rurov-desktop window
with the real page and core downloads an ffmpeg-made AES-128 HLS stream
served on 127.0.0.1, the link typed into the link field with xdotool.

Runs inside a session bus of its own (started by the script itself):
  real_download_e2e.py --program rurov-desktop-e2e --out <folder for screenshots>
(the program with its call log, to know when the page is ready)
"""

import glob
import os
import subprocess
import sys
import time

import dbus

from desktop_e2e import DEADLINE, Desktop, calls, check, finished_tasks, log_rows, main, serve, wait_for


def make_stream(folder):
    with open(os.path.join(folder, "enc.key"), "wb") as fh:
        fh.write(os.urandom(16))
    with open(os.path.join(folder, "keyinfo"), "w") as fh:
        fh.write("enc.key\n" + os.path.join(folder, "enc.key") + "\n")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=4:size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=duration=4", "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-shortest",
                    "-hls_time", "1", "-hls_key_info_file", os.path.join(folder, "keyinfo"),
                    "-hls_playlist_type", "vod", "-hls_segment_filename", os.path.join(folder, "seg%02d.ts"),
                    os.path.join(folder, "index.m3u8")], check=True)


def video_frames(path_or_url, extra=()):
    out = subprocess.run(["ffmpeg", "-loglevel", "error", *extra, "-i", path_or_url, "-map", "0:v:0",
                          "-f", "framemd5", "-"], capture_output=True, text=True, timeout=120)
    return [line.split(",")[-1].strip() for line in out.stdout.splitlines() if line and not line.startswith("#")]


def run(args):
    d = Desktop(args.out)
    media = os.path.join(d.tmp, "media")
    os.makedirs(media)
    make_stream(media)
    server = serve(media)
    link = "http://127.0.0.1:%d/index.m3u8" % server.server_address[1]
    try:
        log = os.path.join(d.tmp, "calls.log")
        env = dict(d.env, RUROV_ALLOW_LOCAL="1", RUROV_E2E_LOG=log)

        def answered(cmd):
            return [r for r in log_rows(log) if r[1] == cmd]

        program = subprocess.Popen([args.program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.procs.append(program)
        wid, f = wait_for(lambda: d.viewable("RUROV"), "the main window")
        ox, oy = int(f["Absolute upper-left X"]), int(f["Absolute upper-left Y"])

        def shot(name):
            g = d.info(wid)
            path = os.path.join(args.out, name)
            d.screenshot(path, g["Absolute upper-left X"], g["Absolute upper-left Y"], g["Width"], g["Height"])
            return path

        def click(x, y):
            subprocess.run(["xdotool", "mousemove", "--sync", str(ox + x), str(oy + y), "click", "1"],
                           env=d.env, timeout=DEADLINE)

        # The page is ready once its first loads are answered.
        wait_for(lambda: answered("list_tasks") and answered("get_settings"), "the page's first loads")
        time.sleep(1)
        # The link field of the overview, typed into as a user does.
        click(680, 143)
        subprocess.run(["xdotool", "type", "--delay", "20", link], env=d.env, timeout=DEADLINE)
        subprocess.run(["xdotool", "key", "Return"], env=d.env, timeout=DEADLINE)
        analysis = wait_for(lambda: answered("analyze_url"), "the analysis of the typed link")
        check(analysis[0][2] == "ok", "the typed link was analysed")
        time.sleep(2)  # the inspector comes in
        shot("rurov-e2e-inspector.png")

        # "Скачать" in the inspector; pressed again if the view was still settling.
        def started():
            if not answered("start_download"):
                click(890, 322)
                time.sleep(2)
            return answered("start_download")

        start = wait_for(started, "the download to start")
        check(start[0][2] == "ok", "the download started from the inspector")
        downloads = os.path.join(d.tmp, "Downloads", "RUROV")
        rows = wait_for(
            lambda: finished_tasks(env, "output_path", ("completed",)), "the task completed in the database", timeout=180
        )
        check(len(rows) == 1, "one task, completed in sqlite3: %s" % rows[0][1])
        out = rows[0][1]
        check(os.path.dirname(out) == downloads and os.path.exists(out), "the file is in the Downloads folder")
        want = video_frames(link)
        got = video_frames(out)
        check(len(want) == 100 and got == want, "the file decodes to the source's %d frames" % len(want))

        click(89, 126)  # "Загрузки"
        time.sleep(1)
        click(666, 135)  # its "Завершённые" tab
        time.sleep(2)
        shot("rurov-e2e-downloads.png")
        check(True, "downloads view screenshot saved")

        # The mini panel from the tray menu.
        regs = wait_for(lambda: calls(d.watcher, "RegisterStatusNotifierItem"), "the tray registration")
        menu = dbus.Interface(d.bus.get_object(str(regs[0][2][0]), "/MenuBar"), "com.canonical.dbusmenu")
        menu.Event(2, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
        mini, mf = wait_for(lambda: d.viewable("RUROV - загрузки"), "the mini panel")
        time.sleep(2)
        path = os.path.join(args.out, "rurov-e2e-mini.png")
        d.screenshot(path, mf["Absolute upper-left X"], mf["Absolute upper-left Y"], mf["Width"], mf["Height"])
        check(True, "mini panel screenshot saved")
        menu.Event(4, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
        check(program.wait(DEADLINE) == 0, "the tray menu's quit ends the program with 0")
    finally:
        server.shutdown()
        d.close()


if __name__ == "__main__":
    sys.exit(main(run, "real download end-to-end"))
