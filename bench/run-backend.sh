#!/usr/bin/env bash
# The backend client: unary calls through our client and through the grpc++
# client against the same grpc++ echo server, in this one run, on loopback.
# Prints each side's calls/s, calls per CPU-second of the client process and
# latency percentiles, then the ratios ours/grpc++.
#
# The server is pinned to its own cores; each client runs in turn on one
# other core (both drive calls from one thread).
#
# Settings (environment): BUILD (build), CALLS (200000), CONCURRENCY (64),
# PAYLOAD (100 bytes), SERVER_THREADS (4).
set -eu
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
CALLS=${CALLS:-200000}
CONCURRENCY=${CONCURRENCY:-64}
PAYLOAD=${PAYLOAD:-100}
SERVER_THREADS=${SERVER_THREADS:-4}

server_bin=$BUILD/bench/kova_backend_bench_server
client_bin=$BUILD/bench/kova_backend_bench_client
for b in "$server_bin" "$client_bin"; do
  [ -x "$b" ] || { echo "run-backend: build $b first (ninja -C $BUILD kova_backend_bench_server kova_backend_bench_client)" >&2; exit 1; }
done

cores=$(nproc)
if [ "$cores" -ge $((SERVER_THREADS + 1)) ]; then
  server_cpus="0-$((SERVER_THREADS - 1))"
  client_cpu="$SERVER_THREADS"
  pin_server=(taskset -c "$server_cpus")
  pin_client=(taskset -c "$client_cpu")
else
  pin_server=()
  pin_client=()
fi

tmp=$(mktemp -d)
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

mkfifo "$tmp/in"
"${pin_server[@]}" "$server_bin" 0 "$SERVER_THREADS" <"$tmp/in" >"$tmp/port" &
server_pid=$!
exec 3>"$tmp/in"  # the server runs until this closes
for _ in $(seq 1 100); do
  grep -q '^port ' "$tmp/port" 2>/dev/null && break
  sleep 0.05
done
port=$(awk '/^port /{print $2}' "$tmp/port")
[ -n "$port" ] || { echo "run-backend: the server did not start" >&2; exit 1; }
endpoint="127.0.0.1:$port"

echo "backend client: $CALLS unary calls, $CONCURRENCY in flight, $PAYLOAD-byte payload, server $endpoint"
kova=$("${pin_client[@]}" "$client_bin" kova "$endpoint" "$CONCURRENCY" "$CALLS" "$PAYLOAD")
grpc=$("${pin_client[@]}" "$client_bin" grpc "$endpoint" "$CONCURRENCY" "$CALLS" "$PAYLOAD")
echo "$kova"
echo "$grpc"
field() { echo "$1" | awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}'; }
awk -v a="$(field "$kova" calls_per_s)" -v b="$(field "$grpc" calls_per_s)" \
    -v c="$(field "$kova" calls_per_cpu_s)" -v d="$(field "$grpc" calls_per_cpu_s)" \
    -v e="$(field "$kova" p99_us)" -v f="$(field "$grpc" p99_us)" 'BEGIN {
  printf "ratio kova/grpc++: calls/s %.2fx, calls per CPU-second %.2fx, p99 %.2fx (lower is better)\n", a / b, c / d, e / f
}'
