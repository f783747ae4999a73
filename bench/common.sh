# Shared by the benchmark scripts: building, the port check, starting the service and ending
# every process a script started (by its pid, from an EXIT trap). Source it; do not run it.

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_DIR="$(cd "$BENCH_DIR/.." && pwd)"
SERVICE_PORT=9770
STARTED_PIDS=()
BENCH_TMP=""
# Put before the service's command line by bench_start_service (e.g. nice -n -10).
BENCH_PREFIX=()

bench_make_tmp() {
  BENCH_TMP="$(mktemp -d /tmp/skerrivane-bench.XXXXXX)"
}

# The process ids below PID (children, their children, ...), read from /proc.
bench_descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$child"
    bench_descendants "$child"
  done
}

# Ends every process this script started, newest first: TERM, then KILL after two seconds. What
# they started themselves (the service's OpenVPN runs in sessions of their own, the driver's bare
# spawns) is listed first and killed after them, so an interrupted run leaves nothing behind.
bench_cleanup() {
  local pid i below
  for ((i = ${#STARTED_PIDS[@]} - 1; i >= 0; i--)); do
    pid="${STARTED_PIDS[$i]}"
    below="$(bench_descendants "$pid")"
    if kill -TERM "$pid" 2>/dev/null; then
      for _ in $(seq 20); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
    for pid in $below; do kill -KILL "$pid" 2>/dev/null || true; done
  done
  STARTED_PIDS=()
  if [ -n "$BENCH_TMP" ] && [ -d "$BENCH_TMP" ]; then rm -rf -- "$BENCH_TMP"; fi
}

bench_track() { STARTED_PIDS+=("$1"); }

# Forgets PID once the script has reaped it itself.
bench_untrack() {
  local kept=() pid
  for pid in "${STARTED_PIDS[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  STARTED_PIDS=("${kept[@]}")
}

# Builds the service in the release preset; shows the build's output only when it fails.
bench_build() {
  local log status=0
  log="$(mktemp /tmp/skerrivane-bench-build.XXXXXX)"
  (cd "$REPO_DIR" && cmake --preset release && \
    cmake --build --preset release -j2 --target skerrivane-service) >"$log" 2>&1 || status=$?
  [ "$status" = 0 ] || cat "$log" >&2
  rm -f -- "$log"
  return "$status"
}

# Whether anything listens on 127.0.0.1:PORT.
bench_port_busy() {
  ss -Hltn "sport = :$1" | grep -q .
}

# Waits up to SECONDS for PORT to be free (another user of the port may be finishing).
bench_wait_port_free() {
  local port="$1" seconds="$2" i
  for ((i = 0; i < seconds * 10; i++)); do
    bench_port_busy "$port" || return 0
    sleep 0.1
  done
  echo "bench: 127.0.0.1:$port is in use by:" >&2
  ss -Hltnp "sport = :$port" >&2
  return 1
}

# Waits up to ten seconds until PID itself listens on PORT; fails when it exits first.
bench_wait_listening() {
  local pid="$1" port="$2" i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    ss -Hltnp "sport = :$port" | grep -q "pid=$pid," && return 0
    sleep 0.1
  done
  return 1
}

# The resident set of PID in KiB (0 once it is gone).
bench_rss_kib() {
  awk '/^VmRSS:/ {print $2; found=1} END {if (!found) print 0}' "/proc/$1/status" 2>/dev/null ||
    echo 0
}

bench_hwm_kib() {
  awk '/^VmHWM:/ {print $2; found=1} END {if (!found) print 0}' "/proc/$1/status" 2>/dev/null ||
    echo 0
}

# Starts BINARY with STATE_DIRECTORY=STATE and the extra NAME=VALUE settings that follow; standard
# error goes to STATE.stderr. Sets SERVICE_PID and SERVICE_KEY. The port is shared with other
# users (end-to-end tests), so a start that loses the port to one of them is tried again.
bench_start_service() {
  local binary="$1" state="$2" attempt
  shift 2
  for attempt in 1 2 3 4 5; do
    bench_wait_port_free "$SERVICE_PORT" 60 || return 1
    "${BENCH_PREFIX[@]}" env STATE_DIRECTORY="$state" "$@" "$binary" </dev/null >/dev/null \
      2>"$state.stderr" &
    SERVICE_PID=$!
    bench_track "$SERVICE_PID"
    if bench_wait_listening "$SERVICE_PID" "$SERVICE_PORT"; then
      SERVICE_KEY="$(cat "$state/auth")"
      return 0
    fi
    wait "$SERVICE_PID" 2>/dev/null || true
    bench_untrack "$SERVICE_PID"
    grep -q "Address already in use" "$state.stderr" || break
    echo "bench: 127.0.0.1:$SERVICE_PORT was taken meanwhile; trying again (attempt $attempt)" >&2
  done
  echo "bench: the service did not start listening; its standard error:" >&2
  cat "$state.stderr" >&2
  return 1
}
