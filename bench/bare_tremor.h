#pragma once

// Bare tremor decoding of a whole Ogg Vorbis file held in memory: the
// yardstick the player's own decode paths are measured against.

#include <tremor/ivorbisfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace qarn::bench {

// The 16-bit values decoded; -1 when tremor refuses the file. Each piece
// of PCM goes to sink (interleaved values, channels, sample rate).
template <typename Sink>
int64_t decode_with_tremor(const std::vector<uint8_t> &bytes, Sink &&sink)
{
	struct memory_source {
		const std::vector<uint8_t> *bytes;
		size_t at = 0;
	};
	const auto read = [](void *ptr, size_t size, size_t count, void *source) -> size_t {
		auto &s = *static_cast<memory_source *>(source);
		const size_t n = std::min(size * count, s.bytes->size() - s.at);
		std::memcpy(ptr, s.bytes->data() + s.at, n);
		s.at += n;
		return size > 0 ? n / size : 0;
	};
	memory_source source{&bytes};
	OggVorbis_File file;
	if (ov_open_callbacks(&source, &file, nullptr, 0, {read, nullptr, nullptr, nullptr}) != 0)
		return -1;
	std::vector<char> pcm(16384);
	int64_t values = 0;
	int section = 0;
	long got;
	const vorbis_info *info = ov_info(&file, -1);
	while ((got = ov_read(&file, pcm.data(), static_cast<int>(pcm.size()), &section)) > 0) {
		sink(std::span<const int16_t>(reinterpret_cast<const int16_t *>(pcm.data()), static_cast<size_t>(got) / 2),
		     info->channels, static_cast<int32_t>(info->rate));
		values += got / 2;
	}
	ov_clear(&file);
	return values;
}

inline int64_t decode_with_tremor(const std::vector<uint8_t> &bytes)
{
	return decode_with_tremor(bytes, [](std::span<const int16_t>, int, int32_t) {});
}

} // namespace qarn::bench
