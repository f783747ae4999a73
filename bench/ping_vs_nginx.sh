#!/usr/bin/env bash
# GET /ping of the service against nginx answering `return 200 ""`, loaded the same way by wrk
# in the same run, each side twice, alternately. Prints the request rates, p50/p99 latency, the
# ratios, and the service's resident memory idle and under load.
#
# Usage: bench/ping_vs_nginx.sh [--duration SECONDS] [--rounds N] [--no-build]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

DURATION=10
ROUNDS=2
BUILD=1
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) DURATION="$2"; shift 2 ;;
    --rounds) ROUNDS="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    *) echo "usage: $0 [--duration SECONDS] [--rounds N] [--no-build]" >&2; exit 2 ;;
  esac
done
NGINX_PORT=9771
CONNECTIONS=50

trap bench_cleanup EXIT
trap 'exit 130' INT TERM

for tool in wrk nginx ss awk; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

if [ "$BUILD" = 1 ]; then
  echo "building the release preset..."
  bench_build
fi
BINARY="$REPO_DIR/build/release/skerrivane-service"
bench_make_tmp

# ---- the service ----
mkdir -p "$BENCH_TMP/state"
bench_start_service "$BINARY" "$BENCH_TMP/state"
[ -n "$SERVICE_KEY" ] || { echo "bench: empty access key" >&2; exit 1; }

# ---- nginx: one worker, in the foreground, every path of its own below the temp dir ----
bench_wait_port_free "$NGINX_PORT" 10
NGX="$BENCH_TMP/nginx"
mkdir -p "$NGX/logs" "$NGX/tmp"
cat >"$NGX/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $NGX/nginx.pid;
error_log $NGX/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $NGX/tmp/body;
  proxy_temp_path $NGX/tmp/proxy;
  fastcgi_temp_path $NGX/tmp/fastcgi;
  uwsgi_temp_path $NGX/tmp/uwsgi;
  scgi_temp_path $NGX/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /ping { return 200 ""; }
  }
}
CONF
nginx -p "$NGX" -c "$NGX/nginx.conf" -e "$NGX/logs/error.log" </dev/null >"$NGX/stdout" 2>&1 &
NGINX_PID=$!
bench_track "$NGINX_PID"
if ! bench_wait_listening "$NGINX_PID" "$NGINX_PORT"; then
  # The worker, not the master, may be the one ss names; accept any listener once nginx is alive.
  kill -0 "$NGINX_PID" 2>/dev/null && bench_port_busy "$NGINX_PORT" || {
    echo "bench: nginx did not start:" >&2
    cat "$NGX/stdout" "$NGX/logs/error.log" >&2 2>/dev/null || true
    exit 1
  }
fi
NGINX_WORKER="$(cat "/proc/$NGINX_PID/task/$NGINX_PID/children" 2>/dev/null | awk '{print $1}')"

SERVICE_URL="http://127.0.0.1:$SERVICE_PORT/ping"
NGINX_URL="http://127.0.0.1:$NGINX_PORT/ping"

# Checks that both answer 200 before measuring anything.
check_200() {
  local status
  status="$(curl -s -o /dev/null -w '%{http_code}' "$@" 2>/dev/null || true)"
  [ "$status" = 200 ] || { echo "bench: $* answered '$status', not 200" >&2; exit 1; }
}
if command -v curl >/dev/null; then
  check_200 -H "Auth-Key: $SERVICE_KEY" "$SERVICE_URL"
  check_200 "$NGINX_URL"
fi

# Latency text of wrk (e.g. 812.00us, 1.20ms, 1.01s) in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n
  }'
}

# Runs wrk against URL for DURATION seconds with optional header args; while it runs, samples the
# resident set of WATCH_PID every 50 ms. Sets RATE, P50, P99, ERRORS, PEAK_KIB.
run_wrk() {
  local label="$1" watch_pid="$2" seconds="$3"
  shift 3
  local out="$BENCH_TMP/wrk.$label.txt"
  wrk -t1 -c"$CONNECTIONS" -d"${seconds}s" --latency "$@" >"$out" 2>&1 &
  local wrk_pid=$!
  bench_track "$wrk_pid"
  PEAK_KIB=0
  while kill -0 "$wrk_pid" 2>/dev/null; do
    local rss
    rss="$(bench_rss_kib "$watch_pid")"
    [ "$rss" -gt "$PEAK_KIB" ] && PEAK_KIB="$rss"
    sleep 0.05
  done
  wait "$wrk_pid" || { echo "bench: wrk failed:" >&2; cat "$out" >&2; exit 1; }
  bench_untrack "$wrk_pid"
  RATE="$(awk '/^Requests\/sec:/ {print $2}' "$out")"
  P50="$(to_ms "$(awk '$1 == "50%" {print $2}' "$out")")"
  P99="$(to_ms "$(awk '$1 == "99%" {print $2}' "$out")")"
  ERRORS="$(awk '/Non-2xx or 3xx responses:/ {n += $NF} /Socket errors:/ {
      for (i = 3; i <= NF; i += 2) n += $(i + 1) } END {print n + 0}' "$out" | tr -d ,)"
  [ -n "$RATE" ] || { echo "bench: no rate in wrk's output:" >&2; cat "$out" >&2; exit 1; }
}

printf 'machine: %s cores, load average %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
IDLE_KIB="$(bench_rss_kib "$SERVICE_PID")"
printf 'service pid %s, resident idle (before any load): %s KiB\n' "$SERVICE_PID" "$IDLE_KIB"

echo "warm-up: 2 s each..."
run_wrk warm-service "$SERVICE_PID" 2 -H "Auth-Key: $SERVICE_KEY" "$SERVICE_URL"
run_wrk warm-nginx "${NGINX_WORKER:-$NGINX_PID}" 2 "$NGINX_URL"
IDLE_AFTER_KIB="$(bench_rss_kib "$SERVICE_PID")"

# Median of the arguments (the mean of the middle two for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
    if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

declare -a S_RATE S_P50 S_P99 N_RATE N_P50 N_P99 ROUND_RATIOS
SERVICE_PEAK=0
NGINX_PEAK=0
printf '\n%-8s %-6s %12s %9s %9s %8s %10s\n' side round "requests/s" "p50 ms" "p99 ms" errors "peak KiB"
for ((r = 1; r <= ROUNDS; r++)); do
  run_wrk "service$r" "$SERVICE_PID" "$DURATION" -H "Auth-Key: $SERVICE_KEY" "$SERVICE_URL"
  S_RATE+=("$RATE") S_P50+=("$P50") S_P99+=("$P99")
  [ "$PEAK_KIB" -gt "$SERVICE_PEAK" ] && SERVICE_PEAK="$PEAK_KIB"
  printf '%-8s %-6s %12s %9s %9s %8s %10s\n' service "$r" "$RATE" "$P50" "$P99" "$ERRORS" "$PEAK_KIB"

  run_wrk "nginx$r" "${NGINX_WORKER:-$NGINX_PID}" "$DURATION" "$NGINX_URL"
  N_RATE+=("$RATE") N_P50+=("$P50") N_P99+=("$P99")
  [ "$PEAK_KIB" -gt "$NGINX_PEAK" ] && NGINX_PEAK="$PEAK_KIB"
  printf '%-8s %-6s %12s %9s %9s %8s %10s\n' nginx "$r" "$RATE" "$P50" "$P99" "$ERRORS" "$PEAK_KIB"
  ROUND_RATIOS+=("$(ratio "${S_RATE[-1]}" "$RATE")")
done


SR="$(median "${S_RATE[@]}")" SP50="$(median "${S_P50[@]}")" SP99="$(median "${S_P99[@]}")"
NR_="$(median "${N_RATE[@]}")" NP50="$(median "${N_P50[@]}")" NP99="$(median "${N_P99[@]}")"
echo
echo "median over $ROUNDS rounds of ${DURATION} s, wrk -t1 -c$CONNECTIONS:"
printf '  service: %10.0f requests/s, p50 %s ms, p99 %s ms\n' "$SR" "$SP50" "$SP99"
printf '  nginx:   %10.0f requests/s, p50 %s ms, p99 %s ms\n' "$NR_" "$NP50" "$NP99"
printf '  service/nginx: rate %s, p50 %s, p99 %s\n' "$(ratio "$SR" "$NR_")" \
  "$(ratio "$SP50" "$NP50")" "$(ratio "$SP99" "$NP99")"
printf '  service/nginx rate within each round: %s\n' "${ROUND_RATIOS[*]}"
printf '  service resident: idle %s KiB, idle after warm-up %s KiB, peak sampled under load %s KiB, VmHWM %s KiB\n' \
  "$IDLE_KIB" "$IDLE_AFTER_KIB" "$SERVICE_PEAK" "$(bench_hwm_kib "$SERVICE_PID")"
printf '  nginx worker resident: peak sampled under load %s KiB\n' "$NGINX_PEAK"
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
if [ -s "$BENCH_TMP/state.stderr" ]; then
  echo "the service wrote to standard error:"
  head -20 "$BENCH_TMP/state.stderr"
fi
