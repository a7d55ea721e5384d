# Sourced by the CI scripts. ci_phase <name> <command...> runs one phase of
# the job and records its wall-clock and CPU seconds (the CPU time of all the
# processes it started); ci_report prints them, so that a slower build or test
# run shows in the log of the run that caused it.

ci_phases=()

ci_phase() {
	local name=$1
	shift
	local times status=0
	times=$(mktemp)
	TIMEFORMAT='%R %U %S'
	{ time "$@" 2>&3; } 3>&2 2>"$times" || status=$?
	local wall user sys
	read -r wall user sys <"$times"
	rm -f "$times"
	ci_phases+=("$(awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" \
		'BEGIN { printf "%-10s %8.1f s wall %8.1f s cpu", n, w, u + s }')")
	return $status
}

ci_report() {
	echo "ci-time: $(nproc) cores"
	local line
	for line in "${ci_phases[@]}"; do
		echo "ci-time: $line"
	done
}
