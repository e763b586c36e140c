#!/usr/bin/env bash
# Builds the Debian package from the source tree, checks it with lintian, installs it, checks what
# was installed, and purges it again. Everything it writes goes under the given build directory.
#   scripts/test-package.sh BUILD_DIR [--no-build | --from-control]
# --no-build checks the package an earlier run left under BUILD_DIR again, without rebuilding.
# --from-control first installs what a fresh machine needs to build it and nothing more
# (build-essential, dpkg-dev, then `apt-get build-dep` of debian/control), then this test's own
# tools: on a machine with nothing else installed it shows that debian/control alone suffices.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:?usage: $0 BUILD_DIR}" && cd "$1" && pwd)
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
apt_get() {
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 -y -q "$@"
}
step() { printf '\n== package: %s\n' "$*"; }
fail() { printf 'package: FAILED: %s\n' "$*" >&2; exit 1; }

if [[ ${2:-} == --from-control ]]; then
  step "apt-get build-dep ./ (debian/control alone)"
  apt_get update >/dev/null
  apt_get install build-essential dpkg-dev >/dev/null
  (cd "$root" && apt_get build-dep ./ >/dev/null) || fail "apt-get build-dep ./"
  dpkg-checkbuilddeps "$root/debian/control" || fail "dpkg-checkbuilddeps after apt-get build-dep"
  # What this test uses besides the build: the tracer, lintian, man, the unit and desktop checks.
  apt_get install git strace lintian man-db desktop-file-utils systemd >/dev/null
fi

name=quorvane-rc-stub
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
work="$build/package"
stage="$work/$name-$version"

# dpkg-buildpackage writes into the source tree and its parent: build from a copy of the tracked
# files (or, outside git, of the tree without build output) under BUILD_DIR instead.
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb="$work/${name}_${version}_${arch}.deb"
changes="$work/${name}_${version}_${arch}.changes"

build_package() {
  step "copying the source tree to $stage"
  rm -rf "$work"
  mkdir -p "$stage"
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z --cached --others --exclude-standard |
      (cd "$root" && xargs -0 cp --parents -a -t "$stage" --)
  else
    tar -C "$root" --exclude='./build*' --exclude=./.git --exclude=./tests/browser/node_modules -cf - . |
      tar -C "$stage" -xf -
  fi

  step "dpkg-buildpackage -us -uc -b"
  # Traced, so that a build dependency missing from debian/control shows even on a machine where
  # the test set-up installed it (seccomp-bpf keeps the tracer's cost small).
  (cd "$stage" && strace -f -qq -z --seccomp-bpf -e trace=openat,execve,clone,clone3,fork,vfork -o "$work/build.trace" \
    dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$work/build.log" 2>&1 ||
    { tail -n 60 "$work/build.log"; fail "dpkg-buildpackage (full log: $work/build.log)"; }

  step "build dependencies"
  "$root/scripts/check-build-deps.sh" "$root/debian/control" "$work/build.trace" ||
    fail "debian/control lacks build dependencies"
  rm -f "$work/build.trace"
}
if [[ ${2:-} != --no-build ]]; then build_package; fi
[[ -f $deb ]] || fail "no $deb"
ls "$work"/*.deb | sed 's/^/  /'
[[ -f "$work/${name}-dbgsym_${version}_${arch}.deb" || -f "$work/${name}-dbgsym_${version}_${arch}.ddeb" ]] ||
  fail "no debug symbols package"
dpkg-deb --contents "$deb" | awk '{print "  " $NF}'

step "lintian"
# Lintian warns about running as root; the check itself is the same.
lintian --fail-on error --display-info "$changes" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$changes" >/dev/null 2>&1 || fail "lintian reports errors"

installed=0
cleanup() {
  if ((installed)); then apt_get purge "$name" >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

step "apt-get install ./$(basename "$deb")"
# A minimal image may tell dpkg to leave out man pages; this package's own are part of the test.
apt_get install -o DPkg::Options::=--path-include="/usr/share/man/man1/$name.1.gz" "$deb" >/dev/null
installed=1
dpkg-query -W -f='${Status}\n' "$name" | grep -q 'install ok installed' || fail "not installed"

step "the installed binary"
out=$("/usr/bin/$name" --version)
[[ $out == "$name $version" ]] || fail "--version printed '$out'"
echo "  --version: $out"
set +e
check_out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u INVOCATION_ID -u NOTIFY_SOCKET "/usr/bin/$name" --check 2>&1)
check_status=$?
set -e
# Without a display injection is blocked (1); on a desktop it may look ready (0). Both print the report.
[[ $check_status == 0 || $check_status == 1 ]] || fail "--check exited with $check_status"
grep -q 'X11 injection:' <<<"$check_out" || fail "--check printed no report: $check_out"
echo "  --check: status $check_status, report printed"

step "man page and completion"
man -w "$name" || fail "man -w $name"
man "$name" 2>/dev/null | grep -q 'ORIGIN ALLOWLIST' || fail "the man page lacks its own sections"
zcat "$(man -w "$name")" | grep -q -- "Don't touch the real input devices — log" ||
  fail "the man page lost the em dash of --dry-run"
bash -c "source /usr/share/bash-completion/completions/$name &&
  COMP_WORDS=($name --dry-run --al) COMP_CWORD=2 && _quorvane_rc_stub &&
  [[ \"\${COMPREPLY[*]}\" == '--allowed-origin --allow-all-origins' ]]" ||
  fail "bash completion does not complete --al"

step "systemd-analyze --user verify"
units=(/usr/lib/systemd/user/$name.service /usr/lib/systemd/user/$name.socket)
# The user manager's paths need a runtime directory, which a root shell in CI does not have.
runtime=$(mktemp -d)
XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify "${units[@]}" || fail "systemd-analyze verify"
rm -rf "$runtime"
grep -q '^ExecStart=/usr/bin/quorvane-rc-stub' "${units[0]}" || fail "ExecStart does not name /usr/bin"
if grep -q 'DISPLAY' <(grep -v '^#' "${units[0]}"); then fail "the unit sets DISPLAY"; fi
# Installing must not enable it for every account: each user enables it for themselves.
if compgen -G "/etc/systemd/user/*.wants/$name.*" >/dev/null; then fail "enabled for every user"; fi
echo "  verified: ${units[*]}"

step "desktop-file-validate"
desktop-file-validate "/usr/share/$name/$name.desktop" || fail "desktop-file-validate"
[[ ! -e /etc/xdg/autostart/$name.desktop ]] || fail "autostart entry installed for every account"

step "apt-get purge $name"
apt_get purge "$name" >/dev/null
installed=0
if dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -q 'install ok installed'; then fail "still installed"; fi
for path in "/usr/bin/$name" "${units[@]}" "/usr/share/$name"; do
  [[ ! -e $path ]] || fail "$path left after purge"
done
echo "package: all checks passed"
