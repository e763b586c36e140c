#!/usr/bin/env bash
# The names that differ between the Debian releases the project builds on, in one table keyed by
# the release's code name. Sourced by the set-up script; run as a command it prints one value:
#   scripts/release.sh clang        the clang version the fuzzers build with (16, 19, ...)
#   scripts/release.sh packages     the release's own package names
#   scripts/release.sh codename     the row in force
# A release newer than the table takes its newest row and says so once on standard error.

# codename | clang | release-specific packages
release_table=(
  "bookworm|16|clang-16 libclang-rt-16-dev libboost1.81-dev libboost-json1.81-dev"
  "trixie|19|clang-19 libclang-rt-19-dev libboost-dev libboost-json-dev"
)

release_row() {
  local codename="" row
  if [[ -r /etc/os-release ]]; then
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  fi
  for row in "${release_table[@]}"; do
    if [[ ${row%%|*} == "$codename" ]]; then
      printf '%s\n' "$row"
      return
    fi
  done
  row=${release_table[-1]}
  echo "release: no row for '${codename:-unknown}', using ${row%%|*}'s names" >&2
  printf '%s\n' "$row"
}

release_field() {
  local row
  row=$(release_row)
  IFS='|' read -r -a fields <<<"$row"
  case $1 in
    codename) echo "${fields[0]}" ;;
    clang) echo "${fields[1]}" ;;
    packages) echo "${fields[2]}" ;;
    *) echo "release: no field '$1'" >&2; return 2 ;;
  esac
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  release_field "${1:?usage: $0 clang|packages|codename}"
fi
