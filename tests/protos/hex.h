/*
 * Converts between bytes and lower-case hex pairs separated by spaces.
 */
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// "0a 03 6c" <-> bytes, for comparing encodings with the documented vectors.
inline std::string from_hex(std::string_view hex)
{
	std::string out;
	// -1 means no first digit is waiting; skipped characters do not reset it.
	int high = -1;
	for (char c : hex) {
		int v;
		if (c >= '0' && c <= '9')
			v = c - '0';
		else if (c >= 'a' && c <= 'f')
			v = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			v = c - 'A' + 10;
		else
			continue;
		if (high < 0) {
			high = v;
		} else {
			out.push_back(static_cast<char>(high << 4 | v));
			high = -1;
		}
	}
	return out;
}

inline std::string to_hex(std::string_view bytes)
{
	std::string out;
	char buf[4];
	// Unsigned, so that 0xff prints as "ff" and is not sign-extended.
	for (unsigned char c : bytes) {
		std::snprintf(buf, sizeof(buf), out.empty() ? "%02x" : " %02x", c);
		out += buf;
	}
	return out;
}
