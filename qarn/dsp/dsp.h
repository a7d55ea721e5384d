#pragma once

#include "qarn/dsp/dsp_interface.h"
#include "qarn/dsp/dsp_node.h"

#include <absl/functional/any_invocable.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace qarn {

struct dsp_chain_plan;
class qarn_playback_interface;

class qarn_dsp final : public qarn_dsp_interface {
public:
	// How long an application-thread call waits for the playback thread.
	static constexpr duration_ns CHAIN_CALL_TIMEOUT = 2 * NS_PER_SEC;

	qarn_dsp();
	~qarn_dsp() override;

	ret_t qarn_init(qarn_application *app) override;
	ret_t qarn_shutdown(qarn_application *app) override;
	ret_t qarn_event_handler(qarn_application *app, const qarn_event &event) override;
	json_ptr get_json() override;

	int32_t process(circ_buf_marked_pull_interface<int16_t> &input, const qarn_sample_format *format,
			double &time_buffered_ms) override;
	double host_buffered_ms() const override { return nodes_.empty() ? 0.0 : nodes_.back()->latency_ms(); }
	std::optional<dsp_boundary> held_boundary() const override;
	std::vector<double> held_ends_ms() const override;
	double newest_held_ms() const override;
	ret_t audio_flush(bool crossfade) override;
	ret_t pause(bool paused, int32_t flags) override;
	ret_t set_volume(int32_t volume) override;
	ret_t reinit() override;
	ret_t setup_nodes(volume_change_fn volume_changed) override;
	void release_chain_thread() override;
	std::vector<audio_output_description> get_available_audio_outputs() override;
	audio_output_description get_audio_output() override;
	ret_t set_audio_output(const std::string &id) override;
	int32_t buffered_bytes() override { return buffered_bytes_.load(std::memory_order_relaxed); }
	void set_crossfade_length_factor(double factor) override { crossfade_length_factor_.store(factor); }

private:
	// The calling thread becomes the one that runs the chain.
	void claim_chain_thread();
	// Runs fn on the chain's thread: at once when called there (or while no
	// thread has claimed the chain yet), else as a playback job waited for
	// at most CHAIN_CALL_TIMEOUT. A failure when fn could not run there.
	ret_t run_on_chain_thread(absl::AnyInvocable<void()> fn, qarn_ffl ffl);

	// Logs its own failure.
	ret_t run_pending_setup();
	ret_t setup_chain();
	// Builds the chain of the plan, keeping the nodes of the current chain
	// that stay, with their audio and state.
	ret_t rebuild(dsp_chain_plan &plan);
	// Removes nodes that left the layout once their audio has played.
	void prune_retired();
	ret_t teardown();
	// Takes the ring memory of the chain as it stands now.
	void note_buffered_bytes();
	nlohmann::json chain_json() const;

	qarn_application *app_ = nullptr;
	// Where the chain runs when called from another thread.
	qarn_playback_interface *playback_ = nullptr;
	qarn_soundzone_interface *soundzone_ = nullptr;
	qarn_metric_collector_interface *metrics_ = nullptr;
	volume_change_fn volume_change_callback_;
	// The chain in order; the module calls the first node only.
	std::vector<std::unique_ptr<dsp_node>> nodes_;
	size_t retiring_ = 0;
	std::atomic<double> crossfade_length_factor_{1.0};
	double time_buffered_ms_ = 0.0;
	std::atomic<bool> setup_pending_{true};
	std::atomic<int32_t> buffered_bytes_{0};
	nlohmann::json config_;
	bool paused_ = false;
	int32_t flags_ = 0;
	int32_t volume_ = 25;

	std::atomic<std::thread::id> chain_thread_{};
	// Held while the chain's thread is claimed, and by an application-thread
	// call that runs the chain itself because no thread has claimed it.
	std::mutex claim_mutex_;
};

extern const qarn_module_descriptor dsp_module_descriptor;

} // namespace qarn
