#pragma once

#include "qarn/engine/sample_format.h"
#include "util/json_ptr.h"
#include "util/ret_value.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qarn {

class qarn_application;

// One audio output of the host.
struct audio_output_description {
	std::string id;
	std::string name;
	std::string description;

	bool operator==(const audio_output_description &) const = default;
};

// Reports a volume that the audio output changed by itself.
using volume_change_fn = std::function<void(int32_t volume)>;

// The host's audio output as the last node of the DSP chain sees it: made by
// the application's audio_api_factory, owned by the output node and called on
// the playback thread only (the teardown of the chain included).
class qarn_audio_interface {
public:
	virtual ~qarn_audio_interface() = default;

	[[nodiscard]] virtual ret_t flush() = 0;
	// Offers count samples (interleaved 16-bit values) and returns how many
	// were taken, 0 to count; a host that is full takes fewer. Stores in
	// *buffered the samples the host holds (0 when it does not say).
	// format_changed marks the first write after a track boundary, which
	// carries format.
	virtual int32_t write(const int16_t *samples, uint32_t count, const qarn_sample_format *format,
			      int32_t *buffered, bool format_changed) = 0;
	virtual void pause(bool paused) = 0;
	virtual void set_volume(int32_t volume) = 0;
	virtual std::vector<audio_output_description> get_available_audio_outputs() = 0;
	virtual audio_output_description get_audio_output() = 0;
	[[nodiscard]] virtual ret_t set_audio_output(const std::string &id) = 0;
	[[nodiscard]] virtual ret_t init_output(qarn_application *app) = 0;
	[[nodiscard]] virtual ret_t qarn_shutdown() = 0;
	// The interface's own status, or null.
	virtual json_ptr status_json() = 0;
	// Handed once after init_output: the DSP module's volume callback, which
	// lives as long as the module.
	virtual int32_t configure(const volume_change_fn &volume_changed) = 0;
};

} // namespace qarn
