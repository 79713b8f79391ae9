#!/usr/bin/env bash
# The geolocation tests build their small country database with a MaxMind DB writer.
set -euo pipefail
if ! perl -MMaxMind::DB::Writer::Tree -e 1 >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends libmaxmind-db-writer-perl
fi
