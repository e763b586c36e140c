#!/usr/bin/env bash
# Runs each named make target in turn and prints how long each took, also when one fails.
#   scripts/run-stages.sh TARGET...
# With STAGE_TIMES=FILE the lines are appended to FILE as well, so that a caller running several
# groups of stages (CI) can print one table at its end.
set -uo pipefail
cd "$(dirname "$0")/.."

times=()
status=0
for stage in "$@"; do
  printf '\n=== stage %s\n' "$stage"
  start=$(date +%s)
  make --no-print-directory "$stage"
  status=$?
  took=$(($(date +%s) - start))
  line=$(printf '%-16s %4d:%02d  %s' "$stage" $((took / 60)) $((took % 60)) "$([[ $status -eq 0 ]] && echo ok || echo FAILED)")
  times+=("$line")
  if [[ -n ${STAGE_TIMES:-} ]]; then echo "$line" >>"$STAGE_TIMES"; fi
  ((status == 0)) || break
done

printf '\n=== stage times\n'
printf '%s\n' "${times[@]}"
exit "$status"
