#!/usr/bin/env bash
# End to end over real processes on loopback: the local overlay, a karvel server and a karvel
# client; curl fetches pages from a local HTTP server through the client's SOCKS5 proxy.
#   e2e.sh KARVEL LOCALNET CASE
# CASE "dummy" or "aead": the client is given the server's tunnel address, with that cipher.
# "dummy" also starts a client and a server that fail (their proxy or administration HTTP address
# is taken) and end with status 1, and stops the client with SIGINT.
# CASE "restart": as "dummy", then the server restarts with the same configuration file, keeps its
# address and serves the client again; a client whose address the server does not admit is refused.
# CASE "admin": the client is given only the server's administration address and learns the
# tunnel address from "getInfo"; the administration HTTP server answers on this host but is not
# reachable through the tunnel.
set -euo pipefail
KARVEL=$1
LOCALNET=$2
CASE=$3
E2E_QUIET=${E2E_QUIET:-1}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

case "$CASE" in
  dummy | restart) cipher=dummy ;;
  aead) cipher=chacha20-ietf-poly1305 ;;
  admin) cipher=aes-256-gcm ;;
  *) echo "unknown case $CASE" >&2; exit 2 ;;
esac
password=e2e-password

e2e_init
e2e_start_localnet 3

# The pages: a short text and a 1 MB blob of random bytes.
www="$E2E_DIR/www"
mkdir -p "$www"
printf 'hello through karvel\n' >"$www/hello.txt"
head -c 1000000 /dev/urandom >"$www/blob.bin"
http_port=$(e2e_free_port)
e2e_start http "$www" python3 -m http.server --bind 127.0.0.1 "$http_port"
e2e_wait_port "$http_port"

client_addr=$(e2e_identity cli -c cli)
admin_addr=$(e2e_identity srv -s srv "${client_addr##*.}")
tunnel_addr=${admin_addr#Karvel.}
admin_http=$(e2e_free_port)
e2e_start server "$E2E_DIR/srv" "$KARVEL" -s --rpc "$E2E_SEED" --cipher "$cipher" --password "$password" \
  --admin-http "127.0.0.1:$admin_http"
server_pid=$E2E_LAST_PID
e2e_wait_for "$E2E_DIR/srv/server.log" "Tunnel listen address: $tunnel_addr"
e2e_wait_for "$E2E_DIR/srv/server.log" "Admin listening address: $admin_addr"
e2e_wait_port "$admin_http"

if [ "$CASE" = admin ]; then
  remote=(-a "$admin_addr")
else
  remote=(-r "$tunnel_addr")
fi
socks=$(e2e_free_port)
e2e_start client "$E2E_DIR/cli" "$KARVEL" -c --rpc "$E2E_SEED" --cipher "$cipher" --password "$password" \
  -l "127.0.0.1:$socks" "${remote[@]}"
client_pid=$E2E_LAST_PID
e2e_wait_for "$E2E_DIR/cli/client.log" "Client socks proxy listen address: 127.0.0.1:$socks"
e2e_wait_port "$socks"
client_log="$E2E_DIR/cli/client.log"
if [ "$CASE" = admin ]; then
  grep -q "getRemoteInfo" "$client_log" && e2e_fail "the administration request failed"
  grep -qF "Listening at 127.0.0.1:" "$client_log" || e2e_fail "no local tunnel entry"
fi

fetch() { curl -sS --fail --max-time 30 --socks5-hostname "127.0.0.1:$socks" "$@"; }

got=$(fetch "http://127.0.0.1:$http_port/hello.txt") || e2e_fail "fetch of hello.txt through the proxy"
[ "$got" = "hello through karvel" ] || e2e_fail "hello.txt came back as \"$got\""
# A host name goes to the server, which resolves it.
got=$(fetch "http://localhost:$http_port/hello.txt") || e2e_fail "fetch by host name through the proxy"
[ "$got" = "hello through karvel" ] || e2e_fail "hello.txt by name came back as \"$got\""
fetch -o "$E2E_DIR/blob.got" "http://127.0.0.1:$http_port/blob.bin" || e2e_fail "fetch of blob.bin"
cmp -s "$www/blob.bin" "$E2E_DIR/blob.got" || e2e_fail "blob.bin came back changed"
# Several connections at once share the tunnel.
fetches=()
for i in 1 2 3; do
  fetch -o "$E2E_DIR/blob.$i" "http://127.0.0.1:$http_port/blob.bin" &
  fetches+=("$!")
done
for i in 1 2 3; do wait "${fetches[$((i - 1))]}" || e2e_fail "parallel fetch $i"; done
for i in 1 2 3; do cmp -s "$www/blob.bin" "$E2E_DIR/blob.$i" || e2e_fail "parallel blob $i changed"; done

if [ "$CASE" = admin ]; then
  # On the server's host the administration HTTP server answers...
  info=$(curl -sS --fail --max-time 10 -X POST -H 'Content-Type: application/json' -d '{"method":"getInfo"}' "http://127.0.0.1:$admin_http/rpc/admin") ||
    e2e_fail "administration HTTP request"
  case "$info" in *"\"addr\":\"$tunnel_addr\""*) ;; *) e2e_fail "getInfo answered $info" ;; esac
  balance=$(curl -sS --fail --max-time 10 -X POST -H 'Content-Type: application/json' -d '{"method":"getBalance"}' "http://127.0.0.1:$admin_http/rpc/admin") ||
    e2e_fail "getBalance request"
  case "$balance" in *'"result":"'*) ;; *) e2e_fail "getBalance answered $balance" ;; esac
  # ...but a tunnel peer cannot reach it, nor the server's own proxy port, through the proxy half.
  if fetch -X POST -H 'Content-Type: application/json' -d '{"method":"getSeed"}' "http://127.0.0.1:$admin_http/rpc/admin" >/dev/null 2>&1; then
    e2e_fail "the administration API was reachable through the tunnel"
  fi
fi

if [ "$CASE" = dummy ]; then
  # A second client on the same proxy address: its proxy core cannot listen, which ends the
  # process with status 1 after the error.
  e2e_start client2 "$E2E_DIR/cli2" "$KARVEL" -c -f "$E2E_DIR/cli/config.json" --rpc "$E2E_SEED" \
    --identifier cli2 --cipher "$cipher" -l "127.0.0.1:$socks" -r "$tunnel_addr"
  e2e_wait_exit "$E2E_LAST_PID"
  grep -qF "failed to listen on 127.0.0.1:$socks" "$E2E_DIR/cli2/client2.log" || e2e_fail "no listen error logged"
  [ "$E2E_STATUS" = 1 ] || e2e_fail "a client whose proxy cannot listen exited with status $E2E_STATUS"
  # A second server whose administration HTTP server cannot listen: it has joined the overlay, made
  # its tunnel and started its administration server, and closes them all before it exits with 1.
  e2e_identity srv2 -s srv2 "${client_addr##*.}" >/dev/null
  e2e_start server2 "$E2E_DIR/srv2" "$KARVEL" -s --rpc "$E2E_SEED" --cipher "$cipher" --admin-http "127.0.0.1:x"
  e2e_wait_exit "$E2E_LAST_PID"
  grep -qF "Admin listening address:" "$E2E_DIR/srv2/server2.log" || e2e_fail "the second server did not start its parts"
  grep -qF "listen tcp 127.0.0.1:x: invalid port" "$E2E_DIR/srv2/server2.log" || e2e_fail "no listen error logged"
  [ "$E2E_STATUS" = 1 ] || e2e_fail "a server whose administration server cannot listen exited with status $E2E_STATUS"
fi

if [ "$CASE" = restart ]; then
  # The same configuration file gives the same identity: the client's tunnel still reaches it.
  e2e_stop "$server_pid"
  [ "$E2E_STATUS" = 0 ] || e2e_fail "server exited with status $E2E_STATUS after SIGTERM"
  mv "$E2E_DIR/srv/server.log" "$E2E_DIR/srv/server.first.log"
  e2e_start server "$E2E_DIR/srv" "$KARVEL" -s --rpc "$E2E_SEED" --cipher "$cipher" --password "$password" \
    --admin-http "127.0.0.1:$admin_http"
  server_pid=$E2E_LAST_PID
  e2e_wait_for "$E2E_DIR/srv/server.log" "Tunnel listen address: $tunnel_addr"
  got=$(fetch "http://127.0.0.1:$http_port/hello.txt") || e2e_fail "fetch through the restarted server"
  [ "$got" = "hello through karvel" ] || e2e_fail "hello.txt after the restart came back as \"$got\""
  # A client of another account is outside the server's accept patterns: no session, no page.
  stranger_addr=$(e2e_identity stranger -c stranger)
  [ -n "$stranger_addr" ] || e2e_fail "no address for the stranger"
  socks2=$(e2e_free_port)
  e2e_start stranger "$E2E_DIR/stranger" "$KARVEL" -c --rpc "$E2E_SEED" --cipher "$cipher" \
    --password "$password" --dial-timeout 3000 -l "127.0.0.1:$socks2" -r "$tunnel_addr"
  stranger_pid=$E2E_LAST_PID
  e2e_wait_port "$socks2"
  if curl -sS --fail --max-time 15 --socks5-hostname "127.0.0.1:$socks2" \
    "http://127.0.0.1:$http_port/hello.txt" >/dev/null 2>&1; then
    e2e_fail "a client outside the accept patterns got through"
  fi
  e2e_stop "$stranger_pid"
fi

# Both signals end either mode with status 0; each case sends the other one to the client.
client_sig=TERM
server_sig=INT
if [ "$CASE" = dummy ]; then
  client_sig=INT
  server_sig=TERM
fi
e2e_stop "$client_pid" "$client_sig"
[ "$E2E_STATUS" = 0 ] || e2e_fail "client exited with status $E2E_STATUS after SIG$client_sig"
e2e_stop "$server_pid" "$server_sig"
[ "$E2E_STATUS" = 0 ] || e2e_fail "server exited with status $E2E_STATUS after SIG$server_sig"
echo "e2e $CASE: ok"
