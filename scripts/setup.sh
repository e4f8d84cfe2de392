#!/usr/bin/env bash
# Installs every Debian 12 package that RUROV's build and tests need.
# Safe to run again: packages already present are skipped.
#   scripts/setup.sh          build and test dependencies
#   scripts/setup.sh --bench  also the tools the benchmarks compare against
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # libraries
  libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev libpugixml-dev libssl-dev
  libarchive-dev libidn2-dev libicu-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev
  # real peers used by the tests
  sqlite3 openssl ffmpeg yt-dlp xz-utils python3 procps
  # fuzzing (clang's libFuzzer and sanitizer runtimes)
  clang libclang-rt-14-dev
  # desktop program (GTK3, WebKitGTK 4.1, notifications, embedded page) and
  # its end-to-end tests (virtual display, window manager, session bus with
  # mock tray host and notification daemon, input and window tools, signing)
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libbrotli-dev
  xvfb openbox dbus dbus-x11 python3-dbusmock python3-gi gir1.2-gtk-3.0 xdotool x11-utils
  minisign libnotify-bin
  # the page's browser tests: playwright-core drives Debian's chromium
  chromium
  # formatting and naming checks (scripts/format.sh, scripts/tidy.sh)
  clang-format clang-tidy-16
  # the guard's end-to-end test in a private network namespace (ip, unshare, mount)
  iproute2 util-linux mount
  # downloads placed on a FAT file system mounted through FUSE, read back from its image
  fusefat dosfstools fuse3 mtools
)
# the page (apps/desktop/web): Node.js 20.19 or later with npm; machines
# that already carry a newer Node.js keep it.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(hyperfine nginx-light aria2 curl time)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "setup: all packages present"
