#pragma once

// The DSP chain as its benchmarks run it: built in an application of the
// benchmark's modules (the DSP module among them) whose host output plays
// everything, or only what the benchmark allows it, so that the chain keeps
// audio buffered ahead as on a device.

#include "bench/scratch_app.h"
#include "qarn/dsp/dsp.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace qarn::bench {

class null_audio final : public qarn_audio_interface {
public:
	// budget: the frames' values the host may still take; null for no limit.
	explicit null_audio(size_t *budget) : budget_(budget) {}
	ret_t flush() override { return {}; }
	int32_t write(const int16_t *, uint32_t count, const qarn_sample_format *, int32_t *buffered, bool) override
	{
		*buffered = 0;
		if (budget_ == nullptr)
			return static_cast<int32_t>(count);
		const size_t taken = std::min<size_t>(count, *budget_);
		*budget_ -= taken;
		return static_cast<int32_t>(taken);
	}
	void pause(bool) override {}
	void set_volume(int32_t) override {}
	std::vector<audio_output_description> get_available_audio_outputs() override { return {}; }
	audio_output_description get_audio_output() override { return {}; }
	ret_t set_audio_output(const std::string &) override { return {}; }
	ret_t init_output(qarn_application *) override { return {}; }
	ret_t qarn_shutdown() override { return {}; }
	json_ptr status_json() override { return {}; }
	int32_t configure(const volume_change_fn &) override { return 0; }

private:
	size_t *budget_;
};

class chain_app {
public:
	// host_budget as null_audio takes it; configure runs before the start.
	chain_app(const std::string &name, qarn_application_setup setup, size_t *host_budget = nullptr,
		  const std::function<void(qarn_config &)> &configure = {})
		: scratch_(name, with_host(std::move(setup), host_budget), configure)
	{
		dsp = scratch_.app->find<qarn_dsp>();
		const size_t before = mallinfo2().uordblks;
		if (dsp == nullptr || dsp->setup_nodes({}))
			std::abort();
		chain_bytes = mallinfo2().uordblks - before;
	}

	qarn_application &app() const { return *scratch_.app; }

	qarn_dsp *dsp = nullptr;
	// The heap the built chain holds.
	size_t chain_bytes = 0;

private:
	static qarn_application_setup with_host(qarn_application_setup setup, size_t *budget)
	{
		setup.audio_api_factory = [budget](qarn_application *) { return std::make_unique<null_audio>(budget); };
		return setup;
	}

	scratch_app scratch_;
};

} // namespace qarn::bench
