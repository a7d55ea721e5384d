/*
 * Feeds the host's audio interface with 16-bit samples converted from the 32-bit ring before it.
 * start_pass clears the full state, then process32 repeatedly stages a run, writes it, releases
 * what the host took from the ring and moves the staged rest to the front. Staged samples mirror
 * the start of the ring's unread run, so a read position that moves elsewhere voids them.
 * audio_init must have made the interface before any audio is taken, and the format kept from the
 * last marker serves writes, latency and the JSON view.
 */
#include "qarn/dsp/output.h"

#include "qarn/app.h"
#include "qarn/dsp/sample_math.h"
#include "qarn/log/log.h"
#include "qarn/slow_timer.h"
#include "util/json.h"
#include "util/panic.h"

#include <fmt/format.h>

#include <algorithm>

namespace qarn {

dsp_audio_output::dsp_audio_output(const dsp_context &context)
	: dsp_node("audio_output"), volume_changed_(context.volume_changed)
{
}

ret_t dsp_audio_output::audio_init(qarn_application *app)
{
	if (app == nullptr || !app->get_audio_api_factory())
		return QARN_RET(FAIL_INIT_AUDIO, "No app->audio_api_factory");
	QARN_LOG(LOG_AUDIO, log_severity::INFO)
		.append_cstr("Creating new initial audio output interface, using audio_api_factory");
	interface_ = app->get_audio_api_factory()(app);
	if (!interface_)
		return QARN_RET(FAIL_INIT_AUDIO, "audio_api_factory made no audio interface");
	if (ret_t r = interface_->init_output(app))
		return r;
	// The callback is optional in the context, so configure runs only when one was given.
	if (volume_changed_ != nullptr)
		interface_->configure(*volume_changed_);
	return {};
}

// Without an interface (its making failed) the node takes nothing and the
// control calls change nothing: the chain holds its audio instead of crashing.
ret_t dsp_audio_output::audio_shutdown(qarn_application *)
{
	return interface_ ? interface_->qarn_shutdown() : ret_t{};
}

ret_t dsp_audio_output::audio_flush(bool)
{
	// The rings before this node have dropped what was staged from them.
	staged_count_ = 0;
	return interface_ ? interface_->flush() : ret_t{};
}

ret_t dsp_audio_output::audio_pause(bool paused, int32_t)
{
	if (interface_)
		interface_->pause(paused);
	return {};
}

ret_t dsp_audio_output::audio_set_volume(int32_t volume)
{
	if (interface_)
		interface_->set_volume(volume);
	return {};
}

void dsp_audio_output::start_pass()
{
	full_ = false;
}

size_t dsp_audio_output::process32(circ_buf_marked_pull_interface<int32_t> &in, const qarn_sample_format *in_format)
{
	if (!interface_ || full_)
		return 0;
	struct {
		int32_t pass = 0;
		size_t total = 0;
		size_t offered = 0;
		bool marker = false;
	} progress;
	// One captured reference keeps the callable inside std::function: the
	// write path allocates nothing.
	const qarn_timer timer(QARN_FFL, 200 * NS_PER_MS, [&progress] {
		return fmt::format("loop_count: {} consumed {} samples of {} {}", progress.pass, progress.total,
				   progress.offered, progress.marker ? "MARKER" : "");
	});
	for (;; ++progress.pass) {
		// Remembered before clear_marker runs, because write still has to be told that this block
		// starts at a boundary.
		progress.marker = in.is_on_marker();
		if (progress.marker) {
			if (in_format == nullptr)
				QARN_PANIC("No format");
			if (in_format->sample_rate == 0)
				QARN_PANIC("BAD SAMPLE RATE");
			if (in_format->channels == 0)
				QARN_PANIC("BAD CHANNELS");
			// A copy, since write gets a pointer to the member in later blocks too, when no marker
			// brings a format.
			format = *in_format;
			in.clear_marker();
		}
		progress.offered = stage_run(in);
		// write runs even when nothing is offered, so the fill level is refreshed and a marker
		// without samples still reaches the interface.
		int32_t buffered = 0;
		const int32_t wrote = interface_->write(staged_.data(), static_cast<uint32_t>(progress.offered), &format,
							&buffered, progress.marker);
		// A host that claims more than it was offered must not make the
		// ring release samples it never handed over.
		const size_t taken =
			static_cast<size_t>(std::clamp<int64_t>(wrote, 0, static_cast<int64_t>(progress.offered)));
		// The ring must release the samples first: unstage reads the new start of the run from it.
		in.pull_ptr_pulled(taken);
		unstage(taken, in);
		buf_used_ = static_cast<uint32_t>(std::max(buffered, 0));
		buf_size_ = std::max(buf_size_, buf_used_);
		progress.total += taken;
		// A host that took less than it was offered is full for now.
		if (taken < progress.offered) {
			// With 2048 offered and 500 taken, 1548 samples stay staged and further calls return 0
			// until start_pass.
			full_ = true;
			break;
		}
		// Here everything offered was taken, so zero means that the run was empty.
		if (taken == 0)
			break;
	}
	const size_t total = progress.total;
	consumed_since_record_ += total;
	log_statistics(in.left_to_marker());
	return total;
}

size_t dsp_audio_output::stage_run(circ_buf_marked_pull_interface<int32_t> &in)
{
	const std::span<const int32_t> run = in.pull_ptr();
	// The staged samples are only what the run still begins with: another
	// ring, or a read position that moved without this node, starts over.
	if (staged_ring_ != &in || staged_at_ != run.data() || staged_count_ > run.size())
		staged_count_ = 0;
	staged_ring_ = &in;
	staged_at_ = run.data();
	// With 1548 samples still staged and a run of 3000, n is 2048 and only the 500 samples from
	// index 1548 on are converted.
	const size_t n = std::min(run.size(), WRITE_SAMPLES);
	if (n > staged_count_)
		narrow_samples(run.data() + staged_count_, staged_.data() + staged_count_, n - staged_count_);
	staged_count_ = n;
	return n;
}

void dsp_audio_output::unstage(size_t n, const circ_buf_marked_pull_interface<int32_t> &in)
{
	// Cannot wrap below zero: process32 limits n to what stage_run returned, which is
	// staged_count_.
	staged_count_ -= n;
	// The ranges may overlap; std::copy allows it because the destination begins before the
	// source.
	if (staged_count_ > 0 && n > 0)
		std::copy(staged_.begin() + static_cast<std::ptrdiff_t>(n),
			  staged_.begin() + static_cast<std::ptrdiff_t>(n + staged_count_), staged_.begin());
	staged_at_ = staged_count_ > 0 ? in.pull_ptr().data() : nullptr;
}

void dsp_audio_output::log_statistics(size_t readable)
{
	const time_point_ns now = steady_now();
	// The first call logs at once, as record_time_ is still 0; later records are more than a
	// second apart, and samples add up in between.
	if (record_time_ != 0 && now - record_time_ <= NS_PER_SEC)
		return;
	QARN_LOG(LOG_AUDIO, log_severity::DEBUG)
		.append_cstr("samples_consumed: ")
		.append_kv({"count", static_cast<uint64_t>(consumed_since_record_)})
		.append_cstr(" available: ")
		.append_kv({"available", static_cast<uint64_t>(readable)})
		.append_cstr(" samples_buffered: ")
		.append_kv({"samples_buffered", buf_used_});
	record_time_ = now;
	consumed_since_record_ = 0;
}

std::vector<audio_output_description> dsp_audio_output::get_available_audio_outputs()
{
	return interface_ ? interface_->get_available_audio_outputs() : std::vector<audio_output_description>{};
}

audio_output_description dsp_audio_output::get_audio_output()
{
	return interface_ ? interface_->get_audio_output() : audio_output_description{};
}

ret_t dsp_audio_output::set_audio_output(const std::string &id)
{
	if (!interface_)
		return QARN_RET(FAIL_NOT_READY, "No audio interface available");
	return interface_->set_audio_output(id);
}

nlohmann::json dsp_audio_output::to_json() const
{
	nlohmann::json out = dsp_node::to_json();
	out["buf_size"] = buf_size_;
	out["buf_used"] = buf_used_;
	// samples_to_ms gives milliseconds, so buf_time is in seconds.
	out["buf_time"] = samples_to_ms(buf_used_, format) / 1000.0;
	// Stays JSON null when there is no interface or it returns no status.
	nlohmann::json audio;
	if (interface_) {
		if (json_ptr status = interface_->status_json()) {
			try {
				audio = json_c_to_nlohmann(status.get());
			} catch (const nlohmann::json::exception &) {
				// A status that cannot be converted is shown as null, so one bad report does not
				// lose the rest of the view.
				audio = nullptr;
			}
		}
	}
	out["audio"] = std::move(audio);
	return out;
}

} // namespace qarn
