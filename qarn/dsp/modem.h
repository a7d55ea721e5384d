#pragma once

#include "qarn/dsp/dsp_node_simple.h"
#include "qarn/dsp/modem_encoder.h"
#include "qarn/dsp/modem_message.h"
#include "util/rate_limiter.h"

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace prometheus {
class Counter;
class Gauge;
} // namespace prometheus

namespace qarn {

// Where the modem's messages come from; each is called on the playback
// thread, so each must be safe there.
struct modem_sources {
	std::function<std::string()> soundzone_id;
	// Wall clock minus the steady clock, in milliseconds.
	std::function<int64_t()> time_offset;
	std::function<bool()> mono;
};

// The metrics the modem counts into; both null without a metric collector.
struct modem_metrics {
	prometheus::Counter *messages_sent = nullptr;
	prometheus::Gauge *enabled = nullptr;
};

// Mixes a quiet data signal into the programme, between the compressor and
// the silence node: a never-ending stream of short messages that tell a
// receiver in the room the playing track, the sound zone, the device's clock
// and the mono state. While off it steps aside and the audio passes
// untouched.
class dsp_modem final : public dsp_node_simple {
public:
	using message_t = modem_message_t::message_t;

	// The node table's factory: sources and metrics from the application.
	static std::unique_ptr<dsp_node> create(const dsp_context &context, const nlohmann::json &params);

	dsp_modem(modem_sources sources, modem_metrics metrics, const nlohmann::json &params);

	void update_params(const nlohmann::json &params) override;
	bool is_enabled() const override { return on_; }
	void process_simple32(int32_t *dst, const int32_t *src, size_t count, const qarn_sample_format &format,
			      bool new_track) override;

	// Hands the next piece of the current message to the encoder, choosing
	// a new current message when needed; what the encoder returned, or 0.
	int64_t enqueue_bytes_to_modem();

	// The order of the periodic messages. The access token is no part of
	// it: whoever records the shop's sound would get the account.
	static constexpr std::array<message_t, 4> ROTATION{message_t::time_sync, message_t::soundzone_id,
							   message_t::mono, message_t::track_id};

private:
	enum class source { none, periodic, queued };

	void create_encoder();
	void queue_twice(message_t type, const std::string &payload);
	void take_queued();
	void make_periodic();

	modem_sources sources_;
	modem_metrics metrics_;
	bool on_ = false;
	float gain_ = 0.02f;
	int32_t samples_per_symbol_ = 34;
	uint32_t frame_length_ = 550;
	bool recreate_ = false;
	std::unique_ptr<modem_encoder> encoder_;
	qarn_sample_format encoder_format_;
	modem_message_t current_message_;
	size_t current_offset_ = 0;
	source current_source_ = source::none;
	std::deque<modem_message_t> message_queue_;
	size_t rotation_index_ = 0;
	uint32_t sample_counter_ = 0;
	int64_t realtime_ms_ = 0;
	std::string last_track_id_;
	uint8_t boundary_counter_ = 0;
	std::vector<float> emit_buffer_;
	// At most one warning a second, so a stuck encoder cannot flood the log.
	rate_limiter error_log_limiter_{NS_PER_SEC};
};

} // namespace qarn
