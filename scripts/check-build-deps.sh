#!/usr/bin/env bash
# Tells whether a package build used only what debian/control declares: every file the build
# proper opened or ran (from an strace log of dpkg-buildpackage) must belong to a package in the
# dependency closure of build-essential, debhelper and the Build-Depends, or to an essential or
# required package. Catches a build that passes here only because the test set-up happened to
# install a library.
#   scripts/check-build-deps.sh CONTROL_FILE STRACE_LOG
# The log needs openat, execve and the process-creating calls, followed into children (-f).
set -euo pipefail
control=${1:?usage: $0 CONTROL_FILE STRACE_LOG}
trace=${2:?usage: $0 CONTROL_FILE STRACE_LOG}

# Build-Depends: one field, continued on indented lines; version constraints and arch lists dropped.
declared=$(awk '/^Build-Depends:/ {on=1; sub(/^Build-Depends:/, "")} on && /^[^ \t]/ && !/^Build-Depends/ {on=0}
               on {print}' "$control" | tr ',|' '\n\n' | sed -e 's/([^)]*)//g' -e 's/\[[^]]*\]//g' |
           awk '{print $1}' | grep -v '^$' | sort -u)
[[ -n $declared ]] || { echo "check-build-deps: no Build-Depends in $control" >&2; exit 1; }

# What every Debian system has: the essential and the required packages.
base=$(dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' |
       awk '$2 == "yes" || $3 == "required" {print $1}')
# Alternatives and virtual packages make this a little larger than what apt would install, never
# smaller: a missing declaration is still found unless some declared package pulls it in anyway.
allowed=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances build-essential debhelper dpkg-dev $declared $base 2>/dev/null |
          sed -n -e 's/^\([a-z0-9][^ :]*\).*/\1/p' -e 's/^ *[|]\?[A-Za-z]*Depends: \([^< ][^ :]*\).*/\1/p' |
          sort -u)

# The build proper: dh_auto_build and everything it started (compiler, linker, code generators,
# help2man). Configure-time probes are left out on purpose: CMake's own modules look for optional
# libraries (fontconfig, libICE, ...) that the build does without when they are missing.
build_pids=$(awk '
  /execve\("[^"]*\/dh_auto_build"/ { root[$1] = 1 }
  /(clone3?|v?fork)(\(| resumed>)/ && / = [0-9]+$/ { parent[$NF] = $1 }
  END {
    for (r in root) print r
    for (p in parent) {
      q = p
      while ((q in parent) && !(q in root)) q = parent[q]
      if (q in root) print p
    }
  }' "$trace" | sort -u)
[[ -n $build_pids ]] || { echo "check-build-deps: no dh_auto_build in $trace" >&2; exit 1; }

# Absolute paths those processes opened or ran, less what tools read when it is there
# (configuration, locales); both the path and its resolved form, since dpkg knows some files
# under /lib and others under /usr/lib.
paths=$(awk 'NR == FNR { keep[$1] = 1; next } ($1 in keep)' <(printf '%s\n' "$build_pids") "$trace" |
        sed -n -e 's/.*\(openat\|execve\)([^"]*"\(\/[^"]*\)".*/\2/p' | sort -u |
        grep -v -E '^/(proc|sys|dev|tmp|run|etc|usr/lib/locale|usr/share/locale)/' || true)
# Directories belong to many packages at once: only files tell who was used.
paths=$(while IFS= read -r path; do [[ -f $path ]] && printf '%s\n' "$path"; done <<<"$paths" || true)
resolved=$(printf '%s\n' "$paths" | xargs -r -d '\n' realpath -q -e 2>/dev/null | sort -u || true)
# "pkg[:arch][, pkg...]: path", one line per file a package owns
owners=$(printf '%s\n%s\n' "$paths" "$resolved" | sort -u | grep -v '^$' |
         xargs -r -d '\n' dpkg -S 2>/dev/null | grep -v '^diversion by ' || true)
used=$(sed -n 's/^\(.*\): \/.*/\1/p' <<<"$owners" | tr ',' '\n' | sed 's/^ *//; s/:.*//' | sort -u)

# The tracer wraps the build; it is not part of it.
missing=$(comm -23 <(printf '%s\n' "$used") <(printf '%s\nstrace\n' "$allowed" | sort -u))
if [[ -n $missing ]]; then
  echo "check-build-deps: the build used packages that debian/control does not pull in:" >&2
  for p in $missing; do
    printf '  %s (for example %s)\n' "$p" \
      "$(grep -m1 -E "^([^:]*, )?$p(:[a-z0-9]+)?(,|: )" <<<"$owners" | sed 's/^.*: //')" >&2
  done
  exit 1
fi
echo "check-build-deps: every file the build used comes from a declared build dependency"
