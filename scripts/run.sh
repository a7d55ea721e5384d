#!/usr/bin/env bash
# Installs what is needed, builds both deliverables (and the benchmarks) in
# release mode, and runs the main job: the whole appliance on this machine
# (tools/demo/demo.py). The loopback back end serves a demo shop; the
# project's host program loads libvantrel-1.so, the player pairs with the
# zone's code and plays its schedule in real time into build/demo/demo.wav,
# reporting to the back end and serving its web interface on loopback; for
# two and a half minutes of it the network is cut and the music goes on
# from the player's cache.
#
#   scripts/run.sh                # about four minutes of music
#   scripts/run.sh --seconds 300  # longer
#   scripts/run.sh --cut none     # without the cut (--seconds 70 is enough)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

source "$root/scripts/tree.sh"

# The release tree as CI builds it (there with the tests as well).
build=$(tree_dir release)
tree_configure release -DVANTREL_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
echo "Built: $(ls "$build"/libvantrel-1.so)"

out="$root/build/demo"
rm -rf "$out"
python3 "$root/tools/demo/demo.py" --host "$build/tools/vantrel-host" --library "$build/libvantrel-1.so" \
  --out "$out" "$@"
