#pragma once

#include "qarn/dsp/dsp_node.h"

#include <array>
#include <memory>

namespace qarn {

// The last node of every chain: owns the host's audio interface, writes what
// the node before it offers, converted to 16 bits, and passes the chain's
// control calls on to the interface. Samples the host does not take stay in
// the previous ring, which holds the chain back. A host that took less than
// it was offered is full: it is offered nothing more in this pass of the
// chain, so the next playback tick is the next offer; the samples it left
// stay converted for it.
class dsp_audio_output final : public dsp_node {
public:
	// The most samples handed to the interface in one write.
	static constexpr size_t WRITE_SAMPLES = 2048;

	explicit dsp_audio_output(const dsp_context &context);

	// Makes a new interface through the application's audio_api_factory.
	ret_t audio_init(qarn_application *app) override;
	ret_t audio_shutdown(qarn_application *app) override;
	ret_t audio_flush(bool crossfade) override;
	ret_t audio_pause(bool paused, int32_t flags) override;
	ret_t audio_set_volume(int32_t volume) override;
	void start_pass() override;
	size_t process32(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *format) override;
	std::vector<audio_output_description> get_available_audio_outputs() override;
	audio_output_description get_audio_output() override;
	ret_t set_audio_output(const std::string &id) override;
	uint32_t latency_samples() const override { return 0; }
	double latency_ms() const override { return samples_to_ms(buf_used_, format); }
	nlohmann::json to_json() const override;

private:
	// The samples to offer from the start of in's run, at most WRITE_SAMPLES:
	// those converted before and not yet taken, then the rest of the run
	// converted now, so that every sample is converted once.
	size_t stage_run(circ_buf_marked_pull_interface<int32_t> &in);
	// The host took n of the staged samples; in has released them.
	void unstage(size_t n, const circ_buf_marked_pull_interface<int32_t> &in);
	void log_statistics(size_t readable);

	const volume_change_fn *volume_changed_;
	std::unique_ptr<qarn_audio_interface> interface_;
	// Samples the host reported as held after the latest write, and the most
	// it ever reported.
	uint32_t buf_used_ = 0;
	uint32_t buf_size_ = 0;
	// Samples taken since the latest statistics record, and its steady time.
	size_t consumed_since_record_ = 0;
	time_point_ns record_time_ = 0;
	// Converted samples not yet taken: copies of the first staged_count_
	// values of the run of staged_ring_ that starts at staged_at_.
	std::array<int16_t, WRITE_SAMPLES> staged_{};
	size_t staged_count_ = 0;
	const void *staged_ring_ = nullptr;
	const int32_t *staged_at_ = nullptr;
	// The host took less than it was offered in this pass.
	bool full_ = false;
};

} // namespace qarn
