#!/usr/bin/env bash
# The main job: builds the library and its demonstration program, then runs it on
# a data root it creates (a fresh folder, or the one given as the argument).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh demo
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVW_TESTS=OFF >/dev/null
cmake --build build/demo --target kvwdemo >/dev/null
root=${1:-$(mktemp -d "${TMPDIR:-/tmp}/kvwflat-demo.XXXXXX")}
exec build/demo/tools/kvwdemo "$root"
