#include "qarn/dsp/modem_encoder.h"

#include <complex>
// After <complex>: liquid's samples are then std::complex<float>.
#include <liquid/liquid.h>

#include <algorithm>
#include <array>

namespace qarn {
namespace {

constexpr float MAX_GAIN = 0.5f;
// liquid-dsp's frame header stores the payload length in 16 bits.
constexpr uint32_t MAX_FRAME_LENGTH = 65535;
constexpr size_t CHUNK = 64;

bool acceptable(const modem_encoder_options &o, int32_t sample_rate)
{
	return sample_rate == modem_encoder::ENCODER_RATE && o.encoding == modem_encoder_options::ENCODING_GMSK &&
	       o.gain >= 0.0f && o.gain <= MAX_GAIN && o.samples_per_symbol >= 2 && o.symbol_delay >= 1 &&
	       o.excess_bandwidth > 0.0f && o.excess_bandwidth <= 1.0f && o.dc_filter_alpha > 0.0f &&
	       o.dc_filter_alpha < 1.0f && o.frame_length <= MAX_FRAME_LENGTH &&
	       o.checksum_scheme > LIQUID_CRC_UNKNOWN && o.checksum_scheme < LIQUID_CRC_NUM_SCHEMES &&
	       o.inner_fec_scheme > LIQUID_FEC_UNKNOWN && o.inner_fec_scheme < LIQUID_FEC_NUM_SCHEMES &&
	       o.outer_fec_scheme > LIQUID_FEC_UNKNOWN && o.outer_fec_scheme < LIQUID_FEC_NUM_SCHEMES;
}

} // namespace

struct modem_encoder::liquid_parts {
	gmskframegen frames = nullptr;
	nco_crcf carrier = nullptr;
	iirfilt_rrrf dc_block = nullptr;
	std::array<std::complex<float>, CHUNK> baseband{};
	std::array<std::complex<float>, CHUNK> passband{};

	~liquid_parts()
	{
		if (frames != nullptr)
			gmskframegen_destroy(frames);
		if (carrier != nullptr)
			nco_crcf_destroy(carrier);
		if (dc_block != nullptr)
			iirfilt_rrrf_destroy(dc_block);
	}
};

std::unique_ptr<modem_encoder> modem_encoder::create(const modem_encoder_options &options, int32_t sample_rate)
{
	if (!acceptable(options, sample_rate))
		return nullptr;
	auto parts = std::make_unique<liquid_parts>();
	parts->frames = gmskframegen_create_set(options.samples_per_symbol, options.symbol_delay,
						options.excess_bandwidth);
	parts->carrier = nco_crcf_create(LIQUID_NCO);
	parts->dc_block = iirfilt_rrrf_create_dc_blocker(options.dc_filter_alpha);
	if (parts->frames == nullptr || parts->carrier == nullptr || parts->dc_block == nullptr)
		return nullptr;
	nco_crcf_set_frequency(parts->carrier, options.carrier);
	return std::unique_ptr<modem_encoder>(new modem_encoder(options, std::move(parts)));
}

modem_encoder::modem_encoder(const modem_encoder_options &options, std::unique_ptr<liquid_parts> parts)
	: options_(options), parts_(std::move(parts))
{
}

modem_encoder::~modem_encoder() = default;

int64_t modem_encoder::send(const uint8_t *bytes, size_t count)
{
	if (count == 0 || count > options_.frame_length) {
		last_error_ = modem_encoder_error::frame_too_long;
		return -1;
	}
	if (queue_.size() >= QUEUE_FRAMES) {
		last_error_ = modem_encoder_error::would_block;
		return -1;
	}
	queue_.emplace_back(bytes, bytes + count);
	return static_cast<int64_t>(count);
}

bool modem_encoder::start_next_frame()
{
	if (queue_.empty())
		return false;
	const std::vector<uint8_t> &payload = queue_.front();
	gmskframegen_reset(parts_->frames);
	gmskframegen_assemble(parts_->frames, nullptr, payload.data(), static_cast<unsigned>(payload.size()),
			      static_cast<crc_scheme>(options_.checksum_scheme),
			      static_cast<fec_scheme>(options_.inner_fec_scheme),
			      static_cast<fec_scheme>(options_.outer_fec_scheme));
	frame_left_ = gmskframegen_getframelen(parts_->frames);
	queue_.pop_front();
	return frame_left_ > 0;
}

int64_t modem_encoder::emit(float *out, size_t count)
{
	if (frame_left_ == 0 && !start_next_frame()) {
		last_error_ = modem_encoder_error::would_block;
		return -1;
	}
	// Ends with the frame: the next one starts on a later call.
	const size_t total = std::min(count, frame_left_);
	for (size_t done = 0; done < total;) {
		const size_t n = std::min(total - done, CHUNK);
		gmskframegen_write(parts_->frames, parts_->baseband.data(), static_cast<unsigned>(n));
		nco_crcf_mix_block_up(parts_->carrier, parts_->baseband.data(), parts_->passband.data(),
				      static_cast<unsigned>(n));
		for (size_t i = 0; i < n; ++i)
			out[done + i] = options_.gain * parts_->passband[i].real();
		iirfilt_rrrf_execute_block(parts_->dc_block, out + done, static_cast<unsigned>(n), out + done);
		done += n;
	}
	frame_left_ -= total;
	return static_cast<int64_t>(total);
}

} // namespace qarn
