#!/usr/bin/env bash
# The proxy core's end-to-end tests drive real transfers with curl through the SOCKS5 listener.
set -euo pipefail
if ! command -v curl >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends curl ca-certificates
fi
