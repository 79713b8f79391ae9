#!/usr/bin/env bash
# Bench-only set-up (not CI): shadowsocks-libev as an independent peer of the Shadowsocks format
# to measure beside (run as a program only), and perf for profiles.
set -euo pipefail
need=()
command -v ss-server >/dev/null 2>&1 || need+=(shadowsocks-libev)
command -v perf >/dev/null 2>&1 || need+=(linux-perf)
if ((${#need[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
# The package's own service would hold a port and run for good; the bench starts its own processes.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet shadowsocks-libev 2>/dev/null; then
  systemctl disable --now shadowsocks-libev || true
fi
