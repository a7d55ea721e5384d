#pragma once

// A receiver in the room, built apart from the node's encoder: it takes one
// channel of rendered PCM, moves the band around 19.5 kHz down to baseband,
// filters the music away and lets liquid-dsp's GMSK frame synchroniser find
// the frames. Frames that begin with the magic start a message; the others
// continue the one before (a message longer than a frame comes in pieces).

#include <complex>
// After <complex>: liquid's samples are then std::complex<float>.
#include <liquid/liquid.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace qarn::test {

struct received_message {
	std::vector<uint8_t> bytes;
};

// liquid 1.5's header marks the synchroniser deprecated by mistake.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

inline std::vector<received_message> receive_modem(const std::vector<int32_t> &pcm, size_t channels, size_t channel,
						   int32_t rate, unsigned samples_per_symbol_at_44100 = 34)
{
	std::vector<received_message> messages;
	const auto k = static_cast<unsigned>(std::lround(samples_per_symbol_at_44100 * rate / 44100.0));
	auto on_frame = [](unsigned char *, int, unsigned char *payload, unsigned len, int valid, framesyncstats_s,
			   void *user) {
		auto &out = *static_cast<std::vector<received_message> *>(user);
		// A frame cut short by a new track's fresh encoder fails
		// liquid-dsp's own check and is no part of any message.
		if (valid == 0)
			return 0;
		const bool starts = len >= 4 && payload[0] == 0xDE && payload[1] == 0xAD && payload[2] == 0xBE &&
				    payload[3] == 0xEF;
		if (starts || out.empty())
			out.emplace_back();
		out.back().bytes.insert(out.back().bytes.end(), payload, payload + len);
		return 0;
	};
	gmskframesync sync = gmskframesync_create_set(k, 4, 0.35f, on_frame, &messages);
	nco_crcf down = nco_crcf_create(LIQUID_NCO);
	nco_crcf_set_frequency(down, static_cast<float>(2 * std::numbers::pi * 19500.0 / rate));
	firfilt_crcf band = firfilt_crcf_create_kaiser(255, 1500.0f / static_cast<float>(rate), 60.0f, 0.0f);
	for (size_t i = channel; i < pcm.size(); i += channels) {
		std::complex<float> mixed;
		nco_crcf_mix_down(down, std::complex<float>(static_cast<float>(pcm[i]) / 32767.0f, 0.0f), &mixed);
		nco_crcf_step(down);
		firfilt_crcf_push(band, mixed);
		std::complex<float> base;
		firfilt_crcf_execute(band, &base);
		gmskframesync_execute(sync, &base, 1);
	}
	// Flush the filter and the synchroniser's delay.
	std::vector<std::complex<float>> silence(static_cast<size_t>(rate) / 4);
	gmskframesync_execute(sync, silence.data(), static_cast<unsigned>(silence.size()));
	firfilt_crcf_destroy(band);
	nco_crcf_destroy(down);
	gmskframesync_destroy(sync);
	return messages;
}

#pragma GCC diagnostic pop

} // namespace qarn::test
