#!/usr/bin/env bash
# The fuzz harnesses (fuzz/) build with clang-19 and its libFuzzer runtime. When the package
# archive does not offer them, the fuzz step of scripts/test is skipped with a message.
set -euo pipefail
if command -v clang++-19 >/dev/null 2>&1 && [ -e /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a ]; then
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
if ! apt-cache show clang-19 libclang-rt-19-dev >/dev/null 2>&1; then
  "${sudo_cmd[@]}" apt-get update -qq || true
fi
if apt-cache show clang-19 libclang-rt-19-dev >/dev/null 2>&1; then
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev ||
    echo "setup: clang-19 could not be installed; the fuzz harnesses will be skipped"
else
  echo "setup: clang-19 is not in the package archive; the fuzz harnesses will be skipped"
fi
