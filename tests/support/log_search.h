#pragma once

#include "tests/support/captured_log.h"

#include <string>

namespace qarn::test {

// How many captured records contain the fragment.
inline size_t count_containing(captured_log &logs, const std::string &fragment)
{
	size_t n = 0;
	for (const auto &record : logs.records())
		if (record.text.find(fragment) != std::string::npos)
			++n;
	return n;
}

// The text of the first captured record that contains the fragment; empty
// when there is none.
inline std::string first_containing(captured_log &logs, const std::string &fragment)
{
	for (const auto &record : logs.records())
		if (record.text.find(fragment) != std::string::npos)
			return record.text;
	return {};
}

} // namespace qarn::test
