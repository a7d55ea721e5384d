#pragma once

// Reads what vantrel-render wrote: the samples of its WAV file and its report.

#include <gtest/gtest.h>
#include "util/nlohmann_json.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qarn::test {

struct rendered {
	int32_t channels = 0;
	int32_t rate = 0;
	std::vector<int16_t> samples;
	nlohmann::json report;

	size_t frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// The 44-byte header this host writes, then the samples.
inline rendered read_rendered(const std::string &wav, const std::string &report)
{
	rendered out;
	std::ifstream in(wav, std::ios::binary);
	std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	EXPECT_GE(bytes.size(), 44u) << wav;
	if (bytes.size() < 44)
		return out;
	uint16_t channels = 0;
	uint32_t rate = 0;
	std::memcpy(&channels, bytes.data() + 22, 2);
	std::memcpy(&rate, bytes.data() + 24, 4);
	out.channels = channels;
	out.rate = static_cast<int32_t>(rate);
	out.samples.resize((bytes.size() - 44) / 2);
	std::memcpy(out.samples.data(), bytes.data() + 44, out.samples.size() * 2);
	std::ifstream report_in(report);
	if (report_in)
		out.report = nlohmann::json::parse(report_in, nullptr, false);
	return out;
}

} // namespace qarn::test
