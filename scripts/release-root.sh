#!/usr/bin/env bash
# A Debian root folder of another release (debootstrap --variant=minbase) to build and test in,
# with this source tree visible inside it at the same path.
#   scripts/release-root.sh make DIR [SUITE]   debootstrap SUITE (default trixie) into DIR, once
#   scripts/release-root.sh run DIR CMD...     mount, run CMD in DIR from this tree, unmount
#   scripts/release-root.sh mount DIR          mount and leave mounted (for working by hand)
#   scripts/release-root.sh umount DIR         unmount everything under DIR
#   scripts/release-root.sh remove DIR         unmount, then delete DIR (only once nothing is mounted)
# `run` unmounts what it mounted on every way out, also when CMD fails or the script is stopped;
# what was mounted before it (by `mount`) stays.
# Needs root (debootstrap, mount, chroot).
set -euo pipefail

root_of_tree=$(cd "$(dirname "$0")/.." && pwd)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

# Mount points in mounting order; unmounted in reverse.
mounts=(proc sys dev dev/pts dev/shm run tree)

target_of() {  # DIR NAME -> the absolute mount point
  if [[ $2 == tree ]]; then echo "$1$root_of_tree"; else echo "$1/$2"; fi
}

mounted=()  # what this run mounted, so that it unmounts only that

do_mount() {
  local dir=$1 name target
  for name in "${mounts[@]}"; do
    target=$(target_of "$dir" "$name")
    mkdir -p "$target"
    mountpoint -q "$target" && continue
    mounted+=("$name")
    case $name in
      proc) mount -t proc proc "$target" ;;
      sys) mount -t sysfs sysfs "$target" ;;
      dev) mount --bind /dev "$target" ;;
      dev/pts) mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$target" ;;
      dev/shm) mount -t tmpfs -o mode=1777 tmpfs "$target" ;;
      run) mount -t tmpfs -o mode=0755 tmpfs "$target" ;;
      tree) mount --bind "$root_of_tree" "$target" ;;
    esac
  done
  # The host's resolver and the certificate authorities it trusts, so that apt and npm reach
  # what the host reaches (also through a proxy with an authority of its own). Copied on every
  # mount: a package installed inside may rewrite the bundle; the local authorities are kept
  # where update-ca-certificates adds them back.
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  if [[ -d /usr/local/share/ca-certificates ]]; then
    mkdir -p "$dir/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$dir/usr/local/share/ca-certificates/"
  fi
  if [[ -f /etc/ssl/certs/ca-certificates.crt ]]; then
    mkdir -p "$dir/etc/ssl/certs"
    cp -L /etc/ssl/certs/ca-certificates.crt "$dir/etc/ssl/certs/ca-certificates.crt.host"
    [[ -s $dir/etc/ssl/certs/ca-certificates.crt ]] ||
      cp "$dir/etc/ssl/certs/ca-certificates.crt.host" "$dir/etc/ssl/certs/ca-certificates.crt"
  fi
}

do_umount() {  # DIR NAME...: unmounts those, in reverse order
  local dir=$1 i target
  shift
  local names=("$@")
  for ((i = ${#names[@]} - 1; i >= 0; i--)); do
    target=$(target_of "$dir" "${names[i]}")
    if mountpoint -q "$target"; then
      umount "$target" 2>/dev/null || umount -l "$target"
    fi
  done
}

do_make() {
  local dir=$1 suite=${2:-trixie}
  if [[ -x $dir/usr/bin/apt-get && -f $dir/.release-root-done ]]; then
    echo "release-root: $dir holds $suite already"
    return
  fi
  mkdir -p "$dir"
  # The folder is the system's /: every user must get through it (a folder from mktemp -d is
  # 0700, and the tests run compositors as nobody).
  chmod 0755 "$dir"
  debootstrap --variant=minbase "$suite" "$dir" "$mirror" >"$dir.debootstrap.log" 2>&1 ||
    { tail -n 20 "$dir.debootstrap.log"; echo "release-root: debootstrap failed" >&2; exit 1; }
  # No service starts inside the folder: a package's maintainer scripts must not start daemons
  # that would then outlive the run and keep its mounts busy.
  printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
  chmod +x "$dir/usr/sbin/policy-rc.d"
  echo 'APT::Install-Recommends "false";' >"$dir/etc/apt/apt.conf.d/90no-recommends"
  # A minimal image leaves out man pages; the package test reads its own.
  rm -f "$dir/etc/dpkg/dpkg.cfg.d/excludes"
  touch "$dir/.release-root-done"
}

command=${1:-}
dir=${2:-}
[[ -n $command && -n $dir ]] || usage
dir=$(mkdir -p "$dir" && cd "$dir" && pwd)
shift 2
case $command in
  make) do_make "$dir" "$@" ;;
  mount) do_mount "$dir" ;;
  umount) do_umount "$dir" "${mounts[@]}" ;;
  remove)
    do_umount "$dir" "${mounts[@]}"
    # A mount left under DIR (the source tree, /dev) would be deleted with it: refuse instead.
    if findmnt -rn -o TARGET | grep -q -F -e "$dir/"; then
      echo "release-root: something is still mounted under $dir; not removing it" >&2
      exit 1
    fi
    rm -rf --one-file-system "$dir" "$dir.debootstrap.log"
    ;;
  run)
    (($#)) || usage
    trap 'do_umount "$dir" "${mounted[@]}"' EXIT
    trap 'exit 130' INT TERM
    do_mount "$dir"
    host_cas=""
    [[ -f $dir/etc/ssl/certs/ca-certificates.crt.host ]] && host_cas=/etc/ssl/certs/ca-certificates.crt.host
    chroot "$dir" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      ${JOBS:+JOBS=$JOBS} ${host_cas:+NODE_EXTRA_CA_CERTS=$host_cas} \
      /bin/bash -c 'cd "$1" && shift && exec "$@"' - "$root_of_tree" "$@"
    ;;
  *) usage ;;
esac
