#!/usr/bin/env bash
# Fetches Debian's lwIP source package into third_party/lwip-src (git-ignored).
# The build (app/arch/CMakeLists.txt) applies the project's own patch and options on top.
# Idempotent: does nothing when the source tree is already there.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dest="$root/third_party/lwip-src"

export DEBIAN_FRONTEND=noninteractive

# The build applies the project's patch to its copy of the source with patch(1).
if ! command -v patch >/dev/null 2>&1; then
  apt-get update
  apt-get install -y --no-install-recommends patch
fi

if [[ -f "$dest/src/core/tcp.c" ]]; then
  exit 0
fi

# apt-get source needs dpkg-source (dpkg-dev).
if ! command -v dpkg-source >/dev/null 2>&1; then
  apt-get update
  apt-get install -y --no-install-recommends dpkg-dev
fi

# apt-get source needs a deb-src entry. When the machine has none, derive one from its
# existing binary entries so that no archive address is written into the project.
have_src() {
  grep -Eqs '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources ||
    grep -Eqs '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}
if ! have_src; then
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -E 's/^([[:space:]]*Types:).*/\1 deb-src/' /etc/apt/sources.list.d/debian.sources \
      >/etc/apt/sources.list.d/karvel-deb-src.sources
  elif [[ -f /etc/apt/sources.list ]]; then
    sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list \
      >/etc/apt/sources.list.d/karvel-deb-src.list
  else
    echo "lwip.sh: no Debian sources entry to derive a deb-src entry from" >&2
    exit 1
  fi
  apt-get update
elif ! apt-cache showsrc lwip 2>/dev/null | grep -q '^Package: lwip'; then
  apt-get update
fi

mkdir -p "$root/third_party"
tmp="$(mktemp -d "$root/third_party/.lwip-fetch.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
# Downloads into a root-owned project folder: no sandbox user needed.
(cd "$tmp" && apt-get -o APT::Sandbox::User=root source --only-source lwip)
src="$(find "$tmp" -mindepth 1 -maxdepth 1 -type d -name 'lwip-*' | head -n1)"
if [[ -z "$src" || ! -f "$src/src/core/tcp.c" ]]; then
  echo "lwip.sh: unexpected layout of the lwip source package" >&2
  exit 1
fi
rm -rf "$dest"
mv "$src" "$dest"
echo "lwip.sh: lwIP source in $dest"
