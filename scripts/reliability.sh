#!/usr/bin/env bash
# The reliability suite (testing/reliability) at its larger size: the crash
# matrices as in CI, and the several-workstation run with more operations.
#
#   bash scripts/reliability.sh [OPS] [PROCESSES]     (defaults: 2000 and 8; CI runs 500)
#
# PRESETS chooses the builds (default "native win32"; the win32 suite runs
# under Wine). Prints each run's figures and fails when a run fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ops=${1:-2000}
processes=${2:-8}
presets=${PRESETS:-native win32}
jobs=$(nproc 2>/dev/null || echo 2)
status=0
for preset in $presets; do
  echo "=== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target kvw_reliability_tests >/dev/null
  echo "=== $preset: $processes workstations x $ops operations, and the crash matrices"
  start=$(date +%s)
  log=$(mktemp)
  if KVW_WORKSTATION_OPS=$ops KVW_WORKSTATIONS=$processes \
      ctest --preset "$preset" -R '^reliability$' -V >"$log" 2>&1; then
    result=passed
  else
    result=FAILED
    status=1
  fi
  grep -E "crash matrix:|workstations:|busy, retried:|Failure|failed" "$log" | sed 's/^[0-9]*: //' || true
  [ "$result" = passed ] || tail -50 "$log"
  rm -f "$log"
  echo "=== $preset: $result in $(( $(date +%s) - start )) s"
done
exit $status
