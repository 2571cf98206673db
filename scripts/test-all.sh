#!/usr/bin/env bash
# Builds the native, sanitizer and 32-bit Windows builds and runs all three test
# suites (the Windows one under Wine). Fails when any build or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

jobs=$(nproc 2>/dev/null || echo 2)
status=0
for preset in native sanitize win32; do
  echo "=== $preset: configure and build"
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset" -j "$jobs"; then
    echo "=== $preset: BUILD FAILED"
    status=1
    continue
  fi
  echo "=== $preset: tests"
  if ! ctest --preset "$preset" -j "$jobs"; then
    echo "=== $preset: TESTS FAILED"
    status=1
  fi
done
exit $status
