#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it touches nothing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache git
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
