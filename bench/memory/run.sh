#!/usr/bin/env bash
# Memory after connections close, through the whole program on loopback:
# curl -> client's SOCKS5 proxy -> tunnel -> session -> multi-client -> karvel-localnet (3 nodes)
# -> server -> a local web server. Runs CYCLES cycles of CONNS parallel downloads of SIZE_KB each,
# then one cycle of SMALL small fetches (SMALL_PAR at a time); after every cycle it waits until
# no proxied connection is left, lets the sessions finish closing (SETTLE seconds), and prints per
# process (client, server, local overlay): RSS, the allocator's live bytes and the bytes it holds
# from the system (glibc malloc_stats, taken through gdb), threads and open descriptors; then
# calls malloc_trim(0) in the client and the server and prints their anonymous RSS again
# ("trim": the heap, stacks and other private memory; "RSS" also counts the mapped program).
#   bench/memory/run.sh [BUILD_DIR]      (default: build; karvel and karvel-localnet must be built)
# Settings from the environment: CYCLES (10), CONNS (64), SIZE_KB (1024), SMALL (512),
# SMALL_PAR (32), SETTLE (8), CIPHER (chacha20-ietf-poly1305), TRIM=0 (no malloc_trim),
# KARVEL_ENV="NAME=VALUE ..." (environment of the two karvel processes only, e.g.
# GLIBC_TUNABLES=glibc.malloc.arena_max=2), HEAPTRACK=DIR: heaptrack is attached to the client and the server after the first cycle and
# the processes are killed after the last one, so that what heaptrack_print calls "leaked" in
# DIR/*.txt is what was allocated in cycles 2..N and still held at the end.
# Not part of the test suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
KARVEL=$build/app/bin/karvel
LOCALNET=$build/testing/localnet-bin/karvel-localnet
cipher=${CIPHER:-chacha20-ietf-poly1305}
cycles=${CYCLES:-10}
conns=${CONNS:-64}
size_kb=${SIZE_KB:-1024}
small=${SMALL:-512}
small_par=${SMALL_PAR:-32}
settle=${SETTLE:-8}
trim=${TRIM:-1}
heaptrack_dir=${HEAPTRACK:-}
E2E_WAIT=${E2E_WAIT:-60}
command -v gdb >/dev/null || { echo "gdb is needed" >&2; exit 1; }
# shellcheck source=../../testing/e2e/lib.sh
source "$top/testing/e2e/lib.sh"
e2e_init

e2e_say "setting up (cipher $cipher; $cycles cycles of $conns x $size_kb KiB, then $small small fetches)"
client_addr=$(e2e_identity cli -c cli)
admin_addr=$(e2e_identity srv -s srv "${client_addr##*.}")
tunnel_addr=${admin_addr#Karvel.}
e2e_start_localnet 3
localnet_pid=$E2E_LAST_PID
www="$E2E_DIR/www"
mkdir -p "$www"
echo ok >"$www/small.txt"
head -c $((size_kb * 1024)) /dev/urandom >"$www/bulk.bin"
http_port=$(e2e_free_port)
e2e_start http "$www" python3 -m http.server --bind 127.0.0.1 "$http_port"
e2e_wait_port "$http_port"

read -r -a karvel_env <<<"${KARVEL_ENV:-}"
e2e_start server "$E2E_DIR/srv" env "${karvel_env[@]}" "$KARVEL" -s --rpc "$E2E_SEED" --cipher "$cipher" --password bench
server_pid=$E2E_LAST_PID
e2e_wait_for "$E2E_DIR/srv/server.log" "Tunnel listen address:"
socks=$(e2e_free_port)
e2e_start client "$E2E_DIR/cli" env "${karvel_env[@]}" "$KARVEL" -c --rpc "$E2E_SEED" --cipher "$cipher" --password bench \
  -r "$tunnel_addr" -l "127.0.0.1:$socks"
client_pid=$E2E_LAST_PID
e2e_wait_for "$E2E_DIR/cli/client.log" "Client socks proxy listen address:"
e2e_wait_port "$socks"
url="http://127.0.0.1:$http_port"
curl -sS --fail --max-time 60 --socks5-hostname "127.0.0.1:$socks" -o /dev/null "$url/small.txt" ||
  e2e_fail "warm-up fetch"

# fetch N PAR PATH: N fetches through the proxy, PAR at a time; prints how many failed.
fetch() {
  local n=$1 par=$2 path=$3
  seq 1 "$n" | xargs -P "$par" -I{} sh -c \
    "curl -sS --fail --max-time 300 --socks5-hostname 127.0.0.1:$socks -o /dev/null '$url/$path' 2>/dev/null || echo x" |
    wc -l
}

# Waits until neither the SOCKS5 port nor the web server has a TCP connection left, then SETTLE s.
settle() {
  local i
  for i in $(seq 1 600); do
    [ -z "$(ss -Htn state connected exclude time-wait "( sport = :$socks or dport = :$http_port )")" ] && break
    sleep 0.5
  done
  sleep "$settle"
}

# kib PID FIELD: a /proc/PID/status field in KiB.
status_kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

# heap PID NAME: "in-use system" bytes of the allocator (glibc's malloc_stats goes to the
# process's stderr, which is its log).
heap() {
  local pid=$1 log=$2 before
  before=$(wc -l <"$log")
  gdb -p "$pid" -batch -ex 'call (void)malloc_stats()' >/dev/null 2>&1 || true
  sleep 0.2
  tail -n +"$((before + 1))" "$log" |
    awk '/^Total \(incl. mmap\):/ {t = 1} t && /system bytes/ {s = $4} t && /in use bytes/ {u = $5}
         END {printf "%d %d", u, s}'
}

do_trim() { gdb -p "$1" -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1 || true; }

printf '\n%-10s %-8s %8s %9s %9s %9s %9s %7s %5s %6s %5s\n' cycle process "RSS MiB" "anon MiB" "live MiB" \
  "held MiB" "trim MiB" threads fds failed secs
report() {
  local label=$1 failed=$2 secs=${3:-} name pid log rss anon live held h trimmed
  for name in client server localnet; do
    case $name in
      client) pid=$client_pid log=$E2E_DIR/cli/client.log ;;
      server) pid=$server_pid log=$E2E_DIR/srv/server.log ;;
      localnet) pid=$localnet_pid log=$E2E_DIR/localnet/localnet.log ;;
    esac
    rss=$(status_kib "$pid" VmRSS)
    anon=$(status_kib "$pid" RssAnon)
    h=$(heap "$pid" "$log")
    live=${h% *} held=${h#* }
    trimmed=-
    if [ "$trim" = 1 ] && [ "$name" != localnet ]; then
      do_trim "$pid"
      trimmed=$(awk -v k="$(status_kib "$pid" RssAnon)" 'BEGIN {printf "%.1f", k / 1024}')
    fi
    awk -v l="$label" -v n="$name" -v r="$rss" -v a="$anon" -v u="$live" -v s="$held" -v t="$trimmed" \
      -v th="$(status_kib "$pid" Threads)" -v fd="$(ls "/proc/$pid/fd" | wc -l)" -v f="$failed" -v sec="$secs" 'BEGIN {
      printf "%-10s %-8s %8.1f %9.1f %9.1f %9.1f %9s %7d %5d %6s %5s\n", l, n, r / 1024, a / 1024, u / 1048576,
        s / 1048576, t, th, fd, f, sec
    }'
    failed= secs=
  done
}

# anon_parts PID: the process's private anonymous memory by kind: the main heap, thread stacks
# (8 MiB mappings), malloc's per-thread arenas (64 MiB-aligned reservations) and the rest
# (large blocks malloc maps on their own, the program's own mappings).
anon_parts() {
  python3 - "$1" <<'EOF'
import re, sys
sums = {"heap": 0, "stacks": 0, "arenas": 0, "other": 0, "file": 0}
kind = "other"
for line in open("/proc/%s/smaps" % sys.argv[1]):
    m = re.match(r"([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$", line)
    if m:
        start, end, name = int(m.group(1), 16), int(m.group(2), 16), m.group(3).strip()
        size = (end - start) // 1024
        if name == "[heap]": kind = "heap"
        elif name == "[stack]" or 8180 <= size <= 8196: kind = "stacks"
        elif not name and start % (64 << 20) == 0 and size <= 65536: kind = "arenas"
        elif name: kind = "file"
        else: kind = "other"
    elif line.startswith("Anonymous:"):
        sums[kind] += int(line.split()[1])
print("heap %.1f, stacks %.1f, arenas %.1f, other %.1f MiB"
      % tuple(sums[k] / 1024 for k in ("heap", "stacks", "arenas", "other")))
EOF
}

settle
report start 0
for c in $(seq 1 "$cycles"); do
  t0=$SECONDS
  failed=$(fetch "$conns" "$conns" bulk.bin)
  t1=$SECONDS
  settle
  report "bulk $c" "$failed" $((t1 - t0))
  if [ "$c" = 1 ] && [ -n "$heaptrack_dir" ]; then
    mkdir -p "$heaptrack_dir"
    for p in "$client_pid" "$server_pid"; do
      (cd "$heaptrack_dir" && heaptrack -o "$heaptrack_dir/heaptrack.$p" -p "$p" >"attach.$p.log" 2>&1 &)
    done
    sleep 5
  fi
done
t0=$SECONDS
failed=$(fetch "$small" "$small_par" small.txt)
t1=$SECONDS
settle
report small "$failed" $((t1 - t0))
echo
echo "private anonymous memory at the end (after malloc_trim when TRIM=1):"
echo "  client: $(anon_parts "$client_pid")"
echo "  server: $(anon_parts "$server_pid")"

if [ -n "$heaptrack_dir" ]; then
  # Killed, not stopped: a clean exit would free everything and hide what the cycles left behind.
  kill -KILL "$client_pid" "$server_pid" 2>/dev/null || true
  sleep 5
  for p in "$client_pid" "$server_pid"; do
    f=$(ls "$heaptrack_dir"/heaptrack."$p"* 2>/dev/null | head -n 1 || true)
    [ -n "$f" ] || continue
    heaptrack_print -f "$f" -l -p 0 -a 0 -T 0 -n 25 >"$heaptrack_dir/print.$p.txt" 2>&1 || true
    echo "heaptrack of pid $p: $heaptrack_dir/print.$p.txt"
    grep -E '^(total memory leaked|peak heap memory consumption|calls to allocation functions)' \
      "$heaptrack_dir/print.$p.txt" || true
  done
fi
echo "client pid $client_pid, server pid $server_pid, local overlay pid $localnet_pid"
