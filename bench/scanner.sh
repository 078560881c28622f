#!/usr/bin/env bash
# CPU of one scanner pass beside its reference, ps alone, in one run: the pass
# (ps, reading its output, matching 20 rules, saving the state) and the bare
# `ps -axo pid=,ucomm=,command=` run as the pass runs it, both from
# scanner_bench (this process's CPU plus the waited-for ps's CPU, per run);
# hyperfine times the same ps command on its own as a cross-check.
# Usage: bench/scanner.sh BUILD_DIR
set -uo pipefail
build="${1:-build}"
bench="$build/bench/scanner_bench"
[ -x "$bench" ] || { echo "scanner.sh: $bench not built (Google Benchmark missing?), skipped"; exit 0; }

# Repetitions interleaved at random: what else runs on the machine changes what
# ps has to list, and so its cost, over the run.
json="$("$bench" --benchmark_filter='^BM_(RunPs|WholePassNoMatch)/' --benchmark_min_time=1 \
  --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null)"
# CPU per run in ms (own + child) of the median aggregate of a benchmark.
cpu_of() {
  awk -v want="$1/real_time_median" '
    /"name":/ {name = $2; gsub(/[",]/, "", name)}
    name == want && /"cpu_time":/ {cpu = $2; gsub(/,/, "", cpu)}
    name == want && /"time_unit":/ {unit = $2; gsub(/[",]/, "", unit)}
    name == want && /"child_cpu_ms":/ {child = $2; gsub(/,/, "", child)}
    END {
      scale = unit == "us" ? 0.001 : unit == "ns" ? 0.000001 : 1
      printf "%.3f %.3f\n", cpu * scale, child
    }' <<<"$json"
}
read -r ps_own ps_child < <(cpu_of BM_RunPs)
read -r pass_own pass_child < <(cpu_of BM_WholePassNoMatch)

printf '%-44s %12s %12s %12s\n' "CPU per run, ms (median of 10, interleaved)" "agent" "ps" "total"
printf '%-44s %12s %12s %12s\n' "ps alone, as a pass runs it" "$ps_own" "$ps_child" "$(awk -v a="$ps_own" -v b="$ps_child" 'BEGIN {printf "%.3f", a + b}')"
printf '%-44s %12s %12s %12s\n' "whole pass (ps, parse, 20 rules, save)" "$pass_own" "$pass_child" "$(awk -v a="$pass_own" -v b="$pass_child" 'BEGIN {printf "%.3f", a + b}')"
awk -v po="$pass_own" -v pc="$pass_child" -v so="$ps_own" -v sc="$ps_child" \
  'BEGIN { if (so + sc > 0) printf "ratio pass / ps alone (CPU): %.2f (goal <= 1.20)\n", (po + pc) / (so + sc) }'
echo "processes listed: $(ps -axo pid= | wc -l)"

if command -v hyperfine >/dev/null; then
  line="$(hyperfine -N --warmup 3 --runs 30 --style basic 'ps -axo pid=,ucomm=,command=' 2>/dev/null | grep -m1 'Time (mean')"
  echo "hyperfine, ps alone: ${line#*: }"
fi
