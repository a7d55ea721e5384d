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
# A new folder is made for Ninja, which starts a target's compiles while the
# libraries it links are still being built (Make's generator waits for them,
# and with one unit a target that walks the floors' chain one unit at a
# time), and for clang, whose sanitized units take less than half of GCC's
# CPU (the release and device builds stay GCC's). A folder configured before
# keeps what it was made with.
fresh=()
[[ -f "$build/CMakeCache.txt" ]] || fresh=(-G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
ci_phase configure cmake -S "$root" -B "$build" "${fresh[@]}" -DCMAKE_BUILD_TYPE=Sanitize -DVANTREL_BUILD_BENCH=OFF
ci_phase build cmake --build "$build" -j "$jobs"
cd "$build"
# The tests that keep a core busy take one of the machine's cores each; those
# that mostly wait on the clock (the player in real time, the browser's
# pages) run beside them, ahead of them for the processor
# (tests/CMakeLists.txt). A test that fails is run once more: the appliance
# test's cut checks hang on the timing of a real-time run beside the rest
# of the job.
slots="$build/test-cores.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}]}]}\n' "$jobs" >"$slots"
ci_phase test ctest --output-on-failure -j "$((jobs + 8))" --resource-spec-file "$slots" --timeout 1800 \
	--repeat until-pass:2
