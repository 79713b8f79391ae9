#!/usr/bin/env bash
# Relay mode end to end over real processes on loopback: karvel-localnet with relay nodes and a
# funded server wallet, a karvel server and a karvel client in relay mode (--vesk).
#   vesk.sh KARVEL LOCALNET CASE
# CASE "bulk": curl fetches a file of SIZE_MB MiB (default 32) through the client's SOCKS5 proxy
# intact (sha256); a second fetch loses a relay that carries it mid-transfer (SIGUSR2 to
# karvel-localnet) and still completes intact; the server restarted with the same configuration file
# serves the client again. Administration over HTTP: "getInfo" gives the relay prices, and
# "setVeskConfig" during a fetch rotates every relay exit while the fetch goes on intact.
# CASE "udp": with --udp, many datagrams through SOCKS5 UDP ASSOCIATE to a UDP echo behind the
# server come back unchanged, both ways; after the idle time (--udp-idle-time) a new association
# works.
set -euo pipefail
KARVEL=$1
LOCALNET=$2
CASE=$3
E2E_QUIET=${E2E_QUIET:-1}
E2E_WAIT=${E2E_WAIT:-60}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

case "$CASE" in
  bulk | udp) ;;
  *) echo "unknown case $CASE" >&2; exit 2 ;;
esac
size_mb=${SIZE_MB:-32}
relays=${RELAYS:-6}
idle=4
cipher=chacha20-ietf-poly1305
password=vesk-e2e-password

e2e_init
client_addr=$(e2e_identity cli -c cli)
admin_addr=$(e2e_identity srv -s srv "${client_addr##*.}")
tunnel_addr=${admin_addr#Karvel.}
wallet=$(e2e_wallet srv)
e2e_start_localnet 3 --relays "$relays" --relay-price "${RELAY_PRICE:-0.00001}" --fund "$wallet=100"
localnet_pid=$E2E_LOCALNET_PID

udp=()
[ "$CASE" = udp ] && udp=(--udp --udp-idle-time "$idle")
admin_http=$(e2e_free_port)
server_args=(-s --vesk --rpc "$E2E_SEED" --cipher "$cipher" --password "$password"
  --vesk-disable-download-geo-db --vesk-disable-measure-bandwidth --admin-http "127.0.0.1:$admin_http" "${udp[@]}")
start_server() {
  e2e_start server "$E2E_DIR/srv" "$KARVEL" "${server_args[@]}"
  server_pid=$E2E_LAST_PID
  e2e_wait_for "$E2E_DIR/srv/server.log" "Tunnel listen address: $tunnel_addr"
}
start_server

socks=$(e2e_free_port)
e2e_start client "$E2E_DIR/cli" "$KARVEL" -c --vesk --rpc "$E2E_SEED" --cipher "$cipher" --password "$password" \
  -l "127.0.0.1:$socks" -r "$tunnel_addr" "${udp[@]}"
client_pid=$E2E_LAST_PID
e2e_wait_for "$E2E_DIR/cli/client.log" "Client socks proxy listen address: 127.0.0.1:$socks"
e2e_wait_port "$socks"

www="$E2E_DIR/www"
mkdir -p "$www"
printf 'hello through the relays\n' >"$www/hello.txt"
http_port=$(e2e_free_port)
e2e_start http "$www" python3 -m http.server --bind 127.0.0.1 "$http_port"
e2e_wait_port "$http_port"

fetch() { curl -sS --fail --max-time 120 --socks5-hostname "127.0.0.1:$socks" "$@"; }
hello() { [ "$(fetch --max-time 20 "http://127.0.0.1:$http_port/hello.txt" 2>/dev/null)" = "hello through the relays" ]; }
# The server's exits need a moment to take their relays: the first page may have to wait.
e2e_retry "$E2E_WAIT" hello || e2e_fail "no page through the relays"

if [ "$CASE" = bulk ]; then
  head -c $((size_mb * 1048576)) /dev/urandom >"$www/bulk.bin"
  want=$(e2e_sha256 "$www/bulk.bin")
  fetch -o "$E2E_DIR/bulk.1" "http://127.0.0.1:$http_port/bulk.bin" || e2e_fail "bulk fetch"
  [ "$(e2e_sha256 "$E2E_DIR/bulk.1")" = "$want" ] || e2e_fail "the bulk file came back changed"

  # A slower fetch during which the first relay (in karvel-localnet's order) that carries one of
  # the server's exits dies. When another relay carries one of them too, the session goes on over
  # it and the fetch completes intact; when every exit sits on that one relay, the session has
  # nothing left (relay connections are not redialled by default) and the fetch must fail, never
  # end short with success.
  used=$(sed -n 's/.*Connected to TCP at //p' "$E2E_DIR/srv/server.log" | sort -u)
  order=$(sed -n 's/^relay \([^ ]*\) .*/\1/p' "$E2E_DIR/localnet/localnet.log")
  kills=0
  for r in $order; do
    kills=$((kills + 1))
    grep -qx "$r" <<<"$used" && break
  done
  spread=$(grep -c . <<<"$used")
  rate=$((size_mb * 1048576 / 8))
  fetch --limit-rate "$rate" -o "$E2E_DIR/bulk.2" "http://127.0.0.1:$http_port/bulk.bin" &
  curl_pid=$!
  for _ in $(seq 1 $((E2E_WAIT * 10))); do
    [ "$(stat -c %s "$E2E_DIR/bulk.2" 2>/dev/null || echo 0)" -ge $((size_mb * 1048576 / 4)) ] && break
    sleep 0.1
  done
  for _ in $(seq 1 "$kills"); do
    kill -USR2 "$localnet_pid"
    sleep 0.3
  done
  [ "$(grep -c "relay killed" "$E2E_DIR/localnet/localnet.log")" = "$kills" ] || e2e_fail "the relays were not killed"
  if [ "$spread" -ge 2 ]; then
    wait "$curl_pid" || e2e_fail "the fetch that lost a relay failed"
    [ "$(e2e_sha256 "$E2E_DIR/bulk.2")" = "$want" ] || e2e_fail "the fetch that lost a relay came back changed"
  else
    if wait "$curl_pid"; then
      [ "$(e2e_sha256 "$E2E_DIR/bulk.2")" = "$want" ] || e2e_fail "a fetch cut short ended with success"
    fi
  fi

  # Administration: the relay prices of the exits, then every exit replaced during a fetch.
  admin() { curl -sS --fail --max-time 10 -X POST -H 'Content-Type: application/json' -d "$1" "http://127.0.0.1:$admin_http/rpc/admin"; }
  info=$(admin '{"method":"getInfo"}') || e2e_fail "getInfo over HTTP"
  python3 -c 'import json,sys; r=json.loads(sys.argv[1])["result"]; assert r["vesk"] and r["inPrice"] and len(r["inPrice"]) == len(r["outPrice"]), r' "$info" ||
    e2e_fail "getInfo without relay prices: $info"
  connects() { grep -c "Connected to TCP at" "$E2E_DIR/srv/server.log" || true; }
  before=$(connects)
  fetch --limit-rate "$rate" -o "$E2E_DIR/bulk.r" "http://127.0.0.1:$http_port/bulk.bin" &
  curl_pid=$!
  sleep 1
  answer=$(admin '{"method":"setVeskConfig","params":{"serviceName":"reverse","country":[],"allowVyxAddr":[],"disallowVyxAddr":[],"allowIp":[],"disallowIp":[]}}') ||
    e2e_fail "setVeskConfig over HTTP"
  [ "$answer" = '{"result":"success"}' ] || e2e_fail "setVeskConfig answered $answer"
  rotated() { [ "$(connects)" -ge $((before + 4)) ]; }
  e2e_retry "$E2E_WAIT" rotated || e2e_fail "setVeskConfig did not replace the relay exits"
  wait "$curl_pid" || e2e_fail "the fetch during the exit rotation failed"
  [ "$(e2e_sha256 "$E2E_DIR/bulk.r")" = "$want" ] || e2e_fail "the fetch during the exit rotation came back changed"
  grep -q '"veskServiceName": *"reverse"' "$E2E_DIR/srv/config.json" || e2e_fail "setVeskConfig did not save the configuration"

  # The same configuration gives the same address; the client reaches the new server process.
  e2e_stop "$server_pid"
  [ "$E2E_STATUS" = 0 ] || e2e_fail "server exited with status $E2E_STATUS after SIGTERM"
  mv "$E2E_DIR/srv/server.log" "$E2E_DIR/srv/server.first.log"
  start_server
  e2e_retry "$E2E_WAIT" hello || e2e_fail "no page through the restarted server"
  fetch -o "$E2E_DIR/bulk.3" "http://127.0.0.1:$http_port/bulk.bin" || e2e_fail "bulk fetch after the restart"
  [ "$(e2e_sha256 "$E2E_DIR/bulk.3")" = "$want" ] || e2e_fail "the bulk file after the restart came back changed"
fi

if [ "$CASE" = udp ]; then
  echo_port=$(e2e_free_port)
  e2e_start echo "$E2E_DIR" python3 "$here/udp_tools.py" echo 127.0.0.1 "$echo_port"
  sleep 0.5
  through() { python3 "$here/udp_tools.py" socks 127.0.0.1 "$socks" 127.0.0.1 "$echo_port" "$@"; }
  # The first datagrams also set up the relay UDP session: allow it a few tries.
  e2e_retry "$E2E_WAIT" through 10 >/dev/null || e2e_fail "no datagram came back through the relays"
  out=$(through 500 1200) || e2e_fail "datagrams through the relays: $out"
  sleep $((idle * 3))
  out=$(through 200 64) || e2e_fail "datagrams after the idle time: $out"
fi

e2e_stop "$client_pid"
[ "$E2E_STATUS" = 0 ] || e2e_fail "client exited with status $E2E_STATUS after SIGTERM"
e2e_stop "$server_pid"
[ "$E2E_STATUS" = 0 ] || e2e_fail "server exited with status $E2E_STATUS after SIGTERM"
echo "e2e vesk $CASE: ok"
