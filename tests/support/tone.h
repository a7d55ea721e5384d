#pragma once

// Test signals and their measurement: sine tones as interleaved 16-bit PCM,
// and the level of one frequency in a window of output (one bin of a
// discrete Fourier transform), which is how the audio tests check what the
// DSP chain did.

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

namespace qarn::test {

// Interleaved stereo, the left channel at freq_left and the right at
// freq_right, amplitude as a fraction of full scale (32767).
inline std::vector<int16_t> stereo_tone(double freq_left, double freq_right, int32_t rate, size_t frames,
					double amplitude, size_t first_frame = 0)
{
	std::vector<int16_t> pcm(frames * 2);
	for (size_t i = 0; i < frames; ++i) {
		const double t = static_cast<double>(first_frame + i) / rate;
		pcm[2 * i] = static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * freq_left * t)));
		pcm[2 * i + 1] =
			static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * freq_right * t)));
	}
	return pcm;
}

// The amplitude (in sample units) of freq in channel ch of frames
// [first, first + count) of interleaved audio.
template <typename Sample>
double tone_level(const std::vector<Sample> &audio, size_t channels, size_t ch, size_t first, size_t count,
		  double freq, int32_t rate)
{
	std::complex<double> sum;
	for (size_t i = 0; i < count; ++i) {
		const double phase = 2 * std::numbers::pi * freq * static_cast<double>(i) / rate;
		sum += static_cast<double>(audio[(first + i) * channels + ch]) * std::polar(1.0, -phase);
	}
	return 2.0 * std::abs(sum) / static_cast<double>(count);
}

// Root mean square of channel ch over frames [first, first + count).
template <typename Sample>
double channel_rms(const std::vector<Sample> &audio, size_t channels, size_t ch, size_t first, size_t count)
{
	double sum = 0;
	for (size_t i = 0; i < count; ++i) {
		const double v = audio[(first + i) * channels + ch];
		sum += v * v;
	}
	return std::sqrt(sum / static_cast<double>(count));
}

} // namespace qarn::test

namespace qarn::test {

// Signal to noise of a tone: the fitted sinusoid at freq against everything
// else in channel ch of frames [first, first + count), in dB. A count of
// whole periods makes the fit exact.
template <typename Sample>
double tone_snr_db(const std::vector<Sample> &audio, size_t channels, size_t ch, size_t first, size_t count,
		   double freq, int32_t rate)
{
	std::complex<double> sum;
	for (size_t i = 0; i < count; ++i)
		sum += static_cast<double>(audio[(first + i) * channels + ch]) *
		       std::polar(1.0, -2 * std::numbers::pi * freq * static_cast<double>(i) / rate);
	const std::complex<double> c = 2.0 * sum / static_cast<double>(count);
	double signal = 0;
	double noise = 0;
	for (size_t i = 0; i < count; ++i) {
		const double fit = std::real(c * std::polar(1.0, 2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
		const double residual = static_cast<double>(audio[(first + i) * channels + ch]) - fit;
		signal += fit * fit;
		noise += residual * residual;
	}
	return 10.0 * std::log10(signal / noise);
}

} // namespace qarn::test
