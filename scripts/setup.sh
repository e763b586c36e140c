#!/usr/bin/env bash
# Installs every Debian package the project builds, runs and tests with; with --browser also the
# page test's node modules (into tests/browser/node_modules, where the test finds them).
# Idempotent: only what is missing is installed, and apt-get update runs only then.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++ clang-16 libclang-rt-16-dev clang-format git
  libboost1.81-dev libboost-json1.81-dev libfmt-dev
  libxdo-dev libx11-dev libxcb1-dev libxcb-xtest0-dev libxi-dev libxkbcommon-x11-dev libx11-xcb-dev
  libgtest-dev libbenchmark-dev
  xvfb xclip x11-xkb-utils xdotool
  help2man debhelper dpkg-dev fakeroot lintian man-db desktop-file-utils systemd strace
  libwayland-dev libwayland-bin wayland-protocols plasma-wayland-protocols libxkbcommon-dev xkb-data
  libsystemd-dev
  sway weston wl-clipboard kwin-wayland
  # the GNOME session tests: headless mutter (with Xwayland), PipeWire for its screen-cast streams,
  # a private session bus, the portal stand-in (Python D-Bus) and the test's sd-bus client
  mutter pipewire xwayland dbus-daemon python3-dbus python3-gi
)
if [[ "${1:-}" == "--browser" ]]; then
  packages+=(chromium)
  command -v npm >/dev/null || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ "${1:-}" == "--browser" ]]; then
  browser_dir="$(cd "$(dirname "$0")/../tests/browser" && pwd)"
  # npm keeps a copy of the lock file it installed from; a newer lock file means a new install.
  if [[ ! -f "$browser_dir/node_modules/.package-lock.json" ||
        "$browser_dir/package-lock.json" -nt "$browser_dir/node_modules/.package-lock.json" ]]; then
    echo "setup: installing the browser test's node modules" >&2
    (cd "$browser_dir" && npm ci --no-audit --no-fund --prefer-offline >/dev/null)
  fi
fi
