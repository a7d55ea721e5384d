#!/usr/bin/env bash
# Installs what is needed, builds the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Ends with the times of the
# configure, build and test phases (scripts/ci-time.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
source "$root/scripts/ci-time.sh"
trap 'ci_stop_phases; ci_report' EXIT

build="$root/build/sanitize"
jobs=$(nproc)
# Ninja starts a target's compiles while the libraries it links are still
# being built; Make's generator waits for them, and with one unit a target
# that walks the floors' chain one unit at a time. A folder configured
# before keeps the generator it was made with.
generator=()
[[ -f "$build/CMakeCache.txt" ]] || generator=(-G Ninja)
ci_phase configure cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Sanitize -DVANTREL_BUILD_BENCH=OFF
# The appliance test plays in real time for minutes on little CPU: it starts
# as soon as its programs are built and plays while the rest compiles, the
# compilers niced so that its playback keeps time. A test that fails is run
# once more: its cut checks hang on the timing of a real-time run beside the
# rest of the job.
ctest_args=(--output-on-failure --timeout 1800 --repeat until-pass:2)
ci_phase build-player nice cmake --build "$build" -j "$jobs" --target test_vantrelapi
ci_phase_start appliance ctest --test-dir "$build" "${ctest_args[@]}" -R '^test_appliance$'
ci_phase build nice cmake --build "$build" -j "$jobs"
cd "$build"
ci_phase test nice ctest "${ctest_args[@]}" -j "$jobs" -E '^test_appliance$'
ci_phase_wait appliance
