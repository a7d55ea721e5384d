#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it touches nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libmbedtls-dev libprotobuf-dev protobuf-compiler libabsl-dev libcctz-dev
  libfmt-dev libjson-c-dev nlohmann-json3-dev zlib1g-dev libasio-dev
  libliquid-dev libvorbisidec-dev libwslay-dev prometheus-cpp-dev
  libconcurrentqueue-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tzdata ca-certificates openssl gzip python3
)
# Further packages needed by later units are listed, one per line, in
# scripts/packages.d/*.txt so units can add theirs without touching this file.
shopt -s nullglob
for list in "$(dirname "$0")"/packages.d/*.txt; do
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] || packages+=("$pkg")
  done < "$list"
done

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The GraphQL client tests validate every query with graphql-core 3 under
# python3. The build image carries it; Debian's python3-graphql-core is the
# older 2.x line, so the version is checked rather than installed over.
if ! python3 -c 'import sys, graphql; sys.exit(graphql.version_info.major != 3)' 2>/dev/null; then
  echo "setup.sh: python3 has no graphql-core 3.x, which the GraphQL client tests need" >&2
  exit 1
fi

# The websocket tests run the GraphQL-over-websocket reference server under
# node, with the npm packages pinned by tests/node/package-lock.json,
# installed into build/node. A second run finds the stamp of the same lock
# file and leaves npm (and the network) alone.
root=$(cd "$(dirname "$0")/.." && pwd)
node_dir="$root/build/node"
lock="$root/tests/node/package-lock.json"
stamp="$node_dir/node_modules/.vantrel-lock.sha256"
want=$(sha256sum "$lock" | cut -d' ' -f1)
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
  if ! command -v npm >/dev/null; then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends npm
  fi
  mkdir -p "$node_dir"
  cp "$root/tests/node/package.json" "$lock" "$node_dir/"
  (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  echo "$want" >"$stamp"
fi
