#pragma once

// The device build runs the test programs under qemu's user-mode emulation
// (scripts/build-arm.sh sets VANTREL_UNDER_EMULATION): real-time bounds
// stretch there, and what the emulator cannot serve is skipped by name.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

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

// The test program itself, to start again as a child: under the emulator
// /proc/self/exe names the emulator, while argv[0] is the wrapper that runs
// the program under it again.
inline std::string own_program()
{
	if (under_emulation())
		return std::filesystem::absolute(program_invocation_name).string();
	return std::filesystem::read_symlink("/proc/self/exe").string();
}

} // namespace qarn::test

// Skips the test under the emulator, giving the reason the device build prints.
#define VANTREL_SKIP_UNDER_EMULATION(reason)                                                       \
	do {                                                                                       \
		if (::qarn::test::under_emulation())                                               \
			GTEST_SKIP() << "under emulation: " << (reason);                           \
	} while (false)
