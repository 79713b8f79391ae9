# Shell helpers for running a whole local set-up on loopback: the local overlay (karvel-localnet),
# a karvel server, karvel clients and a small HTTP server, each with its own folder under one
# temporary work folder. Sourced by scripts/try, the end-to-end tests and the end-to-end bench.
#
# The caller sets KARVEL and LOCALNET (paths of the built programs) and calls e2e_init first;
# e2e_cleanup (installed as an EXIT trap by e2e_init) stops everything that was started here.

E2E_PIDS=()
E2E_QUIET=${E2E_QUIET:-0}
E2E_WAIT=${E2E_WAIT:-30}  # seconds any one step may take before the run fails

e2e_say() { [ "$E2E_QUIET" = 1 ] || printf '== %s\n' "$*"; }

e2e_fail() {
  printf 'FAILED: %s\n' "$*" >&2
  e2e_dump_logs >&2
  exit 1
}

e2e_dump_logs() {
  local f
  for f in "$E2E_DIR"/*/*.log "$E2E_DIR"/*.log; do
    [ -s "$f" ] || continue
    printf -- '--- %s (last lines)\n' "${f#"$E2E_DIR"/}"
    tail -n 30 "$f"
  done
}

e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${E2E_PIDS[@]}"; do
    # Bounded: a process that ignores SIGTERM is killed after a few seconds.
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  E2E_PIDS=()
  if [ -n "${E2E_DIR:-}" ] && [ "${E2E_KEEP:-0}" != 1 ]; then rm -rf "$E2E_DIR"; fi
}

e2e_init() {
  [ -x "$KARVEL" ] || e2e_fail "karvel not built at $KARVEL"
  [ -x "$LOCALNET" ] || e2e_fail "karvel-localnet not built at $LOCALNET"
  command -v curl >/dev/null || e2e_fail "curl is needed"
  command -v python3 >/dev/null || e2e_fail "python3 is needed"
  KARVEL=$(realpath "$KARVEL")
  LOCALNET=$(realpath "$LOCALNET")
  E2E_DIR=$(mktemp -d "${TMPDIR:-/tmp}/karvel-e2e.XXXXXX")
  trap e2e_cleanup EXIT
  trap 'exit 130' INT TERM
}

# A TCP port of 127.0.0.1 that is free (for TCP and UDP) at the moment of asking.
e2e_free_port() {
  python3 - <<'EOF'
import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", port)); print(port); break
    except OSError:
        pass
    finally:
        u.close(); t.close()
EOF
}

# e2e_wait_for FILE TEXT: waits until FILE holds TEXT (a fixed string).
e2e_wait_for() {
  local file=$1 text=$2 i
  for i in $(seq 1 $((E2E_WAIT * 10))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  e2e_fail "\"$text\" did not appear in ${file#"$E2E_DIR"/} within ${E2E_WAIT}s"
}

# e2e_wait_port PORT: waits until 127.0.0.1:PORT accepts TCP connections.
e2e_wait_port() {
  local port=$1 i
  for i in $(seq 1 $((E2E_WAIT * 10))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  e2e_fail "nothing listens on 127.0.0.1:$port after ${E2E_WAIT}s"
}

# e2e_start NAME DIR CMD...: starts CMD in DIR with its output in DIR/NAME.log.
e2e_start() {
  local name=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  (cd "$dir" && exec "$@" >"$name.log" 2>&1 </dev/null) &
  E2E_PIDS+=("$!")
  E2E_LAST_PID=$!
}

# e2e_stop PID [SIGNAL]: SIGTERM (or SIGNAL), then the exit status (killed after E2E_WAIT seconds)
# in E2E_STATUS.
e2e_stop() {
  local pid=$1 sig=${2:-TERM} i
  kill "-$sig" "$pid" 2>/dev/null || true
  for i in $(seq 1 $((E2E_WAIT * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  E2E_STATUS=0
  wait "$pid" 2>/dev/null || E2E_STATUS=$?
  local kept=()
  for p in "${E2E_PIDS[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  E2E_PIDS=("${kept[@]}")
}

# e2e_wait_exit PID: waits (at most E2E_WAIT seconds, then kills) for PID to end by itself; its
# exit status in E2E_STATUS.
e2e_wait_exit() {
  local pid=$1 i
  for i in $(seq 1 $((E2E_WAIT * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    e2e_stop "$pid"
    e2e_fail "process $pid did not end by itself"
  fi
  e2e_stop "$pid"
}

# e2e_start_localnet [NODES [OPTIONS...]]: starts the local overlay (further karvel-localnet
# options such as --relays and --fund follow the node count); sets E2E_SEED (the seed JSON-RPC URL)
# and E2E_LOCALNET_PID.
e2e_start_localnet() {
  local nodes=${1:-3}
  [ $# -gt 0 ] && shift
  e2e_start localnet "$E2E_DIR/localnet" "$LOCALNET" --nodes "$nodes" "$@"
  E2E_LOCALNET_PID=$E2E_LAST_PID
  e2e_wait_for "$E2E_DIR/localnet/localnet.log" "ready"
  E2E_SEED=$(awk '$1 == "seed" {print $2; exit}' "$E2E_DIR/localnet/localnet.log")
  [ -n "$E2E_SEED" ] || e2e_fail "karvel-localnet printed no seed address"
}

# e2e_wallet NAME: the wallet address of the server identity in NAME (made by e2e_identity).
e2e_wallet() { (cd "$E2E_DIR/$1" && "$KARVEL" -s --wallet-address); }

# e2e_sha256 FILE: the file's SHA-256 in hexadecimal.
e2e_sha256() { sha256sum "$1" | awk '{print $1}'; }

# e2e_retry SECONDS CMD...: runs CMD until it succeeds, for at most SECONDS; its last status.
e2e_retry() {
  local limit=$1 end status=1
  shift
  end=$((SECONDS + limit))
  while :; do
    "$@" && return 0
    status=$?
    [ "$SECONDS" -lt "$end" ] || return "$status"
    sleep 1
  done
}

# 64 hexadecimal digits from the system's random source.
e2e_random_seed() { od -An -tx1 -N32 /dev/urandom | tr -d ' \n'; }

# e2e_identity NAME MODE IDENTIFIER [ACCEPT_PATTERN]: writes NAME/config.json with a fresh seed
# and prints the address that karvel derives for it (MODE: -c or -s).
e2e_identity() {
  local name=$1 mode=$2 id=$3 accept=${4:-}
  local dir="$E2E_DIR/$name"
  mkdir -p "$dir"
  local list="[]"
  [ -z "$accept" ] || list="[\"$accept\"]"
  printf '{\n "identifier": "%s",\n "seed": "%s",\n "acceptAddrs": %s,\n "adminAddrs": []\n}\n' \
    "$id" "$(e2e_random_seed)" "$list" >"$dir/config.json"
  (cd "$dir" && "$KARVEL" "$mode" --address)
}
