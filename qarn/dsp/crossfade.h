#pragma once

#include "qarn/dsp/dsp_buffered_node.h"

#include <deque>
#include <optional>
#include <span>

namespace qarn {

// The most the buffer ever holds: about 11 s of 44.1 kHz stereo.
constexpr size_t CROSSFADE_RING_SAMPLES = 976384;

// Keeps a large buffer of the audio about to be played, so that when the
// next track begins it still holds the end of the outgoing one; it then mixes
// that end with the start of the incoming track over the fade length. A
// crossfade flush (a skip) trims the buffer to one fade length, which the
// next track then fades over. The buffer is sized from the fade length and
// exists only while crossfading is on: off, the node passes its input
// straight on once what it held has played.
class dsp_crossfade final : public dsp_buffered_node<circ_buf_marked_heap<int32_t>> {
public:
	static constexpr size_t MIX_SAMPLES = 4096;
	// Beyond the fade, the buffer holds what the engine delivers ahead of
	// the output (a second) and a margin: it never fills before the chain
	// has all the engine gives it.
	static constexpr double RING_MARGIN_SECONDS = 3.0;

	enum class buffer_state : int32_t { INIT = 0, BUFFERING = 1, CROSSFADE_PREPARE = 2, CROSSFADING = 3 };
	enum class playout_state : int32_t { NORMAL = 0, CROSSFADING = 1 };

	explicit dsp_crossfade(const nlohmann::json &params);

	void update_params(const nlohmann::json &params) override;
	ret_t audio_flush(bool crossfade) override;
	size_t process32(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *format) override;
	double latency_ms() const override;
	// Counts the mix ahead of the ring's marker, and gives a boundary the
	// nodes after it hold the overlap of its fade.
	std::optional<dsp_boundary> boundary_ahead() const override;
	// Each boundary it took keeps where the track before it ends: with its
	// whole tail in the ring, or, for a track that ran out inside a fade
	// (shorter than the fade), where the mix took its last sample; the
	// fading tail then ends after it.
	void ends_ahead(std::vector<double> &ends) const override;
	double newest_ms() const override;
	nlohmann::json to_json() const override;

	buffer_state get_buffer_state() const noexcept { return buffer_state_; }

private:
	// One step of the current state; false when the call is to stop.
	bool step_buffering(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *in_format,
			    size_t &taken);
	bool step_prepare(circ_buf_marked_pull_interface<int32_t> &in);
	bool step_crossfading(circ_buf_marked_pull_interface<int32_t> &in, size_t &taken);

	void take_boundary(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *in_format);
	// The fade lengths a boundary of that format brings.
	void note_boundary(const qarn_sample_format &in_format);
	// Room in the ring for the longest fade known and the margin.
	void size_ring();
	// Off: plays what it holds, then passes the input on.
	size_t process_off(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *in_format);
	bool drained() const noexcept;
	// Offers the mix while it holds anything, else the ring, to the next node.
	size_t process_next(playout_state mode);
	void transition(buffer_state to, const std::string &reason = {});
	// The ends noted no later than what the chain still holds.
	void clamp_ends();
	// The fade length in samples of the input's format.
	int64_t fade_samples() const;

	bool on_ = false;
	double fade_length_ = 0.0;
	double track_fade_length_ = 0.0;
	qarn_sample_format output_format_;
	bool boundary_pending_ = false;
	buffer_state buffer_state_ = buffer_state::INIT;
	playout_state playout_state_ = playout_state::NORMAL;
	// Q31 position in the fade and its step per sample.
	uint32_t fade_pos_ = 0;
	uint32_t fade_delta_ = 0xFFFFFFFF;
	uint32_t fade_offset_ = 0;
	// Samples of the incoming track mixed so far.
	size_t faded_in_ = 0;
	// Samples of the latest boundary's fade, 0 without one.
	size_t overlap_ = 0;
	circ_buf_marked_fixed<int32_t, MIX_SAMPLES> mix_;
	// Samples passed on to the next node so far: the count in which the
	// ends are noted. The ring's and the mix's samples each pass on as one.
	uint64_t passed_on_ = 0;
	// A fade mixes the input into the mix: the ring's tail is older than
	// the input, until the fade has used it up.
	bool ring_tail_older_ = false;
	// For the latest boundaries taken, oldest first, the count passed on by
	// the end of the track before each.
	static constexpr size_t KEPT_ENDS = 8;
	std::deque<uint64_t> ends_;
	// Where the incoming track ran out inside the fade (shorter than it):
	// its end, for the boundary after it, which waits at the input until
	// the tail it faded over has played.
	std::optional<uint64_t> ran_out_at_;
};

// The incoming track's Q15 gains over a fade: sample j's is the Q31
// position pos + delta * j shifted to Q15, never above one.
void fade_gains(std::span<int32_t> gains, uint64_t pos, uint32_t delta) noexcept;

const char *buffer_state_name(dsp_crossfade::buffer_state state) noexcept;
const char *playout_state_name(dsp_crossfade::playout_state state) noexcept;

} // namespace qarn
