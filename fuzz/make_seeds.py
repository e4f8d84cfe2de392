#!/usr/bin/env python3
"""Regenerates the seed corpora in fuzz/corpus/<target>/.

Seeds come from the test fixtures (URL conformance table, DASH manifests,
yt-dlp error output), from media that Debian's ffmpeg makes here (HLS
playlists and DASH manifests in several addressing modes, ffprobe reports),
from the real yt-dlp reading those over a server on 127.0.0.1, and from a few
hand-written records. Each target keeps a few dozen small files at most;
inputs that once broke a target are kept as regress-* files and survive a
regeneration.

    fuzz/make_seeds.py            # rewrite every corpus
"""

import base64
import hashlib
import http.server
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
MAX_SEED_BYTES = 16 * 1024


class Corpus:
    def __init__(self, target):
        self.dir = CORPUS / target
        self.dir.mkdir(parents=True, exist_ok=True)
        # Inputs kept from fuzzing findings ("regress-*") stay; the rest is remade.
        for old in self.dir.iterdir():
            if not old.name.startswith("regress-"):
                old.unlink()
        self.count = 0

    def add(self, data, name=None):
        if isinstance(data, str):
            data = data.encode()
        if len(data) > MAX_SEED_BYTES:
            return
        digest = hashlib.sha1(data).hexdigest()[:12]
        path = self.dir / f"{name or 'seed'}-{digest}"
        if not path.exists():
            path.write_bytes(data)
            self.count += 1


def run(args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ffmpeg(*args, cwd):
    run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args], cwd=cwd)


SOURCE = ["-f", "lavfi", "-i", "testsrc=size=64x36:rate=10:duration=4",
          "-f", "lavfi", "-i", "sine=frequency=440:duration=4"]
H264 = ["-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-b:a", "32k"]


def make_media(work):
    """Small media files, playlists and manifests made by ffmpeg."""
    (work / "hls").mkdir()
    (work / "dash").mkdir()
    ffmpeg(*SOURCE, *H264, "-shortest", "clip.mp4", cwd=work)
    ffmpeg(*SOURCE, *H264, "-metadata:s:a:0", "language=rus", "-shortest", "clip.mkv", cwd=work)
    ffmpeg("-f", "lavfi", "-i", "sine=duration=2", "-c:a", "libmp3lame", "tone.mp3", cwd=work)
    ffmpeg("-f", "lavfi", "-i", "sine=duration=1", "tone.wav", cwd=work)

    hls = work / "hls"
    ffmpeg("-i", "../clip.mp4", "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
           "plain.m3u8", cwd=hls)
    ffmpeg("-i", "../clip.mp4", "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_segment_type", "fmp4",
           "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename", "fmp4_%d.m4s", "fmp4.m3u8", cwd=hls)
    ffmpeg("-i", "../clip.mp4", "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_flags", "single_file",
           "-hls_playlist_type", "vod", "ranges.m3u8", cwd=hls)
    (hls / "k.key").write_bytes(bytes(range(16)))
    (hls / "k.keyinfo").write_text("k.key\nk.key\n000102030405060708090a0b0c0d0e0f\n")
    ffmpeg("-i", "../clip.mp4", "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_key_info_file", "k.keyinfo",
           "-hls_segment_filename", "enc_%d.ts", "aes.m3u8", cwd=hls)
    ffmpeg("-i", "../clip.mp4", "-i", "../clip.mp4", "-map", "0:v", "-map", "1:a", "-c", "copy", "-f", "hls",
           "-hls_time", "1", "-master_pl_name", "master.m3u8", "-var_stream_map", "v:0,agroup:aud a:0,agroup:aud,language:ru",
           "-hls_segment_filename", "var_%v_%d.ts", "var_%v.m3u8", cwd=hls)
    ffmpeg("-i", "../clip.mp4", "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_list_size", "2",
           "-hls_segment_filename", "live_%d.ts", "live.m3u8", cwd=hls)

    dash = work / "dash"
    ffmpeg("-i", "../clip.mp4", "-c", "copy", "-f", "dash", "-seg_duration", "1", "-use_template", "1",
           "-use_timeline", "0", "-init_seg_name", "n_init_$RepresentationID$.m4s",
           "-media_seg_name", "n_$RepresentationID$_$Number%05d$.m4s", "number.mpd", cwd=dash)
    ffmpeg("-i", "../clip.mp4", "-c", "copy", "-f", "dash", "-seg_duration", "1", "-use_template", "1",
           "-use_timeline", "1", "-init_seg_name", "t_init_$RepresentationID$.m4s",
           "-media_seg_name", "t_$RepresentationID$_$Time$.m4s", "timeline.mpd", cwd=dash)
    ffmpeg("-i", "../clip.mp4", "-c", "copy", "-f", "dash", "-seg_duration", "1", "-use_template", "0",
           "-use_timeline", "0", "-init_seg_name", "l_init_$RepresentationID$.m4s",
           "-media_seg_name", "l_$RepresentationID$_$Number$.m4s", "list.mpd", cwd=dash)
    ffmpeg("-i", "../clip.mp4", "-c", "copy", "-f", "dash", "-single_file", "1",
           "-single_file_name", "single_$RepresentationID$.mp4", "single.mpd", cwd=dash)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def ytdlp_answers(work):
    """yt-dlp's JSON answers for the media made above, served on 127.0.0.1."""
    handler = lambda *a, **k: QuietHandler(*a, directory=str(work), **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    answers = []
    try:
        for path in ["clip.mp4", "tone.mp3", "hls/master.m3u8", "hls/plain.m3u8", "dash/number.mpd"]:
            r = subprocess.run(["yt-dlp", "--ignore-config", "--no-warnings", "-J", "--", f"{base}/{path}"],
                               capture_output=True, timeout=120)
            if r.returncode == 0:
                answers.append(r.stdout)
    finally:
        server.shutdown()
    return answers


def url_seeds():
    table = json.loads((ROOT / "rurov-base/tests/data/urltestdata.json").read_text(encoding="utf-8"))
    cases = [c for c in table if isinstance(c, dict)]
    rng = random.Random(20240601)
    alone = Corpus("url")
    against = Corpus("url_base")
    for c in rng.sample(cases, 48):
        alone.add(c["input"], "table")
        if c.get("base"):
            against.add(c["base"] + "\n" + c["input"], "table")
    for text in ["http://user:pass@example.com:8080/a/../b/./c?q=1#f", "https://[::ffff:192.168.0.1]/",
                 "http://0x7f.1/", "http://xn--80ak6aa92e.com/", "http://пример.рф/путь?к=в",
                 "file:///C:/x/../y", "sc://ñ/x", "javascript:alert(1)", "http:\\\\host\\path"]:
        alone.add(text, "own")
    for base, text in [("https://media.example/a/b/index.m3u8", "../seg%201.ts?x#y"),
                       ("https://media.example/a/", "//other.example/p"),
                       ("file:///tmp/a", "..\\b"), ("sc://host/a/b", "./c")]:
        against.add(base + "\n" + text, "own")


def link_seeds():
    links = Corpus("link")
    for text in ["youtube.com/watch?v=abc", "  https://vk.com/video-1_2  ", "http://localhost:8080/x",
                 "127.0.0.1/a.mp4", "ftp://example.com/f", "", "\u3000example.com\u2003", "[::1]/v",
                 "http://10.0.0.1/", "https://sub.localhost./", "example", "https://пример.рф/видео",
                 "http://[fe80::1]/", "https://100.64.0.1/", "https://0/", "mailto:x@example.com",
                 "https://example.com:99999/", "https://user@example.com/a?b://c"]:
        links.add(text, "link")


MEDIA_INFOS = [
    '{"provider":"http","sourceUrl":"u","title":null,"durationSecs":null,"thumbnailUrl":null,'
    '"protection":{"type":"clear"},"variants":[],"audioTracks":[]}',
    '{"provider":"hls","sourceUrl":"https://cdn.example.com/master.m3u8?t=1","title":"Фильм \\"один\\"\\n",'
    '"durationSecs":3600.0,"thumbnailUrl":"https://cdn.example.com/t.jpg","protection":{"type":"drm","system":"playReady"},'
    '"variants":[{"id":"v1080","kind":"videoAudio","container":"ts","resolution":{"width":1920,"height":1080},'
    '"bitrate":5000000,"sizeBytes":null,"codecs":"avc1.640028,mp4a.40.2"}],'
    '"audioTracks":[{"id":"ru","language":"ru","label":"Русский","codecs":null}]}',
    '{"provider":"dash","sourceUrl":"s","protection":{"type":"aes128"},"variants":[["a","audioOnly","m4a",null,128000,1e3,null]],'
    '"audioTracks":[]}',
    '["ytdlp","s",null,12.5,null,{"type":"clear"},[],[["a",null,null,null]]]',
]
SELECTIONS = ['{"variantId":"v1","audioTrackId":null,"output":"mp4"}', '{"output":{"mp4":null},"variantId":"a"}',
              '["a",null,"mkv"]', '{"variantId":"v\\"2","audioTrackId":"ru","output":"original"}']
PLANS = [
    '{"type":"http","url":"https://e.com/a.mp4","headers":[],"sizeBytes":null,"supportsRange":false}',
    '{"type":"hls","playlistUrl":"https://e.com/v.m3u8","audioPlaylistUrl":"https://e.com/a.m3u8",'
    '"headers":[["Referer","https://page.example/"],["X","1"],["X","2"]],"mergeOutput":"original"}',
    '{"type":"dash","mpdUrl":"https://e.com/m.mpd","videoId":"v1","audioId":"a1","headers":[],"mergeOutput":"mkv"}',
    '{"type":"ytDlp","url":"https://video.example/w","format":"137+140","mergeOutput":null,"referer":null,"headers":[]}',
    '["http","u",[],7,true]',
]


def model_seeds():
    model = Corpus("model_json")
    for text in MEDIA_INFOS + SELECTIONS + PLANS:
        model.add(text, "model")
    task = Corpus("stored_task")
    for sel, plan, err, status in [(SELECTIONS[0], PLANS[0], "", "queued"), (SELECTIONS[1], "", '"сбой"', "failed"),
                                   (SELECTIONS[2], PLANS[1], "", "paused"), (SELECTIONS[3], PLANS[3], '"x\\u0000"', "completed"),
                                   (SELECTIONS[0], PLANS[2], "", "downloading")]:
        task.add("\n".join([sel, plan, err, status]), "row")
    settings = Corpus("settings")
    for text in ["max_concurrent=5\nconnections_per_task=8\nspeed_limit_kbps=0\n",
                 "download_dir=/home/user/Видео\nclipboard_monitor=false\nnotifications=true\n",
                 "max_concurrent=+0011\nconnections_per_task=4294967296\nauto_resume=TRUE\n",
                 "ytdlp_path=  \nffmpeg_path=/usr/bin/ffmpeg\nauto_update_tools=false\nauto_update_app=false\n",
                 "open_folder_when_done=true\nspeed_limit_kbps=1024\nunknown=1\n"]:
        settings.add(text, "rows")


def json_seeds(extra):
    corpus = Corpus("json")
    for text in ['{"a":[1,-2,3.5e-7,1e300,-0,18446744073709551615,-9223372036854775808],"b":{"c":null}}',
                 '"\\ud83d\\ude00 \\u0000 \\/"', '[[[[[]]]]]', ' true ', '{"a":1,"a":2}', '1.7976931348623157e308',
                 '0.1', '[1e-400, 123456789012345678901234567890]'] + MEDIA_INFOS + PLANS:
        corpus.add(text, "json")
    for data in extra:
        corpus.add(data, "doc")


QUEUE_ENTRY = ('{"sourceUrl":"https://e.com/v.m3u8","pageUrl":null,"provider":"hls","title":"Видео",'
               '"selection":{"variantId":"hls-720","audioTrackId":null,"output":"mp4"}}')


def json_elements_seeds():
    """Lists from outside as the streamed reading takes them: a queue file,
    records, nesting around the bound and refusals. Each behind its bound
    byte (low four bits: the bound less one; top bit: lone surrogates read)."""
    corpus = Corpus("json_elements")
    texts = ["[" + ",".join([QUEUE_ENTRY] * 3) + "]", "[" + ",".join(MEDIA_INFOS) + "]",
             "[" + ",".join(PLANS) + "]", '[1,[2,[3]],{"a":{"b":[1,2,3,4,5]}},"s",null]', " [ ] ",
             '{"a":[1,2],"b":{"c":[3]}}', " 5 ", '["\\ud83d x"]', "[1,]", "[1 2]", '[{"a":1}] x',
             "[" * 130 + "]" * 130, '[{"a":[1,2,3,4]},[[[[0]]]]]', "[" + QUEUE_ENTRY + "," + QUEUE_ENTRY[:-9]]
    for bound in [0x00, 0x03, 0x0F, 0x87]:
        for text in texts:
            corpus.add(bytes([bound]) + text.encode(), "list")


def input_format_seeds(work):
    """The first bytes of files as servers send them: containers ffmpeg
    makes here, audio behind ID3 tags, and texts that name other files."""
    corpus = Corpus("input_format")
    ffmpeg("-i", "tone.mp3", "-c:a", "aac", "-b:a", "32k", "-f", "adts", "tone.aac", cwd=work)
    ffmpeg("-i", "clip.mp4", "-c", "copy", "-f", "mpegts", "clip.ts", cwd=work)
    ffmpeg("-i", "tone.mp3", "-c:a", "aac", "-b:a", "32k", "-f", "adts", "-write_id3v2", "1", "-metadata",
           "title=t", "tagged.aac", cwd=work)
    names = ["clip.mp4", "clip.mkv", "clip.ts", "tone.mp3", "tone.wav", "tone.aac", "tagged.aac",
             "hls/init.mp4", "hls/fmp4_1.m4s", "hls/plain0.ts", "hls/plain.m3u8"]
    for name in names:
        if (work / name).exists():
            corpus.add((work / name).read_bytes()[:4096], Path(name).stem)
    for text in ["#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n", "ffconcat version 1.0\nfile /etc/passwd\n",
                 "ID3\x04\x00\x00\x00\x00\x00\x7f", "<?xml version=\"1.0\"?><MPD/>"]:
        corpus.add(text.encode("latin-1"), "text")


def media_head_seeds(work):
    """The heads of pieces as packagers send them: MPEG-TS at its three
    packet strides (and with B-frames across the clock's wrap), fragments,
    WebM, and packed ADTS (channel configuration 0 among it), MPEG audio,
    AC-3 and E-AC-3, bare and behind ID3 tags."""
    corpus = Corpus("media_head")
    sine = ["-f", "lavfi", "-i", "sine=frequency=440:duration=1"]
    picture = ["-f", "lavfi", "-i", "testsrc=duration=1:size=96x64:rate=10"]
    ffmpeg(*picture, *sine, "-c:v", "mpeg4", "-c:a", "aac", "-f", "mpegts", "head.ts", cwd=work)
    ffmpeg(*picture, *sine, "-c:v", "mpeg4", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov",
           "-f", "mp4", "head.mp4", cwd=work)
    ffmpeg(*picture, "-c:v", "libvpx", "-deadline", "realtime", "-f", "webm", "head.webm", cwd=work)
    ffmpeg(*sine, "-c:a", "aac", "-f", "adts", "head.aac", cwd=work)
    ffmpeg(*sine, "-af", "aformat=channel_layouts=quad", "-c:a", "aac", "-f", "adts", "quad.aac", cwd=work)
    ffmpeg(*sine, "-c:a", "libmp3lame", "-f", "mp3", "head.mp3", cwd=work)
    ffmpeg(*sine, "-c:a", "ac3", "-f", "ac3", "head.ac3", cwd=work)
    ffmpeg(*sine, "-c:a", "eac3", "-ac", "6", "-f", "eac3", "head.eac3", cwd=work)
    ts = (work / "head.ts").read_bytes()
    packets = [ts[at:at + 188] for at in range(0, len(ts) - 187, 188)]
    corpus.add(ts[:4096], "ts188")
    corpus.add(b"".join(b"\0\0\0\0" + p for p in packets)[:4096], "ts192")
    corpus.add(b"".join(p + b"\xff" * 16 for p in packets)[:4096], "ts204")
    tag = b"ID3\x04\x00\x00\x00\x00\x00\x3f" + b"PRIV" + bytes(59)
    for name in ["head.mp4", "head.webm", "head.aac", "quad.aac", "head.mp3", "head.ac3", "head.eac3"]:
        data = (work / name).read_bytes()[:4096]
        corpus.add(data, Path(name).stem + "-" + Path(name).suffix[1:])
        if name != "head.mp4" and name != "head.webm":
            corpus.add(tag + data, "tagged-" + Path(name).suffix[1:])
    corpus.add(tag + b"<html><body>Access denied</body></html>", "text")
    owner = b"com.apple.streaming.transportStreamTimestamp\0"
    stamp = b"PRIV\x00\x00\x00\x35\x00\x00" + owner + (126000).to_bytes(8, "big")
    corpus.add(b"ID3\x04\x00\x00\x00\x00\x00\x3f" + stamp + (work / "head.aac").read_bytes()[:4096],
               "stamped-aac")
    corpus.add(b"ID3\x04\x00\x00\x00\x01\x00\x00" + bytes(100), "overrun")
    # A piece's clock: H.264 with B-frames whose times cross the 33-bit wrap.
    wrap = (2 ** 33 - 90000 - 126000) / 90000
    ffmpeg(*picture, "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-output_ts_offset",
           f"{wrap:.6f}", "-f", "mpegts", "wrap.ts", cwd=work)
    corpus.add((work / "wrap.ts").read_bytes()[:4096], "ts-wrap")


BRIDGE_MESSAGES = [
    '{"v":1,"id":1,"type":"hello","payload":{"browser":"chrome","extension":"1.0.0"}}',
    '{"v":1,"id":2,"type":"status"}',
    '{"payload":null,"type":"focus","id":3,"v":1}',
    '{"v":1,"id":4,"type":"analyze","payload":{"url":"https://example.com/v.m3u8","page_url":null,"title":"\u0001 т"}}',
    '{"v":1,"id":5,"type":"download","payload":{"url":"http://127.0.0.1/a.mp4","page_url":"https://e.com/",'
    '"title":null,"variant_id":"hls-720","format":"original"}}',
    '{"v":1,"id":6,"type":{"open_in_app":{}},"payload":{"url":"HTTPS://E.COM/","extra":[1,{"a":2}]}}',
    '{"v":1,"id":0,"type":"progress","payload":{"active":2,"speed":18446744073709551615}}',
    '{"v":1,"id":7,"type":"choices","payload":{"title":"t","variants":[{"id":"a","label":"720p","detail":null,'
    '"formats":[{"id":"mp4","label":"MP4"}]},["b","l","d",[["mp3","MP3"]]]]}}',
    '{"v":1,"id":8,"type":"error","payload":{"code":{"not_allowed":null},"message":"Этот тип"}}',
    '{"v":2,"id":18446744073709551615,"type":"ok"}',
    '{"v":1,"id":9,"type":"welcome","payload":{"app":"0.1.0"},"type":"ok"}',
    '[9]', '{"id":null}', '',
]


def frame(body):
    data = body.encode() if isinstance(body, str) else body
    return len(data).to_bytes(4, "little") + data


def bridge_seeds():
    corpus = Corpus("bridge_message")
    for k, text in enumerate(BRIDGE_MESSAGES):
        corpus.add(bytes([k * 7 % 64]) + frame(text), "frame")
    corpus.add(b"\x00" + b"".join(frame(t) for t in BRIDGE_MESSAGES[:4]), "stream")
    corpus.add(b"\x03" + frame(BRIDGE_MESSAGES[1]) + b"\x05\x00", "cut")
    corpus.add(b"\x01" + (1048577).to_bytes(4, "little"), "oversize")


def served_heads():
    """Raw answers of Python's own HTTP server on 127.0.0.1 to a few requests."""
    import socket

    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    answers = []
    with tempfile.TemporaryDirectory(prefix="rurov-seeds-") as tmp:
        (Path(tmp) / "file.txt").write_text("hello\n")
        handler = lambda *a, **k: Handler(*a, directory=tmp, **k)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            for request in [b"GET /file.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                            b"HEAD /file.txt HTTP/1.0\r\nHost: x\r\n\r\n",
                            b"GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                            b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                            b"BREW /pot HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"]:
                with socket.create_connection(server.server_address) as s:
                    s.sendall(request)
                    data = b""
                    while chunk := s.recv(65536):
                        data += chunk
                answers.append(data)
        finally:
            server.shutdown()
    return answers


def proxy_head_seeds():
    corpus = Corpus("proxy_head")
    for k, answer in enumerate(served_heads()):
        corpus.add(bytes([k * 37 % 128]) + answer, "served")
    own = [
        b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
        b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
        b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x00",
        b"HTTP/1.1 200 OK\nConnection: keep-alive\nKeep-Alive: timeout=5\nProxy-Connection: x\n\nbody",
        b"HTTP/1.1 200 OK\r\nX-Folded: a\r\n  b\r\n\r\n",
        b"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        b"HTTP/1.1 200 OK\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(101)) + b"\r\n",
        b"\r\n\r\n",
        b"HTTP/1.1 200 OK\r\nA:\t spaced \t\r\n\n",
    ]
    for k, data in enumerate(own):
        corpus.add(bytes([k * 13 % 128]) + data, "own")
    corpus.add(b"\x7f" + b"HTTP/1.1 200 OK\r\nX: " + b"v" * 9000, "long-line")


def update_manifest_seeds():
    """Manifests as an update server writes them, after a running version."""
    corpus = Corpus("update_manifest")
    sig = "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQpSVVE9Cg=="
    package = {"url": "https://updates.example/rurov-0.2.0.tar.gz", "signature": sig}
    manifests = [
        {"version": "0.2.0", "notes": "Исправления", "pub_date": "2026-12-01T00:00:00Z", **package},
        {"version": "v0.2.0-beta.2", "notes": "  ", "platforms": {"linux-x86_64": package,
                                                                "linux-aarch64": package}},
        {"version": "1.0.0-rc.10+build.5", "platforms": {"windows-x86_64": package}},
        {"version": "0.1.12", "notes": None, "url": 5, "signature": sig},
        {"version": "01.2.3", **package},
    ]
    for k, (running, manifest) in enumerate(zip(["0.1.12", "v0.2.0-beta.1", "1.0.0-rc.9", "", "x"],
                                                 manifests)):
        corpus.add(running + "\n" + json.dumps(manifest, ensure_ascii=k % 2 == 0), "own")
    corpus.add("0.1.12\n[1]", "own")
    corpus.add("2.0.0-alpha.beta\n{\"version\":\"2.0.0-alpha.1\",\"url\":\"u\",\"signature\":\"=\"}", "own")


def minisign_seeds():
    """Keys, signatures and the data they sign, made by Debian's minisign."""
    corpus = Corpus("minisign")
    with tempfile.TemporaryDirectory(prefix="rurov-seeds-") as tmp:
        work = Path(tmp)
        run(["minisign", "-G", "-W", "-p", "k.pub", "-s", "k.sec"], cwd=work)
        key = (work / "k.pub").read_bytes()
        for k, (data, comment, hashed) in enumerate([
                (b"payload", "version:0.2.0", False),
                (b"", "timestamp:1 file:x version:1.0.0-rc.1", True),
                (bytes(range(256)) * 8, "version:0.1.13", True)]):
            (work / "data").write_bytes(data)
            run(["minisign", "-S", *([] if hashed else ["-l"]), "-s", "k.sec", "-m", "data",
                 "-t", comment, "-x", "data.minisig"], cwd=work)
            signature = (work / "data.minisig").read_bytes()
            encoded = base64.b64encode(key)
            corpus.add(encoded + b"\0" + signature + b"\0" + data, "signed")
            # The key line alone, and a signature of other data.
            corpus.add(key.splitlines()[1] + b"\0" + signature + b"\0" + data + b"!", "other")
        corpus.add(b"AAAA\0untrusted comment: x\nRUQ=\ntrusted comment: y\nAA==\n\0", "own")


def main():
    for tool in ["ffmpeg", "ffprobe", "yt-dlp", "minisign"]:
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed")
    url_seeds()
    link_seeds()
    update_manifest_seeds()
    minisign_seeds()
    bridge_seeds()
    proxy_head_seeds()
    model_seeds()
    json_elements_seeds()

    errors = Corpus("ytdlp_error")
    for path in sorted((ROOT / "rurov-providers/tests/data/ytdlp").glob("stderr_*.txt")):
        errors.add(path.read_bytes(), path.stem)
    for text in ["WARNING: x\nERROR: [generic] Unsupported URL: https://e.com/\n", "ERROR: \u0130NVALID \u212a",
                 "[youtube] abc: Sign in to confirm you’re not a bot\n", "\n\n  \n"]:
        errors.add(text, "own")

    dash = Corpus("dash")
    for path in sorted((ROOT / "rurov-providers/tests/data/dash").glob("*.mpd")):
        dash.add(path.read_bytes(), path.stem)

    with tempfile.TemporaryDirectory(prefix="rurov-seeds-") as tmp:
        work = Path(tmp)
        make_media(work)
        hls = Corpus("hls")
        for path in sorted((work / "hls").glob("*.m3u8")):
            hls.add(path.read_bytes(), path.stem)
        for path in sorted((work / "dash").glob("*.mpd")):
            dash.add(path.read_bytes(), path.stem)

        probe = Corpus("ffprobe")
        reports = []
        for name in ["clip.mp4", "clip.mkv", "tone.mp3", "tone.wav", "hls/plain.m3u8"]:
            r = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                                name], cwd=work, capture_output=True, check=True)
            probe.add(r.stdout, Path(name).stem)
            reports.append(r.stdout)
        for text in ["1.5", "-inf", "NaN", "1e-3", "+.5E+2"]:
            probe.add('{"format":{"duration":"%s"},"streams":[]}' % text, "duration")

        info = Corpus("ytdlp_info")
        answers = ytdlp_answers(work)
        for data in answers:
            info.add(data, "answer")
        info.add('{"id":"x","_type":"video","title":"t","duration":1.5,"formats":['
                 '{"format_id":"137","ext":"mp4","vcodec":"avc1","acodec":"none","width":1920,"height":1080,"tbr":4000},'
                 '{"format_id":"140","ext":"m4a","vcodec":"none","acodec":"mp4a.40.2","abr":128,"language":"ru"},'
                 '{"format_id":"drm","ext":"mp4","vcodec":"avc1","acodec":"aac","has_drm":true}]}', "own")
        json_seeds(reports + answers)
        input_format_seeds(work)
        media_head_seeds(work)

    for target in sorted(p.name for p in CORPUS.iterdir()):
        print(f"{target}: {len(list((CORPUS / target).iterdir()))} seeds")


if __name__ == "__main__":
    main()
