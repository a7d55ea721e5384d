#!/usr/bin/env bash
# Installs what is needed, builds the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Ends with the times of the
# configure, build and test phases (scripts/ci-time.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
source "$root/scripts/ci-time.sh"
trap ci_report EXIT

build="$root/build/sanitize"
jobs=$(nproc)
# Ninja starts a target's compiles while the libraries it links are still
# being built; Make's generator waits for them, and with one unit a target
# that walks the floors' chain one unit at a time. A folder configured
# before keeps the generator it was made with.
generator=()
[[ -f "$build/CMakeCache.txt" ]] || generator=(-G Ninja)
ci_phase configure cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Sanitize -DVANTREL_BUILD_BENCH=OFF
# A test that fails is run once more: the appliance test's cut checks hang on
# the timing of a real-time run beside the rest of the job.
ci_phase build cmake --build "$build" -j "$jobs"
cd "$build"
ci_phase test ctest --output-on-failure -j "$jobs" --timeout 1800 --repeat until-pass:2
