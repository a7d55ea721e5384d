#!/usr/bin/env bash
# Installs what is needed, builds both deliverables (and the benchmarks) in
# release mode, and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

echo "Built: $(ls "$build"/libvantrel-1.so)"
# The player library has no host program of its own yet; the update client
# is the runnable job. Without arguments it shows its usage, since a real
# poll needs the device's configuration, certificate and partitions.
client="$build/update-client/vorn-update-client"
if (($#)); then
  exec "$client" "$@"
fi
exec "$client" -h
