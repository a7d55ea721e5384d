#pragma once

#include "qarn/audio_interface.h"
#include "qarn/dsp/dsp_boundary.h"
#include "qarn/engine/circ_buf_marked.h"
#include "qarn/engine/sample_format.h"
#include "qarn/module.h"

#include <optional>
#include <string>
#include <vector>

namespace qarn {

// The DSP module (id 25): builds the chain of DSP nodes from the
// configuration and runs every block of decoded PCM through it into the
// host's audio interface. The chain belongs to the playback thread: it is
// built, changed and destroyed there, and the application-thread calls are
// carried over to it.
class qarn_dsp_interface : public qarn_module_instance {
public:
	static constexpr module_id module_slot = MODULE_DSP;
	using qarn_module_instance::qarn_module_instance;

	// Playback thread. Runs a pending setup first, then the block; returns
	// the samples taken from input (what is left stays with the caller) and
	// stores the time the chain holds in time_buffered_ms.
	virtual int32_t process(circ_buf_marked_pull_interface<int16_t> &input, const qarn_sample_format *format,
				double &time_buffered_ms) = 0;
	// Playback thread: how long the host said its own buffer plays at the
	// chain's latest write (the audio output ends every chain); 0 before.
	virtual double host_buffered_ms() const = 0;
	// Playback thread: the newest track boundary the chain holds after its
	// latest run, none when it holds none.
	virtual std::optional<dsp_boundary> held_boundary() const = 0;
	// Playback thread, after the chain's latest run: for each track boundary
	// it holds, newest first, how long until the output has played the end
	// of the track before it. A track shorter than a fade ends before the
	// one it fades over: each end has its own time.
	virtual std::vector<double> held_ends_ms() const = 0;
	// Playback thread: how long until the output has played the newest
	// sample the chain holds, the end so far of the track that enters it.
	virtual double newest_held_ms() const = 0;
	// Playback thread: the engine's flush (false) and crossfade flush (true).
	[[nodiscard]] virtual ret_t audio_flush(bool crossfade) = 0;
	// Playback thread. Bit 0 of flags asks the silence node for silence.
	[[nodiscard]] virtual ret_t pause(bool paused, int32_t flags) = 0;
	// Playback thread; the volume in percent, passed to the host.
	[[nodiscard]] virtual ret_t set_volume(int32_t volume) = 0;
	// Playback thread: tears the chain down and builds it again.
	[[nodiscard]] virtual ret_t reinit() = 0;
	// Playback thread, once at its start with the callback through which the
	// audio output reports a volume it changed itself (an empty callback
	// keeps the one held); then through process.
	[[nodiscard]] virtual ret_t setup_nodes(volume_change_fn volume_changed) = 0;
	// Playback thread, as it ends: no thread holds the chain any more, so
	// the next call (the module's shutdown) runs it where it is made.
	virtual void release_chain_thread() = 0;

	// Any thread; carried over to the playback thread.
	virtual std::vector<audio_output_description> get_available_audio_outputs() = 0;
	virtual audio_output_description get_audio_output() = 0;
	[[nodiscard]] virtual ret_t set_audio_output(const std::string &id) = 0;
	// Any thread, without waiting: the ring memory of the chain in bytes as
	// the chain was last built, 0 while it is not set up.
	virtual int32_t buffered_bytes() = 0;

	// Any thread; used by the next setup.
	virtual void set_crossfade_length_factor(double factor) = 0;
};

} // namespace qarn
