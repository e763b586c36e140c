#!/usr/bin/env bash
# Runs every fuzzer for a bounded time from its seed corpus, all at once (one per core is what the
# machine has). Fails on the first crash, leak, sanitizer report or broken invariant (libFuzzer
# then exits non-zero and keeps the input).
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
names=(parse_inbound origin_gate)
pids=()
for name in "${names[@]}"; do
  bin="$build/tests/fuzz/${name}_fuzz"
  mkdir -p "$work/$name"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/tests/fuzz/${name}-")
  if [[ -f "$here/$name.dict" ]]; then args+=(-dict="$here/$name.dict"); fi
  echo "== $name: ${seconds}s"
  # New inputs go to the scratch directory; the seeds in the tree stay as they are.
  "$bin" "${args[@]}" "$work/$name" "$here/corpus/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  if ((status != 0)); then
    grep -v -e '^#[0-9]' -e 'NEW_FUNC' "$work/$name.log" | tail -n 60
    echo "fuzzer $name failed with status $status; reproducer under $build/tests/fuzz/" >&2
    failed=1
    continue
  fi
  echo "== $name"
  grep -e '^Done' -e '^stat::' "$work/$name.log" || true
done
exit "$failed"
