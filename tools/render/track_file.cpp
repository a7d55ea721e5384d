#include "tools/render/track_file.h"

#include "qarn/engine_decode/vorbis_decoder.h"
#include "qarn/track/track_id.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qarn::render {

namespace {

// Integrated loudness of anything audible lies well inside this.
constexpr double QUIETEST_LUFS = -70.0;
constexpr double LOUDEST_LUFS = 10.0;

} // namespace

ret_t parse_loudness(const std::string &text, double &out)
{
	double value = 0;
	const char *end = text.data() + text.size();
	const auto [stop, error] = std::from_chars(text.data(), end, value);
	if (error != std::errc{} || stop != end || !std::isfinite(value) || value < QUIETEST_LUFS ||
	    value > LOUDEST_LUFS)
		return QARN_RET(FAIL_BAD_DATA, "LOUDNESS '%s' is no loudness in LUFS", text);
	out = value;
	return {};
}

ret_t read_track_file(const std::string &path, track_file &out)
{
	out = {};
	out.path = path;
	std::string name = std::filesystem::path(path).filename().string();
	if (name.ends_with(".ogg"))
		name.resize(name.size() - 4);
	if (name.empty() || name.size() >= qarn_track_id::ID_SIZE)
		return QARN_RET(FAIL_PARAM, "'%s' makes no track id (1 to %zu characters before .ogg)", path,
				qarn_track_id::ID_SIZE - 1);
	out.id = name;

	std::ifstream in(path, std::ios::binary);
	std::error_code ec;
	if (!in || !std::filesystem::is_regular_file(path, ec))
		return QARN_RET(FAIL_NOT_FOUND, "Track file '%s' cannot be read", path);
	const auto size = std::filesystem::file_size(path, ec);
	if (ec || size > MAX_TRACK_BYTES)
		return QARN_RET(FAIL_BAD_DATA, "Track file '%s' is larger than %zu bytes", path, MAX_TRACK_BYTES);
	out.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

	vorbis_decoder decoder;
	if (ret_t fed = decoder.feed(out.bytes))
		return ret_chain(fed, QARN_RET(FAIL_BAD_DATA, "'%s' is not Ogg Vorbis", path));
	decoder.end_of_input();
	std::vector<int16_t> block(8192);
	int64_t values = 0;
	while (!decoder.finished()) {
		size_t produced = 0;
		if (ret_t r = decoder.decode(block, produced))
			return ret_chain(r, QARN_RET(FAIL_BAD_DATA, "'%s' is not Ogg Vorbis", path));
		if (produced == 0 && !decoder.finished())
			return QARN_RET(FAIL_BAD_DATA, "'%s' ends before its Vorbis stream does", path);
		values += static_cast<int64_t>(produced);
	}
	const pcm_format format = decoder.format();
	if (format.channels <= 0 || format.sample_rate <= 0 || values == 0)
		return QARN_RET(FAIL_BAD_DATA, "'%s' holds no audio", path);
	out.channels = format.channels;
	out.sample_rate = format.sample_rate;
	out.duration = values / format.channels * NS_PER_SEC / format.sample_rate;
	if (const std::optional<std::string> loudness = decoder.comment("LOUDNESS")) {
		double lufs = 0;
		if (ret_t r = parse_loudness(*loudness, lufs))
			return ret_chain(r, QARN_RET(FAIL_BAD_DATA, "Track file '%s'", path));
		out.loudness = lufs;
	}
	return {};
}

} // namespace qarn::render
