#include "qarn/dsp/crossfade.h"

#include "qarn/dsp/sample_math.h"
#include "qarn/log/log.h"
#include "qarn/util/nlohmann_get.h"
#include "util/clock.h"
#include "util/panic.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace qarn {
namespace {

// One progress record a second for the whole process.
std::atomic<time_point_ns> crossfade_record_time{0};

constexpr uint32_t Q31_ONE = 0x7FFFFFFF;
constexpr int64_t Q15_ONE = 0x7FFF;
// Gains worked out ahead of the mix that uses them.
constexpr size_t GAIN_BLOCK = 256;

bool within_17_bits(const int32_t *samples, size_t count) noexcept
{
	uint32_t beyond = 0;
	for (size_t i = 0; i < count; ++i)
		beyond |= static_cast<uint32_t>(static_cast<uint32_t>(samples[i]) + 65536u > 131071u);
	return beyond == 0;
}

// Mixes count samples, the incoming track's gain rising from the Q31
// position by delta a sample. A Q15 gain times a 17-bit sample fits 32 bits:
// such runs, nearly all, mix on vector lanes; others in 64 bits.
void mix_fade(int32_t *__restrict out, const int32_t *__restrict old_run, const int32_t *__restrict new_run,
	      size_t count, uint32_t pos, uint32_t delta) noexcept
{
	const bool narrow = within_17_bits(old_run, count) && within_17_bits(new_run, count);
	std::array<int32_t, GAIN_BLOCK> gains;
	for (size_t at = 0; at < count; at += GAIN_BLOCK) {
		const size_t n = std::min(GAIN_BLOCK, count - at);
		fade_gains(std::span(gains.data(), n), uint64_t{pos} + uint64_t{delta} * at, delta);
		const int32_t *older = old_run + at;
		const int32_t *newer = new_run + at;
		int32_t *dst = out + at;
		if (narrow) {
			for (size_t j = 0; j < n; ++j) {
				const int32_t g = gains[j];
				const int32_t mixed = ((newer[j] * g) >> 15) + ((older[j] * (int32_t{Q15_ONE} - g)) >> 15);
				dst[j] = std::clamp(mixed, -32767, 32767);
			}
			continue;
		}
		for (size_t j = 0; j < n; ++j) {
			const int64_t g = gains[j];
			dst[j] = clamp_sample(((newer[j] * g) >> 15) + ((older[j] * (Q15_ONE - g)) >> 15));
		}
	}
}

} // namespace

void fade_gains(std::span<int32_t> gains, uint64_t pos, uint32_t delta) noexcept
{
	// The first position whose gain is one.
	constexpr uint64_t EDGE = uint64_t{Q15_ONE} << 16;
	size_t ramp = 0;
	if (pos < EDGE)
		ramp = delta == 0 ? gains.size()
				  : static_cast<size_t>(std::min<uint64_t>(gains.size(), (EDGE - pos + delta - 1) / delta));
	// Below the edge the positions fit 32 bits, where the loop runs on
	// vector lanes; the 64-bit products of the plain sum would not.
	auto position = static_cast<uint32_t>(pos);
	for (size_t j = 0; j < ramp; ++j, position += delta)
		gains[j] = static_cast<int32_t>(position >> 16);
	std::fill(gains.begin() + static_cast<std::ptrdiff_t>(ramp), gains.end(), static_cast<int32_t>(Q15_ONE));
}

const char *buffer_state_name(dsp_crossfade::buffer_state state) noexcept
{
	switch (state) {
	case dsp_crossfade::buffer_state::INIT:
		return "INIT";
	case dsp_crossfade::buffer_state::BUFFERING:
		return "BUFFERING";
	case dsp_crossfade::buffer_state::CROSSFADE_PREPARE:
		return "CROSSFADE_PREPARE";
	case dsp_crossfade::buffer_state::CROSSFADING:
		return "CROSSFADING";
	}
	return "(unknown)";
}

const char *playout_state_name(dsp_crossfade::playout_state state) noexcept
{
	switch (state) {
	case dsp_crossfade::playout_state::NORMAL:
		return "NORMAL";
	case dsp_crossfade::playout_state::CROSSFADING:
		return "CROSSFADING";
	}
	return "(unknown)";
}

dsp_crossfade::dsp_crossfade(const nlohmann::json &params) : dsp_buffered_node("crossfade")
{
	update_params(params);
}

void dsp_crossfade::update_params(const nlohmann::json &params)
{
	fade_length_ = nlohmann_get_with_default(params, 0.0, "length");
	on_ = nlohmann_get_with_default(params, false, "on");
}

size_t dsp_crossfade::process32(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *in_format)
{
	if (in_format != nullptr)
		format = *in_format;
	if (!on_)
		return process_off(in, in_format);
	size_ring();
	size_t taken = 0;
	for (;;) {
		bool more = false;
		switch (buffer_state_) {
		case buffer_state::INIT:
		case buffer_state::BUFFERING:
			more = step_buffering(in, in_format, taken);
			break;
		case buffer_state::CROSSFADE_PREPARE:
			more = step_prepare(in);
			break;
		case buffer_state::CROSSFADING:
			more = step_crossfading(in, taken);
			break;
		}
		if (!more)
			return taken;
	}
}

bool dsp_crossfade::step_buffering(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *in_format,
				   size_t &taken)
{
	if (in.is_on_marker()) {
		// The ring holds one boundary: a track shorter than the buffer
		// waits until the boundary before it has been passed on.
		if (!ring.has_marker() && !boundary_pending_)
			take_boundary(in, in_format);
	} else {
		for (std::span<const int32_t> run = in.pull_ptr(); !run.empty() && !ring.full(); run = in.pull_ptr()) {
			const size_t n = ring.push(run.data(), run.size());
			in.pull_ptr_pulled(n);
			taken += n;
		}
	}
	if (buffer_state_ == buffer_state::INIT)
		transition(buffer_state::BUFFERING);
	return process_next(playout_state::NORMAL) != 0;
}

bool dsp_crossfade::drained() const noexcept
{
	return ring.empty() && !ring.has_marker() && mix_.empty() && !mix_.has_marker() && !boundary_pending_;
}

size_t dsp_crossfade::process_off(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *in_format)
{
	// Audio held from before it was switched off plays first, the boundary
	// at its end included; the input waits behind it.
	while (!drained())
		if (process_next(playout_state::NORMAL) == 0 && !drained())
			return 0;
	if (buffer_state_ != buffer_state::BUFFERING && buffer_state_ != buffer_state::INIT)
		transition(buffer_state::BUFFERING, "crossfade off");
	fade_pos_ = 0;
	ring_tail_older_ = false;
	// Off, the boundaries pass to the nodes after it, which tell their ends.
	ends_.clear();
	ran_out_at_.reset();
	ring.release();
	if (in.is_on_marker() && in_format != nullptr)
		note_boundary(*in_format);
	return next->process32(in, in_format);
}

void dsp_crossfade::size_ring()
{
	if (format.sample_rate <= 0 || format.channels <= 0)
		return;
	const double longest = std::max({fade_length_, track_fade_length_,
					 static_cast<double>(format.crossfade_length) / NS_PER_SEC});
	const double samples = (std::clamp(longest, 0.0, 1e6) + RING_MARGIN_SECONDS) * format.sample_rate * format.channels;
	ring.grow_to(static_cast<size_t>(std::min(samples, static_cast<double>(CROSSFADE_RING_SAMPLES))));
}

void dsp_crossfade::note_boundary(const qarn_sample_format &in_format)
{
	output_format_ = in_format;
	output_format_.fade_in_frames = 0;
	faded_in_ = 0;
	overlap_ = 0;
	const double new_length = static_cast<double>(in_format.crossfade_length) / NS_PER_SEC;
	fade_length_ = std::min(track_fade_length_, new_length);
	track_fade_length_ = new_length;
}

void dsp_crossfade::take_boundary(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *in_format)
{
	if (in_format == nullptr)
		QARN_PANIC("Null sample format when on marker");
	in.clear_marker();
	note_boundary(*in_format);
	// The track before it ends with the newest sample held of it: where it
	// ran out inside a fade, else at the ring's end, or, while a fade mixes
	// the input, at the mix's.
	ends_.push_back(ran_out_at_.value_or(passed_on_ + mix_.available() + (ring_tail_older_ ? 0 : ring.available())));
	ran_out_at_.reset();
	if (ends_.size() > KEPT_ENDS)
		ends_.pop_front();
	boundary_pending_ = true;
	if (buffer_state_ == buffer_state::BUFFERING && on_)
		transition(buffer_state::CROSSFADE_PREPARE);
}

int64_t dsp_crossfade::fade_samples() const
{
	const double samples = static_cast<double>(format.sample_rate) * fade_length_ * format.channels;
	// Far beyond the ring; keeps the conversion defined for any length.
	return static_cast<int64_t>(std::clamp(samples, -1e12, 1e12));
}

bool dsp_crossfade::step_prepare(circ_buf_marked_pull_interface<int32_t> &in)
{
	if (in.is_on_marker()) {
		transition(buffer_state::BUFFERING, "input has marker");
		return false;
	}
	if (ring.left_to_marker() == 0) {
		ring_tail_older_ = false;
		transition(buffer_state::BUFFERING, "internal buffer drained");
		return false;
	}
	const int64_t h = fade_samples();
	size_t r = 0;
	if (static_cast<int64_t>(ring.left_to_marker()) > h || in.left_to_marker() == 0)
		r = process_next(playout_state::NORMAL);
	size_t d = ring.left_to_marker();
	if (d == 0) {
		ring_tail_older_ = false;
		transition(buffer_state::BUFFERING, "internal buffer drained");
		return false;
	}
	if (h <= 0 || static_cast<int64_t>(d) > h)
		return r != 0;
	d &= ~size_t{1};
	fade_delta_ = d != 0 ? static_cast<uint32_t>(Q31_ONE / d) : 0x10000;
	fade_offset_ = static_cast<uint32_t>(d);
	overlap_ = d;
	fade_pos_ = 0;
	ring_tail_older_ = true;
	const int64_t per_second = int64_t{format.channels} * format.sample_rate;
	transition(buffer_state::CROSSFADING,
		   fmt::format("fade_length_samples: {} ({} ms)", d,
			       per_second > 0 ? static_cast<int64_t>(d) * 1000 / per_second : 0));
	return r != 0;
}

bool dsp_crossfade::step_crossfading(circ_buf_marked_pull_interface<int32_t> &in, size_t &taken)
{
	if (in.is_on_marker()) {
		// The incoming track is shorter than the fade: its last sample is
		// the mix's newest.
		if (!ran_out_at_)
			ran_out_at_ = passed_on_ + mix_.available();
		transition(buffer_state::BUFFERING, "input has marker");
		return false;
	}
	const time_point_ns now = steady_now();
	time_point_ns last = crossfade_record_time.load();
	if (now - last > NS_PER_SEC && crossfade_record_time.compare_exchange_strong(last, now))
		QARN_LOG(LOG_AUDIO, log_severity::INFO)
			.append_cstr("crossfading: ")
			.append_kv({"crossfade", static_cast<int32_t>(fade_pos_ * 100.0 / 2147483647.0)});

	const std::span<const int32_t> old_run = ring.pull_ptr();
	const std::span<const int32_t> new_run = in.pull_ptr();
	const std::span<int32_t> out = mix_.push_ptr();
	const size_t t = std::min({old_run.size(), new_run.size(), out.size()});
	mix_fade(out.data(), old_run.data(), new_run.data(), t, fade_pos_, fade_delta_);
	ring.pull_ptr_pulled(t);
	mix_.push_ptr_pushed(t);
	in.pull_ptr_pulled(t);
	taken += t;
	faded_in_ += t;
	output_format_.fade_in_frames = static_cast<int64_t>(faded_in_) / std::max(output_format_.channels, 1);
	fade_pos_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{fade_pos_} + uint64_t{fade_delta_} * t, Q31_ONE));

	if (ring.left_to_marker() == 0) {
		fade_pos_ = 0;
		ring_tail_older_ = false;
		transition(buffer_state::BUFFERING);
		return false;
	}
	return process_next(playout_state::CROSSFADING) != 0;
}

size_t dsp_crossfade::process_next(playout_state mode)
{
	if (mode != playout_state_) {
		QARN_LOG(LOG_AUDIO, log_severity::INFO)
			.append_string(fmt::format("playout state transition {} -> {} ", playout_state_name(playout_state_),
						   playout_state_name(mode)));
		playout_state_ = mode;
	}
	// The mix drains completely before the ring is read again, so mixed
	// audio never plays after what follows it.
	if (mode == playout_state::NORMAL && mix_.empty() && !mix_.has_marker()) {
		if (boundary_pending_) {
			ring.put_marker();
			boundary_pending_ = false;
		}
		const size_t passed = next->process32(ring, &output_format_);
		passed_on_ += passed;
		return passed;
	}
	if (boundary_pending_) {
		mix_.put_marker();
		boundary_pending_ = false;
	}
	const size_t passed = next->process32(mix_, &output_format_);
	passed_on_ += passed;
	return passed;
}

void dsp_crossfade::clamp_ends()
{
	const uint64_t held_to = passed_on_ + mix_.available() + (ring_tail_older_ ? 0 : ring.available());
	for (uint64_t &end : ends_)
		end = std::min(end, held_to);
	if (ran_out_at_)
		ran_out_at_ = std::min(*ran_out_at_, held_to);
}

void dsp_crossfade::transition(buffer_state to, const std::string &reason)
{
	QARN_LOG(LOG_AUDIO, log_severity::INFO)
		.append_string(fmt::format("buffer state transition {} -> {}, buf: {}, mix: {} {}",
					   buffer_state_name(buffer_state_), buffer_state_name(to), ring.left_to_marker(),
					   mix_.left_to_marker(), reason.empty() ? "" : "( " + reason + " )"));
	buffer_state_ = to;
}

ret_t dsp_crossfade::audio_flush(bool crossfade)
{
	QARN_LOG(LOG_AUDIO, log_severity::DEBUG)
		.append_string(fmt::format("dsp_crossfade audio_flush crossfade: {}", crossfade ? 1 : 0));
	if (crossfade && buffer_state_ == buffer_state::BUFFERING) {
		const int64_t channels = std::max(output_format_.channels, 1);
		const double per_second = static_cast<double>(channels) * output_format_.sample_rate;
		auto keep = static_cast<int64_t>(std::clamp(per_second * fade_length_, 0.0, 1e12));
		keep -= keep % channels; // whole frames, or the channels would swap
		QARN_LOG(LOG_AUDIO, log_severity::DEBUG)
			.append_string(fmt::format("Will keep {} samples of {}", keep, ring.available()));
		// Only the skipped track's audio goes: what lies before a marker
		// ahead, or everything when the marker stands before it all (its
		// boundary not passed on yet, after a fade).
		const int64_t held = static_cast<int64_t>(ring.available());
		const size_t skipped_track = ring.is_on_marker() ? ring.available() : ring.left_to_marker();
		ring.drop_newest(std::min(static_cast<size_t>(std::max<int64_t>(held - keep, 0)), skipped_track));
		clamp_ends();
		return {};
	}
	buffer_state_ = buffer_state::INIT;
	ring_tail_older_ = false;
	ends_.clear();
	ran_out_at_.reset();
	fade_pos_ = 0;
	fade_delta_ = 0xFFFFFFFF;
	fade_offset_ = 0;
	overlap_ = 0;
	boundary_pending_ = false;
	ring.clear();
	mix_.clear();
	return next->audio_flush(false);
}

double dsp_crossfade::latency_ms() const
{
	return samples_to_ms(ring.available() + mix_.available(), format) + dsp_node::latency_ms();
}

std::optional<dsp_boundary> dsp_crossfade::boundary_ahead() const
{
	const double overlap_ms = samples_to_ms(overlap_, format);
	if (!boundary_pending_ && !ring.has_marker() && !mix_.has_marker()) {
		// What the nodes after it hold is of the boundary it passed on last.
		std::optional<dsp_boundary> ahead = dsp_node::boundary_ahead();
		if (ahead)
			ahead->overlap_ms = overlap_ms;
		return ahead;
	}
	// The mix drains before the ring is read again: until the fade has used
	// up the outgoing track's tail, both hold what is left of that track.
	const size_t left = mix_.has_marker() ? mix_.left_to_marker() : mix_.available() + ring.left_to_marker();
	return dsp_boundary{samples_to_ms(left, format) + dsp_node::latency_ms(), overlap_ms};
}

void dsp_crossfade::ends_ahead(std::vector<double> &ends) const
{
	if (ends_.empty()) {
		dsp_node::ends_ahead(ends);
		return;
	}
	// An end passed on is in what the next nodes hold, which plays first in
	// first out.
	const double after = dsp_node::newest_ms();
	for (auto end = ends_.rbegin(); end != ends_.rend(); ++end)
		ends.push_back(*end > passed_on_
				       ? samples_to_ms(static_cast<size_t>(*end - passed_on_), format) + after
				       : std::max(after - samples_to_ms(static_cast<size_t>(passed_on_ - *end), format), 0.0));
}

double dsp_crossfade::newest_ms() const
{
	const size_t ahead = ring_tail_older_ ? mix_.available() : mix_.available() + ring.available();
	return samples_to_ms(ahead, format) + dsp_node::newest_ms();
}

nlohmann::json dsp_crossfade::to_json() const
{
	nlohmann::json out = dsp_buffered_node::to_json();
	out["on"] = on_;
	out["fade_length"] = fade_length_;
	out["fade_pos"] = fade_pos_;
	out["fade_delta"] = fade_delta_;
	out["fade_offset"] = fade_offset_;
	out["buffer_state"] = buffer_state_name(buffer_state_);
	out["playout_state"] = playout_state_name(playout_state_);
	return out;
}

} // namespace qarn
