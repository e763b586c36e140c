#!/usr/bin/env bash
# Runs every benchmark; each prints its figures and the ratio against its floor.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b"
done
