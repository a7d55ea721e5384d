#pragma once

// The device build runs the test programs under qemu's user-mode emulation
// (scripts/build-arm.sh sets VANTREL_UNDER_EMULATION): real-time bounds
// stretch there, and what the emulator cannot serve is skipped by name.

#include <cstdlib>

namespace qarn::test {

inline bool under_emulation()
{
	const char *value = std::getenv("VANTREL_UNDER_EMULATION");
	return value != nullptr && *value != '\0' && *value != '0';
}

// How many times longer a real-time bound must be under the emulator, where
// a TLS handshake alone can take a second.
inline int emulation_slowdown()
{
	return under_emulation() ? 10 : 1;
}

} // namespace qarn::test

// Skips the test under the emulator, giving the reason the device build prints.
#define VANTREL_SKIP_UNDER_EMULATION(reason)                                                       \
	do {                                                                                       \
		if (::qarn::test::under_emulation())                                               \
			GTEST_SKIP() << "under emulation: " << (reason);                           \
	} while (false)
