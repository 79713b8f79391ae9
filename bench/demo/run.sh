#!/usr/bin/env bash
# Demonstrations of the tunnel under load and faults, through real processes on loopback: the
# local overlay (karvel-localnet), a karvel server and a karvel client, downloads through the
# client's SOCKS5 proxy. They take minutes, so they are not part of the test suite.
#   bench/demo/run.sh CASE [BUILD_DIR]      (default build dir: build)
# CASE:
#   idle      1,000 idle tunnelled connections held for a minute; CPU and RSS of client and server
#   parallel  16 parallel 16 MiB downloads
#   faults    one 200 MiB download while every node drops its client connections every 5 s
#   lossy     4 parallel 1 MB downloads over an overlay with 300 ms delay and 5% loss
# Downloads come from a server that sends no Content-Length, so a download cut short by a clean
# close looks like a success to curl: each is counted as intact, error (curl failed) or short
# with success (curl succeeded, the bytes are not the file's). Settings from the environment:
# IDLE_CONNS (1000), IDLE_SECONDS (60), PARALLEL (16), SIZE_MIB (16), FAULT_MIB (200),
# FAULT_EVERY (5 s), LOSSY_STREAMS (4), LOSSY_DROP (0.05), LOSSY_DELAY_MS (300), MAX_TIME (600 s
# per download; a stalled one ends with curl's time-out, an error).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here="$top/bench/demo"
CASE=${1:?case: idle, parallel, faults or lossy}
build=${2:-$top/build}
KARVEL=$build/app/bin/karvel
LOCALNET=$build/testing/localnet-bin/karvel-localnet
E2E_WAIT=${E2E_WAIT:-60}
# shellcheck source=../../testing/e2e/lib.sh
source "$top/testing/e2e/lib.sh"
e2e_init

localnet_args=(--nodes 3)
if [ "$CASE" = lossy ]; then
  localnet_args+=(--drop-rate "${LOSSY_DROP:-0.05}" --delay-ms "${LOSSY_DELAY_MS:-300}")
fi
e2e_start localnet "$E2E_DIR/localnet" "$LOCALNET" "${localnet_args[@]}"
localnet_pid=$E2E_LAST_PID
e2e_wait_for "$E2E_DIR/localnet/localnet.log" "ready"
E2E_SEED=$(awk '$1 == "seed" {print $2; exit}' "$E2E_DIR/localnet/localnet.log")

client_addr=$(e2e_identity cli -c cli)
admin_addr=$(e2e_identity srv -s srv "${client_addr##*.}")
tunnel_addr=${admin_addr#Karvel.}
e2e_start server "$E2E_DIR/srv" "$KARVEL" -s --rpc "$E2E_SEED" --cipher dummy
server_pid=$E2E_LAST_PID
e2e_wait_for "$E2E_DIR/srv/server.log" "Tunnel listen address:"
socks=$(e2e_free_port)
e2e_start client "$E2E_DIR/cli" "$KARVEL" -c --rpc "$E2E_SEED" --cipher dummy -r "$tunnel_addr" \
  -l "127.0.0.1:$socks"
client_pid=$E2E_LAST_PID
e2e_wait_for "$E2E_DIR/cli/client.log" "Client socks proxy listen address:"
e2e_wait_port "$socks"

# The log lines that repeat most in both processes, to see what a run leaves behind.
log_summary() {
  local f
  for f in "$E2E_DIR/cli/client.log" "$E2E_DIR/srv/server.log"; do
    printf '%s: %d lines; most repeated:\n' "${f##*/}" "$(wc -l <"$f")"
    cut -d' ' -f3- "$f" | sed -E 's/[0-9a-f]{16,}/<hex>/g; s/[0-9]+/N/g' | sort | uniq -c | sort -rn | head -n 3
  done
}

if [ "$CASE" = idle ]; then
  target=$(e2e_free_port)
  e2e_start echo "$E2E_DIR" python3 "$here/serve.py" --hold "$target"
  e2e_wait_port "$target"
  python3 "$here/idle.py" "$socks" "$target" "${IDLE_CONNS:-1000}" "${IDLE_SECONDS:-60}" \
    "client=$client_pid" "server=$server_pid"
  log_summary
  exit 0
fi

case "$CASE" in
  parallel) count=${PARALLEL:-16}; bytes=$((${SIZE_MIB:-16} * 1048576)) ;;
  faults) count=1; bytes=$((${FAULT_MIB:-200} * 1048576)) ;;
  lossy) count=${LOSSY_STREAMS:-4}; bytes=1000000 ;;
  *) echo "unknown case $CASE" >&2; exit 2 ;;
esac
www="$E2E_DIR/www"
mkdir -p "$www"
head -c "$bytes" /dev/urandom >"$www/file.bin"
http_port=$(e2e_free_port)
e2e_start http "$www" python3 "$here/serve.py" "$www" "$http_port"
e2e_wait_port "$http_port"

dropper=
if [ "$CASE" = faults ]; then
  # Node connections killed and restored (the clients reconnect) all through the download.
  (while sleep "${FAULT_EVERY:-5}"; do kill -USR1 "$localnet_pid" 2>/dev/null || exit 0; done) &
  dropper=$!
fi

start=$SECONDS
pids=()
for i in $(seq 1 "$count"); do
  (
    rc=0
    curl -sS --max-time "${MAX_TIME:-600}" --socks5-hostname "127.0.0.1:$socks" -o "$E2E_DIR/got.$i" \
      "http://127.0.0.1:$http_port/file.bin" 2>"$E2E_DIR/curl.$i.err" || rc=$?
    echo "$rc" >"$E2E_DIR/rc.$i"
  ) &
  pids+=("$!")
done
for p in "${pids[@]}"; do wait "$p"; done
elapsed=$((SECONDS - start))
[ -z "$dropper" ] || kill "$dropper" 2>/dev/null || true

intact=0 errors=0 short=0 codes=""
for i in $(seq 1 "$count"); do
  rc=$(cat "$E2E_DIR/rc.$i")
  if [ "$rc" != 0 ]; then
    errors=$((errors + 1))
    codes="$codes $rc"
  elif cmp -s "$www/file.bin" "$E2E_DIR/got.$i"; then
    intact=$((intact + 1))
  else
    short=$((short + 1))
  fi
done
got=$(cat "$E2E_DIR"/got.* 2>/dev/null | wc -c)
printf '%s: %d downloads of %d bytes in %ds (%.2f MiB/s received in all)\n' "$CASE" "$count" "$bytes" \
  "$elapsed" "$(awk -v b="$got" -v s="$elapsed" 'BEGIN {print (s > 0 ? b / s / 1048576 : 0)}')"
printf 'intact %d, error %d%s, short with success %d\n' "$intact" "$errors" \
  "${codes:+ (curl exit codes:$codes)}" "$short"
[ "$CASE" != faults ] || printf 'node connections dropped %d times\n' "$(grep -c '^dropped' "$E2E_DIR/localnet/localnet.log" || true)"
log_summary
