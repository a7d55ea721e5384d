#pragma once

// One fuzz target per parser of outside input. The same body serves two
// builds: with VANTREL_LIBFUZZER it is the entry libFuzzer calls; otherwise
// it registers itself, and the corpus test (tests/fuzz/) feeds it every file
// kept under fuzz/corpus/<name>/, seeds and minimised findings alike.
//
// Helpers of a target live in a namespace named after it: the test build
// compiles every target into one program.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

namespace fuzz {

using target_body = void (*)(std::string_view data);

struct target {
	const char *name;
	target_body body;
};

// Test names show the target's name, not its bytes.
inline void PrintTo(const target &t, std::ostream *out)
{
	*out << t.name;
}

// A time as its texts keep it: milliseconds, truncated toward minus
// infinity, and never below the smallest time point.
inline int64_t floor_to_ms(int64_t ns)
{
	constexpr int64_t ms = 1000000;
	const int64_t rest = ns % ms;
	const int64_t toward_zero = ns - rest;
	if (rest >= 0)
		return toward_zero;
	return toward_zero < INT64_MIN + ms ? INT64_MIN : toward_zero - ms;
}

// Targets in registration order (the test build only).
std::vector<target> &targets();
bool add_target(const char *name, target_body body);

// A property of the unit that the input broke: aborts under libFuzzer,
// fails the test otherwise.
void property_failed(const char *what, const char *file, int line);

} // namespace fuzz

#define FUZZ_CHECK(condition)                                                   \
	do {                                                                    \
		if (!(condition))                                               \
			::fuzz::property_failed(#condition, __FILE__, __LINE__); \
	} while (false)

#ifdef VANTREL_LIBFUZZER
#define FUZZ_TARGET(name)                                                                 \
	static void fuzz_body_##name(std::string_view data);                              \
	extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)           \
	{                                                                                 \
		fuzz_body_##name(std::string_view(reinterpret_cast<const char *>(data), size)); \
		return 0;                                                                 \
	}                                                                                 \
	static void fuzz_body_##name(std::string_view data)
#else
#define FUZZ_TARGET(name)                                                                   \
	static void fuzz_body_##name(std::string_view data);                                \
	[[maybe_unused]] static const bool fuzz_registered_##name =                          \
		::fuzz::add_target(#name, &fuzz_body_##name);                                 \
	static void fuzz_body_##name(std::string_view data)
#endif
