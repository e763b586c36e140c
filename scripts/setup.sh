#!/usr/bin/env bash
# Installs every Debian package the project builds, runs and tests with, under the names of this
# machine's release (scripts/release.sh); with --bench also what the benchmarks drive (xterm);
# with --browser also the node modules of the page tests and of the client module (into
# tests/browser/node_modules and client/node_modules, where their tests find them); with
# --root-folder only debootstrap, which makes the folder the second release's tests run in.
# Idempotent: only what is missing is installed, and apt-get update runs only then.
set -euo pipefail
# shellcheck source=scripts/release.sh
source "$(dirname "$0")/release.sh"

# The names that differ between releases (Boost, clang) come from the release table.
read -r -a release_packages <<<"$(release_field packages)"
packages=(
  build-essential cmake pkg-config g++ clang-format git
  "${release_packages[@]}" libfmt-dev
  libxdo-dev libx11-dev libxcb1-dev libxcb-xtest0-dev libxi-dev libxkbcommon-x11-dev libx11-xcb-dev
  libxrandr-dev libxtst-dev
  libgtest-dev libbenchmark-dev
  xvfb xclip x11-xkb-utils xdotool x11-xserver-utils
  help2man debhelper dpkg-dev fakeroot lintian man-db desktop-file-utils systemd strace
  libwayland-dev libwayland-bin wayland-protocols plasma-wayland-protocols libxkbcommon-dev xkb-data
  libsystemd-dev
  sway weston wl-clipboard kwin-wayland
  # the GNOME session tests: headless mutter (with Xwayland), PipeWire for its screen-cast streams,
  # a private session bus, the portal stand-in (Python D-Bus) and the test's sd-bus client
  mutter pipewire xwayland dbus-daemon python3-dbus python3-gi
)
if [[ "${1:-}" == "--root-folder" ]]; then
  # what the second release's folder is made with (make debian13-root)
  packages=(debootstrap)
fi
if [[ "${1:-}" == "--bench" ]]; then
  # the real terminal the text benchmark types into
  packages+=(xterm)
fi
if [[ "${1:-}" == "--browser" ]]; then
  # the text window the page tests type into (GTK 3 through python3-gi)
  packages+=(chromium gir1.2-gtk-3.0)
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
  root="$(cd "$(dirname "$0")/.." && pwd)"
  for dir in "$root/tests/browser" "$root/client"; do
    # npm keeps a copy of the lock file it installed from; a newer lock file means a new install.
    if [[ ! -f "$dir/node_modules/.package-lock.json" ||
          "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
      echo "setup: installing the node modules of ${dir#"$root"/}" >&2
      (cd "$dir" && npm ci --no-audit --no-fund --prefer-offline >/dev/null)
    fi
  done
fi
