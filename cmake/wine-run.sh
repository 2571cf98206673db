#!/usr/bin/env bash
# Runs a Windows test executable under Wine in a prefix of the build tree, so a
# fresh prefix is made once (under a lock, since ctest starts tests in parallel)
# and no dialog ever asks anything.
set -euo pipefail
: "${KVW_WINEPREFIX:=${TMPDIR:-/tmp}/kvwflat-wine-$(id -u)}"
export WINEPREFIX="$KVW_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
  fi
) 9>"$WINEPREFIX.lock"
exec wine "$@"
