#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for a given time under
# AddressSanitizer and UndefinedBehaviorSanitizer, each from its seed corpus,
# and prints per target the executions, the coverage reached and the findings.
#
#   scripts/fuzz-campaign.sh [-t seconds] [-j jobs] [-o folder] [--no-build] [target...]
#
#   -t seconds   time each target runs (default 600)
#   -j jobs      targets run at once (default 4)
#   -o folder    where corpora, logs and findings go (default build/fuzz-campaign);
#                a corpus grown there is the start of the next run in the same folder
#   --no-build   use the sanitize build as it is
#
# A target stops at its first finding; the input that shows it is kept as
# <folder>/findings/<target>-crash-*, -leak-*, -timeout-* or -oom-* and is
# reproduced by running the target with that file as its argument.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
jobs=4
out=build/fuzz-campaign
build=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -o) out=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

if [ "$build" = 1 ]; then
  cmake --preset sanitize >/dev/null
  cmake --build --preset sanitize -j 8 --target "${targets[@]}"
fi

mkdir -p "$out/corpus" "$out/logs" "$out/findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A fixed time zone: without one the C library looks at /etc/localtime on
# every local-time conversion, a real file access in every date text.
export TZ=${TZ:-UTC}

run_one() {
  local name=$1 seconds=$2 out=$3
  local exe=build/sanitize/fuzz/$name
  local corpus=$out/corpus/$name
  mkdir -p "$corpus"
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$name-" "$corpus" "${seeds[@]}" >"$out/logs/$name.log" 2>&1 || true
}
export -f run_one

stamp=$out/.started
touch "$stamp"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$out"

# The figures of each target from its log: libFuzzer's final statistics and
# its last status line ("#n ... cov: c ft: f corp: k/...").
printf '%-26s %8s %14s %10s %8s %8s %8s %9s\n' target seconds executions exec/s cov ft corpus findings
total_findings=0
for name in "${targets[@]}"; do
  log=$out/logs/$name.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  status=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$status")
  findings=$(find "$out/findings" -maxdepth 1 -name "$name-*" -newer "$stamp" | wc -l)
  if grep -qE '^==[0-9]+==ERROR|^SUMMARY: |deadly signal|ERROR: libFuzzer' "$log"; then
    findings=$((findings > 0 ? findings : 1))
  fi
  total_findings=$((total_findings + findings))
  printf '%-26s %8s %14s %10s %8s %8s %8s %9s\n' "$name" "$seconds" "${execs:-?}" "${rate:-?}" \
    "${cov:-?}" "${ft:-?}" "${corp:-?}" "$findings"
done
echo "logs: $out/logs, findings: $out/findings"
[ "$total_findings" -eq 0 ]
