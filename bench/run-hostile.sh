#!/usr/bin/env bash
# Hostile clients: CONNS connections (2,000) each send PIPELINE (100)
# pipelined GET /wallet/getnowblock (a 96 KB JSON block) at once and read
# nothing, in front of the fast fixed-reply backend (bench/e2e/fast_backend.cc).
# Meanwhile a well-behaved client asks for the same block PROBES times, a new
# connection each time, and we sample the gateway's RSS. Then the hostile
# connections close and we watch the RSS come back.
#
# Prints the gateway's RSS idle, at its peak under the flood and 10 s after
# the flood closed; the machine's TCP buffer memory (what the kernel holds
# for clients that do not read; other load on the machine shows too); the
# well-behaved client's slowest and median answer
# (beside its answer with no flood) and how many got none within 5 s; then
# the aims: RSS growth < 512 MiB, every probe answered within 1 s, RSS back
# near idle after the close.
#
# Cores: the backend on core 0, the gateway on the next CORES (half of the
# rest), the clients on the cores after those. Settings (environment): BUILD
# (build), CONNS (2000), PIPELINE (100), PROBES (40), CORES.
set -eu
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
CONNS=${CONNS:-2000}
PIPELINE=${PIPELINE:-100}
PROBES=${PROBES:-40}

backend_bin=$BUILD/bench/kova_e2e_backend
gateway_bin=$BUILD/kova_http
for b in "$backend_bin" "$gateway_bin"; do
  [ -x "$b" ] || { echo "run-hostile: build $b first (ninja -C $BUILD kova_http kova_e2e_backend)" >&2; exit 1; }
done
for tool in curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "run-hostile: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

ncpu=$(nproc)
if [ "$ncpu" -lt 3 ]; then echo "run-hostile: needs at least 3 cores" >&2; exit 1; fi
cores=${CORES:-$(((ncpu - 1) / 2))}
srv_cpus="1-$cores"
client_cpus="$((cores + 1))-$((ncpu - 1))"

ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((2 * CONNS + 256)) ]; then
  echo "run-hostile: needs $((2 * CONNS + 256)) open files, the limit is $(ulimit -n)" >&2
  exit 1
fi

. bench/lib.sh

rss_kib() { awk '/^VmRSS:/ { print $2 }' /proc/"$1"/status; }
# The machine's TCP buffers (every process's, so other load shows too), KiB.
tcp_kib() { awk -v page="$(getconf PAGESIZE)" '$1 == "TCP:" { for (i = 2; i < NF; i++) if ($i == "mem") print $(i + 1) * page / 1024 }' /proc/net/sockstat; }
sample() {
  local r t
  r=$(rss_kib "$gw")
  [ "$r" -gt "$peak" ] && peak=$r
  t=$(tcp_kib)
  [ "$t" -gt "$tcp_peak" ] && tcp_peak=$t
  return 0
}
mib() { echo $((($1 + 512) / 1024)); }

# Latencies (one a line, or "timeout") -> "slowest median timeouts".
summarize() {
  sort -n "$1" | awk '/timeout/ { t++; next } { v[n++] = $1 }
    END { if (n == 0) { print "- - " t + 0; exit } printf "%.3f %.3f %d\n", v[n - 1], v[int((n - 1) / 2)], t + 0 }'
}

backend_port_file=$tmp/backend.port
taskset -c 0 "$backend_bin" 0 bench/fixtures/block.json >"$backend_port_file" 2>"$tmp/backend.err" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$backend_port_file" ] && break; sleep 0.05; done
backend_port=$(cat "$backend_port_file")
[ -n "$backend_port" ] || { cat "$tmp/backend.err" >&2; exit 1; }

gw_port=$(free_port)
taskset -c "$srv_cpus" "$gateway_bin" -listen="$gw_port" -host=127.0.0.1 -port="$backend_port" \
  >/dev/null 2>"$tmp/gw.err" &
gw=$!
pids+=("$gw")
wait_ready "$gw_port" /wallet/getnowblock

path=/wallet/getnowblock
probe() { taskset -c "$client_cpus" python3 bench/e2e/hostile.py probe "$gw_port" "$path" "$@"; }

probe 10 0.05 >"$tmp/calm.txt"
idle=$(rss_kib "$gw")
tcp_idle=$(tcp_kib)
tcp_peak=$tcp_idle

taskset -c "$client_cpus" python3 bench/e2e/hostile.py flood "$gw_port" "$path" "$CONNS" "$PIPELINE" \
  >"$tmp/flood.out" 2>"$tmp/flood.err" &
flood=$!
pids+=("$flood")
peak=$idle
for _ in $(seq 1 600); do  # up to 60 s for every request to be sent
  grep -q flooding "$tmp/flood.out" 2>/dev/null && break
  kill -0 "$flood" 2>/dev/null || { cat "$tmp/flood.err" >&2; exit 1; }
  sample
  sleep 0.1
done
sent=$(awk '{ print $2 }' "$tmp/flood.out")

probe "$PROBES" 0.25 >"$tmp/probe.txt" &
prober=$!
pids+=("$prober")
while kill -0 "$prober" 2>/dev/null; do
  sample
  sleep 0.2
done
wait "$prober" || true

stop "$flood"
after=$peak
for _ in $(seq 1 10); do
  sleep 1
  after=$(rss_kib "$gw")
done
probe 3 0.05 >"$tmp/after.txt"

read -r calm_max calm_med _ < <(summarize "$tmp/calm.txt")
read -r slow med timeouts < <(summarize "$tmp/probe.txt")
read -r _ _ after_timeouts < <(summarize "$tmp/after.txt")
growth=$((peak - idle))

echo "hostile: $sent of $CONNS connections sent $PIPELINE pipelined GET $path each and read nothing"
echo "gateway on cores $srv_cpus, backend on core 0, clients on cores $client_cpus"
printf '%-44s %10s\n' "gateway RSS idle (MiB)" "$(mib "$idle")"
printf '%-44s %10s\n' "gateway RSS peak under the flood (MiB)" "$(mib "$peak")"
printf '%-44s %10s\n' "gateway RSS 10 s after the flood closed (MiB)" "$(mib "$after")"
printf '%-44s %10s\n' "machine's TCP buffers idle / peak (MiB)" "$(mib "$tcp_idle") / $(mib "$tcp_peak")"
printf '%-44s %10s\n' "probe answer with no flood, slowest (s)" "$calm_max"
printf '%-44s %10s\n' "probe answer under the flood, slowest (s)" "$slow"
printf '%-44s %10s\n' "probe answer under the flood, median (s)" "$med"
printf '%-44s %10s\n' "probes with no answer within 5 s" "$timeouts of $PROBES"
printf '%-44s %10s\n' "probes after the flood with no answer" "$after_timeouts of 3"
echo "aims:"
verdict() { if [ "$1" = 1 ]; then echo met; else echo missed; fi; }
echo "  RSS growth < 512 MiB: $(mib "$growth") MiB, $(verdict $((growth < 512 * 1024)))"
within=$(awk -v s="$slow" -v t="$timeouts" 'BEGIN { print (t == 0 && s != "-" && s + 0 < 1) ? 1 : 0 }')
echo "  every probe answered within 1 s: slowest $slow s, $timeouts without answer, $(verdict "$within")"
back=$(((after - idle) < (growth / 4 + 16 * 1024) ? 1 : 0))
echo "  RSS falls back after the close (to under a quarter of the growth above idle):" \
  "$(mib $((after - idle))) MiB above idle, $(verdict "$back")"
