#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main road of the platform.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
echo "demo: the gateway and modhost programs are not built yet; there is nothing to run." >&2
echo "demo: run scripts/test.sh to build and test what exists." >&2
exit 1
