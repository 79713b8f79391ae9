#!/usr/bin/env bash
# VPN mode end to end, inside a network namespace of its own (needs root; skipped otherwise): the
# client learns the server's local addresses from "getInfo", skips the one equal to the TUN
# gateway, opens the TUN device, adds one /32 route per other address, still proxies, and on
# SIGTERM removes the routes and exits with status 0. Clients that fail after adding routes (their
# proxy cannot listen; a later route cannot be added) remove them too and exit with status 1.
#   vpn.sh KARVEL LOCALNET            (exit status 77: skipped)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${KARVEL_VPN_NETNS:-}" ]; then
  if [ "$(id -u)" != 0 ] || [ ! -e /dev/net/tun ] || ! command -v ip >/dev/null; then
    echo "skipped: needs root, /dev/net/tun and ip"
    exit 77
  fi
  ns="karvel-vpn-$$"
  ip netns add "$ns" 2>/dev/null || { echo "skipped: cannot make a network namespace"; exit 77; }
  status=0
  KARVEL_VPN_NETNS=$ns ip netns exec "$ns" bash "$0" "$@" || status=$?
  ip netns del "$ns" 2>/dev/null || true
  exit "$status"
fi

KARVEL=$1
LOCALNET=$2
E2E_QUIET=1
# shellcheck source=lib.sh
source "$here/lib.sh"

ip link set lo up
# The server's local addresses: one to be routed, and the TUN gateway, which must not be.
ip link add kv0 type veth peer name kv1
ip addr add 192.0.2.5/24 dev kv0
ip addr add 10.0.86.1/32 dev kv0
ip link set kv0 up
ip link set kv1 up

e2e_init
e2e_start_localnet 3
www="$E2E_DIR/www"
mkdir -p "$www"
echo "through the vpn client" >"$www/page.txt"
http_port=$(e2e_free_port)
e2e_start http "$www" python3 -m http.server --bind 127.0.0.1 "$http_port"
e2e_wait_port "$http_port"

client_addr=$(e2e_identity cli -c cli)
admin_addr=$(e2e_identity srv -s srv "${client_addr##*.}")
e2e_start server "$E2E_DIR/srv" "$KARVEL" -s --rpc "$E2E_SEED" --cipher dummy
server_pid=$E2E_LAST_PID
e2e_wait_for "$E2E_DIR/srv/server.log" "Tunnel listen address:"

socks=$(e2e_free_port)
e2e_start client "$E2E_DIR/cli" "$KARVEL" -c --rpc "$E2E_SEED" --cipher dummy -a "$admin_addr" \
  -l "127.0.0.1:$socks" --vpn --tun-name kvtun0
client_pid=$E2E_LAST_PID
log="$E2E_DIR/cli/client.log"
e2e_wait_for "$log" "Client socks proxy listen address:"
e2e_wait_for "$log" "Adding route 192.0.2.5/32"
e2e_wait_port "$socks"
grep -qF "Skipping server's local IP 10.0.86.1 in routes" "$log" || e2e_fail "the TUN gateway was not skipped"
grep -q "Adding route 10.0.86.1" "$log" && e2e_fail "a route was added for the TUN gateway"
ip -4 addr show kvtun0 | grep -qF "inet 10.0.86.2/24" || e2e_fail "the TUN device has no address"
ip route show 192.0.2.5/32 | grep -q "via 10.0.86.1 dev kvtun0" || e2e_fail "no route through the TUN device"

got=$(curl -sS --fail --max-time 30 --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$http_port/page.txt") ||
  e2e_fail "fetch through the proxy"
[ "$got" = "through the vpn client" ] || e2e_fail "page came back as \"$got\""

e2e_stop "$client_pid"
[ "$E2E_STATUS" = 0 ] || e2e_fail "client exited with status $E2E_STATUS after SIGTERM"
grep -qF "Deleting route 192.0.2.5/32" "$log" || e2e_fail "the route was not removed"
[ -z "$(ip route show 192.0.2.5/32 dev kvtun0)" ] || e2e_fail "the route is still there"

# vpn_fails NAME WHY ARGS...: a VPN client that ends by itself with status 1 after adding the route,
# and removes it on the way out.
vpn_fails() {
  local name=$1 why=$2
  shift 2
  e2e_start "$name" "$E2E_DIR/cli" "$KARVEL" -c --rpc "$E2E_SEED" --cipher dummy -a "$admin_addr" \
    --vpn --tun-name kvtun0 "$@"
  e2e_wait_exit "$E2E_LAST_PID"
  local flog="$E2E_DIR/cli/$name.log"
  [ "$E2E_STATUS" = 1 ] || e2e_fail "a client whose $why exited with status $E2E_STATUS"
  grep -qF "Adding route 192.0.2.5/32" "$flog" || e2e_fail "the client whose $why added no route"
  grep -qF "Deleting route 192.0.2.5/32" "$flog" || e2e_fail "the client whose $why did not remove its route"
  [ -z "$(ip route show 192.0.2.5/32 dev kvtun0)" ] || e2e_fail "the route of the client whose $why is still there"
}
# The proxy core cannot listen on the HTTP server's port.
vpn_fails cli-proxy "proxy cannot listen" -l "127.0.0.1:$http_port"
# The second route is one that no route command takes.
vpn_fails cli-route "second route fails" -l "127.0.0.1:$socks" --vpn-route 192.0.2.5/32 --vpn-route 2001:db8::/64

e2e_stop "$server_pid"
[ "$E2E_STATUS" = 0 ] || e2e_fail "server exited with status $E2E_STATUS after SIGTERM"
echo "e2e vpn: ok"
