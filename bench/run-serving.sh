#!/usr/bin/env bash
# The serving path: the gateway's router 404 over keep-alive connections,
# against nginx serving a small static file with as many workers as the
# gateway has event loops, both measured with wrk in this one run, on
# loopback. Prints requests/s of both and their ratio.
#
# The server under test is $BUILD/kova_http when built (its loops follow the
# cores it may use), else $BUILD/bench/kova_serve_404 (an empty router).
# Each server runs pinned to the same THREADS cores; wrk runs on the next
# WRK_THREADS cores when the machine has them.
#
# Settings (environment): BUILD (build), THREADS (4), WRK_THREADS (8),
# CONNS (128), DURATION (10s), ROUNDS (2).
set -eu
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
THREADS=${THREADS:-4}
WRK_THREADS=${WRK_THREADS:-8}
CONNS=${CONNS:-128}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-2}
NGINX=${NGINX:-/usr/sbin/nginx}

for tool in wrk curl python3 "$NGINX"; do
  command -v "$tool" >/dev/null || { echo "run-serving: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

if [ -f "$BUILD/kova_http" ] && [ -x "$BUILD/kova_http" ]; then
  gateway=kova_http
elif [ -x "$BUILD/bench/kova_serve_404" ]; then
  gateway=kova_serve_404
else
  echo "run-serving: build $BUILD/kova_http or $BUILD/bench/kova_serve_404 first" >&2
  exit 1
fi

. bench/lib.sh

pin_server=()
pin_client=()
if [ "$(nproc)" -ge $((THREADS + WRK_THREADS)) ]; then
  pin_server=(taskset -c "0-$((THREADS - 1))")
  pin_client=(taskset -c "$THREADS-$((THREADS + WRK_THREADS - 1))")
fi

# requests/s of one wrk run (after a short warm-up)
measure() {
  "${pin_client[@]}" wrk -t"$WRK_THREADS" -c"$CONNS" -d2s "$1" >/dev/null
  "${pin_client[@]}" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" "$1" | tee "$tmp/wrk.out" |
    awk '/^Requests\/sec:/ { print $2 }'
}

# --- nginx: a 10-byte static file, as long as the router's "Not Found\n".
mkdir -p "$tmp/www" "$tmp/logs"
printf '0123456789' >"$tmp/www/small.txt"
nginx_port=$(free_port)
cat >"$tmp/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $THREADS;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  default_type text/plain;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
EOF
"${pin_server[@]}" "$NGINX" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/logs/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_ready "$nginx_port" /small.txt
[ "$(curl -s "http://127.0.0.1:$nginx_port/small.txt")" = 0123456789 ] || { echo "run-serving: nginx serves the wrong file" >&2; exit 1; }

# --- the gateway: GET of a path no route serves.
gw_port=$(free_port)
if [ "$gateway" = kova_http ]; then
  backend_port=$(free_port)  # nothing listens there; the 404 never calls the backend
  "${pin_server[@]}" "$BUILD/kova_http" -listen="$gw_port" -host=127.0.0.1 -port="$backend_port" >/dev/null 2>"$tmp/gw.err" &
else
  "${pin_server[@]}" "$BUILD/bench/kova_serve_404" "$gw_port" "$THREADS" 2>"$tmp/gw.err" &
fi
gw_pid=$!
pids+=("$gw_pid")
wait_ready "$gw_port" /bench/none
[ "$(curl -s "http://127.0.0.1:$gw_port/bench/none")" = "Not Found" ] || { echo "run-serving: the gateway does not answer 404" >&2; exit 1; }

# Both idle servers stay up; the runs alternate and each keeps its best, so
# a burst of other load on the machine hits both alike.
nginx_rps=0
gw_rps=0
for _ in $(seq 1 "$ROUNDS"); do
  r=$(measure "http://127.0.0.1:$nginx_port/small.txt")
  nginx_rps=$(awk -v a="$nginx_rps" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
  r=$(measure "http://127.0.0.1:$gw_port/bench/none")
  gw_rps=$(awk -v a="$gw_rps" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
done

echo "serving: wrk -t$WRK_THREADS -c$CONNS -d$DURATION, best of $ROUNDS, servers on ${pin_server[*]:-all cores} ($THREADS threads each)"
printf '  nginx static file   %12.0f requests/s\n' "$nginx_rps"
printf '  %-19s %12.0f requests/s\n' "$gateway 404" "$gw_rps"
awk -v a="$gw_rps" -v b="$nginx_rps" 'BEGIN { printf "  ratio %s/nginx: %.2f\n", "'"$gateway"'", a / b }'
