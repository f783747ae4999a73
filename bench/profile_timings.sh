#!/usr/bin/env bash
# Times POST /profile and DELETE /profile through the service, with the fake OpenVPN and the
# stand-in Windows commands, against spawning the same processes directly (bench/profile_timings.py
# does the measuring and prints the figures).
#
# Usage: bench/profile_timings.sh [--runs N] [--warmup N] [--nice N | --rt] [--no-build]
#   --nice N  runs the service and the driver (and so every process either spawns) at niceness N,
#             e.g. -10 on a machine busy with other work (needs root for a negative value).
#   --rt      runs them, and so their children, under SCHED_FIFO priority 10 (chrt; needs root):
#             other work on the machine then hardly delays them. Both sides get the same.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

RUNS=50
WARMUP=5
BUILD=1
SCHED=(nice -n 0)
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --warmup) WARMUP="$2"; shift 2 ;;
    --nice) SCHED=(nice -n "$2"); shift 2 ;;
    --rt) SCHED=(chrt -f 10); shift ;;
    --no-build) BUILD=0; shift ;;
    *) echo "usage: $0 [--runs N] [--warmup N] [--nice N | --rt] [--no-build]" >&2; exit 2 ;;
  esac
done

trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# Debian's python3 carries python3-websockets; another python3 first on PATH may not.
PYTHON=/usr/bin/python3
"$PYTHON" -c 'import websockets' 2>/dev/null ||
  { echo "bench: $PYTHON lacks websockets (scripts/install-deps.sh)" >&2; exit 1; }

if [ "$BUILD" = 1 ]; then
  echo "building the release preset..."
  bench_build
fi
bench_make_tmp
FIXTURES="$REPO_DIR/tests/fixtures"

# The service runs from a copy of the binary with the fake OpenVPN where it looks for OpenVPN.
mkdir -p "$BENCH_TMP/root/openvpn/32" "$BENCH_TMP/state"
ln -s "$FIXTURES/fake-openvpn" "$BENCH_TMP/root/openvpn/32/openvpn.exe"
cp "$REPO_DIR/build/release/skerrivane-service" "$BENCH_TMP/root/skerrivane-service"

# The driver spawns its bare processes with this same environment.
export PATH="$FIXTURES/bin:$PATH"
export FAKE_IPCONFIG_OUTPUT="$FIXTURES/ipconfig/no-tap.txt"
unset FAKE_CALL_LOG FAKE_COMMANDS_FAIL FAKE_IPCONFIG_STATUS

BENCH_PREFIX=("${SCHED[@]}")
bench_start_service "$BENCH_TMP/root/skerrivane-service" "$BENCH_TMP/state"
printf 'machine: %s cores, load average %s, scheduling: %s\n' "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "${SCHED[*]}"

"${SCHED[@]}" "$PYTHON" "$BENCH_DIR/profile_timings.py" --port "$SERVICE_PORT" --key-file "$BENCH_TMP/state/auth" \
  --openvpn "$BENCH_TMP/root/openvpn/32/openvpn.exe" --work "$BENCH_TMP" \
  --service-pid "$SERVICE_PID" \
  --runs "$RUNS" --warmup "$WARMUP" &
DRIVER_PID=$!
bench_track "$DRIVER_PID"
status=0
wait "$DRIVER_PID" || status=$?
bench_untrack "$DRIVER_PID"

printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'service resident at the end: %s KiB (VmHWM %s KiB)\n' "$(bench_rss_kib "$SERVICE_PID")" \
  "$(bench_hwm_kib "$SERVICE_PID")"
if [ -s "$BENCH_TMP/state.stderr" ]; then
  echo "the service wrote to standard error:"
  head -20 "$BENCH_TMP/state.stderr"
fi
exit "$status"
