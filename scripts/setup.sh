#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the demo need.
# Idempotent: packages already present are skipped.
#
#   scripts/setup.sh            everything, the tests' npm packages included (scripts/test.sh)
#   scripts/setup.sh --no-npm   the Debian packages only (scripts/demo.sh: it needs no npm package)
set -euo pipefail

with_npm=1
case "${1:-}" in
  --no-npm) with_npm=0 ;;
  "") ;;
  *) echo "setup: unknown option: $1 (only --no-npm)" >&2; exit 2 ;;
esac

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  # Boost 1.81 only (never the 1.74 meta packages)
  libboost1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libboost-date-time1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev openssl
  nlohmann-json3-dev libyaml-cpp-dev libzip-dev zlib1g-dev zipcmp zipmerge ziptool unzip zip
  libspdlog-dev libfmt-dev
  librdkafka-dev
  libsafec-dev libexpected-dev
  libsqlite3-dev sqlite3
  # fuzz targets (scripts/fuzz.sh): clang 16 (std::source_location needs 15 or later) with
  # its libFuzzer and sanitizer runtimes
  clang-16 libclang-rt-16-dev
  openjdk-17-jdk-headless libtomcat10-java tomcat10-common libcommons-daemon-java
  libgtest-dev libgmock-dev libbenchmark-dev
  curl wrk nginx-light nodejs
  procps psmisc util-linux iproute2
  # the one code style (scripts/format.sh); Debian 12's clang-format is version 14
  clang-format
  # bench/dataservice/split.sh: CPU sampling with call chains, and its classifier
  linux-perf python3
  # compiler cache: scripts/fuzz.sh and several build trees of one checkout share object files
  ccache
  # the data service's heap allocator (tcmalloc, FENN_MALLOC in CMakeLists.txt)
  libgoogle-perftools-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$with_npm" = "0" ]; then
  echo "setup: done (the tests' npm packages skipped)"
  exit 0
fi

# npm comes with the nodejs package on some machines and as Debian's own package on others.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive ${SUDO:-} apt-get install -y -qq --no-install-recommends npm
fi

# The GraphQL reference implementation, used as a test oracle, and the benchmark's peers: installed
# when a package listed in tests/oracle/package.json is missing.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/tests/oracle/package.json" ] &&
   ! (cd "$here/tests/oracle" && node -e 'for (const d of Object.keys(require("./package.json").dependencies)) require.resolve(d + "/package.json")' 2>/dev/null); then
  (cd "$here/tests/oracle" && npm install --no-audit --no-fund --silent)
fi
echo "setup: done"
