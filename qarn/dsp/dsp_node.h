#pragma once

// A processing step of the DSP chain. The DSP module links the nodes through
// next and calls the first one only; every call travels down the chain until
// a node answers it. Samples are 32-bit integers holding 16-bit values,
// interleaved by channel; counts count values, not frames. All of it runs on
// the playback thread.

#include "qarn/audio_interface.h"
#include "qarn/dsp/dsp_boundary.h"
#include "qarn/engine/circ_buf_marked.h"
#include "qarn/engine/sample_format.h"
#include "util/ret_value.h"

#include "util/nlohmann_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

class qarn_application;
class qarn_metric_collector_interface;
class qarn_soundzone_interface;

// What a node factory gets besides its parameters. The modules are the
// DSP module's peers, taken by its qarn_init; any may be missing.
struct dsp_context {
	qarn_application *app = nullptr;
	// The DSP module's callback; the output node hands it to the audio interface.
	const volume_change_fn *volume_changed = nullptr;
	qarn_soundzone_interface *soundzone = nullptr;
	qarn_metric_collector_interface *metrics = nullptr;
};

class dsp_node {
public:
	explicit dsp_node(std::string name) : name(std::move(name)) {}
	virtual ~dsp_node() = default;
	dsp_node(const dsp_node &) = delete;
	dsp_node &operator=(const dsp_node &) = delete;

	// The entry's parameters; called between two processing calls.
	virtual void update_params(const nlohmann::json &params);

	// Control calls: a node does its part and passes the call on.
	[[nodiscard]] virtual ret_t audio_flush(bool crossfade);
	[[nodiscard]] virtual ret_t audio_pause(bool paused, int32_t flags);
	[[nodiscard]] virtual ret_t audio_set_volume(int32_t volume);
	[[nodiscard]] virtual ret_t audio_init(qarn_application *app);
	[[nodiscard]] virtual ret_t audio_shutdown(qarn_application *app);
	// A new pass of the chain begins (the DSP module's process): the output
	// offers a host that was full again.
	virtual void start_pass();

	// Takes what it can from in (the previous node's ring; format describes
	// the samples after in's marker), pushes its own ring to next and returns
	// the count taken from in. A node refuses the width it does not support.
	virtual size_t process16(circ_buf_marked_pull_interface<int16_t> &in, const qarn_sample_format *format);
	virtual size_t process32(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *format);

	virtual std::vector<audio_output_description> get_available_audio_outputs();
	virtual audio_output_description get_audio_output();
	[[nodiscard]] virtual ret_t set_audio_output(const std::string &id);

	// Ring memory from this node to the end of the chain, in samples.
	virtual uint32_t latency_samples() const;
	// The time the samples held from this node to the end represent.
	virtual double latency_ms() const;
	// The newest track boundary held from this node to the end (the one of
	// the node nearest the input); none when none is held.
	virtual std::optional<dsp_boundary> boundary_ahead() const;
	// For each track boundary held from this node to the end, newest
	// first, the time until the output passes the end of the track before
	// it; appended to ends.
	virtual void ends_ahead(std::vector<double> &ends) const;
	// The time until the output passes the newest sample held from this
	// node to the end: what a sample taken in now waits.
	virtual double newest_ms() const;

	virtual nlohmann::json to_json() const;

	// Equal to the node's entry in the kernel table.
	const std::string name;
	// The format of the samples this node passes on after its latest boundary.
	qarn_sample_format format;
	// Not owned; null for the last node.
	dsp_node *next = nullptr;
};

// Milliseconds that samples of the format last; 0 while the format is unknown.
double samples_to_ms(size_t samples, const qarn_sample_format &format);

} // namespace qarn
