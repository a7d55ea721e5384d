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

# ci_phase_start <name> <command...> runs a phase beside the next ones, in a
# process group of its own; ci_phase_wait <name> waits for it, shows its
# output and records its times; ci_stop_phases ends any still running.
declare -A ci_background=()

ci_phase_start() {
	local name=$1
	shift
	local out
	out=$(mktemp -d)
	set -m
	(
		ci_phases=()
		status=0
		ci_phase "$name" "$@" >"$out/log" 2>&1 </dev/null || status=$?
		printf '%s\n' "${ci_phases[0]}" >"$out/phase"
		exit $status
	) &
	set +m
	ci_background[$name]="$! $out"
}

ci_phase_wait() {
	local name=$1
	local pid out status=0
	read -r pid out <<<"${ci_background[$name]}"
	unset "ci_background[$name]"
	wait "$pid" || status=$?
	cat "$out/log"
	ci_phases+=("$(cat "$out/phase")")
	rm -rf "$out"
	return $status
}

ci_stop_phases() {
	local name pid out
	for name in "${!ci_background[@]}"; do
		read -r pid out <<<"${ci_background[$name]}"
		kill -- "-$pid" 2>/dev/null || true
		rm -rf "$out"
	done
}
