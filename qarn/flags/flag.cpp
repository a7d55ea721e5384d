#include "qarn/flags/flag.h"

#include <utility>

namespace qarn {

qarn_flag_base::qarn_flag_base(std::string flag_name) : name(std::move(flag_name))
{
	registered_flags().push_back(name);
}

std::vector<std::string> &qarn_flag_base::registered_flags()
{
	// Made on first use, so a declaration in any unit finds it whatever the
	// order of static initialisation.
	static std::vector<std::string> names;
	return names;
}

// Declared so that one flag goes through fetch, cache and session file end
// to end; nothing reads it.
const qarn_flag<bool> corvo_test_flag("corvo-test-flag");

} // namespace qarn
