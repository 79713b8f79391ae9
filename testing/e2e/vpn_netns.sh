#!/usr/bin/env bash
# VPN mode end to end across network namespaces made (and removed) here, with the traffic going
# through the TUN device:
#   A: the karvel client, started with only the server's administration address and --vpn;
#   B: the karvel server and an HTTP server on an address of B only (10.77.0.1);
#   C: the local overlay (karvel-localnet) on an address of its own (10.78.9.1), which A and B
#      reach over one veth pair each.
# The client learns the server's local IPv4 addresses (10.77.0.1 and B's veth address) from
# "getInfo" and routes them into its TUN device; its own overlay connections go to C, which is
# routed past the TUN device. curl in A then fetches pages from 10.77.0.1 through the tunnel, and
# after SIGTERM the routes are gone while the (persistent) TUN device itself stays.
#   vpn_netns.sh KARVEL LOCALNET [vesk]
# With "vesk" the same in relay mode: C also runs relay nodes, the server's wallet is funded there,
# and server and client run with --vesk, so the pages travel through the relays.
# Needs root, /dev/net/tun and `ip netns`; exits 77 (skipped) without them.
set -euo pipefail
KARVEL=$1
LOCALNET=$2
MODE=${3:-}
E2E_QUIET=${E2E_QUIET:-1}
E2E_WAIT=${E2E_WAIT:-20}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

skip() {
  echo "e2e vpn_netns: skipped: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
command -v ip >/dev/null || skip "no ip command"

# Namespace names carry this shell's process id, so runs side by side do not meet.
NS_A=kvpn-$$-a
NS_B=kvpn-$$-b
NS_C=kvpn-$$-c
NS_MADE=()
tun=Karvel-tun0
tun_gw=10.0.86.1
overlay_ip=10.78.9.1
server_veth_ip=10.78.2.1
web_ip=10.77.0.1
web_port=8080

vpn_cleanup() {
  local status=$? ns pid
  e2e_cleanup
  for ns in "${NS_MADE[@]}"; do
    # Whatever this run started in its namespaces and still runs there.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  exit "$status"
}

e2e_init
trap vpn_cleanup EXIT

ip netns add "$NS_C" 2>/dev/null || skip "cannot make network namespaces (ip netns add)"
NS_MADE+=("$NS_C")
ip netns add "$NS_A" || e2e_fail "ip netns add $NS_A"
NS_MADE+=("$NS_A")
ip netns add "$NS_B" || e2e_fail "ip netns add $NS_B"
NS_MADE+=("$NS_B")

# ns NAME CMD...: CMD in that namespace, a failure ends the run.
ns() {
  local name=$1
  shift
  ip netns exec "$name" "$@" || e2e_fail "in $name: $*"
}

for n in "$NS_A" "$NS_B" "$NS_C"; do ns "$n" ip link set lo up; done
# On C's loopback: local to C, reached by A and B through their veth pairs.
ns "$NS_C" ip addr add "$overlay_ip/32" dev lo
ns "$NS_C" ip link add veth-a type veth peer name veth-c netns "$NS_A"
ns "$NS_C" ip link add veth-b type veth peer name veth-c netns "$NS_B"
ns "$NS_C" ip addr add 10.78.1.2/24 dev veth-a
ns "$NS_C" ip addr add 10.78.2.2/24 dev veth-b
ns "$NS_C" ip link set veth-a up
ns "$NS_C" ip link set veth-b up
ns "$NS_A" ip addr add 10.78.1.1/24 dev veth-c
ns "$NS_A" ip link set veth-c up
ns "$NS_A" ip route add "$overlay_ip/32" via 10.78.1.2
ns "$NS_B" ip addr add "$server_veth_ip/24" dev veth-c
# A second address of B's veth (this kernel may have no dummy interfaces); no other namespace
# has a route to it.
ns "$NS_B" ip addr add "$web_ip/24" dev veth-c
ns "$NS_B" ip link set veth-c up
ns "$NS_B" ip route add "$overlay_ip/32" via 10.78.2.2

# ns_wait_port NS HOST PORT: waits until HOST:PORT accepts TCP connections from namespace NS.
ns_wait_port() {
  local name=$1 host=$2 port=$3 i
  for i in $(seq 1 $((E2E_WAIT * 10))); do
    ip netns exec "$name" bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null && return 0
    sleep 0.1
  done
  e2e_fail "nothing listens on $host:$port (seen from $name) after ${E2E_WAIT}s"
}

cipher=aes-256-gcm
password=vpn-e2e-password
client_addr=$(e2e_identity cli -c cli)
admin_addr=$(e2e_identity srv -s srv "${client_addr##*.}")
tunnel_addr=${admin_addr#Karvel.}
vesk=()
localnet_extra=()
name=vpn_netns
if [ "$MODE" = vesk ]; then
  name="vpn_netns vesk"
  vesk=(--vesk)
  localnet_extra=(--relays 6 --relay-price 0.00001 --fund "$(e2e_wallet srv)=100")
fi

# The overlay (and in relay mode the relays), in C.
e2e_start localnet "$E2E_DIR/localnet" ip netns exec "$NS_C" "$LOCALNET" --nodes 3 --host "$overlay_ip" \
  "${localnet_extra[@]}"
e2e_wait_for "$E2E_DIR/localnet/localnet.log" "ready"
seed=$(awk '$1 == "seed" {print $2; exit}' "$E2E_DIR/localnet/localnet.log")
[ "$seed" = "${seed#"http://$overlay_ip:"}" ] && e2e_fail "karvel-localnet printed seed \"$seed\""
ns_wait_port "$NS_A" "$overlay_ip" "${seed##*:}"
ns_wait_port "$NS_B" "$overlay_ip" "${seed##*:}"

# The pages, served in B on the one address only.
www="$E2E_DIR/www"
mkdir -p "$www"
printf 'hello through the vpn\n' >"$www/hello.txt"
head -c 1000000 /dev/urandom >"$www/blob.bin"
e2e_start http "$www" ip netns exec "$NS_B" python3 -m http.server --bind "$web_ip" "$web_port"
ns_wait_port "$NS_B" "$web_ip" "$web_port"
http_log="$www/http.log"

fetch() { ip netns exec "$NS_A" curl -sS --fail --max-time 20 "$@"; }

# Before the client runs, A has no way to the pages.
if fetch --max-time 5 -o /dev/null "http://$web_ip:$web_port/hello.txt" 2>/dev/null; then
  e2e_fail "the page was reachable from $NS_A without the VPN"
fi
routes_before=$(ip -n "$NS_A" -4 route show)

server_vesk=()
[ "$MODE" = vesk ] && server_vesk=(--vesk --vesk-disable-download-geo-db --vesk-disable-measure-bandwidth)
e2e_start server "$E2E_DIR/srv" ip netns exec "$NS_B" "$KARVEL" -s --rpc "$seed" --cipher "$cipher" \
  --password "$password" --verbose "${server_vesk[@]}"
server_pid=$E2E_LAST_PID
server_log="$E2E_DIR/srv/server.log"
e2e_wait_for "$server_log" "Tunnel listen address: $tunnel_addr"
e2e_wait_for "$server_log" "Admin listening address: $admin_addr"

# Only the administration address and --vpn: the routes come from the server's "getInfo".
e2e_start client "$E2E_DIR/cli" ip netns exec "$NS_A" "$KARVEL" -c --rpc "$seed" --cipher "$cipher" \
  --password "$password" -l 127.0.0.1:1080 -a "$admin_addr" --vpn --verbose "${vesk[@]}"
client_pid=$E2E_LAST_PID
client_log="$E2E_DIR/cli/client.log"
e2e_wait_for "$client_log" "Client socks proxy listen address: 127.0.0.1:1080"
e2e_wait_for "$client_log" "Listening at 127.0.0.1:"
e2e_wait_for "$client_log" "Adding route $web_ip/32"
e2e_wait_for "$client_log" "Adding route $server_veth_ip/32"
ns_wait_port "$NS_A" 127.0.0.1 1080
grep -q "getRemoteInfo" "$client_log" && e2e_fail "the administration request failed"

# One /32 route through the TUN device for each local IPv4 address of the server.
routes_during=$(ip -n "$NS_A" -4 route show)
for ip in "$web_ip" "$server_veth_ip"; do
  grep -qE "^$ip via $tun_gw dev $tun( |\$)" <<<"$routes_during" ||
    e2e_fail "no route for $ip through $tun in $NS_A; routes: $routes_during"
done

# In relay mode the server's exits may still be taking their relays: the first page may wait.
hello() { [ "$(fetch "http://$web_ip:$web_port/hello.txt" 2>/dev/null)" = "hello through the vpn" ]; }
e2e_retry "$E2E_WAIT" hello || e2e_fail "fetch of hello.txt through the VPN"
fetch -o "$E2E_DIR/blob.got" "http://$web_ip:$web_port/blob.bin" || e2e_fail "fetch of blob.bin through the VPN"
cmp -s "$www/blob.bin" "$E2E_DIR/blob.got" || e2e_fail "blob.bin came back changed"

# The requests went through the client's proxy to the server's proxy half, which dialled the
# pages from B itself...
grep -qF -- "<-> $web_ip:$web_port" "$client_log" || e2e_fail "the client's proxy did not carry $web_ip:$web_port"
grep -qF -- "<-> $web_ip:$web_port" "$server_log" || e2e_fail "the server's proxy did not dial $web_ip:$web_port"
# ...so the HTTP server saw them come from B's own address, not from A's.
grep -qE "^$web_ip - .*\"GET /hello.txt " "$http_log" ||
  e2e_fail "the HTTP server did not see the request come from $web_ip"

e2e_stop "$client_pid"
[ "$E2E_STATUS" = 0 ] || e2e_fail "client exited with status $E2E_STATUS after SIGTERM"
# The device outlives the client (it is persistent), so its routes are gone only if the client
# removed them; the device's own subnet route stays with it.
ip -n "$NS_A" link show "$tun" >/dev/null 2>&1 || e2e_fail "the TUN device $tun is gone"
routes_after=$(ip -n "$NS_A" -4 route show | grep -vE "^[0-9./]+ dev $tun proto kernel" || true)
[ "$routes_after" = "$routes_before" ] ||
  e2e_fail "routes in $NS_A after the client ended: \"$routes_after\", before it: \"$routes_before\""
if fetch --max-time 5 -o /dev/null "http://$web_ip:$web_port/hello.txt" 2>/dev/null; then
  e2e_fail "the page was still reachable from $NS_A after the client ended"
fi

e2e_stop "$server_pid"
[ "$E2E_STATUS" = 0 ] || e2e_fail "server exited with status $E2E_STATUS after SIGTERM"
echo "e2e $name: ok"
