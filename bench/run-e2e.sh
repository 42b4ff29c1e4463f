#!/usr/bin/env bash
# End to end: the gateway in front of a fast fixed-reply gRPC backend
# (bench/e2e/fast_backend.cc), measured in this one run against its two
# ceilings on the same machine:
#   HTTP ceiling  nginx serving the gateway's own JSON reply as a static file
#                 (keep-alive, as many workers as the gateway has loops, on
#                 the same cores, sendfile and tcp_nopush on as Debian's
#                 nginx.conf has them);
#   gRPC ceiling  the backend called directly: h2load with a prepared request
#                 frame on the gateway's cores, and the gateway's own backend
#                 client at an even rate for latency, against the same even
#                 rate of HTTP requests through the gateway
#                 (bench/e2e/http_client.cc).
# Routes: GET /wallet/getnowblock (200-transaction block), POST
# /wallet/createtransaction (small body and reply), GET
# /wallet/getblockbynum?num=5 (query form, small block). wrk drives HTTP/1.1
# at 1, 2 and all server cores with 64 and 1,024 connections.
#
# Cores: the backend gets the first core (FIRST_CORE, 0); the servers under
# test the next CORES cores ("all" = half of the rest); wrk and h2load the
# cores after those, up to LAST_CORE (the machine's last). On a shared
# machine FIRST_CORE and LAST_CORE keep the run off cores others are using.
#
# Prints requests/s, p50, p99, CPU seconds per 100,000 requests of the server
# process and its RSS (idle, under load, holding 10,000 idle keep-alive
# connections), each beside its ceiling and as a ratio; each 64-connection
# point against N x its own 1-core rate and its CPU per request against the
# 1-core figure; the gateway's page faults per request under steady load and
# its CPU while idle; then the aims. Writes the
# table into docs/performance.md and the plot docs/performance.png.
#
# Settings (environment): BUILD (build), QUICK=1 (one-second runs, fewer
# points, docs left alone), DURATION (3 s), IDLE_CONNS (10000),
# CORES (all server cores), IDLE_SECONDS (10), FIRST_CORE, LAST_CORE.
set -eu
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
QUICK=${QUICK:-0}
if [ "$QUICK" = 1 ]; then DURATION=${DURATION:-1}; else DURATION=${DURATION:-3}; fi
IDLE_CONNS=${IDLE_CONNS:-10000}
[ "$QUICK" = 1 ] && IDLE_CONNS=${IDLE_CONNS_QUICK:-1000}
IDLE_SECONDS=${IDLE_SECONDS:-10}
[ "$QUICK" = 1 ] && IDLE_SECONDS=${IDLE_SECONDS_QUICK:-2}
NGINX=${NGINX:-/usr/sbin/nginx}

backend_bin=$BUILD/bench/kova_e2e_backend
client_bin=$BUILD/bench/kova_e2e_grpc_client
http_bin=$BUILD/bench/kova_e2e_http_client
gateway_bin=$BUILD/kova_http
for b in "$backend_bin" "$client_bin" "$http_bin" "$gateway_bin"; do
  [ -x "$b" ] || { echo "run-e2e: build $b first (ninja -C $BUILD kova_http kova_e2e_backend kova_e2e_grpc_client kova_e2e_http_client)" >&2; exit 1; }
done
for tool in wrk h2load curl python3 taskset "$NGINX"; do
  command -v "$tool" >/dev/null || { echo "run-e2e: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

ncpu=$(nproc)
first_core=${FIRST_CORE:-0}
load_last=${LAST_CORE:-$((ncpu - 1))}
avail=$((load_last - first_core + 1))
if [ "$avail" -lt 3 ]; then echo "run-e2e: needs at least 3 cores" >&2; exit 1; fi
all=${CORES:-$(((avail - 1) / 2))}
srv_first=$((first_core + 1))
load_first=$((srv_first + all))
load_threads=$((load_last - load_first + 1))
srv_cpus() { echo "$srv_first-$((srv_first + $1 - 1))"; }
load_cpus="$load_first-$load_last"
core_points=(1 2 "$all")
conn_points=(64 1024)
if [ "$QUICK" = 1 ]; then core_points=(1 "$all"); conn_points=(64); fi
[ "$all" -le 2 ] && core_points=($(seq 1 "$all"))

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

. bench/lib.sh

# PID FILE PROGRAM: the sum of what awk PROGRAM prints from /proc/<pid>/FILE
# over a process and its children still running (nginx: master and workers).
proc_sum() {
  local sum=0 p
  for p in "$1" $(ps -o pid= --ppid "$1" 2>/dev/null); do
    [ -r /proc/"$p"/"$2" ] || continue
    sum=$((sum + $(awk "$3" /proc/"$p"/"$2")))
  done
  echo "$sum"
}
ticks() { proc_sum "$1" stat '{ print $14 + $15 }'; }  # CPU ticks, user + system
rss_kib() { proc_sum "$1" status '/^VmRSS:/ { print $2 }'; }  # resident size, KiB
faults() { proc_sum "$1" stat '{ print $10 + $12 }'; }  # page faults, minor + major
hz=$(getconf CLK_TCK)

# Ticks the hypervisor took from cores FIRST..LAST (steal, /proc/stat): on a
# shared host a busy guest can lose much of its cores' time, and a run's
# figures are only worth what its cores really got.
steal_ticks() {
  awk -v a="$1" -v b="$2" '$1 ~ /^cpu[0-9]+$/ { n = substr($1, 4) + 0; if (n >= a && n <= b) s += $9 }
    END { print s + 0 }' /proc/stat
}
steal_first=$srv_first
steal_last=$((srv_first + all - 1))

# wrk's "12.3ms" / "870.00us" / "1.20s" in microseconds.
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000; else print n }'
}

# One wrk run: URL CONNS METHOD [extra wrk args]. Sets rps p50 p99, the
# server's (pid $server) CPU ticks, page faults per request and peak sampled
# RSS.
run_wrk() {
  local url=$1 conns=$2 method=$3
  shift 3
  local script=()
  [ "$method" = POST ] && script=(-s bench/e2e/post.lua)
  local threads=$load_threads
  [ "$threads" -gt "$conns" ] && threads=$conns
  KOVA_BODY=bench/fixtures/transfer.json taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d1s "${script[@]}" "$@" "$url" >/dev/null
  local t0 st0 w0 f0
  t0=$(ticks "$server")
  f0=$(faults "$server")
  st0=$(steal_ticks "$steal_first" "$steal_last")
  w0=$(date +%s.%N)
  KOVA_BODY=bench/fixtures/transfer.json taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency \
    "${script[@]}" "$@" "$url" >"$tmp/wrk.out" &
  local wrk_pid=$!
  pids+=("$wrk_pid")
  load_rss=0
  local r
  while kill -0 "$wrk_pid" 2>/dev/null; do
    r=$(rss_kib "$server")
    [ "$r" -gt "$load_rss" ] && load_rss=$r
    sleep 0.2
  done
  stop "$wrk_pid"
  cpu_ticks=$(($(ticks "$server") - t0))
  local faulted=$(($(faults "$server") - f0))
  steal=$(awk -v t="$(($(steal_ticks "$steal_first" "$steal_last") - st0))" -v hz="$hz" \
    -v n="$((steal_last - steal_first + 1))" -v w0="$w0" -v w1="$(date +%s.%N)" \
    'BEGIN { printf "%.2f", t / hz / n / (w1 - w0) }')
  if grep -q "Non-2xx" "$tmp/wrk.out"; then
    echo "run-e2e: $url answered errors:" >&2
    cat "$tmp/wrk.out" >&2
    exit 1
  fi
  rps=$(awk '/^Requests\/sec:/ { print $2 }' "$tmp/wrk.out")
  requests=$(awk '/requests in/ { print $1 }' "$tmp/wrk.out")
  p50=$(to_us "$(awk '$1 == "50%" { print $2 }' "$tmp/wrk.out")")
  p99=$(to_us "$(awk '$1 == "99%" { print $2 }' "$tmp/wrk.out")")
  cpu100k=$(awk -v t="$cpu_ticks" -v hz="$hz" -v n="$requests" 'BEGIN { printf "%.2f", n ? t / hz / n * 100000 : 0 }')
  faults_req=$(awk -v f="$faulted" -v n="$requests" 'BEGIN { printf "%.4f", n ? f / n : 0 }')
}

# --- backend and gateway ------------------------------------------------------
backend_port_file=$tmp/backend.port
taskset -c "$first_core" "$backend_bin" 0 bench/fixtures/block.json >"$backend_port_file" 2>"$tmp/backend.err" &
backend_pid=$!
pids+=("$backend_pid")
for _ in $(seq 1 100); do [ -s "$backend_port_file" ] && break; sleep 0.05; done
backend_port=$(cat "$backend_port_file")
[ -n "$backend_port" ] || { cat "$tmp/backend.err" >&2; exit 1; }

start_gateway() {  # cores
  # A fresh port each time: one freed by the last gateway may since have
  # gone to a client socket of the load.
  gw_port=$(free_port)
  taskset -c "$(srv_cpus "$1")" "$gateway_bin" -listen="$gw_port" -host=127.0.0.1 -port="$backend_port" \
    >/dev/null 2>"$tmp/gw.err" &
  gw_pid=$!
  pids+=("$gw_pid")
  wait_ready "$gw_port" /wallet/getnowblock
}

routes=(getnowblock createtransaction getblockbynum)
declare -A path method
path[getnowblock]=/wallet/getnowblock
path[createtransaction]=/wallet/createtransaction
path[getblockbynum]="/wallet/getblockbynum?num=5"
method[getnowblock]=GET
method[createtransaction]=POST
method[getblockbynum]=GET
declare -A grpc_method grpc_hex
grpc_method[getnowblock]=/protocol.Wallet/GetNowBlock
grpc_method[createtransaction]=/protocol.Wallet/CreateTransaction
grpc_method[getblockbynum]=/protocol.Wallet/GetBlockByNum
grpc_hex[getnowblock]=""
grpc_hex[getblockbynum]="0805"
# The TransferContract of bench/fixtures/transfer.json in wire form.
grpc_hex[createtransaction]=$(python3 - bench/fixtures/transfer.json <<'EOF'
import base64, json, sys
c = json.load(open(sys.argv[1]))
def varint(n):
    out = b""
    while True:
        b = n & 0x7f
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])
def field_bytes(num, data):
    return varint(num << 3 | 2) + varint(len(data)) + data
wire = field_bytes(1, base64.b64decode(c["owner_address"])) + field_bytes(2, base64.b64decode(c["to_address"]))
wire += varint(3 << 3) + varint(int(c["amount"]))
print(wire.hex())
EOF
)

# The gateway's replies become nginx's static files, byte for byte.
start_gateway 1
mkdir -p "$tmp/www/wallet" "$tmp/logs"
curl -sf -o "$tmp/www/wallet/getnowblock" "http://127.0.0.1:$gw_port/wallet/getnowblock"
curl -sf -o "$tmp/www/wallet/getblockbynum" "http://127.0.0.1:$gw_port/wallet/getblockbynum?num=5"
curl -sf -o "$tmp/www/wallet/createtransaction" -H 'Content-Type: application/json' \
  --data-binary @bench/fixtures/transfer.json "http://127.0.0.1:$gw_port/wallet/createtransaction"
block_json_bytes=$(stat -c %s "$tmp/www/wallet/getnowblock")
sleep 0.5
idle_rss_gw=$(rss_kib "$gw_pid")
stop "$gw_pid"

nginx_port=$(free_port)
start_nginx() {  # workers
  cat >"$tmp/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $1;
worker_rlimit_nofile 65536;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 16384; }
http {
  sendfile on;
  tcp_nopush on;
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    # POST to a static file: answer it like GET.
    error_page 405 =200 \$uri;
  }
}
EOF
  taskset -c "$(srv_cpus "$1")" "$NGINX" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/logs/error.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_ready "$nginx_port" /wallet/getnowblock
  # wrk counts any status as a reply: make sure these are the gateway's own.
  curl -sf "http://127.0.0.1:$nginx_port/wallet/getnowblock" | cmp -s - "$tmp/www/wallet/getnowblock" ||
    { echo "run-e2e: nginx does not serve the gateway's reply" >&2; exit 1; }
}

results=$tmp/results.tsv
echo -e "route\tcores\tconns\tgw_rps\tgw_p50\tgw_p99\tgw_cpu\tgw_rss\tng_rps\tng_p50\tng_p99\tng_cpu\tng_rss\tng_steal\tbackend_util\tgw_steal\tgw_faults" >"$results"

for cores in "${core_points[@]}"; do
  steal_last=$((srv_first + cores - 1))
  start_nginx "$cores"
  [ "$cores" = 1 ] && { sleep 0.3; idle_rss_ng=$(rss_kib "$nginx_pid"); }
  declare -A ng
  server=$nginx_pid
  for route in "${routes[@]}"; do
    for conns in "${conn_points[@]}"; do
      run_wrk "http://127.0.0.1:$nginx_port${path[$route]}" "$conns" "${method[$route]}"
      ng[$route.$conns]="$rps $p50 $p99 $cpu100k $load_rss $steal"
    done
  done
  stop "$nginx_pid"

  start_gateway "$cores"
  server=$gw_pid
  for route in "${routes[@]}"; do
    for conns in "${conn_points[@]}"; do
      b0=$(ticks "$backend_pid")
      s0=$(date +%s.%N)
      run_wrk "http://127.0.0.1:$gw_port${path[$route]}" "$conns" "${method[$route]}"
      util=$(awk -v t="$(($(ticks "$backend_pid") - b0))" -v hz="$hz" -v s0="$s0" -v s1="$(date +%s.%N)" \
        'BEGIN { printf "%.2f", t / hz / (s1 - s0) }')
      echo -e "$route\t$cores\t$conns\t$rps\t$p50\t$p99\t$cpu100k\t$load_rss\t${ng[$route.$conns]// /\\t}\t$util\t$steal\t$faults_req" >>"$results"
      printf '  %-18s %2s cores %4s conns: gateway %8.0f/s  nginx %8.0f/s\n' "$route" "$cores" "$conns" "$rps" \
        "$(echo "${ng[$route.$conns]}" | cut -d' ' -f1)"
    done
  done
  [ "$cores" = "$all" ] || stop "$gw_pid"
done
# The all-cores gateway keeps running for the idle, latency and memory runs.

# --- idle: the gateway's CPU while nothing comes, right after the load ---------
i0=$(ticks "$gw_pid")
w0=$(date +%s.%N)
sleep "$IDLE_SECONDS"
idle_cpu=$(awk -v t="$(($(ticks "$gw_pid") - i0))" -v hz="$hz" -v w0="$w0" -v w1="$(date +%s.%N)" \
  'BEGIN { printf "%.4f", t / hz / (w1 - w0) }')

# --- gRPC ceiling: h2load on the gateway's cores, backend on its own core ------
declare -A grpc_rps
for route in "${routes[@]}"; do
  python3 -c 'import sys; w = bytes.fromhex(sys.argv[1]); sys.stdout.buffer.write(b"\0" + len(w).to_bytes(4, "big") + w)' \
    "${grpc_hex[$route]}" >"$tmp/$route.frame"
  taskset -c "$(srv_cpus "$all")" h2load -t"$all" -c"$all" -m32 -D"$DURATION" --warm-up-time=1 -d "$tmp/$route.frame" \
    -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$backend_port${grpc_method[$route]}" >"$tmp/h2load.out" 2>&1 || true
  grep -q " 0 failed, 0 errored" "$tmp/h2load.out" || { cat "$tmp/h2load.out" >&2; exit 1; }
  grpc_rps[$route]=$(awk '/^finished in/ { print $4 }' "$tmp/h2load.out")
done

# --- latency at half the gateway's peak: even-rate HTTP, direct calls, wrk paced
# The gateway and the direct call are compared under the same load: requests
# started at an even rate. wrk's paced closed loop is shown beside them: each
# of its connections waits for its own reply, so what it offers follows the
# replies, and its latency is the load's as much as ours.
peak=$(awk -F'\t' -v c="$all" '$1 == "getnowblock" && $2 == c { if ($4 > m) m = $4 } END { print m }' "$results")
half=$(awk -v p="$peak" 'BEGIN { print p / 2 }')
# Each connection pauses 1 ms after every reply, so the rate follows the
# connection count: one short run to find the rate per connection, then the
# count that gives half the peak.
server=$gw_pid
export KOVA_DELAY_MS=1
pace_conns=$(awk -v h="$half" 'BEGIN { c = int(h * 0.001 + 0.5); print c < 1 ? 1 : c }')
taskset -c "$load_cpus" wrk -t"$((pace_conns < load_threads ? pace_conns : load_threads))" -c"$pace_conns" -d1s -s bench/e2e/paced.lua \
  "http://127.0.0.1:$gw_port/wallet/getnowblock" >"$tmp/wrk.out"
per_conn=$(awk -v c="$pace_conns" '/^Requests\/sec:/ { print $2 / c }' "$tmp/wrk.out")
pace_conns=$(awk -v h="$half" -v r="$per_conn" 'BEGIN { c = int(h / r + 0.5); print c < 1 ? 1 : c }')
run_wrk "http://127.0.0.1:$gw_port/wallet/getnowblock" "$pace_conns" GET -s bench/e2e/paced.lua
paced_rps=$rps
paced_p50=$p50
paced_p99=$p99
even_at() {  # port: sets even_rps, even_p50, even_p99 at half the peak over pace_conns connections
  local out
  out=$(taskset -c "$load_cpus" "$http_bin" 127.0.0.1 "$1" /wallet/getnowblock "$pace_conns" "$load_threads" "$half" \
    "$DURATION")
  even_rps=$(echo "$out" | awk '{ print $6 }')
  even_p50=$(echo "$out" | awk '{ print $8 }')
  even_p99=$(echo "$out" | awk '{ print $10 }')
}
even_at "$gw_port"
gw_even="$even_rps	$even_p50	$even_p99"
direct=$(taskset -c "$srv_first" "$client_bin" "127.0.0.1:$backend_port" /protocol.Wallet/GetNowBlock "" \
  "$((pace_conns * 4))" "$half" "$DURATION")
direct_rps=$(echo "$direct" | awk '{ print $6 }')
direct_p50=$(echo "$direct" | awk '{ print $8 }')
direct_p99=$(echo "$direct" | awk '{ print $10 }')

# --- memory: idle, and holding idle keep-alive connections --------------------
load_rss_gw=$(awk -F'\t' 'NR > 1 { if ($8 > m) m = $8 } END { print m }' "$results")
load_rss_ng=$(awk -F'\t' 'NR > 1 { if ($13 > m) m = $13 } END { print m }' "$results")
hold() {  # port: holds IDLE_CONNS connections; sets held_rss to the server's RSS
  python3 bench/e2e/hold_idle.py "$1" /wallet/getnowblock "$IDLE_CONNS" >"$tmp/hold.out" &
  local h=$!
  pids+=("$h")
  for _ in $(seq 1 1200); do
    grep -q ready "$tmp/hold.out" 2>/dev/null && break
    kill -0 "$h" 2>/dev/null || break
    sleep 0.1
  done
  grep -q ready "$tmp/hold.out" || { echo "run-e2e: could not hold $IDLE_CONNS connections" >&2; exit 1; }
  sleep 0.5
  held_rss=$(rss_kib "$server")
  stop "$h"
}
hold "$gw_port"
held_rss_gw=$held_rss
stop "$gw_pid"
start_nginx "$all"
server=$nginx_pid
even_at "$nginx_port"
ng_even="$even_rps	$even_p50	$even_p99"
hold "$nginx_port"
held_rss_ng=$held_rss
stop "$nginx_pid"

# --- report ---------------------------------------------------------------------
cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
# Two settings of the host that move every figure here: how long an idle
# virtual core polls before it halts (waking a halted one costs the waker an
# interrupt to that core), and whether the kernel zeroes every page it hands
# out (socket buffers included). "-" where the host does not say.
halt_poll=-
if [ "$(cat /sys/devices/system/cpu/cpuidle/current_driver 2>/dev/null)" = haltpoll ]; then
  halt_poll=$(cat /sys/module/haltpoll/parameters/guest_halt_poll_ns 2>/dev/null || echo -)
fi
zero_alloc=$(dmesg 2>/dev/null | sed -n 's/.*mem auto-init:.*heap alloc:\([a-z]*\).*/\1/p' | head -n 1)
{
  echo "machine	$ncpu	$cpu_model"
  echo "layout	$all	$load_cpus	$load_threads	$first_core"
  echo "reply	$block_json_bytes"
  for route in "${routes[@]}"; do echo "grpc	$route	${grpc_rps[$route]}"; done
  echo "paced	$pace_conns	$paced_rps	$paced_p50	$paced_p99	$direct_rps	$direct_p50	$direct_p99	$peak"
  echo "even	$gw_even	$ng_even"
  echo "memory	$idle_rss_gw	$idle_rss_ng	$load_rss_gw	$load_rss_ng	$held_rss_gw	$held_rss_ng	$IDLE_CONNS"
  echo "idle	$IDLE_SECONDS	$idle_cpu"
  echo "host	$halt_poll	${zero_alloc:--}"
} >"$tmp/facts.tsv"

out_args=()
[ "$QUICK" = 1 ] || out_args=(--doc docs/performance.md --plot docs/performance.png)
python3 bench/e2e/report.py "$results" "$tmp/facts.tsv" "${out_args[@]}"
