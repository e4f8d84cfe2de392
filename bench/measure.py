"""The figures of one benchmarked command (bench/*/run.sh)."""
# Runs the command of its arguments after the first (which names the file
# its output goes to) and prints "wall cpu rss_kib own_kib written": wall seconds,
# CPU seconds of it and every child it waited for, the largest RSS among
# them, the peak RSS of the process itself (VmHWM, read while it runs), which
# leaves out the FFmpeg and ffprobe children that RUROV starts, and the bytes
# that it and the children it has waited for wrote to files (write_bytes less
# cancelled_write_bytes of /proc/<pid>/io, last read while it runs: files
# deleted before they reach the disk do not count).
import os, subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(sys.argv[2:], stdout=open(sys.argv[1], "wb"), stderr=subprocess.STDOUT)
own = 0
written = 0
while True:
    pid, status, usage = os.wait4(child.pid, os.WNOHANG)
    if pid:
        break
    try:
        for line in open(f"/proc/{child.pid}/status"):
            if line.startswith("VmHWM:"):
                own = max(own, int(line.split()[1]))
        io = dict(line.split(":") for line in open(f"/proc/{child.pid}/io"))
        written = max(written, int(io["write_bytes"]) - int(io["cancelled_write_bytes"]))
    except (OSError, ValueError, KeyError):
        pass
    time.sleep(0.005)
wall = time.monotonic() - start
code = os.waitstatus_to_exitcode(status)
print(f"{wall:.3f} {usage.ru_utime + usage.ru_stime:.3f} {usage.ru_maxrss} {own} {written}")
sys.exit(code)
