#!/usr/bin/env bash
# Installs what is needed, builds one tree with its tests and runs every
# test (scripts/tree.sh):
#
#   scripts/test.sh            # the sanitized tree: clang, ASan and UBSan
#   scripts/test.sh release    # the release tree (GCC, RelWithDebInfo), with
#                              # the benchmarks and tools scripts/run.sh builds
#
# A test program that fails is run once more; the tests that passed only
# then are named in build/<tree>/passed-when-run-again.txt and at the end of
# the output, so a flaky test shows the day it appears. Ends with the times
# of the configure, build and test phases, and of the rest of the build,
# which runs beside the tests (scripts/ci-time.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-sanitize}
"$root/scripts/setup.sh"
source "$root/scripts/ci-time.sh"
source "$root/scripts/tree.sh"
trap ci_report EXIT

build=$(tree_dir "$tree")
jobs=$(nproc)
ci_phase configure tree_configure "$tree"
# The build at the lowest priority: beside it (CI builds and tests both
# trees at once) a player's real-time tests keep the processor they need.
# What the tests run is built first; the rest (the release tree's
# benchmarks) is built beside the tests, which mostly wait on the clock.
ci_phase build nice -n 19 cmake --build "$build" -j "$jobs" --target vantrel_tests
rest_log="$build/build-rest.log"
rest_times="$build/build-rest.times"
(
	ci_phases=()
	rest_status=0
	ci_phase rest nice -n 19 cmake --build "$build" -j "$jobs" >"$rest_log" 2>&1 || rest_status=$?
	printf '%s\n' "${ci_phases[@]}" >"$rest_times"
	exit $rest_status
) &
rest=$!
cd "$build"

# The tests that keep a core busy take one of the machine's cores each; those
# that mostly wait on the clock (the player in real time, the browser's
# pages) run beside them, ahead of them for the processor
# (tests/CMakeLists.txt).
slots="$build/test-cores.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}]}]}\n' "$jobs" >"$slots"
run_ctest() {
	ctest --output-on-failure -j "$((jobs + 8))" --resource-spec-file "$slots" --timeout 1800 "$@"
}

# The gtest cases that failed in a ctest log, as "entry: Suite.Case".
failed_cases() {
	awk '/^[0-9]+\/[0-9]+ Test: / { entry = $3 }
		/^\[  FAILED  \] / && $4 ~ /\./ { sub(/,$/, "", $4); if (!seen[entry ": " $4]++) print entry ": " $4 }' "$1"
}

# The failed test programs once more; the cases that passed only then are
# named in $again.
again="$build/passed-when-run-again.txt"
run_failed_again() {
	local first="$build/Testing/Temporary/first-run"
	mkdir -p "$first"
	cp Testing/Temporary/LastTest.log Testing/Temporary/LastTestsFailed.log "$first/"
	echo "test.sh: the failed test programs run once more"
	local status=0 still entry cases
	ci_phase rerun run_ctest --rerun-failed || status=$?
	# An entry that failed both times is no flake: it fails the run.
	still=$(cut -d: -f2 Testing/Temporary/LastTestsFailed.log 2>/dev/null || true)
	[[ $status -eq 0 ]] && still=""
	while IFS=: read -r _ entry; do
		grep -qxF "$entry" <<<"$still" && continue
		cases=$(failed_cases "$first/LastTest.log" | grep "^$entry: " || true)
		[[ -n "$cases" ]] && echo "$cases" >>"$again" || echo "$entry: (the whole program)" >>"$again"
	done <"$first/LastTestsFailed.log"
	if [[ -s "$again" ]]; then
		echo "test.sh: passed only when run again ($tree):"
		sed 's/^/  /' "$again"
	fi
	return $status
}

: >"$again"
status=0
ci_phase test run_ctest || run_failed_again || status=$?
# A target of the rest that does not compile fails the run as a test would.
if ! wait "$rest"; then
	echo "test.sh: the build of the rest failed ($rest_log):"
	tail -n 40 "$rest_log"
	status=1
fi
mapfile -t -O "${#ci_phases[@]}" ci_phases <"$rest_times"
exit $status
