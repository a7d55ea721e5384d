#!/usr/bin/env bash
# The device build: cross-builds the library, the programs and the test
# programs for 32-bit ARM (armhf) into build/arm, then runs every test
# program under qemu's user-mode emulation. Not part of the test command
# (it would double its time); run it on a Debian amd64 machine as root or
# with sudo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/arm"
prefix="$build/prefix"
triplet=arm-linux-gnueabihf
# JOBS limits the build and test parallelism on a shared machine.
jobs=${JOBS:-$(nproc)}
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

# Native tools (cmake, protoc, python with graphql-core, the tests' peers).
"$root/scripts/setup.sh"

# Libraries whose -dev package installs beside its amd64 twin.
side_by_side=(libmbedtls-dev libprotobuf-dev libabsl-dev libfmt-dev libjson-c-dev zlib1g-dev
  libliquid-dev libvorbisidec-dev libogg-dev libcurl4-openssl-dev libbz2-dev liblzma-dev
  libgtest-dev libgmock-dev libstdc++-12-dev libcivetweb-dev)
# Those that cannot (no Multi-Arch field, or a program among their
# dependencies): their runtime packages install, their -dev packages are
# unpacked into a private prefix.
runtime_only=(libcctz2 libwslay1 libprometheus-cpp-core1.0 libprometheus-cpp-pull1.0 libprometheus-cpp-push1.0)
unpacked=(libcctz-dev libwslay-dev prometheus-cpp-dev)

missing=()
dpkg --print-foreign-architectures | grep -qx armhf || missing+=(arch)
for pkg in crossbuild-essential-armhf qemu-user-static time "${side_by_side[@]/%/:armhf}" "${runtime_only[@]/%/:armhf}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "build-arm.sh: installing the armhf libraries; Multi-Arch needs equal versions, so apt"
  echo "build-arm.sh: upgrades their amd64 twins to the archive's current version first."
  [[ " ${missing[*]} " == *" arch "* ]] && $sudo dpkg --add-architecture armhf
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
    crossbuild-essential-armhf qemu-user-static time "${side_by_side[@]/%/:armhf}" "${runtime_only[@]/%/:armhf}"
fi
if [[ ! -f "$prefix/.unpacked" ]]; then
  mkdir -p "$prefix/debs"
  (cd "$prefix/debs" && chmod 777 . && apt-get download "${unpacked[@]/%/:armhf}")
  for deb in "$prefix"/debs/*.deb; do dpkg-deb -x "$deb" "$prefix"; done
  # Their CMake files name the shared objects beside themselves: point the
  # prefix at the installed runtime packages' files.
  for pkg in "${runtime_only[@]/%/:armhf}"; do
    dpkg -L "$pkg" | grep "/usr/lib/$triplet/.*\.so" | while read -r so; do
      ln -sf "$so" "$prefix/usr/lib/$triplet/$(basename "$so")"
    done
  done
  touch "$prefix/.unpacked"
fi
# The cross collect2 asks for the target-prefixed lld.
$sudo ln -sf "$(command -v ld.lld)" "/usr/local/bin/$triplet-ld.lld" 2>/dev/null || true

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
  -DVANTREL_ARM_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithAssert -DVANTREL_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"

# No binfmt handler is registered on the build machines: each ARM program
# becomes NAME.arm behind a wrapper NAME that runs it under qemu with its
# own path as argv[0], so that gtest's death-test re-exec and the programs
# the tests start come back through the wrapper.
while IFS= read -r -d '' elf; do
  [[ "$(head -c 4 "$elf" | od -An -tx1 | tr -d ' ')" == 7f454c46 ]] || continue
  file -b "$elf" | grep -Eq "^ELF 32-bit LSB (pie )?executable, ARM" || continue
  mv -f "$elf" "$elf.arm"
  printf '#!/bin/sh\nGTEST_DEATH_TEST_USE_FORK=1 exec qemu-arm-static -0 "$0" "$0.arm" "$@"\n' >"$elf"
  chmod +x "$elf"
done < <(find "$build" -path "$prefix" -prune -o -type f -perm -u+x ! -name '*.arm' -print0)

lib="$build/libvantrel-1.so"
[[ -f "$lib" ]] || lib=$(find "$build" -name 'libvantrel-1.so*' -type f | head -n 1)
if [[ -n "$lib" ]]; then
  stripped=$(mktemp)
  "$triplet-strip" -o "$stripped" "$lib"
  echo "build-arm.sh: $(basename "$lib") stripped: $(stat -c %s "$stripped") bytes ($(file -b "$lib" | cut -d, -f1-2))"
  rm -f "$stripped"
fi

cd "$build"
status=0
VANTREL_UNDER_EMULATION=1 ctest --output-on-failure -j "$jobs" --timeout 3600 || status=$?
# ctest shows the output of failures only: name the tests that the emulator
# cannot serve, with the reason each gave as it skipped.
awk '/^under emulation: /{why=substr($0, 18); next}
  why != "" && /^\[  SKIPPED \] /{print "build-arm.sh: skipped under emulation: " $4 " (" why ")"}
  {why=""}' "$build/Testing/Temporary/LastTest.log" 2>/dev/null || true

# The render's resident memory on the device build: two 6 s tones,
# crossfaded, under qemu (whose own pages count too).
demo="$build/render-demo"
mkdir -p "$demo"
for spec in "a 440 -21" "b 659.25 -11"; do
  read -r name freq lufs <<<"$spec"
  sox -V1 -n -r 44100 -c 2 -b 16 -t wav - synth 6 sine "$freq" vol 0.5 fade 0.05 6 0.05 |
    oggenc -Q -c "LOUDNESS=$lufs" -o "$demo/$name.ogg" -
done
if /usr/bin/time -f "%M" -o "$demo/rss" "$build/tools/vantrel-render" -o "$demo/render.wav" \
  --set crossfade=true --set crossfade_length=2 "$demo/a.ogg" "$demo/b.ogg" >"$demo/render.log" 2>&1; then
  echo "build-arm.sh: vantrel-render under qemu: $(cat "$demo/rss") KiB resident at most"
else
  echo "build-arm.sh: vantrel-render under qemu failed; see $demo/render.log"
  status=1
fi
exit $status
