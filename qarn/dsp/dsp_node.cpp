/*
 * Gives a chain link its default behaviour, so that a node overrides only what concerns it.
 * Control calls and most queries recurse through next, and the last node ends the recursion with
 * an empty, zero or default result. Selecting an output is the exception and fails there.
 * Processing has no default: a width that the node does not override panics.
 */
#include "qarn/dsp/dsp_node.h"

#include "util/panic.h"

namespace qarn {

void dsp_node::update_params(const nlohmann::json &) {}

// An override that does work of its own has to call its base version as well, as dsp_echo does, or
// the nodes further down miss the flush.
ret_t dsp_node::audio_flush(bool crossfade)
{
	return next != nullptr ? next->audio_flush(crossfade) : ret_t{};
}

ret_t dsp_node::audio_pause(bool paused, int32_t flags)
{
	return next != nullptr ? next->audio_pause(paused, flags) : ret_t{};
}

ret_t dsp_node::audio_set_volume(int32_t volume)
{
	return next != nullptr ? next->audio_set_volume(volume) : ret_t{};
}

ret_t dsp_node::audio_init(qarn_application *app)
{
	return next != nullptr ? next->audio_init(app) : ret_t{};
}

ret_t dsp_node::audio_shutdown(qarn_application *app)
{
	return next != nullptr ? next->audio_shutdown(app) : ret_t{};
}

void dsp_node::start_pass()
{
	if (next != nullptr)
		next->start_pass();
}

// Returning 0 instead would look like a node that can take nothing at the moment, which
// dsp_node_simple treats as a normal reason to stop its loop.
size_t dsp_node::process16(circ_buf_marked_pull_interface<int16_t> &, const qarn_sample_format *)
{
	qarn_panic(QARN_FFL, "dsp_node " + name + " does not support INT16");
}

size_t dsp_node::process32(circ_buf_marked_pull_interface<int32_t> &, const qarn_sample_format *)
{
	qarn_panic(QARN_FFL, "dsp_node " + name + " does not support INT32");
}

std::vector<audio_output_description> dsp_node::get_available_audio_outputs()
{
	return next != nullptr ? next->get_available_audio_outputs() : std::vector<audio_output_description>{};
}

audio_output_description dsp_node::get_audio_output()
{
	return next != nullptr ? next->get_audio_output() : audio_output_description{};
}

// Reaching the end of the chain means that no node took the id. The name in the message is
// therefore the last node's, not that of the node first asked.
ret_t dsp_node::set_audio_output(const std::string &id)
{
	if (next != nullptr)
		return next->set_audio_output(id);
	return QARN_RET(FAIL_NOT_READY, "Can't set audio output on '%s'", name);
}

uint32_t dsp_node::latency_samples() const
{
	return next != nullptr ? next->latency_samples() : 0;
}

double dsp_node::latency_ms() const
{
	return next != nullptr ? next->latency_ms() : 0.0;
}

std::optional<dsp_boundary> dsp_node::boundary_ahead() const
{
	return next != nullptr ? next->boundary_ahead() : std::nullopt;
}

void dsp_node::ends_ahead(std::vector<double> &ends) const
{
	if (next != nullptr)
		next->ends_ahead(ends);
}

// Samples held by this node are not added here, so a node with a ring counts only if it overrides
// this.
double dsp_node::newest_ms() const
{
	// The last node's own latency is the host's buffer.
	return next != nullptr ? next->newest_ms() : latency_ms();
}

nlohmann::json dsp_node::to_json() const
{
	return {{"name", name}, {"sample_format", format}};
}

// The count covers the values of all channels: 9600 values of 48000 Hz stereo give 9600 * 1000 /
// (2 * 48000) = 100 ms.
double samples_to_ms(size_t samples, const qarn_sample_format &format)
{
	if (format.channels <= 0 || format.sample_rate <= 0)
		return 0.0;
	return static_cast<double>(samples) * 1000.0 /
	       (static_cast<double>(format.channels) * static_cast<double>(format.sample_rate));
}

} // namespace qarn
