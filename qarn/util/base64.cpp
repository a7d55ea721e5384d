#include "qarn/util/base64.h"

#include <array>
#include <cstdint>

namespace qarn {
namespace {

constexpr char standard_alphabet[] =
	"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_safe_alphabet[] =
	"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each byte in one alphabet, -1 where the alphabet lacks it.
using decode_table = std::array<int8_t, 256>;

constexpr decode_table make_decode_table(const char (&alphabet)[65])
{
	decode_table table{};
	table.fill(-1);
	for (int i = 0; i < 64; ++i)
		table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
	return table;
}

constexpr decode_table standard_values = make_decode_table(standard_alphabet);
constexpr decode_table url_safe_values = make_decode_table(url_safe_alphabet);

} // namespace

std::string base64_encode(std::string_view bytes, int variant)
{
	const char *alphabet = variant == BASE64_URL_SAFE ? url_safe_alphabet : standard_alphabet;
	std::string out;
	out.reserve((bytes.size() + 2) / 3 * 4);
	size_t i = 0;
	for (; i + 3 <= bytes.size(); i += 3) {
		const uint32_t group = uint32_t(uint8_t(bytes[i])) << 16 |
				       uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
		out += alphabet[group >> 18];
		out += alphabet[(group >> 12) & 0x3F];
		out += alphabet[(group >> 6) & 0x3F];
		out += alphabet[group & 0x3F];
	}
	const size_t rest = bytes.size() - i;
	if (rest == 0)
		return out;
	uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
	if (rest == 2)
		group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
	out += alphabet[group >> 18];
	out += alphabet[(group >> 12) & 0x3F];
	out += rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
	out += '=';
	return out;
}

std::string base64_decode(std::string_view text, int variant)
{
	const decode_table *values = nullptr;
	if (variant == BASE64_STANDARD)
		values = &standard_values;
	else if (variant == BASE64_URL_SAFE)
		values = &url_safe_values;
	else
		return {};

	std::string out;
	out.reserve(text.size() / 4 * 3 + 2);
	uint32_t group = 0;
	int count = 0;
	for (char c : text) {
		const int8_t value = (*values)[static_cast<unsigned char>(c)];
		if (value < 0)
			break; // '=' is never in an alphabet
		group = group << 6 | uint32_t(value);
		if (++count == 4) {
			out += char(group >> 16);
			out += char(group >> 8);
			out += char(group);
			group = 0;
			count = 0;
		}
	}
	if (count == 2) {
		out += char(group >> 4);
	} else if (count == 3) {
		out += char(group >> 10);
		out += char(group >> 2);
	}
	return out;
}

} // namespace qarn
