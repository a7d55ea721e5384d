#pragma once

#include "qarn/dsp/dsp_node_simple.h"

#include <array>

namespace qarn {

// Three-band equaliser: four-pole low-pass cascades split the signal at
// 880 Hz and 5000 Hz; the low, middle and high bands get their own gains.
class dsp_eq final : public dsp_node_simple {
public:
	static constexpr double LOW_CROSSOVER_HZ = 880.0;
	static constexpr double HIGH_CROSSOVER_HZ = 5000.0;

	explicit dsp_eq(const nlohmann::json &params);

	void update_params(const nlohmann::json &params) override;
	bool is_enabled() const override { return on_; }
	void process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
			      bool new_track) override;

private:
	struct band_state {
		double low_coef = 0.0;
		std::array<double, 4> low_stage{};
		double high_coef = 0.0;
		std::array<double, 4> high_stage{};
		// The last three input samples, newest first.
		std::array<double, 3> history{};
		double gain_low = 0.0;
		double gain_mid = 0.0;
		double gain_high = 0.0;
	};

	// Sets gains and coefficients for the rate; the filter states start
	// again only when the rate is new, so a track boundary at the same rate
	// does not click.
	void init_eq(int32_t sample_rate);
	static int32_t filter(band_state &band, int32_t sample);

	bool initialised_ = false;
	bool on_ = false;
	double lg_ = 1.0;
	double mg_ = 1.0;
	double hg_ = 1.0;
	int32_t rate_ = 0;
	std::array<band_state, 2> bands_{};
};

} // namespace qarn
