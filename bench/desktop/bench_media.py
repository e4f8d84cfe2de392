"""What the desktop bench downloads and the histories it starts with: a slow
file server, the three streams made by ffmpeg and served from a folder, and
the rows written into a program's database before it starts."""

import functools
import http.server
import json
import os
import subprocess
import threading
import time

from desktop_e2e import Trickle
from rurov_harness import http_plan, task_row, write_tasks


class TrickleHandler(Trickle):
    """A large file sent at a steady rate, so downloads keep reporting progress."""

    SIZE = 512 * 1024 * 1024
    RATE = 512 * 1024  # bytes a second
    STEP = 0.05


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
