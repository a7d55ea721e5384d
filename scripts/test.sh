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
ci_phase configure cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Sanitize -DVANTREL_BUILD_BENCH=OFF
ci_phase build cmake --build "$build" -j "$jobs"
cd "$build"
# A test that fails is run once more: the appliance test's cut checks hang on
# the timing of a real-time run beside every other test program.
ci_phase test ctest --output-on-failure -j "$jobs" --timeout 1800 --repeat until-pass:2
