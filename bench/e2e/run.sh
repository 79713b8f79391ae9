#!/usr/bin/env bash
# End-to-end benchmark, in one run on loopback: bulk download throughput and connect latency
# (time to the first byte of a small page on a new connection) through
# client -> local overlay -> server (overlay-message mode) and through
# client -> relays -> server (relay mode, --vesk), against a direct connection to the same web
# server; each bulk download is one connection.
#   bench/e2e/run.sh [BUILD_DIR]      (default: build; karvel and karvel-localnet must be built)
# Settings from the environment: CIPHER (default chacha20-ietf-poly1305), SIZE_MB (default 32),
# BULK_RUNS (default 3), LATENCY_RUNS (default 20), RELAYS (relay nodes, default 6), VESK=0 leaves
# relay mode out, PERF_DIR (profiles of client and server). Prints CPU seconds per MiB of each
# process during the overlay-message downloads. Not part of the test suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
KARVEL=$build/app/bin/karvel
LOCALNET=$build/testing/localnet-bin/karvel-localnet
cipher=${CIPHER:-chacha20-ietf-poly1305}
size_mb=${SIZE_MB:-32}
bulk_runs=${BULK_RUNS:-3}
latency_runs=${LATENCY_RUNS:-20}
relays=${RELAYS:-6}
vesk=${VESK:-1}
E2E_WAIT=${E2E_WAIT:-60}
# shellcheck source=../../testing/e2e/lib.sh
source "$top/testing/e2e/lib.sh"
e2e_init

e2e_say "setting up (cipher $cipher, ${size_mb} MiB bulk file)"
client_addr=$(e2e_identity cli -c cli)
admin_addr=$(e2e_identity srv -s srv "${client_addr##*.}")
tunnel_addr=${admin_addr#Karvel.}
if [ "$vesk" = 1 ]; then
  vclient_addr=$(e2e_identity vcli -c vcli)
  vadmin_addr=$(e2e_identity vsrv -s vsrv "${vclient_addr##*.}")
  vtunnel_addr=${vadmin_addr#Karvel.}
  e2e_start_localnet 3 --relays "$relays" --relay-price 0.00001 --fund "$(e2e_wallet vsrv)=1000"
else
  e2e_start_localnet 3
fi
localnet_pid=$E2E_LAST_PID
www="$E2E_DIR/www"
mkdir -p "$www"
echo ok >"$www/small.txt"
head -c $((size_mb * 1048576)) /dev/urandom >"$www/bulk.bin"
http_port=$(e2e_free_port)
e2e_start http "$www" python3 -m http.server --bind 127.0.0.1 "$http_port"
e2e_wait_port "$http_port"

e2e_start server "$E2E_DIR/srv" "$KARVEL" -s --rpc "$E2E_SEED" --cipher "$cipher" --password bench
server_pid=$E2E_LAST_PID
e2e_wait_for "$E2E_DIR/srv/server.log" "Tunnel listen address:"
socks=$(e2e_free_port)
e2e_start client "$E2E_DIR/cli" "$KARVEL" -c --rpc "$E2E_SEED" --cipher "$cipher" --password bench \
  -r "$tunnel_addr" -l "127.0.0.1:$socks"
client_pid=$E2E_LAST_PID
e2e_wait_for "$E2E_DIR/cli/client.log" "Client socks proxy listen address:"
e2e_wait_port "$socks"

direct=()
tunneled=(--socks5-hostname "127.0.0.1:$socks")
url="http://127.0.0.1:$http_port"
# Warm-up: the first session also settles the overlay connections.
curl -sS --fail --max-time 60 "${tunneled[@]}" -o /dev/null "$url/small.txt" || e2e_fail "warm-up fetch"

if [ "$vesk" = 1 ]; then
  e2e_start vserver "$E2E_DIR/vsrv" "$KARVEL" -s --vesk --rpc "$E2E_SEED" --cipher "$cipher" --password bench \
    --vesk-disable-download-geo-db --vesk-disable-measure-bandwidth
  e2e_wait_for "$E2E_DIR/vsrv/vserver.log" "Tunnel listen address:"
  vsocks=$(e2e_free_port)
  e2e_start vclient "$E2E_DIR/vcli" "$KARVEL" -c --vesk --rpc "$E2E_SEED" --cipher "$cipher" --password bench \
    -r "$vtunnel_addr" -l "127.0.0.1:$vsocks"
  e2e_wait_for "$E2E_DIR/vcli/vclient.log" "Client socks proxy listen address:"
  e2e_wait_port "$vsocks"
  relayed=(--socks5-hostname "127.0.0.1:$vsocks")
  # The server's exits take their relays first.
  warm() { curl -sS --fail --max-time 20 "${relayed[@]}" -o /dev/null "$url/small.txt" 2>/dev/null; }
  e2e_retry "$E2E_WAIT" warm || e2e_fail "warm-up fetch through the relays"
fi

median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# bulk ARGS...: median download speed in bytes per second.
bulk() {
  for _ in $(seq 1 "$bulk_runs"); do
    curl -sS --fail --max-time 600 "$@" -o /dev/null -w '%{speed_download}\n' "$url/bulk.bin" ||
      e2e_fail "bulk download"
  done | median
}

# latency ARGS...: median seconds from start to the first byte of a small page.
latency() {
  for _ in $(seq 1 "$latency_runs"); do
    curl -sS --fail --max-time 60 "$@" -o /dev/null -w '%{time_starttransfer}\n' "$url/small.txt" ||
      e2e_fail "small fetch"
  done | median
}

# cpu PID: CPU seconds (user + system) the process has used so far.
cpu() { awk -v tck="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); print ($12 + $13) / tck}' "/proc/$1/stat"; }

e2e_say "measuring"
bd=$(bulk "${direct[@]}")
c0=$(cpu "$client_pid") s0=$(cpu "$server_pid") n0=$(cpu "$localnet_pid")
# PERF_DIR=dir: perf record -g of the client and the server during the tunneled downloads
# (perf comes with bench/ss-e2e/setup.sh).
perf_pids=()
if [ -n "${PERF_DIR:-}" ]; then
  mkdir -p "$PERF_DIR"
  perf record -g -o "$PERF_DIR/client.data" -p "$client_pid" >/dev/null 2>&1 &
  perf_pids+=("$!")
  perf record -g -o "$PERF_DIR/server.data" -p "$server_pid" >/dev/null 2>&1 &
  perf_pids+=("$!")
fi
bt=$(bulk "${tunneled[@]}")
c1=$(cpu "$client_pid") s1=$(cpu "$server_pid") n1=$(cpu "$localnet_pid")
for p in "${perf_pids[@]}"; do
  kill -INT "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
done
ld=$(latency "${direct[@]}")
lt=$(latency "${tunneled[@]}")
bv=0
lv=0
if [ "$vesk" = 1 ]; then
  bv=$(bulk "${relayed[@]}")
  lv=$(latency "${relayed[@]}")
fi

awk -v bd="$bd" -v bt="$bt" -v ld="$ld" -v lt="$lt" -v bv="$bv" -v lv="$lv" -v runs="$bulk_runs" \
  -v lruns="$latency_runs" -v cipher="$cipher" -v mb="$size_mb" -v c0="$c0" -v c1="$c1" -v s0="$s0" \
  -v s1="$s1" -v n0="$n0" -v n1="$n1" 'BEGIN {
  printf "\nend-to-end on loopback, cipher %s; overlay: overlay-message mode, relay: relay mode (--vesk)\n", cipher
  printf "%-34s %14s %14s %9s %14s %9s\n", "measure", "direct", "overlay", "ratio", "relay", "ratio"
  printf "%-34s %8.1f MiB/s %8.1f MiB/s %8.3fx", "bulk download (" mb " MiB, median of " runs ")",
    bd / 1048576, bt / 1048576, bt / bd
  if (bv > 0) printf " %8.1f MiB/s %8.3fx", bv / 1048576, bv / bd
  printf "\n%-34s %11.2f ms %11.2f ms %8.1fx", "connect+first byte (median of " lruns ")",
    ld * 1000, lt * 1000, lt / ld
  if (lv > 0) printf " %11.2f ms %8.1fx", lv * 1000, lv / ld
  printf "\n\nthroughput ratio overlay/direct: %.4f; latency ratio overlay/direct: %.1f\n", bt / bd, lt / ld
  if (bv > 0) printf "throughput ratio relay/direct: %.4f; latency ratio relay/direct: %.1f\n", bv / bd, lv / ld
  mib = mb * runs
  printf "CPU per MiB of the overlay-message downloads: client %.3f s, server %.3f s, local overlay %.3f s\n",
    (c1 - c0) / mib, (s1 - s0) / mib, (n1 - n0) / mib
}'
