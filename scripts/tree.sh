# Sourced by the build scripts: the two build trees, each configured in one
# place so that the run command, the test command and CI build the same.
#
#   sanitize  build/sanitize: clang at -O0 with ASan and UBSan, the tests
#   release   build/release:  GCC, RelWithDebInfo, what scripts/run.sh and a
#             device run (the tests and the benchmarks beside it)
#
# tree_configure <tree> [cmake argument...] configures it (Ninja, which starts
# a target's compiles while the libraries it links are still being built;
# clang for the sanitized tree, whose units take less than half of GCC's
# CPU). A folder configured before keeps the generator and compiler it was
# made with.

tree_dir() {
	echo "$root/build/$1"
}

tree_configure() {
	local tree=$1
	shift
	local dir fresh=() type
	dir=$(tree_dir "$tree")
	case $tree in
	sanitize)
		type=(-DCMAKE_BUILD_TYPE=Sanitize -DVANTREL_BUILD_BENCH=OFF)
		[[ -f "$dir/CMakeCache.txt" ]] || fresh=(-G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
		;;
	release)
		type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
		[[ -f "$dir/CMakeCache.txt" ]] || fresh=(-G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
		;;
	*)
		echo "tree.sh: no tree $tree (sanitize or release)" >&2
		return 2
		;;
	esac
	cmake -S "$root" -B "$dir" "${fresh[@]}" "${type[@]}" "$@"
}
