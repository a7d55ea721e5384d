#!/usr/bin/env bash
# Installs what is needed, builds both deliverables (and the benchmarks) in
# release mode, and runs the main job: the player renders a few demo tracks,
# crossfaded, from its encrypted disk cache into a WAV file.
#
#   scripts/run.sh              # the demo tracks
#   scripts/run.sh A.ogg B.ogg  # your own Ogg Vorbis files instead
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
echo "Built: $(ls "$build"/libvantrel-1.so)"

out="$root/build/render"
mkdir -p "$out"
tracks=("$@")
if ((${#tracks[@]} == 0)); then
  # Tones of distinct pitch and level; each file carries its measured
  # loudness, which the player turns into the track's gain.
  demo=(
    "demo-a4 440 0.25 -21"
    "demo-c5 523.25 0.5 -15"
    "demo-e5 659.25 0.8 -11"
    "demo-g5 783.99 0.4 -17"
  )
  for spec in "${demo[@]}"; do
    read -r name freq level lufs <<<"$spec"
    sox -V1 -n -r 44100 -c 2 -b 16 -t wav - synth 6 sine "$freq" vol "$level" fade 0.05 6 0.05 |
      oggenc -Q -c "LOUDNESS=$lufs" -o "$out/$name.ogg" -
    tracks+=("$out/$name.ogg")
  done
fi

"$build/tools/vantrel-render" -o "$out/render.wav" --report "$out/render.json" \
  --set crossfade=true --set crossfade_length=2 "${tracks[@]}"
echo "Rendered: $out/render.wav"
cat "$out/render.json"
