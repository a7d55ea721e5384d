// A track's bytes as they arrive from the cache or the network: the first
// byte picks the decoder (even: Ogg Vorbis, odd: PCM) and the size of the
// pieces fed; any bytes decode or fail with a result, never more values than
// asked for, always whole frames of a playable format.

#include "fuzz/fuzz_target.h"
#include "qarn/engine_decode/audio_decoder.h"

#include <vector>

FUZZ_TARGET(audio_decoder)
{
	if (data.empty())
		return;
	const auto first = static_cast<uint8_t>(data[0]);
	const qarn::content_type_t type = (first & 1) ? qarn::content_type_t::PCM : qarn::content_type_t::OGG_VORBIS;
	const size_t piece = 1 + (first >> 1) * 64;
	std::span<const uint8_t> rest(reinterpret_cast<const uint8_t *>(data.data()) + 1, data.size() - 1);
	std::unique_ptr<qarn::audio_decoder> decoder;
	FUZZ_CHECK(!qarn::make_audio_decoder(type, decoder));
	std::vector<int16_t> out(1001);
	for (int rounds = 0; rounds < 100000; ++rounds) {
		size_t produced = 0;
		if (decoder->decode(out, produced))
			return;
		FUZZ_CHECK(produced <= out.size());
		if (produced > 0) {
			const qarn::pcm_format format = decoder->format();
			FUZZ_CHECK(format.channels >= 1 && format.channels <= 8 && format.sample_rate > 0 &&
				   format.sample_rate <= qarn::MAX_DECODED_RATE);
			FUZZ_CHECK(produced % static_cast<size_t>(format.channels) == 0);
			continue;
		}
		if (decoder->finished())
			return;
		if (rest.empty()) {
			decoder->end_of_input();
			continue;
		}
		const size_t n = std::min(piece, rest.size());
		if (decoder->feed(rest.first(n)))
			return;
		rest = rest.subspan(n);
	}
	FUZZ_CHECK(false);
}
