#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build/fuzz and runs
# each one over a scratch corpus seeded from fuzz/corpus/<name>/. Arguments
# are libFuzzer flags for every target (default: one minute each); FUZZ_TARGETS
# names a subset ("json url"); fuzz/dict/<name>.dict, where there is one,
# gives libFuzzer the target's words. A target that crashes or breaks a property
# leaves its input in build/fuzz/findings/<name>/ and fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build/fuzz"
jobs=$(nproc)
flags=("$@")
((${#flags[@]})) || flags=(-max_total_time=60)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVANTREL_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz -j "$jobs"

read -r -a names <<<"${FUZZ_TARGETS:-$(cd "$root/fuzz/corpus" && echo *)}"
passed=0
failed=0
for name in "${names[@]}"; do
  program="$build/fuzz/fuzz_$name"
  work="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$work" "$findings"
  dict=()
  [[ -f "$root/fuzz/dict/$name.dict" ]] && dict=(-dict="$root/fuzz/dict/$name.dict")
  if "$program" "${flags[@]}" "${dict[@]}" -close_fd_mask=3 -artifact_prefix="$findings/" "$work" "$root/fuzz/corpus/$name" \
      >"$build/$name.log" 2>&1; then
    passed=$((passed + 1))
    echo "fuzz $name: ok ($(grep -Eo '#[0-9]+' "$build/$name.log" | tail -1 | tr -d '#') runs)"
  else
    failed=$((failed + 1))
    echo "fuzz $name: FAILED, see $build/$name.log and $findings/"
    tail -n 30 "$build/$name.log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
