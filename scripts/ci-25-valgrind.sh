#!/usr/bin/env bash
# CI: the bench host with the plug-in under Valgrind's memcheck, end to end.
# Run 1 polls the built-in simulator three times on a fresh database; run 2
# restarts on that database (the cached record is restored through
# LoadFromCache), hands the devices mobile-mode settings with signals and
# thresholds, and polls jx3-sim over a pseudo-terminal, its answers cut into
# small chunks. Any memory error or definite leak in either fails the step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh valgrind
build=${BUILD_DIR:-build}
start=$SECONDS
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel --target jx3-host jx3_50m jx3-sim

work=$(mktemp -d)
sim_pid=
cleanup() {
    [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

memcheck() {
    valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
        --track-origins=yes --log-file="$work/memcheck.$1.log" "${@:2}"
}
# A run passes when the host exits 0 with the expected record lines and
# memcheck saw no error.
check_run() {
    local name=$1 status=$2 want=$3
    local lines
    lines=$(grep -c '"data_type":5035' "$work/out.$name.jsonl" || true)
    if [ "$status" -ne 0 ] || [ "$lines" -ne "$want" ]; then
        echo "ci-25-valgrind: run $name: status $status, $lines record lines (want 0 and $want)" >&2
        cat "$work/memcheck.$name.log" "$work/err.$name.txt" >&2
        exit 1
    fi
    grep -E 'ERROR SUMMARY|definitely lost|in use at exit' "$work/memcheck.$name.log" >&2
}

status=0
memcheck builtin "$build/jx3-host" --rounds 3 --interval 0.5 --db "$work/host.db" \
    >"$work/out.builtin.jsonl" 2>"$work/err.builtin.txt" || status=$?
check_run builtin "$status" 3

cat >"$work/settings.json" <<'JSON'
{"appSetting": {"b_mode": 3},
 "thresholdSetting": {
   "input_voltage": {"SignalName": "input voltage", "NMAlarmID": "0418001", "ID": "1",
                     "SignalNumber": "1", "Field": "q1_field0_x10", "Threshold": 200,
                     "ReportChange": 0.5},
   "battery": {"Field": "q6_field15", "Threshold": 50, "Direction": "below"}}}
JSON
"$build/jx3-sim" --chunk 5 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/sim.out")
[ -n "$port" ] || { echo "ci-25-valgrind: jx3-sim printed no port" >&2; cat "$work/sim.err" >&2; exit 1; }
status=0
memcheck restart "$build/jx3-host" --port "$port" --settings "$work/settings.json" \
    --rounds 3 --interval 0.5 --db "$work/host.db" \
    >"$work/out.restart.jsonl" 2>"$work/err.restart.txt" || status=$?
# The restored record is published too: four lines.
check_run restart "$status" 4
grep -q 'restored the cached record' "$work/err.restart.txt" ||
    { echo "ci-25-valgrind: run restart restored no cached record" >&2; exit 1; }
echo "ci-25-valgrind: ok in $((SECONDS - start)) s" >&2
