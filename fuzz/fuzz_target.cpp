/*
 * Collects the targets that register themselves and, under libFuzzer, prints a broken property
 * before aborting.
 */
#include "fuzz/fuzz_target.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

std::vector<target> &targets()
{
	// Built on the first call, so static initialisers in other files can register in any order.
	static std::vector<target> all;
	return all;
}

bool add_target(const char *name, target_body body)
{
	targets().push_back({name, body});
	return true;
}

#ifdef VANTREL_LIBFUZZER
void property_failed(const char *what, const char *file, int line)
{
	std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
	std::abort();
}
#endif

} // namespace fuzz
