#!/usr/bin/env bash
# Runs every benchmark; each prints its figures and the ratio against its floor.
# STUB_BINARY=/path/to/quorvane-rc-stub measures that binary instead of the one built here, so
# that the same benches give figures for two builds.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b"
done
