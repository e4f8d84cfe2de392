#!/usr/bin/python3
"""rurov-desktop start-up and memory figures (see run.sh)."""

import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time

RUNS = 5


def start_display(env):
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    display = b""
    while not display.endswith(b"\n"):
        display += os.read(read_fd, 16)
    os.close(read_fd)
    env["DISPLAY"] = ":" + display.decode().strip()
    wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    return [wm, xvfb]


def memory_kib(pid):
    """Resident memory of pid and all its descendants, in KiB: (RSS, PSS, anonymous).
    RSS counts the shared WebKit libraries once per process; PSS shares them out."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as fh:
                ppid = int(fh.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    rss = pss = anon = 0
    todo = [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/smaps_rollup") as fh:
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


def one_run(program, env, home):
    log = os.path.join(home, "calls.log")
    if os.path.exists(log):
        os.remove(log)
    # The page's first command: app_version as soon as the page has loaded
    # (the real page calls its own first commands at the same moment).
    run_env = dict(env, RUROV_E2E_LOG=log,
                   RUROV_E2E_SCRIPT="window.webkit.messageHandlers.rurov.postMessage({cmd:'app_version',args:{}})")
    t0 = time.monotonic()
    p = subprocess.Popen([program], env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mapped = answered = None
    deadline = t0 + 30
    while time.monotonic() < deadline and (mapped is None or answered is None):
        if answered is None and os.path.exists(log) and os.path.getsize(log) > 0:
            answered = time.monotonic() - t0
        if mapped is None:
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^RUROV$"], env=env,
                                 capture_output=True, text=True).stdout
            if out.strip():
                mapped = time.monotonic() - t0
        time.sleep(0.005)
    time.sleep(5)  # at rest
    rss = memory_kib(p.pid)
    p.terminate()
    p.wait(30)
    time.sleep(0.5)
    return mapped, answered, rss


def fill_tasks(db_path, count):
    con = sqlite3.connect(db_path)
    now = int(time.time() * 1000)
    rows = []
    for i in range(count):
        rows.append((f"{now - i}-{i}", f"https://media.example/video/{i}.mp4", None, "http", f"Видео номер {i}",
                     '{"variantId":"v0","audioTrackId":null,"output":"original"}',
                     '{"type":"http","url":"https://media.example/video/%d.mp4","headers":[],"sizeBytes":1048576,"supportsRange":true}' % i,
                     "completed", f"/tmp/downloads/Видео номер {i}.mp4", 1048576, 1048576, None, 0,
                     now - i * 1000, now - i * 1000, now - i * 1000))
    con.executemany("INSERT INTO tasks VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
    con.commit()
    con.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    args = ap.parse_args()
    home = tempfile.mkdtemp(prefix="rurov-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_RUNTIME_DIR=os.path.join(home, "run"), NO_AT_BRIDGE="1", GDK_BACKEND="x11")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    procs = start_display(env)
    try:
        print("rurov-desktop start-up (median of %d runs; machine shared, figures under load)" % RUNS)
        one_run(args.program, env, home)  # creates the database
        db = os.path.join(env["XDG_DATA_HOME"], "app.rurov.desktop", "rurov.db")
        for label in ("empty database", "5,000 tasks"):
            if label == "5,000 tasks":
                fill_tasks(db, 5000)
            results = [one_run(args.program, env, home) for _ in range(RUNS)]
            mapped = statistics.median(r[0] for r in results if r[0] is not None)
            answered = statistics.median(r[1] for r in results if r[1] is not None)
            rss, pss, anon = (statistics.median(r[2][i] for r in results) / 1024 for i in range(3))
            print(f"  {label:15s} window mapped {mapped * 1000:6.0f} ms   first command answered "
                  f"{answered * 1000:6.0f} ms (target < 1000)")
            print(f"  {'':15s} at rest, program and web processes: RSS {rss:6.1f} MiB (target < 150), "
                  f"PSS {pss:6.1f} MiB, anonymous {anon:6.1f} MiB")
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
